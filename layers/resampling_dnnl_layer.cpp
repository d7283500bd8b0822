/*
 * Builds a oneDNN resampling layer that turns an N, C, H, W input into N, C, OH, OW by nearest or
 * linear interpolation. addResampleLayer reads the last entry and calls setupResampleLayer. Setup
 * works out OH and OW from a fixed size or a whole-number scale, then builds the primitive with an
 * output buffer in the layout oneDNN picks. The new entry points the next layer at that buffer.
 * forwardResample runs the primitive and, when asked, reorders the result into a plain tensor.
 */
#include "layers/resampling_dnnl_layer.h"

#include <cmath>
#include <memory>
#include <string>

#include "platform/errors.h"

ResampleLayer addResampleLayer(LayerContext& context, std::array<int64_t, 2> output_size, double scale_factor,
                               ResampleMode mode, bool verbose) {
  const LayerDescriptor& input = lastEntry(context);
  if (input.dims_len != 4)
    raiseError(ErrorKind::value_error, "resampling needs an N, C, H, W input, got rank " +
                                           std::to_string(input.dims_len));
  // setupResampleLayer takes N, H, W, C, so the NCHW dims are passed as 0, 2, 3, 1.
  ResampleLayer layer = setupResampleLayer(input.dims[0], input.dims[2], input.dims[3], input.dims[1], output_size,
                                           scale_factor, mode, input.out_md, input.out_memory, verbose);
  LayerDescriptor entry;
  entry.dims_len = 4;
  for (int d = 0; d < 4; ++d) entry.dims[d] = layer.dst_dims[d];
  entry.layer_type = LayerType::layer_resample;
  entry.out_md = layer.output_md;
  entry.out_memory = layer.output_memory;
  context.push_back(entry);
  return layer;
}

ResampleLayer setupResampleLayer(int64_t N, int64_t H, int64_t W, int64_t C, std::array<int64_t, 2> output_size,
                                 double scale_factor, ResampleMode mode, const dnnl_memory_desc_t& src_md,
                                 const MemoryRef& src_memory, bool verbose) {
  dnnl_alg_kind_t algorithm;
  switch (mode) {
    case ResampleMode::resample_nearest: algorithm = dnnl_resampling_nearest; break;
    case ResampleMode::resample_linear: algorithm = dnnl_resampling_linear; break;
    default:
      raiseError(ErrorKind::value_error, "unknown resampling mode " + std::to_string(static_cast<int>(mode)));
  }
  if (N < 1 || C < 1 || H < 1 || W < 1)
    raiseError(ErrorKind::value_error, "resampling: bad input [" + std::to_string(N) + ", " + std::to_string(C) +
                                           ", " + std::to_string(H) + ", " + std::to_string(W) + "]");
  if (output_size[0] < 0 || output_size[1] < 0)
    raiseError(ErrorKind::value_error, "resampling: negative output size " + std::to_string(output_size[0]) + " x " +
                                           std::to_string(output_size[1]));
  int64_t OH = 0, OW = 0;
  // A fixed size needs both parts non-zero; {0, 32} and {0, 0} both fall back to scale_factor.
  if (output_size[0] != 0 && output_size[1] != 0) {
    OH = output_size[0];
    OW = output_size[1];
  } else {
    const double h = static_cast<double>(H) * scale_factor;
    const double w = static_cast<double>(W) * scale_factor;
    // Example: H = 4 with scale 1.5 gives 6.0 and passes, while H = 5 gives 7.5 and fails this
    // assertion before any oneDNN call. Scale 0 gives a whole 0.0 that passes both assertions and
    // is refused just below, as is a negative factor.
    checkAssertion(h - std::floor(h) == 0.0, "resampling_dnnl_layer", 51, 18,
                   "float(H) * scale_factor - floor(float(H) * scale_factor) == 0.0");
    checkAssertion(w - std::floor(w) == 0.0, "resampling_dnnl_layer", 52, 18,
                   "float(W) * scale_factor - floor(float(W) * scale_factor) == 0.0");
    // A whole but empty, negative or absurd size is still no size.
    if (!(scale_factor > 0.0) || h > 1e9 || w > 1e9)
      raiseError(ErrorKind::value_error, "resampling: scale factor " + std::to_string(scale_factor) +
                                             " gives no usable output size");
    // These floors are exact, since both products are whole and at most 1e9.
    OH = static_cast<int64_t>(std::floor(h));
    OW = static_cast<int64_t>(std::floor(w));
  }
  // oneDNN takes factors, not sizes: H = 4 to OH = 6 gives 1.5. With a fixed size the factor need
  // not be whole; 4 to 7 gives 1.75.
  const float factors[2] = {static_cast<float>(OH) / static_cast<float>(H),
                            static_cast<float>(OW) / static_cast<float>(W)};

  ResampleLayer layer;
  layer.src_dims = {N, C, H, W};
  layer.dst_dims = {N, C, OH, OW};
  layer.engine = createCpuEngine("[ENGINE CREATION]: ", verbose);
  layer.stream = createStream(layer.engine, "[STREAM CREATION]: ", verbose);
  // The output layout is left to oneDNN; dst_md below holds its choice, and output_md and
  // output_memory repeat dst_md and dst_memory for the entry.
  const dnnl_memory_desc_t dstMd = initMemoryDesc(layer.dst_dims, dnnl_format_tag_any, "[DST_MEM_DESC]: ", verbose);
  dnnl_resampling_desc_t desc{};
  checkDnnl(dnnl_resampling_forward_desc_init(&desc, dnnl_forward_inference, algorithm, factors, &src_md, &dstMd),
            "dnnl_resampling_forward_desc_init", "[RESAMPLE_OD]: ", verbose);
  layer.primitive_desc = createPrimitiveDesc(&desc, nullptr, layer.engine, "[RESAMPLE_PD]: ", verbose);
  layer.dst_md = queryMd(layer.primitive_desc, dnnl_query_dst_md);
  layer.dst_buffer = allocateBuffer(layer.dst_md);
  layer.dst_memory =
      createMemory(layer.dst_md, layer.engine, layer.dst_buffer->data, layer.dst_buffer, "[DST_MEM]: ", verbose);
  layer.primitive = createPrimitive(layer.primitive_desc, layer.engine, "[RESAMPLE_PRIM]: ", verbose);
  layer.src_md = src_md;
  layer.src_memory = src_memory;
  layer.output_md = layer.dst_md;
  layer.output_memory = layer.dst_memory;
  return layer;
}

