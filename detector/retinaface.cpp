/*
 * Builds, loads, runs and decodes a face detector made of convolution layers. buildFaceDetector
 * appends the input layer, the backbone (a stem and 13 depthwise-separable blocks), a three-level
 * pyramid, one detection module per level and three kinds of 1x1 heads. Each stage works on
 * short-lived LayerContexts that are released once its layers are recorded. The weight loaders
 * walk the record in a fixed order, each taking the running blob index and returning the next one.
 * A pass runs the body in data-flow order and gathers each kind of head into one [1, P, K] tensor
 * whose rows line up with the priors; detectFaces letterboxes into the input buffer, runs in place
 * and decodes, suppresses and rescales the faces.
 */
#include "detector/retinaface.h"

#include <cstring>
#include <sstream>
#include <utility>
#include <vector>

#include "detector/nms.h"
#include "platform/errors.h"
#include "platform/print.h"

namespace {

// Module name passed to every checkAssertion in this file.
constexpr const char* MODULE = "retinaface";
// Leaky ReLU slope for the stem, the backbone blocks and, through slopeFor, any pyramid or module
// of 64 channels or fewer.
constexpr double LEAKY_SLOPE = 0.1;
// Batch-norm epsilon given to every conv-bn layer built here.
constexpr double BN_EPS = 1e-5;
// Anchors per feature cell, so head channels are 2 x 2 = 4 (class), 2 x 4 = 8 (box) and 2 x 10 =
// 20 (landmark).
constexpr int64_t ANCHORS = 2;
// The backbone runs in channel blocks of the processor's vector width (16 with AVX-512, 8 with AVX2; oneDNN's own
// choice elsewhere), from the stem, which reads the plain input, to block 13, so that no layer of it reorders its
// input. Its pointwise and depthwise convolutions run faster so than in the channel-last layout that oneDNN picks
// by itself; the pyramid, modules and heads keep oneDNN's choice, under which its 3x3 convolutions run fastest.
constexpr ConvLayout BACKBONE_LAYOUT = ConvLayout::blocked;

// "[1, 64, 30, 40, 0, 0, 0]"
std::string dimsText(const LayerDescriptor& entry) {
  // Prints all LAYER_MAX_DIMS slots, trailing zeros included, so two descriptors in an assertion
  // message line up slot by slot.
  std::ostringstream out;
  out << "[";
  for (int i = 0; i < LAYER_MAX_DIMS; ++i) out << (i ? ", " : "") << entry.dims[static_cast<size_t>(i)];
  out << "]";
  return out.str();
}

// A context of just this descriptor, so a stage can branch off an existing output without
// extending the main context.
LayerContext oneEntryContext(const LayerDescriptor& entry) { return LayerContext{entry}; }

// Slope of the pyramid's and modules' leaky layers.
double slopeFor(int64_t out_channels) { return out_channels <= 64 ? LEAKY_SLOPE : 0.0; }

// Square kernel, stride and padding with groups 1 and no bias; with_post_op false builds the layer
// without activation, and slope becomes the leaky ReLU's float alpha.
ConvBnLayer addConvBnPreset(LayerContext& context, int64_t out_channels, int64_t kernel, int64_t stride,
                            int64_t padding, bool with_post_op, double slope) {
  return addConvBnLayer(context, out_channels, {kernel, kernel}, {stride, stride}, {padding, padding}, 1, false,
                        with_post_op, ActivationKind::activation_relu, static_cast<float>(slope), BN_EPS, false);
}

// Builds on a copy so the caller's level context stays one entry long and the class, box and
// landmark heads of a level all read the same module output.
void addHead(const LayerContext& context, int64_t out_channels, ConvLayer& head) {
  LayerContext copy;
  copyContext(copy, context);
  // A 1x1, stride 1 convolution with bias and without post-op, so logits and offsets stay linear.
  head = addConvLayer(copy, out_channels, {1, 1}, {1, 1}, {0, 0}, 1, true, false, ActivationKind::activation_relu,
                      0.0, false);
  // Only the temporary copy is released; the head stays in the caller's record.
  releaseContext(copy);
}

// Writes the head output [1, anchors * K, fH, fW] into rows base.. of a [1, P, K] tensor: row (y * fW + x) *
// anchors + a, column k from channel a * K + k (the permute to N, H, W, C and reshape, done in one copy).
int64_t scatterHead(const Tensor& head, int64_t K, Tensor& out, int64_t base) {
  // Example: a class head [1, 4, 60, 80] with K = 2 gives anchors 2 and 4800 cells, so it writes
  // 9600 rows and returns base + 9600.
  const int64_t channels = head.shape[1], fH = head.shape[2], fW = head.shape[3];
  const int64_t anchors = channels / K;
  // Made contiguous so each channel is read as one plain fH x fW plane.
  const Tensor plain = contiguous(head);
  const float* src = dataPtr<float>(plain);
  // Row base starts base * K floats into out.
  float* dst = dataPtr<float>(out) + base * K;
  const int64_t cells = fH * fW;
  for (int64_t c = 0; c < channels; ++c) {
    const float* plane = src + c * cells;
    // Since channels = anchors * K, cell * channels + (a * K + k) equals ((cell * anchors + a) * K
    // + k), which is row cell * anchors + a, column k.
    for (int64_t cell = 0; cell < cells; ++cell) dst[cell * channels + c] = plane[cell];
  }
  return base + cells * anchors;
}

// Rows of a tensor selected by int64 indices along axis 0, into a new row-major tensor.
Tensor selectRows(const Tensor& t, const Tensor& indices) {
  const std::vector<int64_t> idx = toVector<int64_t>(indices);
  Shape shape = shapeOf(t);
  // Same shape as t with the first dimension replaced by the number of indices.
  shape[0] = static_cast<int64_t>(idx.size());
  Tensor result = zeros(shape, t.dtype);
  // No indices give a tensor with zero rows.
  if (idx.empty()) return result;
  if (isContiguous(t)) {
    // Bytes of one row; a float32 [12600, 4] tensor gives 16.
    const size_t rowBytes = static_cast<size_t>(numel(t) / t.shape[0]) * dtypeSize(t.dtype);
    // Starts at the view's element offset, so a sliced tensor is read from its first element.
    const std::byte* src = t.storage->data + static_cast<size_t>(t.offset) * dtypeSize(t.dtype);
    std::byte* dst = result.storage->data;
    for (size_t i = 0; i < idx.size(); ++i) {
      // Each index is checked before its row is copied; a negative or too large one raises
      // index_error.
      if (idx[i] < 0 || idx[i] >= t.shape[0])
        raiseError(ErrorKind::index_error, "row " + std::to_string(idx[i]) + " out of range of " + describe(t));
      std::memcpy(dst + i * rowBytes, src + static_cast<size_t>(idx[i]) * rowBytes, rowBytes);
    }
    return result;
  }
  // Strided input is copied row by row through select views.
  for (size_t i = 0; i < idx.size(); ++i) {
    Tensor row = select(result, 0, static_cast<int64_t>(i));
    copyInto(row, select(t, 0, idx[i]));
  }
  return result;
}

}  // namespace

