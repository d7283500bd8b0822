// The face pipeline: detect faces, align each onto a five-point template in a 112 x 112 crop, and embed it with a
// MobileFaceNet-type network into EMBEDDING_DIM L2-normalised values.
//
//   initFacePipeline("./assets/faceEmbeddingsPipeline.bin");            // once, at start-up
//   FacePipelineResult faces = extractFaceEmbeddings(rgb, h, w, 3, CONF_THRESHOLD, NMS_THRESHOLD, false);
//   for (int64_t i = 0; i < faceCount(faces); ++i) {
//     NearestMatch m = queryNearest(faceDb, select(faces.embeddings, 0, i));
//   }
//
// Thread rule: the networks keep a pass's intermediate results in their own memories, so every call runs on one
// thread (the window thread) and calls never overlap. extractFaceEmbeddings needs a successful initFacePipeline.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "detector/retinaface.h"
#include "embedding/embedding_dim.h"
#include "layers/binary_layer.h"
#include "layers/convbn_layer.h"
#include "layers/input_layer.h"
#include "layers/layer_context.h"
#include "layers/linear_layer.h"
#include "layers/prelu_layer.h"
#include "layers/reshape_layer.h"
#include "platform/tensor.h"

// ---- the embedding network

// Convolution with folded batch norm followed by PReLU.
struct ConvPreluBlock {
  ConvBnLayer conv;
  PreluLayer prelu;
};

// Inverted residual block: 1x1 expand, PReLU, 3x3 depthwise, PReLU, 1x1 project, plus the input when residual.
struct DepthWiseBlock {
  bool residual = false;
  ConvBnLayer expand;
  PreluLayer expand_prelu;
  ConvBnLayer dw;
  PreluLayer dw_prelu;
  ConvBnLayer project;
  BinaryLayer add;  // in place into project's output; empty unless residual
};

// Residual blocks in build order.
struct ResidualStage {
  std::vector<DepthWiseBlock> blocks;
};

// Batch norm over the features of [N, num_features], computed on the CPU.
struct BatchNorm1d {
  int64_t num_features = 0;
  double eps = 0.0;
  Tensor weight;        // float32 [num_features]
  Tensor bias;          // float32 [num_features]
  Tensor running_mean;  // float32 [num_features]
  Tensor running_var;   // float32 [num_features]
};

// MobileFaceNet-type network: input [batch, 3, 112, 112] (B, G, R planes, normalised), output [batch,
// EMBEDDING_DIM]; the pipeline's network is built for batch 1.
struct EmbeddingNetwork {
  InputLayer input;
  ConvPreluBlock stem;     // 64, 3x3, stride 2
  ConvPreluBlock stem_dw;  // 64, 3x3 depthwise
  DepthWiseBlock down1;    // 64 out, inner 128, stride 2
  ResidualStage stage1;    // 4 blocks, 64 out, inner 128
  DepthWiseBlock down2;    // 128 out, inner 256, stride 2
  ResidualStage stage2;    // 6 blocks, 128 out, inner 256
  DepthWiseBlock down3;    // 128 out, inner 512, stride 2
  ResidualStage stage3;    // 2 blocks, 128 out, inner 256
  ConvPreluBlock expansion;  // 512, 1x1
  ConvBnLayer global_dw;     // 512, 7x7 depthwise, to [1, 512, 1, 1]
  ReshapeLayer flatten;      // [1, 512]
  LinearLayer linear;        // 512 out, no bias
  BatchNorm1d bn;            // 512 features, eps 1e-5
  int64_t batch = 1;         // faces a pass
};

// Number of weight blobs the embedding network reads.
constexpr int64_t EMBEDDING_NETWORK_BLOBS = 283;

// Builds the whole network on a fresh context (weights at their start values) for `batch` faces a pass (at least 1;
// the pipeline runs batch 1: several faces a pass are no faster, their maps no longer fit the processor's caches).
// Errors of the layer builders propagate.
EmbeddingNetwork buildEmbeddingNetwork(int64_t batch = 1);
// Copies every learned parameter of a loaded network into one built for another batch size.
void copyEmbeddingNetworkWeights(EmbeddingNetwork& to, const EmbeddingNetwork& from);
// ConvBn (no bias, no post-op) then PReLU: two context entries.
ConvPreluBlock addConvPreluBlock(LayerContext& context, int64_t out_channels, Dims2 kernel, Dims2 stride,
                                 Dims2 padding, int64_t groups, double eps);
// Five context entries, plus the in-place sum (entries -1, -6, -1) when residual.
DepthWiseBlock addDepthWiseBlock(LayerContext& context, int64_t out_channels, Dims2 stride, bool residual,
                                 int64_t inner_channels, double eps, bool verbose);
// addDepthWiseBlock with residual true, eps 1e-5, verbose false.
DepthWiseBlock addResidualBlock(LayerContext& context, int64_t out_channels, Dims2 stride, int64_t inner_channels);
// `count` residual blocks in order.
ResidualStage addResidualStage(LayerContext& context, int64_t out_channels, int64_t count, int64_t inner_channels,
                               Dims2 stride);
