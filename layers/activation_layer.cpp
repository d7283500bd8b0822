#include "layers/activation_layer.h"
#include "platform/errors.h"

ActivationLayer addActivationLayer(LayerContext& context, ActivationKind activation, double alpha, double beta,
                                   bool verbose) {
  raiseError(ErrorKind::value_error, "addActivationLayer: not implemented yet");
}

ActivationLayer setupActivationLayer(ActivationKind activation, int64_t N, int64_t H, int64_t C, int64_t W,
                                     double alpha, double beta, const dnnl_memory_desc_t& src_md,
                                     const MemoryRef& src_memory, bool verbose) {
  raiseError(ErrorKind::value_error, "setupActivationLayer: not implemented yet");
}

Tensor forwardActivation(ActivationLayer& layer, bool fetch, bool verbose) {
  raiseError(ErrorKind::value_error, "forwardActivation: not implemented yet");
}

