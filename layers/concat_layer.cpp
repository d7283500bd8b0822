#include "layers/concat_layer.h"
#include "platform/errors.h"

ConcatLayer addConcatLayer(LayerContext& context, const std::vector<int64_t>& indices, bool verbose) {
  raiseError(ErrorKind::value_error, "addConcatLayer: not implemented yet");
}

ConcatLayer setupConcatLayer(LayerContext& context, const std::vector<dnnl_memory_desc_t>& input_mds,
                             const std::vector<MemoryRef>& input_memories, int32_t concat_dim, bool verbose) {
  raiseError(ErrorKind::value_error, "setupConcatLayer: not implemented yet");
}

Tensor forwardConcat(ConcatLayer& layer, bool fetch, bool verbose) {
  raiseError(ErrorKind::value_error, "forwardConcat: not implemented yet");
}

