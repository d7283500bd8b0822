// Concat layer: joins up to seven earlier outputs along the channel axis into a new output (oneDNN concat).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "layers/layer_context.h"

constexpr int CONCAT_MAX_INPUTS = 7;

struct ConcatLayer {
  int64_t input_count = 0;                                   // 1 to 7
  std::array<dnnl_memory_desc_t, CONCAT_MAX_INPUTS> input_mds{};  // slots beyond the count stay zero
  std::array<MemoryRef, CONCAT_MAX_INPUTS> input_memories{};
  BufferRef dst_buffer;
  dnnl_memory_desc_t dst_md{};  // the layout oneDNN chose
  MemoryRef dst_memory;
  PrimitiveDescRef primitive_desc;
  PrimitiveRef primitive;
  EngineRef engine;
  StreamRef stream;
};

// Concatenates the entries named by index (negative: the length added once) along channels and appends a
// layer_concat entry [N, sum C, H, W]. value_error for 0 or more than 7 indices or inputs not of rank 4;
// index_error for an index that names no entry.
ConcatLayer addConcatLayer(LayerContext& context, const std::vector<int64_t>& indices, bool verbose);
// The oneDNN work along concat_dim; appends the entry.
ConcatLayer setupConcatLayer(LayerContext& context, const std::vector<dnnl_memory_desc_t>& input_mds,
                             const std::vector<MemoryRef>& input_memories, int32_t concat_dim, bool verbose);
// Runs the primitive; with fetch a new f32 tensor [N, C, H, W], otherwise empty.
Tensor forwardConcat(ConcatLayer& layer, bool fetch, bool verbose);
