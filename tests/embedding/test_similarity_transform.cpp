/*
 * Tests estimateSimilarityTransform, which fits a [3, 2] float matrix M sending point (x, y) to
 * (x*M00 + y*M10 + M20, x*M01 + y*M11 + M21), with the scale optional, and tests the matrix
 * helpers. Known transforms of fixed point sets must be recovered within a tolerance, and a mirror
 * must still give a positive determinant. Degenerate point sets give degenerate numbers instead of
 * errors, and malformed shapes raise value errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "embedding/similarity_transform.h"
#include "platform/errors.h"

namespace {

// The five-point face template of a 112 x 112 crop.
const std::vector<float> kTemplate = {38.2946f, 51.6963f, 73.5318f, 51.5014f, 56.0252f,
                                      71.7366f, 41.5493f, 92.3655f, 70.7299f, 92.2041f};
// Non-collinear points with no symmetry.
const std::vector<float> kPoints = {1.0f, 2.0f, 4.0f, -1.0f, -3.0f, 5.0f, 7.0f, 3.0f, 0.5f, -6.0f};

// Applies f to each (x, y) pair of a flat list and returns the results as an [n, 2] tensor.
template <class F>
Tensor mapPoints(const std::vector<float>& xy, F f) {
  std::vector<float> out(xy.size());
  for (size_t k = 0; k < xy.size(); k += 2) {
    const auto [x, y] = f(xy[k], xy[k + 1]);
    out[k] = x;
    out[k + 1] = y;
  }
  return fromVector(out, {static_cast<int64_t>(xy.size() / 2), 2});
}

struct UmeyamaCase {
  std::string name;
  std::vector<float> source;
  Tensor destination;
  bool scale;
  std::vector<float> expected;  // M row-major [3, 2]
  // The tolerance is larger for the template cases, whose coordinates are larger.
  float tolerance;
};

// Returns the determinant of the top-left 2 x 2 block: negative means a reflection, 1 a pure
// rotation, and s squared a rotation scaled by s.
float blockDeterminant(const Tensor& m) {
  return at<float>(m, {0, 0}) * at<float>(m, {1, 1}) - at<float>(m, {0, 1}) * at<float>(m, {1, 0});
}

}  // namespace

TEST(SimilarityTransform, KnownTransformsAreRecovered) {
  const auto same = [](float x, float y) { return std::pair{x, y}; };
  // Rotation 90 sends (x, y) to (-y, x): x' = y * M10 = -y and y' = x * M01 = x. Scaling about
  // (56, 56) gives 2x - 56, hence the offset of -56.
  const std::vector<UmeyamaCase> cases = {
      {"identity", kPoints, mapPoints(kPoints, same), true, {1, 0, 0, 1, 0, 0}, 1e-5f},
      {"shift", kPoints, mapPoints(kPoints, [](float x, float y) { return std::pair{x + 10.0f, y - 4.0f}; }), true,
       {1, 0, 0, 1, 10, -4}, 1e-5f},
      {"scale 2", kPoints, mapPoints(kPoints, [](float x, float y) { return std::pair{2 * x, 2 * y}; }), true,
       {2, 0, 0, 2, 0, 0}, 1e-5f},
      {"rotation 90", kPoints, mapPoints(kPoints, [](float x, float y) { return std::pair{-y, x}; }), true,
       {0, 1, -1, 0, 0, 0}, 1e-5f},
      {"template identity", kTemplate, mapPoints(kTemplate, same), true, {1, 0, 0, 1, 0, 0}, 1e-4f},
      {"template scaled about the centre", kTemplate,
       mapPoints(kTemplate, [](float x, float y) { return std::pair{2 * (x - 56) + 56, 2 * (y - 56) + 56}; }), true,
       {2, 0, 0, 2, -56, -56}, 1e-3f},
  };
  for (const UmeyamaCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor src = fromVector(c.source, {static_cast<int64_t>(c.source.size() / 2), 2});
    // Clones taken before the call show that the inputs come back unchanged.
    const Tensor srcBefore = clone(src);
    const Tensor dstBefore = clone(c.destination);
    const Tensor m = estimateSimilarityTransform(src, c.destination, c.scale);
    ASSERT_EQ(shapeOf(m), (Shape{3, 2}));
    ASSERT_EQ(m.dtype, DType::f32);
    const std::vector<float> got = toVector<float>(m);
    for (size_t i = 0; i < 6; ++i) EXPECT_NEAR(got[i], c.expected[i], c.tolerance) << "element " << i;
    // Inputs are not modified.
    EXPECT_EQ(toVector<float>(src), toVector<float>(srcBefore));
    EXPECT_EQ(toVector<float>(c.destination), toVector<float>(dstBefore));
  }
}

TEST(SimilarityTransform, MirrorGivesAProperRotation) {
  const Tensor src = fromVector(kPoints, {5, 2});
  // Mirroring x cannot be produced by a rotation and a scale, so the best fit must not return the
  // reflection.
  const Tensor dst = mapPoints(kPoints, [](float x, float y) { return std::pair{-x, y}; });
  const Tensor m = estimateSimilarityTransform(src, dst, true);
  EXPECT_GT(blockDeterminant(m), 0.0f);
  const Tensor noScale = estimateSimilarityTransform(src, dst, false);
  EXPECT_NEAR(blockDeterminant(noScale), 1.0f, 1e-5f);
}

TEST(SimilarityTransform, ScaleFlagClearGivesAPureRotation) {
  const Tensor src = fromVector(kPoints, {5, 2});
  // Rotated by 30 degrees and scaled by 3.
  const float c = std::cos(0.5235988f), s = std::sin(0.5235988f);
  const Tensor dst = mapPoints(kPoints, [&](float x, float y) { return std::pair{3 * (c * x - s * y), 3 * (s * x + c * y)}; });
  // With scale off the 3x scale is dropped, leaving M00 = cos and M01 = sin of 30 degrees, with
  // determinant 1.
  const Tensor m = estimateSimilarityTransform(src, dst, false);
  EXPECT_NEAR(blockDeterminant(m), 1.0f, 1e-5f);
  EXPECT_NEAR(at<float>(m, {0, 0}), c, 1e-5f);
  EXPECT_NEAR(at<float>(m, {0, 1}), s, 1e-5f);
  const Tensor scaled = estimateSimilarityTransform(src, dst, true);
  // With scale on, the determinant is the scale squared, 3 * 3 = 9.
  EXPECT_NEAR(blockDeterminant(scaled), 9.0f, 1e-4f);
  // Every point maps onto its destination.
  for (int64_t k = 0; k < 5; ++k) {
    const float x = kPoints[2 * k], y = kPoints[2 * k + 1];
    EXPECT_NEAR(x * at<float>(scaled, {0, 0}) + y * at<float>(scaled, {1, 0}) + at<float>(scaled, {2, 0}),
                at<float>(dst, {k, 0}), 1e-4f);
    EXPECT_NEAR(x * at<float>(scaled, {0, 1}) + y * at<float>(scaled, {1, 1}) + at<float>(scaled, {2, 1}),
                at<float>(dst, {k, 1}), 1e-4f);
  }
}

TEST(SimilarityTransform, DegenerateInputsGiveDegenerateValuesNotErrors) {
  const Tensor src = fromVector(kPoints, {5, 2});
  // All destination points equal: scale 0, every point maps onto that point.
  const Tensor dst = filled({5, 2}, 7.0);
  const std::vector<float> m = toVector<float>(estimateSimilarityTransform(src, dst, true));
  // The first four values form the rotation-scale block, all zero here; the last two are the
  // offset.
  EXPECT_EQ(std::vector<float>(m.begin(), m.begin() + 4), std::vector<float>(4, 0.0f));
  EXPECT_FLOAT_EQ(m[4], 7.0f);
  EXPECT_FLOAT_EQ(m[5], 7.0f);
  // All source points equal: the scale is NaN.
  const std::vector<float> n = toVector<float>(estimateSimilarityTransform(filled({5, 2}, 3.0), src, true));
  EXPECT_TRUE(std::isnan(n[0]));
}

TEST(SimilarityTransform, MalformedPointSetsAreValueErrors) {
  const Tensor five = fromVector(kPoints, {5, 2});
  // In order, the cases are three columns, four destination points against five, a single point,
  // an empty tensor, and a flat [10] vector.
  const std::vector<std::pair<Tensor, Tensor>> cases = {
      {zeros({5, 3}), five}, {five, zeros({4, 2})}, {zeros({1, 2}), zeros({1, 2})}, {emptyTensor(), five},
      {zeros({10}), five}};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    try {
      estimateSimilarityTransform(cases[i].first, cases[i].second, true);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind, ErrorKind::value_error);
    }
  }
}

TEST(MatrixHelpers, DeterminantIdentityAndDiagonals) {
  EXPECT_EQ(toVector<float>(identityMatrix(1)), std::vector<float>{1.0f});
  EXPECT_EQ(toVector<float>(identityMatrix(3)), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));

  const Tensor v = fromVector(std::vector<float>{3, 4}, {2});
  // From a vector, offset k builds an (n + |k|)-square matrix with v on diagonal k. From a matrix,
  // it reads diagonal k instead, and gives an empty result when k lies beyond the matrix.
  EXPECT_EQ(shapeOf(diagonalMatrix(v, 1)), (Shape{3, 3}));
  EXPECT_EQ(toVector<float>(diagonalMatrix(v, 1)), (std::vector<float>{0, 3, 0, 0, 0, 4, 0, 0, 0}));
  EXPECT_EQ(toVector<float>(diagonalMatrix(v, -1)), (std::vector<float>{0, 0, 0, 3, 0, 0, 0, 4, 0}));
  EXPECT_EQ(toVector<float>(diagonalMatrix(v, 0)), (std::vector<float>{3, 0, 0, 4}));

  const Tensor m = fromVector(std::vector<float>{1, 2, 3, 4}, {2, 2});
  EXPECT_EQ(toVector<float>(diagonalMatrix(m, -1)), std::vector<float>{3});
  EXPECT_EQ(toVector<float>(diagonalMatrix(m, 0)), (std::vector<float>{1, 4}));
  EXPECT_EQ(toVector<float>(diagonalMatrix(m, 1)), std::vector<float>{2});
  EXPECT_EQ(numel(diagonalMatrix(m, 5)), 0);
  const Tensor wide = fromVector(std::vector<float>{1, 2, 3, 4, 5, 6}, {2, 3});
  // Diagonal 1 of [[1, 2, 3], [4, 5, 6]] is entries (0, 1) and (1, 2): 2 and 6.
  EXPECT_EQ(toVector<float>(diagonalMatrix(wide, 1)), (std::vector<float>{2, 6}));

  EXPECT_EQ(determinant2x2(m), -2.0f);
  // Read through strides: the transposed view has the same determinant; a 3 x 3 uses its top-left block.
  EXPECT_EQ(determinant2x2(transpose2d(m)), -2.0f);
  // The top-left block is 2, 1, 1, 3, so the determinant is 2 * 3 - 1 * 1 = 5.
  EXPECT_EQ(determinant2x2(fromVector(std::vector<float>{2, 1, 9, 1, 3, 9, 9, 9, 9}, {3, 3})), 5.0f);
}
