#include "layers/layer_context.h"
#include "platform/errors.h"

const char* layerTypeName(LayerType type) {
  raiseError(ErrorKind::value_error, "layerTypeName: not implemented yet");
}

void copyContext(LayerContext& dst, const LayerContext& src) {
  raiseError(ErrorKind::value_error, "copyContext: not implemented yet");
}

void releaseContext(LayerContext& context) {
  raiseError(ErrorKind::value_error, "releaseContext: not implemented yet");
}

const LayerDescriptor& contextEntry(const LayerContext& context, int64_t index) {
  raiseError(ErrorKind::value_error, "contextEntry: not implemented yet");
}

const LayerDescriptor& lastEntry(const LayerContext& context) {
  raiseError(ErrorKind::value_error, "lastEntry: not implemented yet");
}

int64_t resolveContextIndex(const LayerContext& context, int64_t index) {
  raiseError(ErrorKind::value_error, "resolveContextIndex: not implemented yet");
}

