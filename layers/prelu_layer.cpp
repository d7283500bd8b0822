#include "layers/prelu_layer.h"
#include "platform/errors.h"

PreluLayer addPreluLayer(LayerContext& context, bool verbose) {
  raiseError(ErrorKind::value_error, "addPreluLayer: not implemented yet");
}

PreluLayer setupPreluLayer(int64_t N, int64_t C, int64_t H, int64_t W, const dnnl_memory_desc_t& src_md,
                           const MemoryRef& src_memory, bool verbose) {
  raiseError(ErrorKind::value_error, "setupPreluLayer: not implemented yet");
}

void setPreluWeights(PreluLayer& layer, const Tensor& slopes, bool verbose) {
  raiseError(ErrorKind::value_error, "setPreluWeights: not implemented yet");
}

int64_t loadPreluParams(PreluLayer& layer, const std::string& base, int64_t index) {
  raiseError(ErrorKind::value_error, "loadPreluParams: not implemented yet");
}

void loadPreluWeightsFile(PreluLayer& layer, const std::string& path) {
  raiseError(ErrorKind::value_error, "loadPreluWeightsFile: not implemented yet");
}

Tensor forwardPrelu(PreluLayer& layer, bool fetch, bool verbose) {
  raiseError(ErrorKind::value_error, "forwardPrelu: not implemented yet");
}