// ---------------------------------------------------------------- building

ConvBnLayer addConvBn3x3(LayerContext& context, int64_t out_channels, int64_t stride, double slope) {
  return addConvBnPreset(context, out_channels, 3, stride, 1, true, slope);
}

ConvBnLayer addConvBn1x1(LayerContext& context, int64_t out_channels, int64_t stride, double slope) {
  return addConvBnPreset(context, out_channels, 1, stride, 0, true, slope);
}

// Used for the module branch ends, which the module's concat and activation rectify together.
ConvBnLayer addConvBn3x3Linear(LayerContext& context, int64_t out_channels, int64_t stride) {
  return addConvBnPreset(context, out_channels, 3, stride, 1, false, 0.0);
}

void addDepthwiseSeparableBlock(LayerContext& context, int64_t out_channels, int64_t stride, double slope,
                                DepthwiseSeparableBlock& block) {
  // Channels of the last entry; the depthwise convolution keeps them and sets groups to them, one
  // 3x3 filter per channel.
  const int64_t C = lastEntry(context).dims[1];
  const float alpha = static_cast<float>(slope);
  // Only the depthwise layer takes the block's stride; the pointwise 1x1 layer changes the channel
  // count at stride 1.
  block.depthwise = addConvBnLayer(context, C, {3, 3}, {stride, stride}, {1, 1}, C, false, true,
                                   ActivationKind::activation_relu, alpha, BN_EPS, false, BACKBONE_LAYOUT);
  block.pointwise = addConvBnLayer(context, out_channels, {1, 1}, {1, 1}, {0, 0}, 1, false, true,
                                   ActivationKind::activation_relu, alpha, BN_EPS, false, BACKBONE_LAYOUT);
}

