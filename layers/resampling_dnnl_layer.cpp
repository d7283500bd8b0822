#include "layers/resampling_dnnl_layer.h"
#include "platform/errors.h"

ResampleLayer addResampleLayer(LayerContext& context, std::array<int64_t, 2> output_size, double scale_factor,
                               ResampleMode mode, bool verbose) {
  raiseError(ErrorKind::value_error, "addResampleLayer: not implemented yet");
}

ResampleLayer setupResampleLayer(int64_t N, int64_t H, int64_t W, int64_t C, std::array<int64_t, 2> output_size,
                                 double scale_factor, ResampleMode mode, const dnnl_memory_desc_t& src_md,
                                 const MemoryRef& src_memory, bool verbose) {
  raiseError(ErrorKind::value_error, "setupResampleLayer: not implemented yet");
}

Tensor forwardResample(ResampleLayer& layer, bool fetch, bool verbose) {
  raiseError(ErrorKind::value_error, "forwardResample: not implemented yet");
}

