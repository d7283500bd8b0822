#include "layers/conv_layer.h"
#include "platform/errors.h"

ConvLayer addConvLayer(LayerContext& context, int64_t out_channels, Dims2 kernel, Dims2 stride, Dims2 padding,
                       int64_t groups, bool has_bias, bool with_post_op, ActivationKind activation, double alpha,
                       bool verbose) {
  raiseError(ErrorKind::value_error, "addConvLayer: not implemented yet");
}

ConvLayer setupConvLayer(int64_t N, int64_t H, int64_t W, int64_t C, int64_t out_channels, Dims2 kernel, Dims2 stride,
                         Dims2 padding, int64_t groups, bool has_bias, const dnnl_memory_desc_t& previous_md,
                         const MemoryRef& previous_memory, bool with_post_op, ActivationKind activation,
                         double alpha, bool verbose) {
  raiseError(ErrorKind::value_error, "setupConvLayer: not implemented yet");
}

int64_t loadConvParams(ConvLayer& layer, const std::string& base, int64_t index) {
  raiseError(ErrorKind::value_error, "loadConvParams: not implemented yet");
}

void loadConvWeightsFile(ConvLayer& layer, const std::string& path, bool verbose) {
  raiseError(ErrorKind::value_error, "loadConvWeightsFile: not implemented yet");
}

void loadConvBiasFile(ConvLayer& layer, const std::string& path) {
  raiseError(ErrorKind::value_error, "loadConvBiasFile: not implemented yet");
}

void setConvWeights(ConvLayer& layer, const Tensor& weights, bool verbose) {
  raiseError(ErrorKind::value_error, "setConvWeights: not implemented yet");
}

void setConvBias(ConvLayer& layer, const Tensor& bias) {
  raiseError(ErrorKind::value_error, "setConvBias: not implemented yet");
}

Tensor forwardConv(ConvLayer& layer, bool fetch, bool verbose) {
  raiseError(ErrorKind::value_error, "forwardConv: not implemented yet");
}

ConvLayer copyConvLayer(const ConvLayer& layer) {
  raiseError(ErrorKind::value_error, "copyConvLayer: not implemented yet");
}

void releaseConvLayer(ConvLayer& layer) {
  raiseError(ErrorKind::value_error, "releaseConvLayer: not implemented yet");
}

