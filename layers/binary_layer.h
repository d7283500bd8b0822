// Element-wise add layer: oneDNN binary primitive over two earlier outputs, written into a third earlier output's
// memory (in place when that is the first source). Entries are named by context index.
#pragma once

#include <array>
#include <cstdint>

#include "layers/layer_context.h"

struct BinaryLayer {
  EngineRef engine;
  StreamRef stream;
  MemoryRef src0_memory;  // entry a
  MemoryRef src1_memory;  // entry b
  MemoryRef dst_memory;   // entry c: the result is written here
  PrimitiveDescRef primitive_desc;
  PrimitiveRef primitive;
  std::array<int64_t, 4> src_dims{};  // first four dims of a's descriptor
  std::array<int64_t, 4> dst_dims{};  // the same; shape of a fetched tensor
  MemoryRef output_memory;            // = dst_memory
  dnnl_memory_desc_t dst_md{};        // entry c's descriptor
};

// addBinaryLayer with dnnl_binary_add.
BinaryLayer addSumLayer(LayerContext& context, int64_t a, int64_t b, int64_t c);
// Resolves a, b, c (negative: the length added once; index_error when no entry), sets up and appends a
// layer_binary entry with a's first four dims and c's descriptor and memory. value_error when a is not rank 4.
BinaryLayer addBinaryLayer(LayerContext& context, int64_t a, int64_t b, int64_t c, dnnl_alg_kind_t algorithm);
// The oneDNN work; appends the entry.
BinaryLayer setupBinaryLayer(LayerContext& context, const dnnl_memory_desc_t& a_md, const dnnl_memory_desc_t& b_md,
                             const dnnl_memory_desc_t& c_md, const MemoryRef& a_memory, const MemoryRef& b_memory,
                             const MemoryRef& c_memory, dnnl_alg_kind_t algorithm);
// Runs the primitive; with fetch a new f32 tensor [N, C, H, W] of the result, otherwise empty.
Tensor forwardBinary(BinaryLayer& layer, bool fetch);
