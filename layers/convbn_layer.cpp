/*
 * Builds a convolution whose batch normalization is folded into its weights and bias at load time;
 * addConvBnLayer makes an ordinary convolution layer and keeps eps for the fold. foldBatchNorm
 * scales each output channel's weights by gamma / sqrt(var + eps). It sets the bias to the old
 * bias times that factor, plus beta, minus mean times the factor. loadConvBnParams reads the
 * convolution and batch-norm files, folds them, and writes the result through the convolution
 * setters. forwardConvBn therefore runs the plain convolution with no separate normalization step.
 */
#include "layers/convbn_layer.h"

#include <cmath>
#include <string>
#include <vector>

#include "platform/errors.h"

ConvBnLayer addConvBnLayer(LayerContext& context, int64_t out_channels, Dims2 kernel, Dims2 stride, Dims2 padding,
                           int64_t groups, bool has_bias, bool with_post_op, ActivationKind activation, float alpha,
                           double eps, bool verbose, ConvLayout layout) {
  ConvBnLayer layer;
  layer.conv = addConvLayer(context, out_channels, kernel, stride, padding, groups, has_bias, with_post_op, activation,
                            static_cast<double>(alpha), verbose, layout);
  layer.eps = eps;
  return layer;
}

namespace {

// Copies the first n values of t into a fresh vector; `what` names the source for
// copyWeightValues' error when t holds fewer.
std::vector<float> leadingValues(const Tensor& t, int64_t n, const char* what) {
  std::vector<float> values(static_cast<size_t>(n));
  copyWeightValues(t, values.data(), n, what);
  return values;
}

}  // namespace

FoldedConvBn foldBatchNorm(const Tensor& weights, const Tensor& bias, const Tensor& gamma, const Tensor& beta,
                           const Tensor& mean, const Tensor& var, int64_t out_channels, double eps) {
  if (isEmpty(weights) || weights.dtype != DType::f32 || weights.ndim != 4)
    raiseError(ErrorKind::value_error, "batch-norm folding needs rank-4 float32 convolution weights, got " +
                                           (isEmpty(weights) ? std::string("an empty tensor") : describe(weights)));
  const int64_t OC = out_channels;
  // The per-channel factor, viewed as [OC, 1, 1, 1], must broadcast to the weights' shape.
  if (OC != 1 && weights.shape[0] != OC)
    raiseError(ErrorKind::value_error, "cannot broadcast the batch-norm factor [" + std::to_string(OC) +
                                           ", 1, 1, 1] to the weights " + describe(weights));
  const std::vector<float> b0 = leadingValues(bias, OC, "convolution bias");
  const std::vector<float> g = leadingValues(gamma, OC, "batch-norm scale");
  const std::vector<float> be = leadingValues(beta, OC, "batch-norm shift");
  const std::vector<float> m = leadingValues(mean, OC, "batch-norm running mean");
  const std::vector<float> v = leadingValues(var, OC, "batch-norm running variance");

  const float eps32 = static_cast<float>(eps);
  std::vector<float> factor(static_cast<size_t>(OC)), shift(static_cast<size_t>(OC));
  for (int64_t c = 0; c < OC; ++c) {
    // E.g. gamma 2, var 3, eps 1, mean 1, beta 0.5: factor 2 / 2 = 1 and shift 0.5 - 1 * 2 / 2 =
    // -0.5. A bias of 1 then folds to about 1 * 1 - 0.5 = 0.5.
    factor[c] = g[c] / std::sqrt(v[c] + eps32);
    const float meanGamma = m[c] * g[c];
    const double s = -(static_cast<double>(meanGamma) / std::sqrt(static_cast<double>(v[c]) + eps));
    shift[c] = static_cast<float>(s);
    shift[c] = shift[c] + be[c];
  }

  FoldedConvBn folded;
  folded.weights = clone(weights);
  float* w = dataPtr<float>(folded.weights);
  const int64_t total = numel(folded.weights);
  // Weights are stored row-major as [OC, C/G, KH, KW], so element e belongs to output channel e /
  // perChannel.
  const int64_t perChannel = weights.shape[1] * weights.shape[2] * weights.shape[3];
  for (int64_t e = 0; e < total; ++e) {
    const int64_t o = OC == 1 ? 0 : e / perChannel;
    const float product = w[e] * factor[o];
    w[e] = static_cast<float>(static_cast<double>(product) + 1e-7);
  }
  folded.bias = zeros({OC});
  float* b = dataPtr<float>(folded.bias);
  for (int64_t c = 0; c < OC; ++c) {
    const float scaled = b0[c] * factor[c];
    b[c] = static_cast<float>(static_cast<double>(scaled) + 1e-7);
    const float sum = b[c] + shift[c];
    b[c] = static_cast<float>(static_cast<double>(sum) + 1e-7);
  }
  return folded;
}

void setConvBnWeights(ConvBnLayer& layer, const Tensor& weights, bool verbose) {
  setConvWeights(layer.conv, weights, verbose);
}

void setConvBnBias(ConvBnLayer& layer, const Tensor& bias) { setConvBias(layer.conv, bias); }

int64_t loadConvBnParams(ConvBnLayer& layer, const std::string& base, int64_t index) {
  const int64_t OC = layer.conv.dst_dims[1];
  int64_t i = index;
  const std::string weightsPath = weightFilePath(base, i);
  const Tensor W = readWeightFile(weightsPath);
  // The weights count is checked here, before any other file is read.
  if (numel(W) < numel(layer.conv.weights))
    raiseError(ErrorKind::value_error, "weight file " + weightsPath + " holds " + std::to_string(numel(W)) +
                                           " values, the layer needs " + std::to_string(numel(layer.conv.weights)));
  // Without a bias file, the fold starts from a zero bias.
  Tensor b = zeros({OC});
  if (layer.conv.has_bias) {
    i = i + 1;
    const std::string path = weightFilePath(base, i);
    copyWeightValues(readWeightFile(path), dataPtr<float>(b), OC, path);
  }
  const int64_t j = i;
  // Each file is checked for its count here, so that an error names the file.
  Tensor params[4];
  // The files follow foldBatchNorm's order: gamma, beta, mean, var at j + 1 to j + 4. E.g. index
  // 10 with a bias reads 10 to 15 and returns 16; without one it reads 10 to 14 and returns 15.
  for (int k = 0; k < 4; ++k) {
    const std::string path = weightFilePath(base, j + 1 + k);
    params[k] = zeros({OC});
    copyWeightValues(readWeightFile(path), dataPtr<float>(params[k]), OC, path);
  }
  const FoldedConvBn folded = foldBatchNorm(W, b, params[0], params[1], params[2], params[3], OC, layer.eps);
  setConvBnWeights(layer, folded.weights, false);
  setConvBnBias(layer, folded.bias);
  return j + 5;
}

void copyConvBnWeights(ConvBnLayer& to, const ConvBnLayer& from) {
  // Copies values that are already folded, so nothing is folded a second time.
  setConvBnWeights(to, from.conv.weights, false);
  setConvBnBias(to, from.conv.bias);
}

Tensor forwardConvBn(ConvBnLayer& layer, bool fetch, bool verbose) { return forwardConv(layer.conv, fetch, verbose); }
