/*
 * Builds the input layer's oneDNN memory over a layer-owned zero-filled buffer and copies tensors
 * into it. addInputLayer must run first, because setInputTensor relies on the buffer, descriptor,
 * engine and stream it sets and on the shape it records.
 */
#include "layers/input_layer.h"

#include <cstring>
#include <string>

#include "platform/errors.h"

InputLayer addInputLayer(LayerContext& context, const Tensor& input, bool verbose) {
  if (isEmpty(input) || input.dtype != DType::f32 || (input.ndim != 4 && input.ndim != 2))
    raiseError(ErrorKind::value_error,
               "addInputLayer needs a float32 tensor of rank 4 or 2, got " + (isEmpty(input) ? std::string("an empty tensor") : describe(input)));
  const Shape shape = shapeOf(input);
  // A zero extent would give a zero-size descriptor and buffer, so it is rejected.
  for (int64_t e : shape)
    if (e < 1) raiseError(ErrorKind::value_error, "addInputLayer: empty extent in " + describe(input));
  const dnnl_format_tag_t tag = input.ndim == 4 ? dnnl_abcd : dnnl_ab;

  InputLayer layer;
  // Null tags mean the engine and stream steps print nothing, even with verbose.
  layer.engine = createCpuEngine(nullptr, false);
  layer.stream = createStream(layer.engine, nullptr, false);
  layer.descriptor = initMemoryDesc(shape, tag, "[DST_MD]: ", verbose);
  layer.buffer = allocateBuffer(layer.descriptor);
  const Tensor values = contiguous(input);
  const size_t bytes = static_cast<size_t>(numel(values)) * sizeof(float);
  // The buffer has the descriptor's size, numel * 4 bytes for a plain f32 descriptor, so this
  // check guards the memcpy.
  if (bytes > layer.buffer->bytes) raiseError(ErrorKind::value_error, "addInputLayer: buffer too small");
  std::memcpy(layer.buffer->data, dataPtr<float>(values), bytes);
  // The buffer is the keepAlive, so the memory and every context entry sharing it keep the data
  // alive.
  layer.memory = createMemory(layer.descriptor, layer.engine, layer.buffer->data, layer.buffer, "[dst_mem]: ", verbose);
  layer.shape = shape;

  LayerDescriptor entry;
  entry.dims_len = input.ndim;
  // Extents past ndim stay 0, as dims{} left them.
  for (int d = 0; d < input.ndim; ++d) entry.dims[d] = shape[d];
  entry.layer_type = LayerType::layer_input;
  entry.out_md = layer.descriptor;
  entry.out_memory = layer.memory;
  context.push_back(entry);
  return layer;
}

Tensor setInputTensor(InputLayer& layer, const Tensor& input, bool fetch, bool verbose) {
  if (isEmpty(input) || input.dtype != DType::f32 || shapeOf(input) != layer.shape)
    raiseError(ErrorKind::value_error, "setInputTensor needs a float32 tensor of the built shape, got " +
                                           (isEmpty(input) ? std::string("an empty tensor") : describe(input)));
  // A view is copied into a contiguous tensor first; the temporary memory never reaches past its data.
  const Tensor values = contiguous(input);
  if (!verbose) {
    // Same descriptor on both sides and scale 1: the reorder is a plain copy of the values.
    const size_t bytes = static_cast<size_t>(numel(values)) * sizeof(float);
    if (bytes > layer.buffer->bytes) raiseError(ErrorKind::value_error, "setInputTensor: buffer too small");
    // memmove: the values may already be the buffer itself (a view of it).
    std::memmove(layer.buffer->data, dataPtr<float>(values), bytes);
    if (!fetch) return emptyTensor();
    return clone(values);
  }
  dnnl_memory_t raw = nullptr;
  // The temporary memory uses the layer's own descriptor over the contiguous values, so the
  // reorder below copies them with scale 1 while printing its step lines.
  checkDnnl(dnnl_memory_create(&raw, &layer.descriptor, layer.engine.get(), const_cast<float*>(dataPtr<float>(values))),
            "dnnl_memory_create", nullptr, false);
  MemoryRef temporary(raw, [](dnnl_memory_t m) { dnnl_memory_destroy(m); });
  reorderMemory(layer.descriptor, layer.descriptor, temporary.get(), layer.memory.get(), layer.engine.get(),
                layer.stream.get(), 1.0, verbose);
  temporary.reset();
  if (!fetch) return emptyTensor();
  // The copy is made from the given values, not read back from the layer's memory.
  return clone(values);
}
