// Resampling layer: changes height and width of the last output (oneDNN resampling), to a size or by a factor.
#pragma once

#include <array>
#include <cstdint>

#include "layers/layer_context.h"

enum class ResampleMode : uint8_t {
  resample_nearest = 0,
  resample_linear = 1,
};

struct ResampleLayer {
  std::array<int64_t, 4> src_dims{};  // N, C, H, W
  std::array<int64_t, 4> dst_dims{};  // N, C, OH, OW
  BufferRef dst_buffer;
  MemoryRef dst_memory;
  dnnl_memory_desc_t dst_md{};  // the layout oneDNN chose
  MemoryRef src_memory;
  dnnl_memory_desc_t src_md{};
  dnnl_memory_desc_t output_md{};  // = dst_md
  MemoryRef output_memory;         // = dst_memory
  EngineRef engine;
  StreamRef stream;
  PrimitiveDescRef primitive_desc;
  PrimitiveRef primitive;
};

// Output size: both components non-zero give OH, OW; otherwise H and W times scale_factor, which must be whole
// (assertion failures "resampling_dnnl_layer(51, 18) ..." / "(52, 18) ..."). Appends a layer_resample entry.
// value_error for an unknown mode, a negative size or a factor of 0 or less when it is used.
ResampleLayer addResampleLayer(LayerContext& context, std::array<int64_t, 2> output_size, double scale_factor,
                               ResampleMode mode, bool verbose);
// The oneDNN work; appends nothing.
ResampleLayer setupResampleLayer(int64_t N, int64_t H, int64_t W, int64_t C, std::array<int64_t, 2> output_size,
                                 double scale_factor, ResampleMode mode, const dnnl_memory_desc_t& src_md,
                                 const MemoryRef& src_memory, bool verbose);
// Runs the primitive; with fetch a new f32 tensor [N, C, OH, OW], otherwise empty.
Tensor forwardResample(ResampleLayer& layer, bool fetch, bool verbose);