void buildDetectorBackbone(LayerContext& context, DetectorBackbone& backbone) {
  // The backbone must start right after an input layer.
  const bool ok = !context.empty() && context.back().layer_type == LayerType::layer_input;
  if (!ok) {
    // An empty context has no last entry to name.
    const std::string found = context.empty() ? "none (empty context)" : layerTypeName(context.back().layer_type);
    // Always fails here, reporting the expected condition and the layer type actually found.
    checkAssertion(false, MODULE, 164, 14,
                   "len(context) > 0 and context[len(context) - 1].layer_type == layer_input",
                   "Expected an output from a Input layer, but got layer_type as: " + found);
  }
  // The stem halves the input: 480 x 640 becomes 240 x 320 with 8 channels.
  backbone.stem_conv = addConvBnLayer(context, 8, {3, 3}, {2, 2}, {1, 1}, 1, false, true,
                                      ActivationKind::activation_relu, static_cast<float>(LEAKY_SLOPE), BN_EPS, false,
                                      BACKBONE_LAYOUT);
  struct BlockSpec {
    int64_t out_channels, stride;
  };
  // Stride-2 blocks at indices 1, 3, 5 and 11 give total strides 4, 8, 16 and 32 after the stem's
  // 2.
  static constexpr BlockSpec blocks[13] = {{16, 1},  {32, 2},  {32, 1},  {64, 2},  {64, 1},  {128, 2}, {128, 1},
                                           {128, 1}, {128, 1}, {128, 1}, {128, 1}, {256, 2}, {256, 1}};
  for (size_t b = 0; b < 13; ++b) {
    // Taken before block 5 is added, so stage 0 is block 4's output: 64 channels at stride 8, 60 x
    // 80 for a 480 x 640 input.
    if (b == 5) backbone.stage_outputs[0] = context.back();
    // Block 10's output: 128 channels at stride 16, 30 x 40 for 480 x 640.
    if (b == 11) backbone.stage_outputs[1] = context.back();
    addDepthwiseSeparableBlock(context, blocks[b].out_channels, blocks[b].stride, LEAKY_SLOPE,
                               backbone.separable_blocks[b]);
  }
  // The last block's output: 256 channels at stride 32, 15 x 20 for 480 x 640.
  backbone.stage_outputs[2] = context.back();
}

void buildFeaturePyramid(const std::array<LayerDescriptor, 3>& stageOutputs, int64_t out_channels,
                         FeaturePyramid& pyramid) {
  // With the detector's 64 channels this is 0.1.
  const double slope = slopeFor(out_channels);
  LayerContext s8 = oneEntryContext(stageOutputs[0]);
  LayerContext s16 = oneEntryContext(stageOutputs[1]);
  LayerContext s32 = oneEntryContext(stageOutputs[2]);

  // Each level gets its own context; the s32 lateral is built first because it feeds the s16
  // merge.
  pyramid.laterals[2] = addConvBn1x1(s32, out_channels, 1, slope);
  // The s32 level has no merge; its lateral's output is the level's output.
  pyramid.outputs[2] = s32.back();
  pyramid.laterals[1] = addConvBn1x1(s16, out_channels, 1, slope);
  pyramid.laterals[0] = addConvBn1x1(s8, out_channels, 1, slope);

  // s16: up-sample s32 to the lateral's size, add in place into the lateral's memory, merge.
  pyramid.upsamples[0] =
      addResampleLayer(s32, {s16.back().dims[2], s16.back().dims[3]}, 1.0, ResampleMode::resample_nearest, false);
  // Entries are lateral, up-sampled map and lateral again: addSumLayer adds entries 0 and 1 into
  // entry 2, the lateral's own descriptor, so the sum overwrites the lateral output.
  LayerContext addition_3_context = {s16.back(), s32.back(), s16.back()};
  // Compares all dims slots, batch and channels included, not just height and width.
  if (addition_3_context[0].dims != addition_3_context[1].dims)
    checkAssertion(false, MODULE, 323, 14, "addition_3_context[0].dims == addition_3_context[1].dims",
                   "Got: " + dimsText(addition_3_context[0]) + dimsText(addition_3_context[1]));
  pyramid.adds[0] = addSumLayer(addition_3_context, 0, 1, 2);
  LayerContext merge16 = oneEntryContext(addition_3_context.back());
  // The 3x3 merge reads the summed map.
  pyramid.merges[1] = addConvBn3x3(merge16, out_channels, 1, slope);
  pyramid.outputs[1] = merge16.back();

  // s8: the same with the merged s16 map.
  pyramid.upsamples[1] =
      addResampleLayer(merge16, {s8.back().dims[2], s8.back().dims[3]}, 1.0, ResampleMode::resample_nearest, false);
  LayerContext addition_2_context = {s8.back(), merge16.back(), s8.back()};
  if (addition_2_context[0].dims != addition_2_context[1].dims)
    checkAssertion(false, MODULE, 339, 14, "addition_2_context[0].dims == addition_2_context[1].dims",
                   "Got: " + dimsText(addition_2_context[0]) + dimsText(addition_2_context[1]));
  pyramid.adds[1] = addSumLayer(addition_2_context, 0, 1, 2);
  LayerContext merge8 = oneEntryContext(addition_2_context[2]);
  pyramid.merges[0] = addConvBn3x3(merge8, out_channels, 1, slope);
  pyramid.outputs[0] = merge8.back();

  // Only the temporary contexts are released; the layers stay in the pyramid record.
  for (LayerContext* c : {&s8, &s16, &s32, &addition_3_context, &merge16, &addition_2_context, &merge8})
    releaseContext(*c);
}

