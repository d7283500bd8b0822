// Convolution with folded batch norm: the batch norm is folded into the convolution's weights and bias when the
// weights are loaded, so the forward pass is one convolution.
#pragma once

#include <string>

#include "layers/conv_layer.h"

struct ConvBnLayer {
  ConvLayer conv;     // every field of the convolution layer
  double eps = 1e-5;  // the batch norm's epsilon
};

// As addConvLayer (appends a layer_conv entry); alpha is a 32-bit float.
ConvBnLayer addConvBnLayer(LayerContext& context, int64_t out_channels, Dims2 kernel, Dims2 stride, Dims2 padding,
                           int64_t groups, bool has_bias, bool with_post_op, ActivationKind activation, float alpha,
                           double eps, bool verbose, ConvLayout layout = ConvLayout::any);
// Reads weights [OC, C/G, KH, KW] (rank 4), the convolution bias (with has_bias), gamma, beta, running mean and
// running variance, folds them and sets weights and bias. Returns index + 5, or + 6 with has_bias.
int64_t loadConvBnParams(ConvBnLayer& layer, const std::string& base, int64_t index);

// Folded weights W' and bias b' of one batch norm, exactly as the loader computes them.
struct FoldedConvBn {
  Tensor weights;  // W's shape
  Tensor bias;     // [OC]
};
// weights: rank 4 with first extent OC (or OC 1); bias, gamma, beta, mean, var: at least OC values each.
FoldedConvBn foldBatchNorm(const Tensor& weights, const Tensor& bias, const Tensor& gamma, const Tensor& beta,
                           const Tensor& mean, const Tensor& var, int64_t out_channels, double eps);

// Sets the weights from a tensor (storage order), as loadConvWeightsFile does from a file.
void setConvBnWeights(ConvBnLayer& layer, const Tensor& weights, bool verbose);
// Sets the first OC bias values.
void setConvBnBias(ConvBnLayer& layer, const Tensor& bias);
// Gives `to` the folded weights and bias of `from`, a layer of the same shape.
void copyConvBnWeights(ConvBnLayer& to, const ConvBnLayer& from);
// Exactly forwardConv.
Tensor forwardConvBn(ConvBnLayer& layer, bool fetch, bool verbose);
