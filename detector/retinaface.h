// The RetinaFace-type face detector: a MobileNet-0.25 backbone, a three-level feature pyramid (s8, s16, s32), one
// detection module per level and 1x1 heads for 2 anchors per cell, built on the oneDNN layers.
//
//   FaceDetector detector = buildFaceDetector(DETECTOR_INPUT_HEIGHT, DETECTOR_INPUT_WIDTH);
//   int64_t next = loadFaceDetectorWeights(detector, "./assets/faceEmbeddingsPipeline.bin", 0);  // 253
//   FaceDetections faces = detectFaces(detector, rgb, height, width, 3, 0.9, 0.45, false);
//   // faces.boxes [N, 4] x1, y1, x2, y2 and faces.landmarks [N, 10] in image pixels, best face first
//   releaseTensorTriple(faces);
//
// Building and loading happen once; afterwards the record is read-only except that each forward pass overwrites
// the layers' output memories, so passes on one detector must not overlap (one thread at a time). Every operation
// raises the errors of the layers and of the tensor facility, and the assertion failures named below.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "detector/utils_retinaface.h"
#include "layers/activation_layer.h"
#include "layers/binary_layer.h"
#include "layers/concat_layer.h"
#include "layers/conv_layer.h"
#include "layers/convbn_layer.h"
#include "layers/input_layer.h"
#include "layers/layer_context.h"
#include "layers/resampling_dnnl_layer.h"

// Detector input rows.
inline constexpr int64_t DETECTOR_INPUT_HEIGHT = 480;
// Detector input columns.
inline constexpr int64_t DETECTOR_INPUT_WIDTH = 640;
// The most candidates kept before decoding.
inline constexpr int64_t TOP_K = 1000;
// Subtracted from the blue, green and red planes (std 1.0).
inline constexpr std::array<float, 3> DETECTOR_MEAN = {104.0f, 117.0f, 123.0f};
// Weight blobs the detector takes from the model file.
inline constexpr int64_t DETECTOR_WEIGHT_COUNT = 253;

// One depthwise-separable block: 3x3 depthwise (groups = input channels, the block's stride), then 1x1 pointwise.
struct DepthwiseSeparableBlock {
  ConvBnLayer depthwise;
  ConvBnLayer pointwise;
};

// The 27 backbone convolutions and the outputs of levels s8, s16, s32.
struct DetectorBackbone {
  ConvBnLayer stem_conv;
  std::array<DepthwiseSeparableBlock, 13> separable_blocks;
  std::array<LayerDescriptor, 3> stage_outputs;  // ends of block 5 (s8), 11 (s16), 13 (s32)
};

// Feature pyramid; record order (which the weight order follows) differs from build order.
struct FeaturePyramid {
  std::array<ConvBnLayer, 3> laterals;     // s8, s16, s32
  std::array<BinaryLayer, 2> adds;         // at s16, then at s8; each sum lands in its lateral's memory
  std::array<ResampleLayer, 2> upsamples;  // s32 to s16, then s16 to s8
  std::array<ConvBnLayer, 2> merges;       // s8, then s16
  std::array<LayerDescriptor, 3> outputs;  // merge s8, merge s16, lateral s32
};

// Three parallel 3x3 branches (C/2, C/4, C/4 channels), concatenated and rectified.
struct DetectionModule {
  ConvBnLayer conv_a, conv_b1, conv_b2, conv_c1, conv_c2;
  ConcatLayer concat;
  ActivationLayer activation;
  LayerDescriptor output;  // the activation's output
};

// The detector's raw outputs; row r belongs to prior r (levels s8, s16, s32; cells row-major; anchors 0, 1).
struct DetectorOutputs {
  Tensor box_offsets;       // float32 [1, P, 4]
  Tensor class_logits;      // float32 [1, P, 2]: background, face
  Tensor landmark_offsets;  // float32 [1, P, 10]
};

// Storage that detectFaces reuses from call to call, so that a frame allocates nothing of image size.
struct DetectorWorkspace {
  DetectorOutputs outputs;  // the last in-place pass's outputs; the next pass overwrites them
};