Tensor forwardResample(ResampleLayer& layer, bool fetch, bool verbose) {
  executePrimitive(layer.primitive.get(), layer.stream.get(),
                   {{DNNL_ARG_SRC, layer.src_memory.get()}, {DNNL_ARG_DST, layer.dst_memory.get()}}, "[PRIM_EXEC]: ",
                   verbose);
  if (!fetch) return emptyTensor();
  // dst_memory may be in a blocked layout, so fetching reorders it into a plain abcd memory laid
  // over a new zero tensor's data.
  const dnnl_memory_desc_t plainMd = initMemoryDesc(layer.dst_dims, dnnl_abcd, "[DST_SRC_MD]: ", verbose);
  Tensor result = zeros(Shape(layer.dst_dims.begin(), layer.dst_dims.end()));
  dnnl_memory_t raw = nullptr;
  checkDnnl(dnnl_memory_create(&raw, &plainMd, layer.engine.get(), dataPtr<float>(result)), "dnnl_memory_create",
            "[DST_MEM]: ", verbose);
  // The unique_ptr destroys the temporary memory if the reorder throws. On success it is released
  // and destroyed by hand, so the destroy status is checked.
  std::unique_ptr<dnnl_memory, dnnl_status_t (*)(dnnl_memory_t)> temporary(raw, &dnnl_memory_destroy);
  plainReorder(layer.dst_md, plainMd, layer.dst_memory.get(), temporary.get(), layer.engine,
               layer.stream,
               {"[REORDER_PD]: ", "[REORDER_PRIMITIVE]: ", "[REORDER_EXEC_DST]: ",
                "[PRIMITIVE_DESC_REORDER_DESTROYED]: ", "[REORDER_PRIM_DESTROY]: "},
               verbose);
  checkDnnl(dnnl_memory_destroy(temporary.release()), "dnnl_memory_destroy", "[DST_MEM_DESTROYED]: ", verbose);
  return result;
}
