#include "layers/linear_layer.h"
#include "platform/errors.h"

LinearLayer addLinearLayer(LayerContext& context, int64_t out_features, bool has_bias, bool verbose) {
  raiseError(ErrorKind::value_error, "addLinearLayer: not implemented yet");
}

void setLinearWeights(LinearLayer& layer, const Tensor& weights, bool transpose) {
  raiseError(ErrorKind::value_error, "setLinearWeights: not implemented yet");
}

void setLinearBias(LinearLayer& layer, const Tensor& bias) {
  raiseError(ErrorKind::value_error, "setLinearBias: not implemented yet");
}

int64_t loadLinearParams(LinearLayer& layer, const std::string& base, int64_t index, bool transpose) {
  raiseError(ErrorKind::value_error, "loadLinearParams: not implemented yet");
}

void loadLinearWeightsFile(LinearLayer& layer, const std::string& path, bool transpose) {
  raiseError(ErrorKind::value_error, "loadLinearWeightsFile: not implemented yet");
}

void loadLinearBiasFile(LinearLayer& layer, const std::string& path) {
  raiseError(ErrorKind::value_error, "loadLinearBiasFile: not implemented yet");
}

Tensor forwardLinear(LinearLayer& layer, bool fetch, bool verbose) {
  raiseError(ErrorKind::value_error, "forwardLinear: not implemented yet");
}