// Identity batch norm over the last entry's dims[1] features (weight and running_var ones, bias and mean zeros).
BatchNorm1d initBatchNorm1d(const LayerContext& context, double eps);

// Unpacks the model file into a temporary directory of its own, loads blobs first_index .. first_index + 282 and
// removes the directory. Returns first_index + 283. Errors propagate (file, unpacking, short blobs).
int64_t loadEmbeddingNetworkWeights(EmbeddingNetwork& network, const std::string& path, int64_t first_index);
// Loads the network's blobs from weight files `base`_<index>.npy on; returns index + 283.
int64_t loadEmbeddingNetworkParams(EmbeddingNetwork& network, const std::string& base, int64_t index);
// Returns index + 6.
int64_t loadConvPreluBlockParams(ConvPreluBlock& block, const std::string& base, int64_t index);
// Returns index + 17.
int64_t loadDepthWiseBlockParams(DepthWiseBlock& block, const std::string& base, int64_t index);
// Returns index + 17 per block.
int64_t loadResidualStageParams(ResidualStage& stage, const std::string& base, int64_t index);
// weight, bias, running_mean, running_var from four files; returns index + 4.
int64_t loadBatchNorm1dParams(BatchNorm1d& bn, const std::string& base, int64_t index);

// Runs the network on float32 crops [batch, 3, 112, 112] (the batch it was built for) and returns a new
// [batch, EMBEDDING_DIM] tensor of L2-normalised embeddings. value_error for another input shape or dtype.
Tensor forwardEmbeddingNetwork(EmbeddingNetwork& network, const Tensor& input);
// Output stays in the PReLU layer's memory; returns an empty tensor.
Tensor forwardConvPreluBlock(ConvPreluBlock& block);
// The block's last layer with `fetch` (empty without fetch).
Tensor forwardDepthWiseBlock(DepthWiseBlock& block, bool fetch);
// Every block in order, fetch off; returns an empty tensor.
Tensor forwardResidualStage(ResidualStage& stage);
// (x - running_mean) / sqrtf(running_var + eps) * weight + bias for x [N, num_features]; new tensor.
// value_error for another shape.
Tensor forwardBatchNorm1d(const BatchNorm1d& bn, const Tensor& x);
// Each row of x [N, D] divided by (eps + its Euclidean norm), in float64; new float32 tensor.
Tensor l2Normalize(const Tensor& x, double eps);
// Drops the network's references to its tensors; the network is not run afterwards.
void destroyEmbeddingNetwork(EmbeddingNetwork& network);
// Drops every block's tensors and empties the list.
void destroyDepthWiseBlockList(std::vector<DepthWiseBlock>& blocks);

// ---- the pipeline

// Faces of one image; row i of the three tensors is face i, best-scored first. With no face all three are empty.
struct FacePipelineResult {
  Tensor boxes;       // float32 [N, 4]: x1, y1, x2, y2 in image pixels
  Tensor landmarks;   // float32 [N, 10]: x0, y0, ..., x4, y4 in image pixels
  Tensor embeddings;  // float32 [N, EMBEDDING_DIM], L2-normalised rows
};

// Number of faces in a result (0 for the empty result).
int64_t faceCount(const FacePipelineResult& result);
// Drops the result's tensors.
void releaseTensorTriple(FacePipelineResult& result);

// The template: five (x, y) points in crop pixels of the 112 x 112 crop, float32 [5, 2].
extern Tensor referenceLandmarks;
// The detector, built for DETECTOR_INPUT_HEIGHT x DETECTOR_INPUT_WIDTH.
extern FaceDetector faceDetector;
// The embedding network.
extern EmbeddingNetwork embeddingNetwork;

// Builds both networks, loads the detector from blob 0 and the embedding network from where the detector stopped,
// each through a temporary directory of its own, then prints "Weights Loaded successfully.". Errors propagate, and
// after a failed start extractFaceEmbeddings raises value_error until a start succeeds.
void initFacePipeline(const std::string& path);

// Every face of an 8-bit image (height x width x C, interleaved, rows without gaps; read in place, not kept):
// boxes, landmarks and embeddings. isBgr: true for B, G, R pixels, false for R, G, B. Raises the assertion
// "pipeline_faceEmbedding(89, 14) `C == 3` Channels Must be 3 for now." unless C is 3. A face whose landmarks are
// not finite or whose alignment fails is left out with a "[WARNING]: " line; the other faces are kept.
FacePipelineResult extractFaceEmbeddings(const uint8_t* pixels, int64_t height, int64_t width, int64_t C,
                                         double confThreshold, double nmsThreshold, bool isBgr);
// The steps after detection: aligns and embeds every detected face of the image (height x width x 3 bytes) and
// takes over the detections' boxes and landmarks. Faces that cannot be aligned are left out as above.
FacePipelineResult alignAndEmbedFaces(FaceDetections& detections, const uint8_t* pixels, int64_t height,
                                      int64_t width, bool isBgr);
