/*
 * Builds a per-channel PReLU over the last rank-4 entry with oneDNN. It keeps the slopes twice:
 * once in the plain f32 [C] weights tensor, and once copied into the layout oneDNN chose.
 * setupPreluLayer does the oneDNN work, and addPreluLayer wraps it and appends the entry. Every
 * slope update rewrites the tensor and then repeats the reorder, because forwardPrelu reads only
 * the reordered copy.
 */
#include "layers/prelu_layer.h"

#include <string>

#include "platform/errors.h"
#include "platform/print.h"

PreluLayer addPreluLayer(LayerContext& context, bool verbose, PreluOutput output) {
  const LayerDescriptor& input = lastEntry(context);
  if (input.dims_len != 4)
    raiseError(ErrorKind::value_error, "PReLU needs an N, C, H, W input, got rank " + std::to_string(input.dims_len));
  // setupPreluLayer takes N, C, H, W in that order, straight from the entry's dims.
  PreluLayer layer = setupPreluLayer(input.dims[0], input.dims[1], input.dims[2], input.dims[3], input.out_md,
                                     input.out_memory, verbose, output);
  // The entry copies the input's: dims and out_md stay because the output uses the input's
  // descriptor, and only the type and memory change.
  LayerDescriptor entry = input;
  entry.layer_type = LayerType::layer_prelu;
  entry.out_memory = layer.dst_memory;
  context.push_back(entry);
  return layer;
}

PreluLayer setupPreluLayer(int64_t N, int64_t C, int64_t H, int64_t W, const dnnl_memory_desc_t& src_md,
                           const MemoryRef& src_memory, bool verbose, PreluOutput output) {
  if (N < 1 || C < 1 || H < 1 || W < 1)
    raiseError(ErrorKind::value_error, "PReLU: bad input [" + std::to_string(N) + ", " + std::to_string(C) + ", " +
                                           std::to_string(H) + ", " + std::to_string(W) + "]");
  PreluLayer layer;
  layer.engine = createCpuEngine("[ENGINE]: ", verbose);
  layer.stream = createStream(layer.engine, "[STREAM]: ", verbose);
  layer.src_dims = {N, C, H, W};
  layer.dst_dims = {N, C, H, W};
  layer.weights_dims = {1, C, 1, 1};
  // Every slope starts at 1.0 * 2.0 = 2.0 until weights are set or loaded.
  layer.weights = mulScalar(filled({C}, 1.0), 2.0);

  // The weights layout is left to oneDNN; the chosen one is queried back as internal_weights_md
  // and gets a buffer of its own.
  const dnnl_memory_desc_t weightsMd = initMemoryDesc(layer.weights_dims, dnnl_format_tag_any, nullptr, false);
  dnnl_prelu_desc_t desc{};
  checkDnnl(dnnl_prelu_forward_desc_init(&desc, dnnl_forward_inference, &src_md, &weightsMd),
            "dnnl_prelu_forward_desc_init", "[PRELU_OD]: ", verbose);
  layer.primitive_desc = createPrimitiveDesc(&desc, nullptr, layer.engine, "[PRELU_PD]: ", verbose);
  layer.internal_weights_md = queryMd(layer.primitive_desc, dnnl_query_weights_md);
  const dnnl_memory_desc_t plainMd =
      initMemoryDesc(layer.weights_dims, dnnl_abcd, "[WEIGHTS_DEFAULT_NCHW__from_MD]: ", verbose);
  layer.internal_weights_buffer = allocateBuffer(layer.internal_weights_md);
  MemoryRef plain = createMemory(plainMd, layer.engine, dataPtr<float>(layer.weights), layer.weights.storage,
                                 "[WEIGHTS_DEFAULT_NCHW_fROM_MEM]: ", verbose);
  {
    // This step line is the tag alone.
    dnnl_memory_t raw = nullptr;
    const dnnl_status_t status =
        dnnl_memory_create(&raw, &layer.internal_weights_md, layer.engine.get(), layer.internal_weights_buffer->data);
    if (verbose) printLine("[INTERNAL_WEIGHTS_MEM]: ");
    checkDnnl(status, "dnnl_memory_create", nullptr, false);
    // The deleter captures the engine and buffer handles together with the memory.
    layer.internal_weights_memory = MemoryRef(
        raw, [engine = layer.engine, buffer = layer.internal_weights_buffer](dnnl_memory_t m) { dnnl_memory_destroy(m); });
  }
  // Copies the plain [1, C, 1, 1] slopes into oneDNN's layout; the plain memory is local and goes
  // away when setup returns.
  reorderMemory(plainMd, layer.internal_weights_md, plain.get(), layer.internal_weights_memory.get(),
                layer.engine.get(), layer.stream.get(), 1.0, verbose);
  layer.primitive = createPrimitive(layer.primitive_desc, layer.engine, "[PRELU_PRIM]: ", verbose);
  layer.src_md = src_md;
  layer.src_memory = src_memory;
  // In place, no output buffer exists, and the forward overwrites the input entry's memory.
  if (output == PreluOutput::in_place) {
    layer.dst_memory = src_memory;
    return layer;
  }
  // The output buffer is sized from the input's descriptor, so its layout matches the input's.
  layer.dst_buffer = allocateBuffer(src_md);
  layer.dst_memory =
      createMemory(src_md, layer.engine, layer.dst_buffer->data, layer.dst_buffer, "[INTERNAL_dST_MEM]: ", verbose);
  return layer;
}

