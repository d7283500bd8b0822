/*
 * Builds the embedding network layer by layer on one LayerContext, fills it with weight blobs,
 * runs it and releases it, then joins it with the detector into the face pipeline: detect, align
 * each face onto the template, warp a 112 x 112 crop, turn it into normalised planes and embed it.
 * Each builder appends context entries in a fixed order, and the loaders, copiers, forward passes
 * and droppers walk the members in that same order. Layers keep their outputs in their own
 * memories, so each forward step reads what the step before it left there. The three globals are
 * shared by every pipeline call, and an empty referenceLandmarks means the pipeline is not ready.
 */
#include "embedding/pipeline_faceEmbedding.h"

#include <cmath>
#include <string>
#include <utility>

#include "embedding/face_warp.h"
#include "embedding/similarity_transform.h"
#include "layers/dnnl_utils.h"
#include "platform/errors.h"
#include "platform/print.h"

// ---- the embedding network

namespace {

// Used by every ConvBn layer of the network and by the final BatchNorm1d.
constexpr double EMBEDDING_BN_EPS = 1e-5;
// Added to each row's norm in l2Normalize, so an all-zero row divides by 1e-5 and stays zero
// instead of becoming NaN.
constexpr double L2_EPS = 1e-5;

// The network's convolutions run in channel blocks of the processor's vector width (faster than the channel-last
// layout oneDNN picks by itself with AVX-512; the PReLU and add layers follow their input's layout). The last one
// writes channel-last, so that its [N, 512, 1, 1] output reshapes to the plain [N, 512] that the fully connected
// layer reads fast (a blocked [N, 512] sends oneDNN's matrix product to its slow reference code).
constexpr ConvLayout NETWORK_LAYOUT = ConvLayout::blocked;

// A ConvBn layer as every layer of this network has it: no bias, no fused activation.
ConvBnLayer addPlainConvBn(LayerContext& context, int64_t out_channels, Dims2 kernel, Dims2 stride, Dims2 padding,
                           int64_t groups, double eps, bool verbose, ConvLayout layout = NETWORK_LAYOUT) {
  return addConvBnLayer(context, out_channels, kernel, stride, padding, groups, false, false,
                        ActivationKind::activation_relu, 0.0f, eps, verbose, layout);
}

// Every PReLU of this network follows a convolution whose output only it reads, so it overwrites that output in
// place instead of writing a buffer of its own (less memory traffic, the same values).
PreluLayer addNetworkPrelu(LayerContext& context) { return addPreluLayer(context, false, PreluOutput::in_place); }

// Keeps error messages from passing an empty tensor to describe.
std::string describeOrEmpty(const Tensor& t) { return isEmpty(t) ? std::string("an empty tensor") : describe(t); }

}  // namespace

ConvPreluBlock addConvPreluBlock(LayerContext& context, int64_t out_channels, Dims2 kernel, Dims2 stride,
                                 Dims2 padding, int64_t groups, double eps) {
  ConvPreluBlock block;
  // Groups is passed through unchanged, so a call with groups equal to out_channels gives a
  // depthwise convolution, as stem_dw does.
  block.conv = addPlainConvBn(context, out_channels, kernel, stride, padding, groups, eps, false);
  block.prelu = addNetworkPrelu(context);
  return block;
}

DepthWiseBlock addDepthWiseBlock(LayerContext& context, int64_t out_channels, Dims2 stride, bool residual,
                                 int64_t inner_channels, double eps, bool verbose) {
  DepthWiseBlock block;
  // Expand and project are 1x1 with no padding and keep the spatial size. Only the depthwise 3x3
  // with padding 1 takes the stride, so stride 2 halves the map: 56 becomes (56 + 2 - 3) / 2 + 1 =
  // 28.
  block.expand = addPlainConvBn(context, inner_channels, {1, 1}, {1, 1}, {0, 0}, 1, eps, verbose);
  block.expand_prelu = addNetworkPrelu(context);
  block.dw = addPlainConvBn(context, inner_channels, {3, 3}, stride, {1, 1}, inner_channels, eps, verbose);
  block.dw_prelu = addNetworkPrelu(context);
  block.project = addPlainConvBn(context, out_channels, {1, 1}, {1, 1}, {0, 0}, 1, eps, verbose);
  block.residual = residual;
  // Sum of project's output (-1) and the block's input (-6, the entry before the five above), into project's
  // output memory.
  if (residual) block.add = addSumLayer(context, -1, -6, -1);
  // Without residual, add is left unset; forwardDepthWiseBlock reads it only when residual is
  // true.
  return block;
}

