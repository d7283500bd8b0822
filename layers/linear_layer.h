// Fully connected layer: [batch, in] x [in, out] + bias row (oneDNN matmul over plain weights and bias).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "layers/layer_context.h"

struct LinearLayer {
  std::array<int64_t, 2> dst_dims{};  // [batch, out]
  int64_t in_features = 0;
  MemoryRef src_memory;
  dnnl_memory_desc_t src_md{};
  dnnl_memory_desc_t dst_md{};  // the layout oneDNN chose
  MemoryRef dst_memory;
  BufferRef dst_buffer;
  MemoryRef weights_memory;  // plain [in, out] over weights
  MemoryRef bias_memory;     // plain [1, out] over bias
  Tensor weights;            // f32 [in, out]; normal(0, 0.003) until loaded
  Tensor bias;               // f32 [1, out]; zeros until loaded
  bool has_bias = false;
  EngineRef engine;
  StreamRef stream;
  dnnl_memory_desc_t weights_md{};
  dnnl_memory_desc_t bias_md{};
  PrimitiveDescRef primitive_desc;
  PrimitiveRef primitive;
};

// Builds on the last entry (rank 2 [batch, in]) and appends a layer_linear entry [batch, out].
// value_error for out_features below 1 or an input not of rank 2.
LinearLayer addLinearLayer(LayerContext& context, int64_t out_features, bool has_bias, bool verbose);
// transpose: W must be rank 2 [out, in] and is copied transposed; otherwise its first in*out values (storage
// order) are the [in, out] matrix. value_error when W does not fit.
void setLinearWeights(LinearLayer& layer, const Tensor& weights, bool transpose);
// Copies the first out values; value_error when fewer.
void setLinearBias(LinearLayer& layer, const Tensor& bias);
// Weights from file index (and the bias from index + 1 with has_bias); returns index + 1 or + 2.
int64_t loadLinearParams(LinearLayer& layer, const std::string& base, int64_t index, bool transpose);
void loadLinearWeightsFile(LinearLayer& layer, const std::string& path, bool transpose);
void loadLinearBiasFile(LinearLayer& layer, const std::string& path);
// Runs the matmul; with fetch a new f32 tensor [batch, out], otherwise empty.
Tensor forwardLinear(LinearLayer& layer, bool fetch, bool verbose);