namespace {

void applyPreluWeights(PreluLayer& layer, const Tensor& slopes, const std::string& source, bool verbose) {
  // Exactly C slopes are taken: the layer's own channel count sizes the copy and the descriptor.
  const int64_t C = layer.weights_dims[1];
  // Example: with C = 3 the first 3 values of the blob are copied in storage order, whatever its
  // shape; any further values are ignored.
  copyWeightValues(slopes, dataPtr<float>(layer.weights), C, source);
  const dnnl_memory_desc_t plainMd = initMemoryDesc(layer.weights_dims, dnnl_abcd, "[WEIGHTS_UPDATE_MD]: ", verbose);
  MemoryRef plain = createMemory(plainMd, layer.engine, dataPtr<float>(layer.weights), layer.weights.storage,
                                 "[WEIGHTS_UPDATE_MEM]: ", verbose);
  // Without this reorder the primitive would keep the old slopes, since it reads only
  // internal_weights_memory.
  reorderMemory(plainMd, layer.internal_weights_md, plain.get(), layer.internal_weights_memory.get(),
                layer.engine.get(), layer.stream.get(), 1.0, verbose);
}

}  // namespace

void setPreluWeights(PreluLayer& layer, const Tensor& slopes, bool verbose) {
  applyPreluWeights(layer, slopes, "PReLU slopes", verbose);
}

void loadPreluWeightsFile(PreluLayer& layer, const std::string& path) {
  applyPreluWeights(layer, readWeightFile(path), path, false);
}

int64_t loadPreluParams(PreluLayer& layer, const std::string& base, int64_t index) {
  // Example: index 7 reads base_7.npy and returns 8 for the next layer's loader.
  loadPreluWeightsFile(layer, weightFilePath(base, index));
  return index + 1;
}

Tensor forwardPrelu(PreluLayer& layer, bool fetch, bool verbose) {
  executePrimitive(layer.primitive.get(), layer.stream.get(),
                   {{DNNL_ARG_SRC, layer.src_memory.get()},
                    {DNNL_ARG_DST, layer.dst_memory.get()},
                    {DNNL_ARG_WEIGHTS, layer.internal_weights_memory.get()}},
                   "[EXECUTE]: ", verbose);
  if (!fetch) return emptyTensor();
  // Fetched with src_md, the descriptor dst_memory was made with. In place, the values come from
  // the input's own memory.
  return fetchToTensor(layer.src_md, layer.dst_memory.get(), Shape(layer.dst_dims.begin(), layer.dst_dims.end()),
                       layer.engine, layer.stream, {"[RESULT_MD]: ", "[RESULT_MEM]: "}, verbose);
}
