// Input layer: a plain float32 oneDNN memory holding the network's input; the first entry of the context.
#pragma once

#include <array>
#include <cstdint>

#include "layers/layer_context.h"

// The network input's shape as the network's owner records it (the detector fills it; all zero otherwise).
struct InputShape {
  int64_t len = 0;
  std::array<int64_t, LAYER_MAX_DIMS> dims{};
};

struct InputLayer {
  Shape shape;                        // shape of the tensor the layer was built from
  dnnl_memory_desc_t descriptor{};    // plain f32: abcd for rank 4, ab for rank 2
  MemoryRef memory;                   // over buffer
  BufferRef buffer;                   // zero-filled, the descriptor's size
  EngineRef engine;                   // the layer's own CPU engine
  StreamRef stream;                   // in-order stream on it
  InputShape input_shape;             // left zero by addInputLayer
};

// Builds the layer from a float32 tensor of rank 4 [N, C, H, W] or rank 2 [batch, features] (any view) and copies
// its values in; appends a layer_input entry. value_error for another rank or dtype.
InputLayer addInputLayer(LayerContext& context, const Tensor& input, bool verbose);

// Copies a float32 tensor of exactly the built shape (any view) into the layer's memory. With fetch returns a
// row-major copy of the given tensor, otherwise an empty tensor. value_error for another shape or dtype.
Tensor setInputTensor(InputLayer& layer, const Tensor& input, bool fetch, bool verbose);
