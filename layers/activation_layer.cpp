/*
 * Appends an element-wise activation after the last entry of a layer context and runs it with
 * oneDNN. addActivationLayer checks that the last entry is [1, C, H, W], builds the layer through
 * setupActivationLayer, and appends a layer_activation entry that points at the new output memory.
 * forwardActivation reads the previous entry's memory and writes the layer's own buffer, which has
 * the same descriptor as its source. A later layer can then use the appended entry's memory as its
 * input.
 */
#include "layers/activation_layer.h"

#include <string>

#include "platform/errors.h"

ActivationLayer addActivationLayer(LayerContext& context, ActivationKind activation, double alpha, double beta,
                                   bool verbose) {
  // This is a reference into the context. It is read only before the push_back below, which may
  // move the entries.
  const LayerDescriptor& input = lastEntry(context);
  // The layer records batch 1; any other batch would make the fetch disagree with the memory.
  if (input.dims_len != 4 || input.dims[0] != 1 || input.out_md.ndims != 4 || input.out_md.dims[0] != 1)
    raiseError(ErrorKind::value_error, "the activation layer needs a [1, C, H, W] input, got rank " +
                                           std::to_string(input.dims_len) + " batch " + std::to_string(input.dims[0]));
  // setupActivationLayer takes N, H, C, W, so dims[2] is passed as H and dims[1] as C to match
  // that order.
  ActivationLayer layer = setupActivationLayer(activation, 1, input.dims[2], input.dims[1], input.dims[3], alpha, beta,
                                               input.out_md, input.out_memory, verbose);
  LayerDescriptor entry;
  entry.dims_len = 4;
  entry.dims[0] = 1;
  entry.dims[1] = input.dims[1];
  entry.dims[2] = input.dims[2];
  entry.dims[3] = input.dims[3];
  entry.layer_type = LayerType::layer_activation;
  entry.out_md = layer.dst_md;
  entry.out_memory = layer.dst_memory;
  context.push_back(entry);
  return layer;
}

ActivationLayer setupActivationLayer(ActivationKind activation, int64_t N, int64_t H, int64_t C, int64_t W,
                                     double alpha, double beta, const dnnl_memory_desc_t& src_md,
                                     const MemoryRef& src_memory, bool verbose) {
  dnnl_alg_kind_t algorithm;
  switch (static_cast<uint8_t>(activation)) {
    case 0: algorithm = dnnl_eltwise_tanh; break;
    case 1: algorithm = dnnl_eltwise_relu; break;
    case 2: algorithm = dnnl_eltwise_logistic; break;
    case 3: algorithm = dnnl_eltwise_swish; break;
    case 4:
      // Code 4 is a relu clipped at 6. The caller's alpha and beta are replaced by 6.0 and 0.0
      // whatever they were.
      algorithm = dnnl_eltwise_bounded_relu;
      alpha = 6.0;
      beta = 0.0;
      break;
    default:
      raiseError(ErrorKind::value_error,
                 "unknown activation code " + std::to_string(static_cast<int>(activation)) + " (0 to 4)");
  }
  ActivationLayer layer;
  layer.src_dims = {N, C, H, W};
  layer.dst_dims = {N, C, H, W};
  layer.engine = createCpuEngine("[ENGINE_CREATE]: ", verbose);
  layer.stream = createStream(layer.engine, "[STREAM_CREATE]: ", verbose);
  // The output buffer is sized and laid out by the source descriptor, so the output keeps the
  // input's layout and dst_md can be the same descriptor.
  layer.dst_buffer = allocateBuffer(src_md);
  layer.dst_memory = createMemory(src_md, layer.engine, layer.dst_buffer->data, layer.dst_buffer,
                                  "[INTERNAL_DST_MEM_CREATED]: ", verbose);
  layer.src_md = src_md;
  layer.src_memory = src_memory;
  layer.dst_md = src_md;
  dnnl_eltwise_desc_t desc{};
  checkDnnl(dnnl_eltwise_forward_desc_init(&desc, dnnl_forward_inference, algorithm, &src_md, static_cast<float>(alpha),
                                           static_cast<float>(beta)),
            "dnnl_eltwise_forward_desc_init", "[ELTWISE_OD]: ", verbose);
  layer.primitive_desc = createPrimitiveDesc(&desc, nullptr, layer.engine, "[ELTWISE_PD]: ", verbose);
  layer.primitive = createPrimitive(layer.primitive_desc, layer.engine, "[ELTWISE_PRIM]: ", verbose);
  return layer;
}

Tensor forwardActivation(ActivationLayer& layer, bool fetch, bool verbose) {
  executePrimitive(layer.primitive.get(), layer.stream.get(),
                   {{DNNL_ARG_SRC, layer.src_memory.get()}, {DNNL_ARG_DST, layer.dst_memory.get()}}, "[PRIM_EXEC]: ",
                   verbose);
  if (!fetch) return emptyTensor();
  // The fetched tensor's shape comes from dst_dims, which is [1, C, H, W] for layers built through
  // addActivationLayer.
  return fetchToTensor(layer.dst_md, layer.dst_memory.get(), Shape(layer.dst_dims.begin(), layer.dst_dims.end()),
                       layer.engine, layer.stream, {"[TO_MD CREATE]: ", "[TO_MEM CREATE]: "}, verbose);
}
