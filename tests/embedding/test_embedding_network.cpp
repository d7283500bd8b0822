/*
 * Tests the face embedding network and its parts: batch normalisation with built and with loaded
 * values, row-wise L2 normalisation, the layer structure and in-place residual wiring, and the
 * full network against a stored golden embedding. The network's weights start at blob
 * DETECTOR_WEIGHT_COUNT of the packed model container, and loading returns one past the last blob
 * read. A batch network receives the batch-1 network's weights by copy and must match one pass per
 * face. Tests that need the model file stop at an assertion when it is absent.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <unistd.h>
#include <string>
#include <vector>

#include "embedding/pipeline_faceEmbedding.h"
#include "layers/dnnl_utils.h"
#include "platform/errors.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

const std::string kShared = ORLO_SHARED_DIR;
const std::string kModel = kShared + "/models/faceEmbeddingsPipeline.bin";

// Accumulates in double. Two zero vectors give 0 / 0, which is NaN, and b must be at least as long
// as a.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ab += double(a[i]) * b[i];
    aa += double(a[i]) * a[i];
    bb += double(b[i]) * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

double rowNorm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += double(x) * x;
  return std::sqrt(s);
}


// A directory of its own holding every blob of the model as numbered weight files; removed at the end.
struct UnpackedModel {
  fs::path dir;
  std::string base;
  UnpackedModel() {
    // The process id in the name keeps concurrent test processes apart, and the destructor removes
    // the directory with everything unpacked into it.
    dir = fs::temp_directory_path() / ("orlo_embedding_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    unpackWeightContainer(kModel, "weights", dir.string(), 0);
    // Blob k is then found at weightFilePath(base, k).
    base = (dir / "weights").string();
  }
  ~UnpackedModel() { fs::remove_all(dir); }
};

}  // namespace

TEST(BatchNorm1d, BuildValuesDivideBySqrtOnePlusEps) {
  // Only the dims of the single context entry are set; the second dimension of [2, 4] becomes the
  // 4 features.
  LayerContext context(1);
  context[0].dims_len = 2;
  context[0].dims = {2, 4};
  const BatchNorm1d bn = initBatchNorm1d(context, 1e-5);
  EXPECT_EQ(bn.num_features, 4);
  EXPECT_EQ(bn.eps, 1e-5);
  EXPECT_EQ(toVector<float>(bn.weight), std::vector<float>(4, 1.0f));
  EXPECT_EQ(toVector<float>(bn.running_var), std::vector<float>(4, 1.0f));
  EXPECT_EQ(toVector<float>(bn.bias), std::vector<float>(4, 0.0f));
  EXPECT_EQ(toVector<float>(bn.running_mean), std::vector<float>(4, 0.0f));

  const std::vector<float> x = {1.0f, -2.0f, 3.5f, 0.0f, 100.0f, -0.25f, 7.0f, 1e-3f};
  const std::vector<float> y = toVector<float>(forwardBatchNorm1d(bn, fromVector(x, {2, 4})));
  // With weight 1, bias 0, mean 0 and variance 1, each output is x / sqrt(1 + eps), compared
  // exactly in float32.
  const float divisor = std::sqrt(1.0f + 1e-5f);
  for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(y[i], x[i] / divisor) << i;
}

TEST(BatchNorm1d, LoadedValuesAndShapeErrors) {
  BatchNorm1d bn;
  bn.num_features = 3;
  bn.eps = 1e-5;
  bn.weight = fromVector(std::vector<float>{2.0f, 0.5f, -1.0f}, {3});
  bn.bias = fromVector(std::vector<float>{0.1f, 0.2f, 0.3f}, {3});
  bn.running_mean = fromVector(std::vector<float>{1.0f, -1.0f, 0.0f}, {3});
  bn.running_var = fromVector(std::vector<float>{4.0f, 0.25f, -1.0f}, {3});
  // Each output is (x - mean) / sqrt(var + eps) x weight + bias. Feature 0 gives (3 - 1) / sqrt(4
  // + e) x 2 + 0.1, and feature 1 gives (1 + 1) / sqrt(0.25 + e) x 0.5 + 0.2.
  const std::vector<float> y = toVector<float>(forwardBatchNorm1d(bn, fromVector(std::vector<float>{3, 1, 2}, {1, 3})));
  const float e = 1e-5f;
  EXPECT_EQ(y[0], (2.0f / std::sqrt(4.0f + e)) * 2.0f + 0.1f);
  EXPECT_EQ(y[1], (2.0f / std::sqrt(0.25f + e)) * 0.5f + 0.2f);
  EXPECT_TRUE(std::isnan(y[2]));  // negative variance: sqrtf gives NaN
  try {
    // An input width other than num_features is refused as value_error.
    forwardBatchNorm1d(bn, zeros({1, 4}));
    FAIL() << "accepted [1, 4]";
  } catch (const Error& err) {
    EXPECT_EQ(err.kind, ErrorKind::value_error);
  }
}

TEST(L2Normalize, EachRowByItsOwnNormPlusEps) {
  const std::vector<float> x = {3, 4, 0, 0, 0, 0, 1, 2, 2};
  const std::vector<float> y = toVector<float>(l2Normalize(fromVector(x, {3, 3}), 1e-5));
  // e is 1e-5 rounded to float32 and widened to double, the exact value asserted next. Each output
  // is x / (norm + e) in double, rounded to float32: row (3, 4, 0) has norm 5, and row (1, 2, 2)
  // has norm 3.
  const double e = static_cast<float>(1e-5);
  EXPECT_EQ(e, 9.999999747378752e-06);
  EXPECT_EQ(y[0], static_cast<float>(3.0 / (e + 5.0)));
  EXPECT_EQ(y[1], static_cast<float>(4.0 / (e + 5.0)));
  // A row of zeros stays zeros.
  EXPECT_EQ(std::vector<float>(y.begin() + 3, y.begin() + 6), std::vector<float>(3, 0.0f));
  EXPECT_EQ(y[7], static_cast<float>(2.0 / (e + 3.0)));
  // Adding e keeps the norm just below 1, within 1e-5.
  EXPECT_NEAR(rowNorm({y[6], y[7], y[8]}), 1.0, 1e-5);
}

TEST(EmbeddingNetwork, StructureAndResidualWiring) {
  // With no argument the network is built for batch 1, as the leading 1 of every dst_dims shows.
  const EmbeddingNetwork net = buildEmbeddingNetwork();
  EXPECT_EQ(net.stage1.blocks.size(), 4u);
  EXPECT_EQ(net.stage2.blocks.size(), 6u);
  EXPECT_EQ(net.stage3.blocks.size(), 2u);
  EXPECT_FALSE(net.down1.residual);
  EXPECT_FALSE(net.down2.residual);
  EXPECT_FALSE(net.down3.residual);
  // down3 expands to 512 channels at 14 x 14, then projects to 128 channels at 7 x 7.
  EXPECT_EQ(net.down3.expand.conv.dst_dims, (std::array<int64_t, 4>{1, 512, 14, 14}));
  EXPECT_EQ(net.down3.project.conv.dst_dims, (std::array<int64_t, 4>{1, 128, 7, 7}));
  EXPECT_EQ(net.global_dw.conv.dst_dims, (std::array<int64_t, 4>{1, 512, 1, 1}));
  EXPECT_EQ(net.linear.dst_dims, (std::array<int64_t, 2>{1, 512}));

  // A freshly built network holds neutral batch-norm values until weights are loaded.
  EXPECT_EQ(net.bn.num_features, 512);
  EXPECT_EQ(toVector<float>(net.bn.weight), std::vector<float>(512, 1.0f));
  EXPECT_EQ(toVector<float>(net.bn.running_var), std::vector<float>(512, 1.0f));
  EXPECT_EQ(toVector<float>(net.bn.bias), std::vector<float>(512, 0.0f));
  EXPECT_EQ(toVector<float>(net.bn.running_mean), std::vector<float>(512, 0.0f));

  // Each residual add sums its project output with the block's input: the output of the block before it.
  const std::vector<std::pair<const DepthWiseBlock*, const ResidualStage*>> stages = {
      {&net.down1, &net.stage1}, {&net.down2, &net.stage2}, {&net.down3, &net.stage3}};
  for (size_t s = 0; s < stages.size(); ++s) {
    const DepthWiseBlock* previous = stages[s].first;
    for (size_t b = 0; b < stages[s].second->blocks.size(); ++b) {
      SCOPED_TRACE("stage " + std::to_string(s + 1) + " block " + std::to_string(b));
      const DepthWiseBlock& block = stages[s].second->blocks[b];
      EXPECT_TRUE(block.residual);
      // The add reads and writes the project output buffer of its own block, so the sum is formed
      // in place. Its other operand is the previous block's project output, which for a stage's
      // first block is the down block before the stage.
      EXPECT_EQ(block.add.src0_memory.get(), block.project.conv.internal_dst_memory.get());
      EXPECT_EQ(block.add.dst_memory.get(), block.project.conv.internal_dst_memory.get());
      EXPECT_EQ(block.add.src1_memory.get(), previous->project.conv.internal_dst_memory.get());
      previous = &block;
    }
  }
}

TEST(EmbeddingNetwork, GoldenEmbeddingAndExactBlobRange) {
  ASSERT_TRUE(fs::exists(kModel)) << kModel;
  EmbeddingNetwork net = buildEmbeddingNetwork();
  {
    PrivateWorkingDirectory cwd("orlo_network_test");
    // Loading starts at blob DETECTOR_WEIGHT_COUNT and returns 536, one past the last blob read.
    // It runs inside a private working directory that must be empty afterwards.
    EXPECT_EQ(loadEmbeddingNetworkWeights(net, kModel, DETECTOR_WEIGHT_COUNT), 536);
    EXPECT_TRUE(cwd.empty());  // the temporary weight directory is gone
  }

  const Tensor input = readNpy(kShared + "/golden/embedding_input_obama.npy");
  const std::vector<float> expected = toVector<float>(readNpy(kShared + "/golden/embedding_output_obama.npy"));
  const Tensor e = forwardEmbeddingNetwork(net, input);
  ASSERT_EQ(shapeOf(e), (Shape{1, 512}));
  const std::vector<float> got = toVector<float>(e);
  // A cosine above 0.999 allows for float differences from the golden output, and the row must
  // have unit norm.
  EXPECT_GT(cosine(got, expected), 0.999);
  EXPECT_NEAR(rowNorm(got), 1.0, 1e-4);
  // Passes are independent: a second pass after another input gives the same values.
  forwardEmbeddingNetwork(net, filled({1, 3, 112, 112}, 0.3));
  EXPECT_EQ(toVector<float>(forwardEmbeddingNetwork(net, input)), got);

  // Another input shape is refused before anything runs.
  EXPECT_THROW(forwardEmbeddingNetwork(net, zeros({1, 3, 112, 111})), Error);
  // After destroy, the blocks and batch-norm tensors are released.
  destroyEmbeddingNetwork(net);
  EXPECT_TRUE(net.stage2.blocks.empty());
  EXPECT_TRUE(isEmpty(net.bn.weight));
}

// A network built for several faces a pass and given the loaded weights embeds each face as one pass of the batch-1
// network does, up to float rounding, rows in input order.
TEST(EmbeddingNetwork, BatchNetworkMatchesOnePassPerFace) {
  ASSERT_TRUE(fs::exists(kModel)) << kModel;
  EmbeddingNetwork single = buildEmbeddingNetwork();
  {
    PrivateWorkingDirectory cwd("orlo_batch_test");
    loadEmbeddingNetworkWeights(single, kModel, DETECTOR_WEIGHT_COUNT);
  }
  const Tensor golden = readNpy(kShared + "/golden/embedding_input_obama.npy");
  std::vector<float> ramp(3 * 112 * 112);
  // A ramp in [-1, 1) with period 251, unrelated to the two golden-based crops.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 251) / 125.0f - 1.0f;
  const std::vector<Tensor> crops = {golden, mulScalar(golden, 0.5), fromVector(ramp, {1, 3, 112, 112})};

  EmbeddingNetwork batch = buildEmbeddingNetwork(3);
  // The batch-3 network takes its weights by copy from the loaded batch-1 network, not from the
  // file.
  copyEmbeddingNetworkWeights(batch, single);
  EXPECT_EQ(batch.batch, 3);
  // Concatenating along dimension 0 forms one [3, 3, 112, 112] input, and output row i must match
  // crop i alone within 1e-5.
  const Tensor together = forwardEmbeddingNetwork(batch, concat(crops, 0));
  ASSERT_EQ(shapeOf(together), (Shape{3, 512}));
  for (int64_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("face " + std::to_string(i));
    const std::vector<float> alone = toVector<float>(forwardEmbeddingNetwork(single, crops[static_cast<size_t>(i)]));
    const std::vector<float> row = toVector<float>(select(together, 0, i));
    ASSERT_EQ(row.size(), alone.size());
    float worst = 0.0f;
    for (size_t j = 0; j < row.size(); ++j) worst = std::max(worst, std::fabs(row[j] - alone[j]));
    EXPECT_LE(worst, 1e-5f);
  }
  // A batch network takes exactly its batch; no batch is no network.
  EXPECT_THROW(forwardEmbeddingNetwork(batch, golden), Error);
  EXPECT_THROW(buildEmbeddingNetwork(0), Error);
}

TEST(EmbeddingNetwork, ReadsExactlyItsOwnBlobs) {
  ASSERT_TRUE(fs::exists(kModel)) << kModel;
  UnpackedModel model;
  // Nothing below the first index is read.
  for (int64_t k = 0; k < DETECTOR_WEIGHT_COUNT; ++k) fs::remove(weightFilePath(model.base, k));
  EmbeddingNetwork net = buildEmbeddingNetwork();
  EXPECT_EQ(loadEmbeddingNetworkParams(net, model.base, DETECTOR_WEIGHT_COUNT), 536);
  // The batch norm's running variance is the last blob: without it the load fails.
  fs::remove(weightFilePath(model.base, 535));
  EmbeddingNetwork second = buildEmbeddingNetwork();
  EXPECT_THROW(loadEmbeddingNetworkParams(second, model.base, DETECTOR_WEIGHT_COUNT), Error);
  // A container path that does not exist also raises Error.
  EXPECT_THROW(loadEmbeddingNetworkWeights(second, "/nonexistent/model.bin", DETECTOR_WEIGHT_COUNT), Error);
}
