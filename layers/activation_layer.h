// Activation layer: one element-wise activation (oneDNN eltwise) into an output of its own, same layout as input.
#pragma once

#include <array>
#include <cstdint>

#include "layers/layer_context.h"

struct ActivationLayer {
  std::array<int64_t, 4> src_dims{};  // [1, C, H, W]
  std::array<int64_t, 4> dst_dims{};  // the same
  EngineRef engine;
  StreamRef stream;
  dnnl_memory_desc_t src_md{};
  MemoryRef src_memory;
  dnnl_memory_desc_t dst_md{};  // = src_md
  MemoryRef dst_memory;
  BufferRef dst_buffer;
  PrimitiveDescRef primitive_desc;
  PrimitiveRef primitive;
};

// Builds on the last entry and appends a layer_activation entry [1, C, H, W]. value_error when the input is not
// rank 4 with batch 1, or for an activation code from 5 up. relu6 ignores alpha and beta (6.0, 0).
ActivationLayer addActivationLayer(LayerContext& context, ActivationKind activation, double alpha, double beta,
                                   bool verbose);
// The oneDNN work; appends nothing. Arguments in the order N, H, C, W.
ActivationLayer setupActivationLayer(ActivationKind activation, int64_t N, int64_t H, int64_t C, int64_t W,
                                     double alpha, double beta, const dnnl_memory_desc_t& src_md,
                                     const MemoryRef& src_memory, bool verbose);
// Runs the primitive; with fetch a new f32 tensor [1, C, H, W], otherwise empty.
Tensor forwardActivation(ActivationLayer& layer, bool fetch, bool verbose);