void buildDetectionModule(const LayerDescriptor& input, int64_t out_channels, DetectionModule& module) {
  // Checked first so half and quarter are exact: 64 gives 32, 16 and 16, which concatenate back to
  // 64.
  checkAssertion(out_channels % 4 == 0, MODULE, 421, 14, "out_channels mod 4 == 0");
  const double slope = slopeFor(out_channels);
  const int64_t half = out_channels / 2;
  const int64_t quarter = out_channels / 4;

  LayerContext a = oneEntryContext(input);
  module.conv_a = addConvBn3x3Linear(a, half, 1);
  LayerContext b = oneEntryContext(input);
  module.conv_b1 = addConvBn3x3(b, quarter, 1, slope);
  // Saved before conv_b2 appends to b, since b.back() changes; branch c continues from conv_b1, so
  // branches stack one, two and three 3x3 layers.
  const LayerDescriptor b1 = b.back();
  module.conv_b2 = addConvBn3x3Linear(b, quarter, 1);
  LayerContext c = oneEntryContext(b1);
  module.conv_c1 = addConvBn3x3(c, quarter, 1, slope);
  module.conv_c2 = addConvBn3x3Linear(c, quarter, 1);

  // The three branch ends, concatenated in the order a, b, c.
  LayerContext joined = {a.back(), b.back(), c.back()};
  module.concat = addConcatLayer(joined, {0, 1, 2}, false);
  LayerContext activated = oneEntryContext(joined.back());
  // A plain ReLU (alpha 0) over the concatenation, the only activation after the linear branch
  // ends.
  module.activation = addActivationLayer(activated, ActivationKind::activation_relu, 0.0, 0.0, false);
  module.output = activated.back();

  for (LayerContext* ctx : {&a, &b, &c, &joined, &activated}) releaseContext(*ctx);
}

void addClassHead(const LayerContext& context, int64_t anchors, ConvLayer& head) {
  addHead(context, anchors * 2, head);
}

void addBoxHead(const LayerContext& context, int64_t anchors, ConvLayer& head) { addHead(context, anchors * 4, head); }

void addLandmarkHead(const LayerContext& context, int64_t anchors, ConvLayer& head) {
  addHead(context, anchors * 10, head);
}

FaceDetector buildFaceDetector(int64_t height, int64_t width) {
  FaceDetector detector{};
  LayerContext context;
  {
    // The ones tensor only gives addInputLayer its shape and is released when the block ends.
    const Tensor ones = filled({1, 3, height, width}, 1.0);
    detector.input = addInputLayer(context, ones, false);
  }
  // Rank 4 and the padded dims; preprocessForDetector and decodeDetections read Hin and Win from
  // here.
  detector.input.input_shape.len = 4;
  detector.input.input_shape.dims = {1, 3, height, width, 0, 0, 0};

  buildDetectorBackbone(context, detector.backbone);
  buildFeaturePyramid(detector.backbone.stage_outputs, 64, detector.pyramid);
  for (size_t l = 0; l < 3; ++l) buildDetectionModule(detector.pyramid.outputs[l], 64, detector.modules[l]);

  std::array<LayerContext, 3> levels;
  // Each level context holds only its module output, so the heads read the module directly.
  for (size_t l = 0; l < 3; ++l) levels[l] = oneEntryContext(detector.modules[l].output);
  for (size_t l = 0; l < 3; ++l) addClassHead(levels[l], ANCHORS, detector.class_heads[l]);
  for (size_t l = 0; l < 3; ++l) addBoxHead(levels[l], ANCHORS, detector.box_heads[l]);
  for (size_t l = 0; l < 3; ++l) addLandmarkHead(levels[l], ANCHORS, detector.landmark_heads[l]);

  // Priors for the same height and width, so their count P matches the gathered rows: 12,600 for
  // 480 x 640.
  detector.priors = generatePriorBoxes({height, width}, PRIOR_STEPS, PRIOR_MIN_SIZES);

  for (LayerContext& level : levels) releaseContext(level);
  releaseContext(context);
  return detector;
}

