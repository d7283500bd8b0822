#include "layers/input_layer.h"
#include "platform/errors.h"

InputLayer addInputLayer(LayerContext& context, const Tensor& input, bool verbose) {
  raiseError(ErrorKind::value_error, "addInputLayer: not implemented yet");
}

Tensor setInputTensor(InputLayer& layer, const Tensor& input, bool fetch, bool verbose) {
  raiseError(ErrorKind::value_error, "setInputTensor: not implemented yet");
}

