// Convolution layer: oneDNN forward-inference direct convolution with groups, bias and an optional fused
// activation post-op. oneDNN chooses the source, weights and destination layouts.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "layers/layer_context.h"

using Dims2 = std::array<int64_t, 2>;

// Memory layout of a convolution's source and destination. `any` leaves it to oneDNN. `blocked16` and `blocked8` ask
// for blocks of 16 or 8 channels (oneDNN's aBcd16b, aBcd8b), taken where the processor has the vector width for them
// (AVX-512 for 16, AVX2 for 8); `blocked` asks for blocks of the processor's own width, 16 with AVX-512 and 8 with
// AVX2. A blocked layout is taken only for plain and depthwise convolutions (groups 1, or one group per channel);
// otherwise, and on processors without AVX2, the layer keeps oneDNN's choice (`layout` then reads `any`).
// `channels_last` asks for oneDNN's acdb (N, H, W, C) on every processor; with H = W = 1 that is the plain layout.
// A source of fewer than 4 channels (an image) is read as the previous layer left it. The values computed are the
// convolution's either way, up to the order in which an implementation sums its products.
enum class ConvLayout : uint8_t { any, blocked16, blocked8, blocked, channels_last };

// The layout a convolution with these channel counts and groups takes on this processor when `asked` is asked:
// blocked16, blocked8, channels_last or any (never `blocked`).
ConvLayout effectiveConvLayout(ConvLayout asked, int64_t in_channels, int64_t out_channels, int64_t groups);

struct ConvLayer {
  std::array<int64_t, 4> src_dims{};      // [N, C, H, W]
  std::array<int64_t, 4> dst_dims{};      // [N, OC, OH, OW]
  std::array<int64_t, 5> weights_dims{};  // [OC, C, KH, KW, 0] when groups is 1, else [G, OC/G, C/G, KH, KW]
  Dims2 padding_l{};
  Dims2 padding_r{};
  Dims2 strides{};
  int64_t groups = 1;
  std::array<int64_t, 1> bias_dims{};  // [OC]
  bool has_bias = false;
  Tensor dst_tensor;  // f32 [N, OC, OH, OW], 1.0 at build; a fetch lands here
  Tensor weights;     // f32 of the weights dims, plain; normal(0, 0.03) at build
  Tensor bias;        // f32 [OC], zeros at build; the bias memory lies over it
  EngineRef engine;
  StreamRef stream;
  dnnl_format_tag_t user_weights_tag = dnnl_abcd;  // abcd, or abcde with groups
  PrimitiveDescRef primitive_desc;
  PrimitiveRef primitive;
  bool reorder_weights = false;  // the chosen weights layout differs from the plain one
  dnnl_memory_desc_t internal_src_md{};
  BufferRef internal_src_buffer;
  dnnl_memory_desc_t internal_weights_md{};
  MemoryRef internal_src_memory;  // the previous memory itself when src_is_previous
  BufferRef internal_weights_buffer;
  MemoryRef internal_weights_memory;
  dnnl_memory_desc_t internal_dst_md{};  // the layer's out_md
  BufferRef internal_dst_buffer;
  MemoryRef internal_dst_memory;  // the layer's out_memory
  MemoryRef bias_memory;
  dnnl_memory_desc_t user_dst_md{};  // plain abcd
  MemoryRef user_dst_memory;         // over dst_tensor
  bool src_is_previous = false;      // the primitive reads the previous layer's memory directly
  dnnl_memory_desc_t previous_md{};
  MemoryRef previous_memory;
  dnnl_memory_desc_t user_weights_md{};  // plain weights descriptor
  MemoryRef user_weights_memory;         // over weights
  ConvLayout layout = ConvLayout::any;   // the layout actually used (never `blocked`)
  CachedReorder src_reorder;             // previous -> internal source, made on the first pass that needs it
  CachedReorder fetch_reorder;           // internal -> user destination, made on the first fetch
};

// Builds on the last entry (rank 4) and appends a layer_conv entry. OH = (H + 2 pad_h - KH) / stride_h + 1, the
// same for OW. value_error for sizes below 1, strides below 1, negative padding, or groups that do not divide C
// and OC. The post-op (with_post_op) uses the activation's algorithm; codes from 5 are ReLU with alpha.
ConvLayer addConvLayer(LayerContext& context, int64_t out_channels, Dims2 kernel, Dims2 stride, Dims2 padding,
                       int64_t groups, bool has_bias, bool with_post_op, ActivationKind activation, double alpha,
                       bool verbose, ConvLayout layout = ConvLayout::any);
// The oneDNN work of addConvLayer; appends nothing.
ConvLayer setupConvLayer(int64_t N, int64_t H, int64_t W, int64_t C, int64_t out_channels, Dims2 kernel, Dims2 stride,
                         Dims2 padding, int64_t groups, bool has_bias, const dnnl_memory_desc_t& previous_md,
                         const MemoryRef& previous_memory, bool with_post_op, ActivationKind activation,
                         double alpha, bool verbose, ConvLayout layout = ConvLayout::any);

// Weights from file index, the bias from index + 1 with has_bias; returns index + 1 or + 2. Raises on a missing,
// malformed or too short file.
int64_t loadConvParams(ConvLayer& layer, const std::string& base, int64_t index);
// Reads the weights ([OC, C/G, KH, KW] values, first weight-count values taken) and puts them into the primitive's
// layout.
void loadConvWeightsFile(ConvLayer& layer, const std::string& path, bool verbose);
// Reads OC bias values.
void loadConvBiasFile(ConvLayer& layer, const std::string& path);
// Copies the first weight-count values of a float32 tensor (storage order) into the layer's weights and the
// primitive's weights memory; value_error when it holds fewer.
void setConvWeights(ConvLayer& layer, const Tensor& weights, bool verbose);
// Copies the first OC values of a float32 tensor into the bias.
void setConvBias(ConvLayer& layer, const Tensor& bias);

// Runs the convolution (reordering the input first only when layouts differ). With fetch returns a tensor
// [N, OC, OH, OW] sharing the layer's destination tensor (the next fetching pass overwrites it); otherwise empty.
Tensor forwardConv(ConvLayer& layer, bool fetch, bool verbose);

// The source the primitive reads in this pass: the previous layer's memory, or the internal source memory after
// the previous output was reordered into it (what forwardConv does first).
dnnl_memory_t prepareConvSource(ConvLayer& layer, bool verbose);

// A copy sharing the oneDNN objects and the tensors' storages.
ConvLayer copyConvLayer(const ConvLayer& layer);
// Drops this record's references.
void releaseConvLayer(ConvLayer& layer);