// Resets the record by assigning a value-initialized FaceDetector.
void destroyFaceDetector(FaceDetector& detector) { detector = FaceDetector{}; }

// ---------------------------------------------------------------- weights

int64_t loadBlockWeights(DepthwiseSeparableBlock& block, const std::string& base, int64_t index) {
  // Depthwise first, then pointwise; each call returns the index after its own files.
  index = loadConvBnParams(block.depthwise, base, index);
  return loadConvBnParams(block.pointwise, base, index);
}

int64_t loadBackboneWeights(DetectorBackbone& backbone, const std::string& base, int64_t index) {
  // Stem and 26 block layers make 27 conv-bn layers; at 5 files each that is 135.
  index = loadConvBnParams(backbone.stem_conv, base, index);
  for (DepthwiseSeparableBlock& block : backbone.separable_blocks) index = loadBlockWeights(block, base, index);
  return index;
}

int64_t loadPyramidWeights(FeaturePyramid& pyramid, const std::string& base, int64_t index) {
  // 3 laterals and 2 merges make 5 conv-bn layers, 25 files.
  for (ConvBnLayer& lateral : pyramid.laterals) index = loadConvBnParams(lateral, base, index);
  for (ConvBnLayer& merge : pyramid.merges) index = loadConvBnParams(merge, base, index);
  return index;
}

int64_t loadDetectionModuleWeights(DetectionModule& module, const std::string& base, int64_t index) {
  // Same order as loadDetectionModuleWeights' header: 5 conv-bn layers, 25 files.
  for (ConvBnLayer* conv : {&module.conv_a, &module.conv_b1, &module.conv_b2, &module.conv_c1, &module.conv_c2})
    index = loadConvBnParams(*conv, base, index);
  return index;
}

int64_t loadHeadWeights(ConvLayer& head, const std::string& base, int64_t index) {
  return loadConvParams(head, base, index);
}

int64_t loadDetectorLayers(FaceDetector& detector, const std::string& base, int64_t index) {
  // 135 + 25 + 3 x 25 + 9 x 2 = 253, which loadFaceDetectorWeights returns as the next network's
  // start.
  index = loadBackboneWeights(detector.backbone, base, index);
  index = loadPyramidWeights(detector.pyramid, base, index);
  for (DetectionModule& module : detector.modules) index = loadDetectionModuleWeights(module, base, index);
  // By kind: all class heads, then all box heads, then all landmark heads, each in s8, s16, s32
  // order.
  for (auto* heads : {&detector.class_heads, &detector.box_heads, &detector.landmark_heads})
    for (ConvLayer& head : *heads) index = loadHeadWeights(head, base, index);
  return index;
}

void copyFaceDetectorWeights(FaceDetector& to, const FaceDetector& from) {
  // Only layers with weights are copied; the adds, up-samples, concats and activations carry none.
  copyConvBnWeights(to.backbone.stem_conv, from.backbone.stem_conv);
  for (size_t b = 0; b < to.backbone.separable_blocks.size(); ++b) {
    copyConvBnWeights(to.backbone.separable_blocks[b].depthwise, from.backbone.separable_blocks[b].depthwise);
    copyConvBnWeights(to.backbone.separable_blocks[b].pointwise, from.backbone.separable_blocks[b].pointwise);
  }
  for (size_t l = 0; l < 3; ++l) copyConvBnWeights(to.pyramid.laterals[l], from.pyramid.laterals[l]);
  for (size_t m = 0; m < 2; ++m) copyConvBnWeights(to.pyramid.merges[m], from.pyramid.merges[m]);
  auto copyHead = [](ConvLayer& t, const ConvLayer& f) {
    setConvWeights(t, f.weights, false);
    // The bias is set only when the source head has one.
    if (f.has_bias) setConvBias(t, f.bias);
  };
  for (size_t l = 0; l < 3; ++l) {
    DetectionModule& t = to.modules[l];
    const DetectionModule& f = from.modules[l];
    for (auto [tc, fc] : {std::pair{&t.conv_a, &f.conv_a}, std::pair{&t.conv_b1, &f.conv_b1},
                          std::pair{&t.conv_b2, &f.conv_b2}, std::pair{&t.conv_c1, &f.conv_c1},
                          std::pair{&t.conv_c2, &f.conv_c2}}) {
      copyConvBnWeights(*tc, *fc);
    }
    copyHead(to.class_heads[l], from.class_heads[l]);
    copyHead(to.box_heads[l], from.box_heads[l]);
    copyHead(to.landmark_heads[l], from.landmark_heads[l]);
  }
}