// The whole detector with its prior boxes. Per-level arrays are in the order s8, s16, s32.
struct FaceDetector {
  InputLayer input;  // [1, 3, H, W]; input_shape holds rank 4 and 1, 3, H, W
  DetectorBackbone backbone;
  FeaturePyramid pyramid;
  std::array<DetectionModule, 3> modules;
  std::array<ConvLayer, 3> class_heads;     // 4 channels: 2 anchors x 2 logits
  std::array<ConvLayer, 3> box_heads;       // 8 channels: 2 anchors x 4 offsets
  std::array<ConvLayer, 3> landmark_heads;  // 20 channels: 2 anchors x 10 offsets
  Tensor priors;                            // float32 [P, 4] (cx, cy, w, h); P = 12,600 for 480 x 640
  DetectorWorkspace workspace;              // reused by detectFaces
};

// Faces of one image, best first; three empty tensors when none is found.
struct FaceDetections {
  Tensor boxes;      // float32 [N, 4] x1, y1, x2, y2 in image pixels
  Tensor scores;     // float32 [N] face probability
  Tensor landmarks;  // float32 [N, 10] x0, y0, ..., x4, y4 in image pixels
};

// ---- building

// Builds every layer and the priors for an input of height x width (each at least 1).
FaceDetector buildFaceDetector(int64_t height, int64_t width);
// Appends the stem and the 13 blocks to a context that ends in an input entry (assertion "retinaface(164, 14) ..."
// otherwise) and fills the backbone.
void buildDetectorBackbone(LayerContext& context, DetectorBackbone& backbone);
// Appends one block to the context: depthwise with the given stride, then pointwise to out_channels.
void addDepthwiseSeparableBlock(LayerContext& context, int64_t out_channels, int64_t stride, double slope,
                                DepthwiseSeparableBlock& block);
// Builds the pyramid on contexts of its own from the three stage outputs. Assertions "retinaface(323, 14) ..." and
// "(339, 14) ..." when a lateral and its up-sampled map differ in dims.
void buildFeaturePyramid(const std::array<LayerDescriptor, 3>& stageOutputs, int64_t out_channels,
                         FeaturePyramid& pyramid);
// Builds one module on contexts of its own. Assertion "retinaface(421, 14) `out_channels mod 4 == 0` " first.
void buildDetectionModule(const LayerDescriptor& input, int64_t out_channels, DetectionModule& module);
// 1x1 class head (anchors x 2 channels, with bias) built on a copy of the context; the caller's is not extended.
void addClassHead(const LayerContext& context, int64_t anchors, ConvLayer& head);
// As addClassHead with anchors x 4 channels.
void addBoxHead(const LayerContext& context, int64_t anchors, ConvLayer& head);
// As addClassHead with anchors x 10 channels.
void addLandmarkHead(const LayerContext& context, int64_t anchors, ConvLayer& head);
// 3x3 (padding 1) convolution with folded batch norm, groups 1, no bias, eps 1e-5, leaky ReLU of negative `slope`.
ConvBnLayer addConvBn3x3(LayerContext& context, int64_t out_channels, int64_t stride, double slope);
// As addConvBn3x3 with a 1x1 kernel and no padding.
ConvBnLayer addConvBn1x1(LayerContext& context, int64_t out_channels, int64_t stride, double slope);
// As addConvBn3x3 without activation.
ConvBnLayer addConvBn3x3Linear(LayerContext& context, int64_t out_channels, int64_t stride);
// Releases the tensors and the layers' shared objects held by the record.
void destroyFaceDetector(FaceDetector& detector);

// ---- weights (blobs 0..252 of the model file in record order: backbone, pyramid, modules, heads)