DepthWiseBlock addResidualBlock(LayerContext& context, int64_t out_channels, Dims2 stride, int64_t inner_channels) {
  // Residual blocks always use stride 1 in this network. The sum needs input and output of the
  // same shape, so out_channels must equal the channels entering the block.
  return addDepthWiseBlock(context, out_channels, stride, true, inner_channels, EMBEDDING_BN_EPS, false);
}

ResidualStage addResidualStage(LayerContext& context, int64_t out_channels, int64_t count, int64_t inner_channels,
                               Dims2 stride) {
  ResidualStage stage;
  // Blocks are appended in build order, which is also the order their context entries, blobs and
  // forward steps follow.
  stage.blocks.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) stage.blocks.push_back(addResidualBlock(context, out_channels, stride, inner_channels));
  return stage;
}

BatchNorm1d initBatchNorm1d(const LayerContext& context, double eps) {
  BatchNorm1d bn;
  // Called right after the linear layer is added, so the last entry is the linear output [batch,
  // 512] and dims[1] is 512.
  bn.num_features = lastEntry(context).dims[1];
  bn.running_mean = zeros({bn.num_features});
  bn.running_var = filled({bn.num_features}, 1.0);
  bn.weight = filled({bn.num_features}, 1.0);
  bn.bias = zeros({bn.num_features});
  bn.eps = eps;
  return bn;
}

EmbeddingNetwork buildEmbeddingNetwork(int64_t batch) {
  // Rejects batch 0 and negative batches before any layer is added.
  if (batch < 1) raiseError(ErrorKind::value_error, "buildEmbeddingNetwork: batch " + std::to_string(batch));
  LayerContext context;
  EmbeddingNetwork net;
  net.batch = batch;
  // All later layers are added after this input, so its shape sets the sizes the network is built
  // for. forwardEmbeddingNetwork demands this same shape.
  const Tensor start = filled({batch, 3, FACE_CROP_SIZE, FACE_CROP_SIZE}, 1.0);
  net.input = addInputLayer(context, start, false);
  // Spatial sizes through the network: 112 becomes 56 here, down1 to down3 halve it to 28, 14 and
  // 7, and global_dw's 7x7 kernel without padding reduces 7 x 7 to 1 x 1.
  net.stem = addConvPreluBlock(context, 64, {3, 3}, {2, 2}, {1, 1}, 1, EMBEDDING_BN_EPS);
  net.stem_dw = addConvPreluBlock(context, 64, {3, 3}, {1, 1}, {1, 1}, 64, EMBEDDING_BN_EPS);
  net.down1 = addDepthWiseBlock(context, 64, {2, 2}, false, 128, EMBEDDING_BN_EPS, false);
  net.stage1 = addResidualStage(context, 64, 4, 128, {1, 1});
  net.down2 = addDepthWiseBlock(context, 128, {2, 2}, false, 256, EMBEDDING_BN_EPS, false);
  net.stage2 = addResidualStage(context, 128, 6, 256, {1, 1});
  net.down3 = addDepthWiseBlock(context, 128, {2, 2}, false, 512, EMBEDDING_BN_EPS, false);
  // Stage 3 expands to 256 inside its blocks, while down3 expands to 512.
  net.stage3 = addResidualStage(context, 128, 2, 256, {1, 1});
  net.expansion = addConvPreluBlock(context, EMBEDDING_DIM, {1, 1}, {1, 1}, {0, 0}, 1, EMBEDDING_BN_EPS);
  net.global_dw = addPlainConvBn(context, EMBEDDING_DIM, {7, 7}, {1, 1}, {0, 0}, EMBEDDING_DIM, EMBEDDING_BN_EPS, false,
                                 ConvLayout::channels_last);
  net.flatten = addReshapeLayer(context, {batch, EMBEDDING_DIM});
  net.linear = addLinearLayer(context, EMBEDDING_DIM, false, false);
  // Built last, after the linear layer, because it takes its feature count from the context's last
  // entry.
  net.bn = initBatchNorm1d(context, EMBEDDING_BN_EPS);
  // The layers are kept in net after the context is released, and every later call uses the
  // members of net.
  releaseContext(context);
  return net;
}

