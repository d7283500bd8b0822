/*
 * Concatenates several earlier context outputs into a newly allocated buffer with oneDNN's concat
 * primitive. addConcatLayer gathers each indexed entry's descriptor and memory and always joins
 * along dimension 1, the channels. setupConcatLayer checks the inputs, sums the joined dimension,
 * lets oneDNN pick the output layout, allocates the output and appends a layer_concat entry for
 * it. forwardConcat passes the inputs in the order given and then the destination.
 */
#include "layers/concat_layer.h"

#include <string>

#include "platform/errors.h"

ConcatLayer addConcatLayer(LayerContext& context, const std::vector<int64_t>& indices, bool verbose) {
  // The count is checked before any entry is resolved, so an empty list fails before any lookup. A
  // bad index fails inside contextEntry.
  if (indices.empty() || indices.size() > CONCAT_MAX_INPUTS)
    raiseError(ErrorKind::value_error, "concat takes 1 to 7 inputs, got " + std::to_string(indices.size()));
  std::vector<dnnl_memory_desc_t> mds;
  std::vector<MemoryRef> memories;
  for (int64_t index : indices) {
    const LayerDescriptor& entry = contextEntry(context, index);
    mds.push_back(entry.out_md);
    memories.push_back(entry.out_memory);
  }
  return setupConcatLayer(context, mds, memories, 1, verbose);
}

ConcatLayer setupConcatLayer(LayerContext& context, const std::vector<dnnl_memory_desc_t>& input_mds,
                             const std::vector<MemoryRef>& input_memories, int32_t concat_dim, bool verbose) {
  const size_t count = input_mds.size();
  // This is checked again because setupConcatLayer can be called directly, and the fixed-size
  // input arrays hold at most CONCAT_MAX_INPUTS entries.
  if (count == 0 || count > CONCAT_MAX_INPUTS || input_memories.size() != count)
    raiseError(ErrorKind::value_error, "concat takes 1 to 7 inputs with one memory each, got " +
                                           std::to_string(count) + " descriptors and " +
                                           std::to_string(input_memories.size()) + " memories");
  for (const dnnl_memory_desc_t& md : input_mds)
    if (md.ndims != 4)
      raiseError(ErrorKind::value_error, "concat needs N, C, H, W inputs, got rank " + std::to_string(md.ndims));
  if (concat_dim < 0 || concat_dim > 3)
    raiseError(ErrorKind::value_error, "concat dimension " + std::to_string(concat_dim) + " is not 0 to 3");

  ConcatLayer layer;
  layer.input_count = static_cast<int64_t>(count);
  for (size_t i = 0; i < count; ++i) {
    layer.input_mds[i] = input_mds[i];
    layer.input_memories[i] = input_memories[i];
  }
  layer.engine = createCpuEngine("[ENGINE CREATION]: ", verbose);
  layer.stream = createStream(layer.engine, "[STREAM_CREATION]: ", verbose);

  std::array<int64_t, 4> dims = {input_mds[0].dims[0], input_mds[0].dims[1], input_mds[0].dims[2],
                                 input_mds[0].dims[3]};
  // The joined dimension is summed over all inputs. The others are taken from the first input, and
  // any mismatch is left to oneDNN. For inputs [1,16,8,8] and [1,32,8,8] on dimension 1, the
  // result is [1,48,8,8].
  dims[concat_dim] = 0;
  for (const dnnl_memory_desc_t& md : input_mds) dims[concat_dim] += md.dims[concat_dim];
  // The format tag "any" lets the primitive choose the output layout, so the real descriptor is
  // read back below before the buffer is sized.
  const dnnl_memory_desc_t dstMd = initMemoryDesc(dims, dnnl_format_tag_any, "[CONCAT_DST_MEM_DESC]: ", verbose);

  dnnl_primitive_desc_t rawPd = nullptr;
  checkDnnl(dnnl_concat_primitive_desc_create(&rawPd, &dstMd, static_cast<int>(count), concat_dim,
                                              layer.input_mds.data(), nullptr, layer.engine.get()),
            "dnnl_concat_primitive_desc_create", nullptr, false);
  EngineRef engine = layer.engine;
  // The deleter captures the engine, which keeps the engine alive as long as the primitive
  // descriptor.
  layer.primitive_desc = PrimitiveDescRef(rawPd, [engine](dnnl_primitive_desc_t p) { dnnl_primitive_desc_destroy(p); });
  layer.dst_md = queryMd(layer.primitive_desc, dnnl_query_dst_md);
  layer.dst_buffer = allocateBuffer(layer.dst_md);
  layer.dst_memory = createMemory(layer.dst_md, layer.engine, layer.dst_buffer->data, layer.dst_buffer, nullptr, false);
  layer.primitive = createPrimitive(layer.primitive_desc, layer.engine, "[CONCAT_PRIMTIVE]: ", verbose);

  LayerDescriptor entry;
  entry.dims_len = 4;
  for (int d = 0; d < 4; ++d) entry.dims[d] = dims[d];
  entry.layer_type = LayerType::layer_concat;
  entry.out_md = layer.dst_md;
  entry.out_memory = layer.dst_memory;
  context.push_back(entry);
  return layer;
}

Tensor forwardConcat(ConcatLayer& layer, bool fetch, bool verbose) {
  std::array<dnnl_exec_arg_t, CONCAT_MAX_INPUTS + 1> args{};
  const int count = static_cast<int>(layer.input_count);
  // Input i is bound to DNNL_ARG_MULTIPLE_SRC + i. The destination takes slot count, so the array
  // has room for CONCAT_MAX_INPUTS sources plus one.
  for (int i = 0; i < count; ++i) args[i] = {DNNL_ARG_MULTIPLE_SRC + i, layer.input_memories[i].get()};
  args[count] = {DNNL_ARG_DST, layer.dst_memory.get()};
  executePrimitive(layer.primitive.get(), layer.stream.get(),
                   std::span<const dnnl_exec_arg_t>(args.data(), static_cast<size_t>(count) + 1),
                   "[PRIMITIVE_CONCAT_EXECUTE]: ", verbose);
  if (!fetch) return emptyTensor();
  // The shape comes from the queried descriptor's first four dims, which match the summed dims set
  // above.
  const Shape shape(layer.dst_md.dims, layer.dst_md.dims + 4);
  return fetchToTensor(layer.dst_md, layer.dst_memory.get(), shape, layer.engine, layer.stream, {}, verbose);
}
