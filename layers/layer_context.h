// The layer context: the list of layer outputs that every builder reads its input from and appends to.
//
//   LayerContext context;
//   InputLayer input = addInputLayer(context, zeros({1, 3, 112, 112}), false);
//   ConvBnLayer conv = addConvBnLayer(context, 64, {3, 3}, {2, 2}, {1, 1}, 1, false, false,
//                                     ActivationKind::activation_relu, 0.0f, 1e-5, false);
//   PreluLayer prelu = addPreluLayer(context, false);  // reads conv's output, the last entry
//
// Builders raise value_error or index_error for bad arguments, and the errors of checkDnnl (dnnl_utils.h) when
// oneDNN refuses a step. Every layer record and the context are used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "layers/dnnl_utils.h"

// Kind of the layer that appended an entry; one byte, values in this order.
enum class LayerType : uint8_t {
  layer_input,
  layer_conv,
  layer_convQ,
  layer_convT,
  layer_maxpool,
  layer_avgpool,
  layer_globalavgpool,
  layer_bn,
  layer_activation,
  layer_resample,
  layer_linear,
  layer_prelu,
  layer_binary,
  layer_channelShuffle,
  layer_pwbnreludw,
  layer_pwbnreludwbnrelu,
  layer_convbn,
  layer_lambda,
  layer_reshape,
  layer_concat,
  layer_darknet_shortcut,
  layer_darknet_route,
  layer_darknet_yolo,
  layer_darknet_scale_channels,
};
constexpr int LAYER_TYPE_COUNT = 24;
// The kind of an entry that no builder filled in: no layer kind (its name is the empty text).
constexpr LayerType LAYER_TYPE_UNSET = static_cast<LayerType>(255);

// The value's name ("layer_conv"); an empty text for values above 23.
const char* layerTypeName(LayerType type);

// Activation of the convolution post-op and of the activation layer. Codes 5..255 are accepted as values of the
// byte: the convolution post-op treats them as ReLU, the activation layer rejects them.
enum class ActivationKind : uint8_t {
  activation_tanh = 0,
  activation_relu = 1,  // alpha is the slope for negative inputs
  activation_logistic = 2,
  activation_swish = 3,
  activation_relu6 = 4,  // bounded ReLU at 6.0, whatever alpha is given
};

constexpr int LAYER_MAX_DIMS = 7;

// One entry of the context: a layer's output. Copies name the same memory.
struct LayerDescriptor {
  int64_t dims_len = 0;                       // 4 for images (N, C, H, W), 2 for [batch, features]
  std::array<int64_t, LAYER_MAX_DIMS> dims{};  // extents; entries beyond dims_len are 0
  LayerType layer_type = LAYER_TYPE_UNSET;
  dnnl_memory_desc_t out_md{};  // output descriptor in the layout oneDNN chose (not necessarily plain)
  MemoryRef out_memory;         // the memory holding the output; shared with the producing layer
};

// The list of entries in build order.
using LayerContext = std::vector<LayerDescriptor>;

// dst becomes an entry-by-entry copy of src; memories are shared, not copied.
void copyContext(LayerContext& dst, const LayerContext& src);
// Empties the list; the layers keep their memories alive.
void releaseContext(LayerContext& context);
// The entry at index, a negative index having the length added once (-1 is the last); index_error when none.
const LayerDescriptor& contextEntry(const LayerContext& context, int64_t index);
// The last entry; index_error when the context is empty.
const LayerDescriptor& lastEntry(const LayerContext& context);
// Resolved position of index (negative counts from the end once); index_error when it names no entry.
int64_t resolveContextIndex(const LayerContext& context, int64_t index);