namespace {

void copyConvPreluBlock(ConvPreluBlock& to, const ConvPreluBlock& from) {
  copyConvBnWeights(to.conv, from.conv);
  setPreluWeights(to.prelu, from.prelu.weights, false);
}

void copyDepthWiseBlock(DepthWiseBlock& to, const DepthWiseBlock& from) {
  copyConvBnWeights(to.expand, from.expand);
  setPreluWeights(to.expand_prelu, from.expand_prelu.weights, false);
  copyConvBnWeights(to.dw, from.dw);
  setPreluWeights(to.dw_prelu, from.dw_prelu.weights, false);
  copyConvBnWeights(to.project, from.project);
}

void copyResidualStage(ResidualStage& to, const ResidualStage& from) {
  if (to.blocks.size() != from.blocks.size())
    raiseError(ErrorKind::value_error, "copyEmbeddingNetworkWeights: stages of different lengths");
  // Stage lengths are checked first, so blocks are paired one to one. Residual add layers carry no
  // weights and are not copied.
  for (size_t b = 0; b < to.blocks.size(); ++b) copyDepthWiseBlock(to.blocks[b], from.blocks[b]);
}

}  // namespace

void copyEmbeddingNetworkWeights(EmbeddingNetwork& to, const EmbeddingNetwork& from) {
  copyConvPreluBlock(to.stem, from.stem);
  copyConvPreluBlock(to.stem_dw, from.stem_dw);
  copyDepthWiseBlock(to.down1, from.down1);
  copyResidualStage(to.stage1, from.stage1);
  copyDepthWiseBlock(to.down2, from.down2);
  copyResidualStage(to.stage2, from.stage2);
  copyDepthWiseBlock(to.down3, from.down3);
  copyResidualStage(to.stage3, from.stage3);
  copyConvPreluBlock(to.expansion, from.expansion);
  // The input, flatten and add layers have no learned parameters, so only the convolutions,
  // PReLUs, linear layer and batch norm are copied.
  copyConvBnWeights(to.global_dw, from.global_dw);
  setLinearWeights(to.linear, from.linear.weights, false);
  // The batch norm's parameters are only read: shared.
  to.bn = from.bn;
}

int64_t loadConvPreluBlockParams(ConvPreluBlock& block, const std::string& base, int64_t index) {
  // Each loader returns the index after its last blob, and that index is passed to the next
  // loader.
  index = loadConvBnParams(block.conv, base, index);
  return loadPreluParams(block.prelu, base, index);
}

int64_t loadDepthWiseBlockParams(DepthWiseBlock& block, const std::string& base, int64_t index) {
  index = loadConvBnParams(block.expand, base, index);
  index = loadPreluParams(block.expand_prelu, base, index);
  index = loadConvBnParams(block.dw, base, index);
  index = loadPreluParams(block.dw_prelu, base, index);
  return loadConvBnParams(block.project, base, index);
}

int64_t loadResidualStageParams(ResidualStage& stage, const std::string& base, int64_t index) {
  for (DepthWiseBlock& block : stage.blocks) index = loadDepthWiseBlockParams(block, base, index);
  return index;
}

int64_t loadBatchNorm1dParams(BatchNorm1d& bn, const std::string& base, int64_t index) {
  // The order of these pointers is the file order of the four blobs. Swapping them would load the
  // means as weights, and so on.
  Tensor* params[4] = {&bn.weight, &bn.bias, &bn.running_mean, &bn.running_var};
  for (int64_t j = 0; j < 4; ++j) {
    const std::string path = weightFilePath(base, index + j);
    const Tensor values = readWeightFile(path);
    // Each blob is copied into the tensor num_features floats at a time, under its own path.
    copyWeightValues(values, dataPtr<float>(*params[j]), bn.num_features, path);
  }
  return index + 4;
}

int64_t loadEmbeddingNetworkParams(EmbeddingNetwork& network, const std::string& base, int64_t index) {
  // Must follow build order exactly. Each loader starts where the previous one stopped, so one
  // misplaced call would shift every later blob onto the wrong layer.
  index = loadConvPreluBlockParams(network.stem, base, index);
  index = loadConvPreluBlockParams(network.stem_dw, base, index);
  index = loadDepthWiseBlockParams(network.down1, base, index);
  index = loadResidualStageParams(network.stage1, base, index);
  index = loadDepthWiseBlockParams(network.down2, base, index);
  index = loadResidualStageParams(network.stage2, base, index);
  index = loadDepthWiseBlockParams(network.down3, base, index);
  index = loadResidualStageParams(network.stage3, base, index);
  index = loadConvPreluBlockParams(network.expansion, base, index);
  index = loadConvBnParams(network.global_dw, base, index);
  // The blob is [out, in]; the layer multiplies by [in, out].
  index = loadLinearParams(network.linear, base, index, true);
  // The batch norm's four blobs come last, so the returned index is the first blob after this
  // network.
  return loadBatchNorm1dParams(network.bn, base, index);
}