int64_t loadFaceDetectorWeights(FaceDetector& detector, const std::string& containerPath, int64_t firstIndex) {
  // The callback gets the unpacked directory as base and returns the index after the detector's
  // last file.
  return loadWeightsFromContainer(containerPath, firstIndex, [&](const std::string& base, int64_t index) {
    const int64_t next = loadDetectorLayers(detector, base, index);
    printLine("Weights Loaded Successfully");
    return next;
  });
}

// ---------------------------------------------------------------- forward pass

Tensor forwardDepthwiseSeparableBlock(DepthwiseSeparableBlock& block, bool fetch) {
  // The depthwise output is never fetched; only the pointwise layer can return one.
  forwardConvBn(block.depthwise, false, false);
  return forwardConvBn(block.pointwise, fetch, false);
}

Tensor forwardBackbone(DetectorBackbone& backbone, bool fetch) {
  forwardConvBn(backbone.stem_conv, false, false);
  // All but the last block run without fetching; the last fetches only when asked.
  for (size_t b = 0; b + 1 < backbone.separable_blocks.size(); ++b)
    forwardDepthwiseSeparableBlock(backbone.separable_blocks[b], false);
  return forwardDepthwiseSeparableBlock(backbone.separable_blocks.back(), fetch);
}

void forwardFeaturePyramid(FeaturePyramid& pyramid) {
  // Each add overwrites its lateral's output, so the lateral runs again before its add every pass.
  forwardConvBn(pyramid.laterals[2], false, false);
  // Up-samples the s32 lateral just computed.
  forwardResample(pyramid.upsamples[0], false, false);
  forwardConvBn(pyramid.laterals[1], false, false);
  // Runs after lateral s16 has refreshed the memory the sum writes into.
  forwardBinary(pyramid.adds[0], false);
  forwardConvBn(pyramid.merges[1], false, false);
  // Up-samples the merged s16 map, not the raw sum.
  forwardResample(pyramid.upsamples[1], false, false);
  forwardConvBn(pyramid.laterals[0], false, false);
  forwardBinary(pyramid.adds[1], false);
  forwardConvBn(pyramid.merges[0], false, false);
}

void forwardDetectionModule(DetectionModule& module) {
  // All five branch convolutions run before the concat reads their outputs.
  for (ConvBnLayer* conv : {&module.conv_a, &module.conv_b1, &module.conv_b2, &module.conv_c1, &module.conv_c2})
    forwardConvBn(*conv, false, false);
  forwardConcat(module.concat, false, false);
  forwardActivation(module.activation, false, false);
}

// Fetches the output, so the caller gets a tensor.
Tensor forwardHead(ConvLayer& head) { return forwardConv(head, true, false); }

