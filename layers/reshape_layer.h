// Reshape layer: the last output under a new shape, no data moved (oneDNN descriptor reshape); no primitive.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "layers/layer_context.h"

struct ReshapeLayer {
  std::array<int64_t, LAYER_MAX_DIMS> new_dims{};  // the first dims_len used
  int64_t dims_len = 0;
  dnnl_memory_desc_t reshaped_md{};
  dnnl_memory_desc_t output_md{};  // = reshaped_md
  MemoryRef memory;                // the input's memory, shared
  MemoryRef output_memory;         // the same
};

// Appends a layer_reshape entry with the new dims over the input's memory. value_error for 0 or more than 7 dims,
// or when oneDNN cannot reshape the descriptor (a different element count or a blocked layout that does not
// allow it).
ReshapeLayer addReshapeLayer(LayerContext& context, const std::vector<int64_t>& new_dims);
// Does nothing; always returns an empty tensor.
Tensor forwardReshape(ReshapeLayer& layer, bool fetch, bool verbose);