int64_t loadEmbeddingNetworkWeights(EmbeddingNetwork& network, const std::string& path, int64_t first_index) {
  // The lambda runs inside loadWeightsFromContainer with the base path it provides, and its
  // returned index becomes this function's result.
  return loadWeightsFromContainer(path, first_index, [&](const std::string& base, int64_t index) {
    return loadEmbeddingNetworkParams(network, base, index);
  });
}

Tensor forwardConvPreluBlock(ConvPreluBlock& block) {
  // Both fetch flags are false, so the results stay in the layers' memories for the next layer to
  // read.
  forwardConvBn(block.conv, false, false);
  return forwardPrelu(block.prelu, false, false);
}

Tensor forwardDepthWiseBlock(DepthWiseBlock& block, bool fetch) {
  forwardConvBn(block.expand, false, false);
  forwardPrelu(block.expand_prelu, false, false);
  forwardConvBn(block.dw, false, false);
  forwardPrelu(block.dw_prelu, false, false);
  if (block.residual) {
    forwardConvBn(block.project, false, false);
    // With residual, project writes its output and the sum then adds the block input into that
    // same memory; only the sum's result is fetched.
    return forwardBinary(block.add, fetch);
  }
  return forwardConvBn(block.project, fetch, false);
}

Tensor forwardResidualStage(ResidualStage& stage) {
  // Each block reads the memory the previous block wrote, so the order of blocks matters and
  // nothing is returned.
  for (DepthWiseBlock& block : stage.blocks) forwardDepthWiseBlock(block, false);
  return emptyTensor();
}

Tensor forwardBatchNorm1d(const BatchNorm1d& bn, const Tensor& x) {
  const int64_t c = bn.num_features;
  if (isEmpty(x) || x.dtype != DType::f32 || x.ndim != 2 || x.shape[1] != c) {
    raiseError(ErrorKind::value_error, "forwardBatchNorm1d: expected float32 [N, " + std::to_string(c) + "], got " +
                                           describeOrEmpty(x));
  }
  // Works on a copy, so the linear layer's fetched output is left unchanged.
  Tensor y = clone(x);
  float* v = dataPtr<float>(y);
  const float* mean = dataPtr<float>(bn.running_mean);
  const float* var = dataPtr<float>(bn.running_var);
  const float* weight = dataPtr<float>(bn.weight);
  const float* bias = dataPtr<float>(bn.bias);
  const float e = static_cast<float>(bn.eps);
  const int64_t n = x.shape[0];
  for (int64_t r = 0; r < n; ++r) {
    float* row = v + r * c;
    // First pass normalises with the running statistics. With the values initBatchNorm1d sets
    // (mean 0, var 1), x = 2 becomes 2 / sqrt(1.00001), about 1.99999.
    for (int64_t j = 0; j < c; ++j) row[j] = (row[j] - mean[j]) / std::sqrt(var[j] + e);
  }
  for (int64_t r = 0; r < n; ++r) {
    float* row = v + r * c;
    for (int64_t j = 0; j < c; ++j) {
      const float scaled = row[j] * weight[j];
      // Second pass applies weight and bias, both computed in float32.
      row[j] = scaled + bias[j];
    }
  }
  return y;
}

