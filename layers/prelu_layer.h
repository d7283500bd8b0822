// PReLU layer: y = x when x > 0, otherwise slope[c] * x, one learned slope per channel (oneDNN PReLU).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "layers/layer_context.h"

struct PreluLayer {
  std::array<int64_t, 4> src_dims{};      // N, C, H, W
  std::array<int64_t, 4> dst_dims{};      // the same
  std::array<int64_t, 4> weights_dims{};  // [1, C, 1, 1]
  dnnl_memory_desc_t src_md{};            // the input's descriptor; the output uses it too
  dnnl_memory_desc_t internal_weights_md{};
  BufferRef dst_buffer;
  BufferRef internal_weights_buffer;
  MemoryRef src_memory;
  MemoryRef internal_weights_memory;
  MemoryRef dst_memory;
  Tensor weights;  // f32 [C]; 2.0 until loaded
  EngineRef engine;
  StreamRef stream;
  PrimitiveDescRef primitive_desc;
  PrimitiveRef primitive;
};

// Where the PReLU writes: a memory of its own, or over its input (in place). In place it allocates no output buffer
// and its output memory is the input entry's memory, which the forward overwrites: only for an input that nothing
// else reads after the PReLU has run. The values are the same either way.
enum class PreluOutput : uint8_t { own_memory, in_place };

// Builds on the last entry (rank 4) and appends a copy of it with layer_prelu and the layer's output memory.
PreluLayer addPreluLayer(LayerContext& context, bool verbose, PreluOutput output = PreluOutput::own_memory);
// The oneDNN work; appends nothing.
PreluLayer setupPreluLayer(int64_t N, int64_t C, int64_t H, int64_t W, const dnnl_memory_desc_t& src_md,
                           const MemoryRef& src_memory, bool verbose, PreluOutput output = PreluOutput::own_memory);
// Copies the first C slopes (storage order) in; value_error when fewer than C are given.
void setPreluWeights(PreluLayer& layer, const Tensor& slopes, bool verbose);
// Slopes from weight file index; returns index + 1.
int64_t loadPreluParams(PreluLayer& layer, const std::string& base, int64_t index);
// Slopes from one file named directly.
void loadPreluWeightsFile(PreluLayer& layer, const std::string& path);
// Runs the primitive; with fetch a new f32 tensor [N, C, H, W], otherwise empty.
Tensor forwardPrelu(PreluLayer& layer, bool fetch, bool verbose);
