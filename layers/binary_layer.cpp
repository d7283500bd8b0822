/*
 * Combines two earlier context outputs element-wise with oneDNN's binary primitive and writes the
 * result into a third earlier output's memory. addBinaryLayer resolves the three entries by index
 * and copies their descriptors and memory handles. setupBinaryLayer builds the primitive and
 * appends a layer_binary entry that shares entry c's memory, so a reader of either entry sees the
 * result after forwardBinary runs. No buffer is allocated here.
 */
#include "layers/binary_layer.h"

#include <string>

#include "platform/errors.h"

BinaryLayer addSumLayer(LayerContext& context, int64_t a, int64_t b, int64_t c) {
  return addBinaryLayer(context, a, b, c, dnnl_binary_add);
}

BinaryLayer addBinaryLayer(LayerContext& context, int64_t a, int64_t b, int64_t c, dnnl_alg_kind_t algorithm) {
  const LayerDescriptor& ea = contextEntry(context, a);
  const LayerDescriptor& eb = contextEntry(context, b);
  const LayerDescriptor& ec = contextEntry(context, c);
  // Copies: setupBinaryLayer appends to the context, which may move its entries.
  const dnnl_memory_desc_t aMd = ea.out_md, bMd = eb.out_md, cMd = ec.out_md;
  const MemoryRef aMem = ea.out_memory, bMem = eb.out_memory, cMem = ec.out_memory;
  return setupBinaryLayer(context, aMd, bMd, cMd, aMem, bMem, cMem, algorithm);
}

BinaryLayer setupBinaryLayer(LayerContext& context, const dnnl_memory_desc_t& a_md, const dnnl_memory_desc_t& b_md,
                             const dnnl_memory_desc_t& c_md, const MemoryRef& a_memory, const MemoryRef& b_memory,
                             const MemoryRef& c_memory, dnnl_alg_kind_t algorithm) {
  // Only the first source's rank is checked here. A mismatch in b or c would surface from
  // dnnl_binary_desc_init through checkDnnl.
  if (a_md.ndims != 4)
    raiseError(ErrorKind::value_error, "add layer needs N, C, H, W sources, got rank " + std::to_string(a_md.ndims));
  BinaryLayer layer;
  layer.engine = createCpuEngine(nullptr, false);
  layer.stream = createStream(layer.engine, nullptr, false);
  dnnl_binary_desc_t desc{};
  checkDnnl(dnnl_binary_desc_init(&desc, algorithm, &a_md, &b_md, &c_md), "dnnl_binary_desc_init", nullptr, false);
  layer.primitive_desc = createPrimitiveDesc(&desc, nullptr, layer.engine, nullptr, false);
  layer.primitive = createPrimitive(layer.primitive_desc, layer.engine, nullptr, false);

  // The dims come from a, while the descriptor and memory come from c.
  for (int d = 0; d < 4; ++d) layer.src_dims[d] = a_md.dims[d];
  layer.dst_dims = layer.src_dims;
  layer.src0_memory = a_memory;
  layer.src1_memory = b_memory;
  layer.dst_memory = c_memory;
  // output_memory and dst_memory hold the same handle, and the fetch reads through output_memory.
  layer.output_memory = c_memory;
  layer.dst_md = c_md;

  LayerDescriptor entry;
  entry.dims_len = 4;
  for (int d = 0; d < 4; ++d) entry.dims[d] = layer.src_dims[d];
  entry.layer_type = LayerType::layer_binary;
  entry.out_md = c_md;
  entry.out_memory = c_memory;
  context.push_back(entry);
  return layer;
}

Tensor forwardBinary(BinaryLayer& layer, bool fetch) {
  executePrimitive(layer.primitive.get(), layer.stream.get(),
                   {{DNNL_ARG_SRC_0, layer.src0_memory.get()},
                    {DNNL_ARG_SRC_1, layer.src1_memory.get()},
                    {DNNL_ARG_DST, layer.dst_memory.get()}},
                   nullptr, false);
  if (!fetch) return emptyTensor();
  const Shape shape(layer.dst_dims.begin(), layer.dst_dims.end());
  // Because c's memory is shared, a fetch reads whatever the last run wrote there.
  return fetchToTensor(layer.dst_md, layer.output_memory.get(), shape, layer.engine, layer.stream, {}, false);
}