Tensor l2Normalize(const Tensor& x, double eps) {
  if (isEmpty(x) || x.dtype != DType::f32 || x.ndim != 2) {
    raiseError(ErrorKind::value_error, "l2Normalize: expected float32 [N, D], got " + describeOrEmpty(x));
  }
  Tensor y = clone(x);
  float* v = dataPtr<float>(y);
  const int64_t n = x.shape[0];
  const int64_t d = x.shape[1];
  // eps is rounded to float32 before widening, so the divisor uses the float32 value of 1e-5.
  const double e = static_cast<double>(static_cast<float>(eps));
  for (int64_t r = 0; r < n; ++r) {
    float* row = v + r * d;
    double sum = 0.0;
    for (int64_t j = 0; j < d; ++j) {
      // Each square is taken in float32 and summed in float64. Row [3, 4] sums to 25 with norm 5,
      // giving a divisor of 5.00001 and a result of about [0.6, 0.8].
      const float square = row[j] * row[j];
      sum += static_cast<double>(square);
    }
    // The norm is rounded to float32 before eps is added.
    const double norm = static_cast<double>(static_cast<float>(std::sqrt(sum)));
    const double divisor = e + norm;
    for (int64_t j = 0; j < d; ++j) row[j] = static_cast<float>(static_cast<double>(row[j]) / divisor);
  }
  return y;
}

Tensor forwardEmbeddingNetwork(EmbeddingNetwork& network, const Tensor& input) {
  const Shape expected{network.batch, 3, FACE_CROP_SIZE, FACE_CROP_SIZE};
  // Rejects inputs whose batch differs from the batch the network was built for, since its layer
  // memories have that fixed size.
  if (isEmpty(input) || input.dtype != DType::f32 || shapeOf(input) != expected) {
    raiseError(ErrorKind::value_error, "forwardEmbeddingNetwork: expected float32 [" + std::to_string(network.batch) +
                                           ", 3, 112, 112], got " + describeOrEmpty(input));
  }
  // Copies the crop into the input layer's memory, where the stem reads it.
  setInputTensor(network.input, input, false, false);
  forwardConvPreluBlock(network.stem);
  forwardConvPreluBlock(network.stem_dw);
  forwardDepthWiseBlock(network.down1, false);
  forwardResidualStage(network.stage1);
  forwardDepthWiseBlock(network.down2, false);
  forwardResidualStage(network.stage2);
  forwardDepthWiseBlock(network.down3, false);
  forwardResidualStage(network.stage3);
  forwardConvPreluBlock(network.expansion);
  forwardConvBn(network.global_dw, false, false);
  forwardReshape(network.flatten, false, false);
  // Only the linear layer's output is fetched as a tensor. Every earlier output stays in layer
  // memory.
  const Tensor features = forwardLinear(network.linear, true, false);
  const Tensor normalised = forwardBatchNorm1d(network.bn, features);
  // Returns [batch, 512] rows of unit length, up to the effect of L2_EPS.
  return l2Normalize(normalised, L2_EPS);
}

namespace {

void dropConvBn(ConvBnLayer& layer) {
  // Clears the layer's output and its parameters. The layer is not run after this.
  layer.conv.dst_tensor = emptyTensor();
  layer.conv.weights = emptyTensor();
  layer.conv.bias = emptyTensor();
}

void dropPrelu(PreluLayer& layer) { layer.weights = emptyTensor(); }

void dropConvPreluBlock(ConvPreluBlock& block) {
  dropConvBn(block.conv);
  dropPrelu(block.prelu);
}

void dropDepthWiseBlock(DepthWiseBlock& block) {
  dropConvBn(block.expand);
  dropPrelu(block.expand_prelu);
  dropConvBn(block.dw);
  dropPrelu(block.dw_prelu);
  dropConvBn(block.project);
}

}  // namespace

void destroyDepthWiseBlockList(std::vector<DepthWiseBlock>& blocks) {
  for (DepthWiseBlock& block : blocks) dropDepthWiseBlock(block);
  // Swapping with an empty vector also frees the list's capacity, which clear() would keep.
  std::vector<DepthWiseBlock>().swap(blocks);
}

void destroyEmbeddingNetwork(EmbeddingNetwork& network) {
  dropConvPreluBlock(network.stem);
  dropConvPreluBlock(network.stem_dw);
  dropDepthWiseBlock(network.down1);
  destroyDepthWiseBlockList(network.stage1.blocks);
  dropDepthWiseBlock(network.down2);
  destroyDepthWiseBlockList(network.stage2.blocks);
  dropDepthWiseBlock(network.down3);
  destroyDepthWiseBlockList(network.stage3.blocks);
  dropConvPreluBlock(network.expansion);
  dropConvBn(network.global_dw);
  // Network.bn's tensors may be the same tensors another network holds after
  // copyEmbeddingNetworkWeights. Emptying these members only drops this network's references.
  network.linear.weights = emptyTensor();
  network.linear.bias = emptyTensor();
  network.bn.weight = emptyTensor();
  network.bn.bias = emptyTensor();
  network.bn.running_mean = emptyTensor();
  network.bn.running_var = emptyTensor();
}