namespace {

// Everything after the input layer, in data-flow order; the heads are left to the gathering.
void forwardBody(FaceDetector& detector) {
  forwardBackbone(detector.backbone, false);
  forwardFeaturePyramid(detector.pyramid);
  for (DetectionModule& module : detector.modules) forwardDetectionModule(module);
}

// Runs one head and writes its rows into out from row `base`; returns the row after them. In channel-last layout
// the head's output already is its rows (cell by cell, anchor by anchor, K values each) and is copied as it is;
// otherwise it is fetched and permuted.
int64_t writeHeadRows(ConvLayer& head, int64_t K, Tensor& out, int64_t base) {
  // dnnl_acdb is the channel-last order of dst_dims: cell by cell, all channels of a cell
  // together.
  const dnnl_memory_desc_t cellMajor = initMemoryDesc(head.dst_dims, dnnl_acdb, nullptr, false);
  // Taken only when the head writes an internal buffer in exactly that channel-last order.
  if (head.internal_dst_buffer && memoryDescEqual(head.internal_dst_md, cellMajor, nullptr, false) == 1) {
    // Not fetched; the buffer is read directly below.
    forwardConv(head, false, false);
    const int64_t cells = head.dst_dims[2] * head.dst_dims[3];
    const int64_t anchors = head.dst_dims[1] / K;
    // Copies cells x channels floats; the s8 class head gives 4800 x 4 x 4 = 76,800 bytes.
    std::memcpy(dataPtr<float>(out) + base * K, head.internal_dst_buffer->data, memoryDescSize(cellMajor));
    return base + cells * anchors;
  }
  // Any other layout is fetched as [1, channels, fH, fW] and permuted.
  return scatterHead(forwardHead(head), K, out, base);
}

// The three heads of one kind into a [1, rows, K] tensor, reused when it already has that shape.
void gatherHeads(std::array<ConvLayer, 3>& heads, int64_t K, Tensor& out) {
  int64_t rows = 0;
  // Rows per head are cells x anchors; the class heads give (4800 + 1200 + 300) x 2 = 12,600 for
  // 480 x 640.
  for (const ConvLayer& head : heads) rows += head.dst_dims[2] * head.dst_dims[3] * (head.dst_dims[1] / K);
  const Shape shape{1, rows, K};
  // Reallocated only when out is empty, a different shape or not contiguous, so in-place passes
  // keep writing into the same tensor.
  if (isEmpty(out) || shapeOf(out) != shape || !isContiguous(out)) out = zeros(shape);
  int64_t base = 0;
  // Heads are written in s8, s16, s32 order, so each row lines up with the prior of the same
  // index.
  for (ConvLayer& head : heads) base = writeHeadRows(head, K, out, base);
}

void gatherOutputs(FaceDetector& detector, DetectorOutputs& out) {
  // K values 2, 4 and 10 equal each head's channels divided by ANCHORS.
  gatherHeads(detector.class_heads, 2, out.class_logits);
  gatherHeads(detector.box_heads, 4, out.box_offsets);
  gatherHeads(detector.landmark_heads, 10, out.landmark_offsets);
}

// A float32 [3, H, W] view of the input layer's buffer that keeps the buffer alive.
Tensor inputBufferView(const InputLayer& input, int64_t H, int64_t W) {
  Tensor view;
  view.dtype = DType::f32;
  view.ndim = 3;
  view.shape[0] = 3;
  view.shape[1] = H;
  view.shape[2] = W;
  // Row-major strides of [3, H, W]; the batch dimension of the input layer is dropped.
  view.strides[0] = H * W;
  view.strides[1] = W;
  view.strides[2] = 1;
  // Shares the input layer's buffer, so writes through the view fill the network's input.
  view.storage = input.buffer;
  return view;
}

}  // namespace

DetectorOutputs forwardFaceDetector(FaceDetector& detector, const Tensor& input) {
  // Loads the input layer from the given tensor before the same pass the in-place variant runs.
  setInputTensor(detector.input, input, false, false);
  forwardBody(detector);
  DetectorOutputs out;
  gatherOutputs(detector, out);
  return out;
}

const DetectorOutputs& forwardFaceDetectorInPlace(FaceDetector& detector) {
  // Runs on whatever the input buffer holds, so preprocessForDetector must fill it first.
  forwardBody(detector);
  // Writes into the workspace, which the next in-place pass overwrites.
  gatherOutputs(detector, detector.workspace.outputs);
  return detector.workspace.outputs;
}

void releaseDetectorOutputs(DetectorOutputs& outputs) {
  outputs.box_offsets = emptyTensor();
  outputs.class_logits = emptyTensor();
  outputs.landmark_offsets = emptyTensor();
}

// ---------------------------------------------------------------- detection

