/*
 * Names layer kinds and resolves positions in the layer context, raising index_error for any
 * position that names no entry.
 */
#include "layers/layer_context.h"

#include <string>

#include "platform/errors.h"

namespace {

// Indexed by LayerType's value, so the names must stay in the enum's order.
constexpr const char* LAYER_TYPE_NAMES[] = {
    "layer_input",          "layer_conv",          "layer_convQ",
    "layer_convT",          "layer_maxpool",       "layer_avgpool",
    "layer_globalavgpool",  "layer_bn",            "layer_activation",
    "layer_resample",       "layer_linear",        "layer_prelu",
    "layer_binary",         "layer_channelShuffle", "layer_pwbnreludw",
    "layer_pwbnreludwbnrelu", "layer_convbn",      "layer_lambda",
    "layer_reshape",        "layer_concat",        "layer_darknet_shortcut",
    "layer_darknet_route",  "layer_darknet_yolo",  "layer_darknet_scale_channels",
};
static_assert(sizeof(LAYER_TYPE_NAMES) / sizeof(LAYER_TYPE_NAMES[0]) == LAYER_TYPE_COUNT,
              "every layer type needs a name");
// Together with the assert above, this makes the build fail if a kind is added without its name or
// without updating LAYER_TYPE_COUNT.
static_assert(static_cast<int>(LayerType::layer_darknet_scale_channels) == LAYER_TYPE_COUNT - 1,
              "the layer type count is out of date");

}  // namespace

const char* layerTypeName(LayerType type) {
  const int value = static_cast<int>(type);
  // The value is unsigned, so only the upper bound is checked; LAYER_TYPE_UNSET, 255, gives the
  // empty text.
  return value < LAYER_TYPE_COUNT ? LAYER_TYPE_NAMES[value] : "";
}

void copyContext(LayerContext& dst, const LayerContext& src) { dst = src; }

void releaseContext(LayerContext& context) {
  context.clear();
  // clear keeps the capacity; shrink_to_fit asks the vector to free it as well.
  context.shrink_to_fit();
}

int64_t resolveContextIndex(const LayerContext& context, int64_t index) {
  const int64_t length = static_cast<int64_t>(context.size());
  // For a context of 5, -1 resolves to 4, -6 to -1 and 5 stays 5; the last two both raise.
  const int64_t resolved = index < 0 ? index + length : index;
  if (resolved < 0 || resolved >= length)
    raiseError(ErrorKind::index_error, "context index " + std::to_string(index) + " names no entry of a context of " +
                                           std::to_string(length));
  return resolved;
}

const LayerDescriptor& contextEntry(const LayerContext& context, int64_t index) {
  return context[static_cast<size_t>(resolveContextIndex(context, index))];
}

const LayerDescriptor& lastEntry(const LayerContext& context) {
  if (context.empty()) raiseError(ErrorKind::index_error, "the layer context is empty: no input to build on");
  return context.back();
}
