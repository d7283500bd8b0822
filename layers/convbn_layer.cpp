#include "layers/convbn_layer.h"
#include "platform/errors.h"

ConvBnLayer addConvBnLayer(LayerContext& context, int64_t out_channels, Dims2 kernel, Dims2 stride, Dims2 padding,
                           int64_t groups, bool has_bias, bool with_post_op, ActivationKind activation, float alpha,
                           double eps, bool verbose) {
  raiseError(ErrorKind::value_error, "addConvBnLayer: not implemented yet");
}

ConvBnLayer setupConvBnLayer(int64_t N, int64_t H, int64_t W, int64_t C, int64_t out_channels, Dims2 kernel,
                             Dims2 stride, Dims2 padding, int64_t groups, bool has_bias,
                             const dnnl_memory_desc_t& previous_md, const MemoryRef& previous_memory,
                             bool with_post_op, ActivationKind activation, float alpha, double eps, bool verbose) {
  raiseError(ErrorKind::value_error, "setupConvBnLayer: not implemented yet");
}

int64_t loadConvBnParams(ConvBnLayer& layer, const std::string& base, int64_t index) {
  raiseError(ErrorKind::value_error, "loadConvBnParams: not implemented yet");
}

FoldedConvBn foldBatchNorm(const Tensor& weights, const Tensor& bias, const Tensor& gamma, const Tensor& beta,
                           const Tensor& mean, const Tensor& var, int64_t out_channels, double eps) {
  raiseError(ErrorKind::value_error, "foldBatchNorm: not implemented yet");
}

void setConvBnWeights(ConvBnLayer& layer, const Tensor& weights, bool verbose) {
  raiseError(ErrorKind::value_error, "setConvBnWeights: not implemented yet");
}

void setConvBnBias(ConvBnLayer& layer, const Tensor& bias) {
  raiseError(ErrorKind::value_error, "setConvBnBias: not implemented yet");
}

Tensor forwardConvBn(ConvBnLayer& layer, bool fetch, bool verbose) {
  raiseError(ErrorKind::value_error, "forwardConvBn: not implemented yet");
}

