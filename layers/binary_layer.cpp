#include "layers/binary_layer.h"
#include "platform/errors.h"

BinaryLayer addSumLayer(LayerContext& context, int64_t a, int64_t b, int64_t c) {
  raiseError(ErrorKind::value_error, "addSumLayer: not implemented yet");
}

BinaryLayer addBinaryLayer(LayerContext& context, int64_t a, int64_t b, int64_t c, dnnl_alg_kind_t algorithm) {
  raiseError(ErrorKind::value_error, "addBinaryLayer: not implemented yet");
}

BinaryLayer setupBinaryLayer(LayerContext& context, const dnnl_memory_desc_t& a_md, const dnnl_memory_desc_t& b_md,
                             const dnnl_memory_desc_t& c_md, const MemoryRef& a_memory, const MemoryRef& b_memory,
                             const MemoryRef& c_memory, dnnl_alg_kind_t algorithm) {
  raiseError(ErrorKind::value_error, "setupBinaryLayer: not implemented yet");
}

Tensor forwardBinary(BinaryLayer& layer, bool fetch) {
  raiseError(ErrorKind::value_error, "forwardBinary: not implemented yet");
}