PreprocessedImage preprocessForDetector(FaceDetector& detector, const uint8_t* pixels, int64_t height, int64_t width,
                                        bool isBgr) {
  const int64_t Hin = detector.input.input_shape.dims[2];
  const int64_t Win = detector.input.input_shape.dims[3];
  // The buffer must hold at least 3 x Hin x Win floats: 3,686,400 bytes for 480 x 640.
  if (!detector.input.buffer || detector.input.shape != Shape{1, 3, Hin, Win} ||
      detector.input.buffer->bytes < static_cast<size_t>(3 * Hin * Win) * sizeof(float))
    raiseError(ErrorKind::value_error, "preprocessForDetector: the detector is not built");
  const std::array<float, 3> mean =
      isBgr ? DETECTOR_MEAN : std::array<float, 3>{DETECTOR_MEAN[2], DETECTOR_MEAN[1], DETECTOR_MEAN[0]};
  PreprocessedImage pre;
  pre.image = inputBufferView(detector.input, Hin, Win);
  // Letterboxes into pre.image, that is into the input layer's buffer, with a divisor of 1.0.
  preprocessImageInto(pixels, height, width, 3, {Hin, Win}, !isBgr, mean, 1.0f, pre);
  return pre;
}

FaceDetections decodeDetections(const FaceDetector& detector, const DetectorOutputs& outputs,
                                const PreprocessedImage& pre, int64_t height, int64_t width, double confThreshold,
                                double nmsThreshold) {
  FaceDetections result;
  const int64_t Hin = detector.input.input_shape.dims[2];
  const int64_t Win = detector.input.input_shape.dims[3];
  // Drops the batch dimension: [P, 4], [P, 2] and [P, 10].
  const Tensor offsets = select(outputs.box_offsets, 0, 0);
  const Tensor logits = select(outputs.class_logits, 0, 0);
  const Tensor landmarkOffsets = select(outputs.landmark_offsets, 0, 0);

  // Softmax over each row's two logits; column 1 is the face probability.
  const Tensor probs = twoClassSoftmax(logits);
  // Cloned so the face column is its own [P] tensor.
  const Tensor scores = clone(select(probs, 1, 1));
  // At most TOP_K indices of scores at or above the threshold.
  const Tensor idx = topKIndices(scores, TOP_K, static_cast<float>(confThreshold));
  // No candidate returns three empty tensors.
  if (isEmpty(idx) || idx.shape[0] <= 0) return result;

  // Each selected tensor is gathered with the same indices, so row i of each belongs to one
  // candidate.
  const Tensor selectedScores = selectRows(scores, idx);
  const Tensor selectedOffsets = selectRows(offsets, idx);
  const Tensor selectedLandmarks = selectRows(landmarkOffsets, idx);
  const Tensor selectedPriors = selectRows(detector.priors, idx);

  // Offsets are decoded against the same rows of the priors with BOX_VARIANCES.
  const Tensor boxes = decodeBoxes(selectedOffsets, selectedPriors, BOX_VARIANCES);
  const Tensor points = decodeLandmarks(selectedLandmarks, selectedPriors, BOX_VARIANCES);
  // Indices into the selected rows, best score first.
  const Tensor keep = nonMaxSuppression(boxes, selectedScores, nmsThreshold);

  const Tensor keptBoxes = selectRows(boxes, keep);
  const Tensor keptPoints = selectRows(points, keep);
  const Tensor keptScores = selectRows(selectedScores, keep);

  // Undoes the letterbox scale and padding to map into the height x width image.
  RescaledDetections rescaled =
      rescaleToImage(keptBoxes, keptPoints, {Hin, Win}, {height, width}, pre.scale, {pre.pad_top, pre.pad_left});
  result.boxes = std::move(rescaled.boxes);
  result.scores = keptScores;
  result.landmarks = std::move(rescaled.landmarks);
  // Runs after the boxes and landmarks are moved out of rescaled.
  destroyRescaledDetections(rescaled);
  return result;
}

FaceDetections detectFaces(FaceDetector& detector, const uint8_t* pixels, int64_t height, int64_t width,
                           int64_t channels, double confThreshold, double nmsThreshold, bool isBgr) {
  (void)channels;  // the pixels are always read as three interleaved channels
  // No pixels, no scale and no faces.
  if (height < 1 || width < 1) return FaceDetections{};
  // The letterbox goes straight into the input layer, so the pass starts without copying its input.
  const PreprocessedImage pre = preprocessForDetector(detector, pixels, height, width, isBgr);
  // A reference into the detector's workspace, valid until the next in-place pass.
  const DetectorOutputs& out = forwardFaceDetectorInPlace(detector);
  return decodeDetections(detector, out, pre, height, width, confThreshold, nmsThreshold);
}

void releaseTensorTriple(FaceDetections& detections) {
  // Replaces each of the three tensors with an empty one.
  detections.boxes = emptyTensor();
  detections.scores = emptyTensor();
  detections.landmarks = emptyTensor();
}