// Unpacks the container into a temporary directory, loads blobs firstIndex .. firstIndex + 252, prints "Weights
// Loaded Successfully", removes the directory and returns firstIndex + 253 (where the next network starts).
int64_t loadFaceDetectorWeights(FaceDetector& detector, const std::string& containerPath, int64_t firstIndex);
// The loaders below read weight files from `base` at running indices and return the index after their last file.
// Backbone, pyramid, modules s8, s16, s32, then class, box and landmark heads; returns index + 253.
int64_t loadDetectorLayers(FaceDetector& detector, const std::string& base, int64_t index);
// Gives `to` the weights of `from`, a detector built for the same input size (for example with another thread
// count), without reading the model file again.
void copyFaceDetectorWeights(FaceDetector& to, const FaceDetector& from);
// Stem, then each block's depthwise and pointwise layers; returns index + 135.
int64_t loadBackboneWeights(DetectorBackbone& backbone, const std::string& base, int64_t index);
// Depthwise, then pointwise; returns index + 10.
int64_t loadBlockWeights(DepthwiseSeparableBlock& block, const std::string& base, int64_t index);
// Laterals s8, s16, s32, then merges s8, s16; returns index + 25.
int64_t loadPyramidWeights(FeaturePyramid& pyramid, const std::string& base, int64_t index);
// conv_a, conv_b1, conv_b2, conv_c1, conv_c2; returns index + 25.
int64_t loadDetectionModuleWeights(DetectionModule& module, const std::string& base, int64_t index);
// Weights, then bias of one head; returns index + 2.
int64_t loadHeadWeights(ConvLayer& head, const std::string& base, int64_t index);

// ---- forward pass

// Runs the network on a float32 [1, 3, H, W] tensor (B, G, R planes, mean-subtracted) and returns new tensors.
DetectorOutputs forwardFaceDetector(FaceDetector& detector, const Tensor& input);
// Runs the network on the values already in the input layer's buffer (see preprocessForDetector) and returns the
// detector's workspace outputs, overwritten by the next such pass. Same values as forwardFaceDetector.
const DetectorOutputs& forwardFaceDetectorInPlace(FaceDetector& detector);
// Stem and 13 blocks; only the last block fetches. Empty unless fetch.
Tensor forwardBackbone(DetectorBackbone& backbone, bool fetch);
// Depthwise, then pointwise (which alone fetches). Empty unless fetch.
Tensor forwardDepthwiseSeparableBlock(DepthwiseSeparableBlock& block, bool fetch);
// Pyramid in data-flow order: lateral s32, up-sample, lateral s16, add, merge s16, up-sample, lateral s8, add, merge s8.
void forwardFeaturePyramid(FeaturePyramid& pyramid);
// conv_a, conv_b1, conv_b2, conv_c1, conv_c2, concat, activation.
void forwardDetectionModule(DetectionModule& module);
// The head's output [1, channels, fH, fW] (shares the head's output tensor; the next pass overwrites it).
Tensor forwardHead(ConvLayer& head);
// Releases the three output tensors.
void releaseDetectorOutputs(DetectorOutputs& outputs);

// ---- detection

// The letterboxed input of an interleaved 8-bit image (R, G, B, or B, G, R with isBgr), written straight into the
// detector's input layer: the returned image is a view of that buffer, valid until the next input is set. Same
// values, scale and pads as preprocessImage with the detector's mean. value_error for an image side below 1 or a
// detector that is not built.
PreprocessedImage preprocessForDetector(FaceDetector& detector, const uint8_t* pixels, int64_t height, int64_t width,
                                        bool isBgr);
// The post-processing of detectFaces on a pass's outputs: face probabilities, the best TOP_K at or above
// confThreshold, decoding against the priors, suppression at nmsThreshold and the mapping back into the
// height x width image through pre's letterbox. New tensors; three empty ones when nothing qualifies.
FaceDetections decodeDetections(const FaceDetector& detector, const DetectorOutputs& outputs,
                                const PreprocessedImage& pre, int64_t height, int64_t width, double confThreshold,
                                double nmsThreshold);

// Every face of an interleaved 8-bit image of height x width pixels of three bytes (R, G, B, or B, G, R with
// isBgr); `channels` is the caller's count, the pixels are always read as three. Scores at or above confThreshold
// (rounded to float32) are kept, at most TOP_K, then suppressed at nmsThreshold. An image with a side below 1
// gives no faces.
FaceDetections detectFaces(FaceDetector& detector, const uint8_t* pixels, int64_t height, int64_t width,
                           int64_t channels, double confThreshold, double nmsThreshold, bool isBgr);
// Releases boxes, scores and landmarks.
void releaseTensorTriple(FaceDetections& detections);
