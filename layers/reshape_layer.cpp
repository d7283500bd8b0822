#include "layers/reshape_layer.h"
#include "platform/errors.h"

ReshapeLayer addReshapeLayer(LayerContext& context, const std::vector<int64_t>& new_dims) {
  raiseError(ErrorKind::value_error, "addReshapeLayer: not implemented yet");
}

Tensor forwardReshape(ReshapeLayer& layer, bool fetch, bool verbose) {
  raiseError(ErrorKind::value_error, "forwardReshape: not implemented yet");
}