// ---- the pipeline

Tensor referenceLandmarks;
// Built and loaded by initFacePipeline and used by every extractFaceEmbeddings call.
FaceDetector faceDetector;
EmbeddingNetwork embeddingNetwork;

namespace {

// The five template points of the 112 x 112 crop: x0, y0, ..., x4, y4.
const std::vector<float> REFERENCE_LANDMARKS = {38.2946f, 51.6963f, 73.5318f, 51.5014f, 56.0252f,
                                                71.7366f, 41.5493f, 92.3655f, 70.7299f, 92.2041f};

// Checks every element, so a single NaN or infinity in landmarks or a transform rejects that face.
bool allFinite(const Tensor& t) {
  for (float v : toVector<float>(t)) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// The rows `keep` of a float32 [N, D] tensor, in that order, as a new tensor.
Tensor selectRows(const Tensor& t, const std::vector<int64_t>& keep) {
  // Output rows follow keep's order. With keep = {0, 2}, rows 0 and 2 of t become rows 0 and 1.
  Tensor out = zeros({static_cast<int64_t>(keep.size()), t.shape[1]});
  for (size_t k = 0; k < keep.size(); ++k) {
    Tensor row = select(out, 0, static_cast<int64_t>(k));
    copyInto(row, select(t, 0, keep[k]));
  }
  return out;
}

// Normalises the planes in place with mean 0.5 and standard deviation 0.5 (+1e-5): float32 subtraction, float64
// division.
void normalisePlanes(Tensor& planes) {
  // Assumes planes is a contiguous float32 tensor, as hwcTensorToChw returns. The loop walks all
  // numel values.
  float* v = dataPtr<float>(planes);
  const int64_t n = numel(planes);
  const double divisor = 0.5 + 1e-5;
  for (int64_t i = 0; i < n; ++i) {
    const float centred = v[i] - 0.5f;
    // Byte 255 becomes 1.0 in hwcToChw, then (1.0 - 0.5) / 0.50001, about 0.99998. Byte 0 becomes
    // about -0.99998.
    v[i] = static_cast<float>(static_cast<double>(centred) / divisor);
  }
}

}  // namespace

int64_t faceCount(const FacePipelineResult& result) {
  // Zero for an empty or rank-0 boxes tensor, otherwise its row count.
  return isEmpty(result.boxes) || result.boxes.ndim == 0 ? 0 : result.boxes.shape[0];
}

void releaseTensorTriple(FacePipelineResult& result) {
  result.boxes = emptyTensor();
  result.landmarks = emptyTensor();
  result.embeddings = emptyTensor();
}

void initFacePipeline(const std::string& path) {
  // The template marks the pipeline ready: it is set only once both networks are built and loaded.
  referenceLandmarks = emptyTensor();
  Tensor reference = reshape(fromVector(REFERENCE_LANDMARKS, {10}), {5, 2});
  faceDetector = buildFaceDetector(DETECTOR_INPUT_HEIGHT, DETECTOR_INPUT_WIDTH);
  embeddingNetwork = buildEmbeddingNetwork();
  // The detector's blobs start at 0, and the index it returns is where the embedding network's
  // blobs begin in the same file.
  const int64_t next = loadFaceDetectorWeights(faceDetector, path, 0);
  loadEmbeddingNetworkWeights(embeddingNetwork, path, next);
  printLine("Weights Loaded successfully.");
  // Set only after both loads have succeeded.
  referenceLandmarks = std::move(reference);
}

FacePipelineResult alignAndEmbedFaces(FaceDetections& detections, const uint8_t* pixels, int64_t height,
                                      int64_t width, bool isBgr) {
  FacePipelineResult result;
  const int64_t n = isEmpty(detections.boxes) || detections.boxes.ndim == 0 ? 0 : detections.boxes.shape[0];
  if (n == 0) {
    // With no detections the inputs are still released and the empty result is returned, before
    // the readiness check.
    releaseTensorTriple(detections);
    return result;
  }
  if (isEmpty(referenceLandmarks)) {
    raiseError(ErrorKind::value_error, "extractFaceEmbeddings: the face pipeline is not initialised");
  }

  // The caller's pixels, viewed in place; never written.
  const Tensor image = wrapMemory(const_cast<uint8_t*>(pixels), {height, width, 3}, DType::u8);
  // Sized for every detection. Rows are filled from the top as faces are kept, so skipped faces
  // leave no gaps.
  Tensor embeddings = zeros({n, EMBEDDING_DIM});
  std::vector<int64_t> kept;
  kept.reserve(static_cast<size_t>(n));

  for (int64_t i = 0; i < n; ++i) {
    // Row i of landmarks holds 10 values x0, y0, ..., x4, y4, viewed as five (x, y) points.
    const Tensor points = reshape(select(detections.landmarks, 0, i), {5, 2});
    if (!allFinite(points)) {
      printLine("[WARNING]: face ", i, " skipped: its landmarks are not finite");
      continue;
    }
    Tensor m;
    try {
      // Maps template (crop) points onto the detected image points, which is the crop-to-image
      // direction warpFace expects.
      m = estimateSimilarityTransform(referenceLandmarks, points, true);
    } catch (const Error& e) {
      // Only value_error marks one face as not alignable. Any other error stops the whole call.
      if (e.kind != ErrorKind::value_error) throw;
      printLine("[WARNING]: face ", i, " skipped: alignment failed: ", e.what());
      continue;
    }
    if (!allFinite(m)) {
      printLine("[WARNING]: face ", i, " skipped: its alignment transform is not finite");
      continue;
    }

    // Scale 1.0 and the 112 x 112 size keep the crop matched to the template's pixel grid.
    const Tensor crop = warpFace(m, image, 1.0, {FACE_CROP_SIZE, FACE_CROP_SIZE});
    // R, G, B pixels become B, G, R planes, the order the network takes.
    Tensor planes = hwcTensorToChw(crop, !isBgr);
    normalisePlanes(planes);
    const Tensor e = forwardEmbeddingNetwork(embeddingNetwork, reshape(planes, {1, 3, FACE_CROP_SIZE, FACE_CROP_SIZE}));
    checkAssertion(e.ndim == 2 && e.shape[0] == 1 && e.shape[1] == EMBEDDING_DIM, "pipeline_faceEmbedding", 144, 22,
                   "e.shape[0] == 1 and e.shape[1] == EMBEDDING_DIM");
    // Writes at the next free row, kept.size(), not at i, so a skipped face shifts later
    // embeddings up.
    Tensor row = select(embeddings, 0, static_cast<int64_t>(kept.size()));
    copyInto(row, select(e, 0, 0));
    kept.push_back(i);
  }

  const int64_t count = static_cast<int64_t>(kept.size());
  // When every face is kept, boxes and landmarks are moved over unchanged. When some are, the kept
  // rows are copied. When none are, the result stays empty.
  if (count == n) {
    result.boxes = std::move(detections.boxes);
    result.landmarks = std::move(detections.landmarks);
    result.embeddings = std::move(embeddings);
  } else if (count > 0) {
    result.boxes = selectRows(detections.boxes, kept);
    result.landmarks = selectRows(detections.landmarks, kept);
    // Clones the first count rows, so the result does not keep the full n-row buffer.
    result.embeddings = clone(slice(embeddings, 0, 0, count));
  }
  // Detections are always released, so the caller's FaceDetections is empty after every return
  // that gets this far.
  releaseTensorTriple(detections);
  return result;
}

FacePipelineResult extractFaceEmbeddings(const uint8_t* pixels, int64_t height, int64_t width, int64_t C,
                                         double confThreshold, double nmsThreshold, bool isBgr) {
  // Checked before readiness, so a wrong channel count raises the assertion even before
  // initialisation.
  checkAssertion(C == 3, "pipeline_faceEmbedding", 89, 14, "C == 3", "Channels Must be 3 for now.");
  if (isEmpty(referenceLandmarks)) {
    raiseError(ErrorKind::value_error, "extractFaceEmbeddings: the face pipeline is not initialised");
  }
  // A null pointer is accepted only for an image with no pixels.
  if (height > 0 && width > 0 && pixels == nullptr) {
    raiseError(ErrorKind::value_error, "extractFaceEmbeddings: no pixels given");
  }
  FaceDetections detections =
      detectFaces(faceDetector, pixels, height, width, C, confThreshold, nmsThreshold, isBgr);
  // Detection and alignment read the same pixels with the same isBgr, so landmarks and crops refer
  // to one image.
  return alignAndEmbedFaces(detections, pixels, height, width, isBgr);
}
