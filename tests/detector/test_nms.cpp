// Greedy non-maximum suppression.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "detector/nms.h"
#include "platform/errors.h"

namespace {

// Checks greedy non-maximum suppression over [N, 4] float corner boxes and N scores. The kept row
// indices come back as an int64 vector, best score first, with equal scores kept in row order. A
// box survives only while its IoU with every already kept box is at most the threshold. A table of
// small cases pins down the edge rules, including empty input, shared edges, IoU exactly at the
// threshold and NaN. Further tests cover float32 rounding of the threshold, strided boxes, a large
// grid, per-class suppression, shape refusal and the scalar max/min helpers.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One table row holds boxes as x1, y1, x2, y2, their scores, the IoU threshold and the kept rows
// in the order the result must list them.
struct NmsCase {
  const char* name;
  std::vector<std::array<float, 4>> boxes;
  std::vector<float> scores;
  double threshold;
  std::vector<int64_t> want;
};

// Flattens the boxes row by row into an [N, 4] float tensor. An empty list becomes zeros of shape
// [0, 4], so the empty case still has rank 2 and four columns.
Tensor boxTensor(const std::vector<std::array<float, 4>>& boxes) {
  std::vector<float> v;
  for (const auto& b : boxes) v.insert(v.end(), b.begin(), b.end());
  return v.empty() ? zeros({0, 4}) : fromVector(v, {int64_t(boxes.size()), 4});
}

// An empty list gives a [0] tensor rather than going through fromVector.
Tensor scoreTensor(const std::vector<float>& s) { return s.empty() ? zeros({0}) : fromVector(s, {int64_t(s.size())}); }

// Trace of the last row: by score the order is 3, 0, 2, 1, 4. Box 3 and box 1 share 9 of 10
// columns, so IoU is 90 / 110, about 0.82, and box 1 drops. Box 0 drops box 2 the same way,
// leaving 3, 0, 4.
TEST(NonMaxSuppression, Cases) {
  // Worked IoUs: [0,0,2,2] and [0,0,2,1] share area 2 in a union of 4, so IoU is 0.5. That is
  // dropped at 0.45 but kept at 0.5, so only an IoU strictly above the threshold suppresses. Two
  // zero-area boxes give 0 / 0, a NaN that also suppresses. A negative threshold suppresses even
  // disjoint boxes, whose IoU is 0.
  const NmsCase cases[] = {
      {"no boxes", {}, {}, 0.45, {}},
      {"one box", {{0, 0, 1, 1}}, {0.5f}, 0.45, {0}},
      {"identical, better second", {{0, 0, 1, 1}, {0, 0, 1, 1}}, {0.8f, 0.9f}, 0.45, {1}},
      {"identical, equal scores: lower row wins", {{0, 0, 1, 1}, {0, 0, 1, 1}}, {0.9f, 0.9f}, 0.45, {0}},
      {"shared edge only", {{0, 0, 1, 1}, {1, 0, 2, 1}}, {0.7f, 0.8f}, 0.45, {1, 0}},
      {"IoU 0.5 above 0.45", {{0, 0, 2, 2}, {0, 0, 2, 1}}, {0.9f, 0.8f}, 0.45, {0}},
      {"IoU 0.5 equal to threshold survives", {{0, 0, 2, 2}, {0, 0, 2, 1}}, {0.9f, 0.8f}, 0.5, {0, 1}},
      {"zero areas give NaN and drop", {{1, 1, 1, 1}, {1, 1, 1, 1}}, {0.9f, 0.8f}, 0.45, {0}},
      {"threshold 1 keeps overlaps", {{0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 2, 2}}, {0.9f, 0.8f, 0.7f}, 1.0, {0, 1, 2}},
      {"negative threshold keeps only the best", {{0, 0, 1, 1}, {5, 5, 6, 6}, {9, 9, 10, 10}}, {0.7f, 0.9f, 0.8f},
       -0.1, {1}},
      {"NaN in the picked box drops the rest", {{kNaN, 0, 1, 1}, {5, 5, 6, 6}, {0, 0, 1, 1}}, {0.9f, 0.8f, 0.7f}, 0.45,
       {0}},
      {"survivors keep their order",
       {{0, 0, 10, 10}, {20, 0, 30, 10}, {1, 0, 11, 10}, {21, 0, 31, 10}, {40, 0, 50, 10}},
       {0.9f, 0.8f, 0.85f, 0.95f, 0.1f},
       0.45,
       {3, 0, 4}},
  };
  for (const NmsCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor boxes = boxTensor(c.boxes);
    const Tensor keep = nonMaxSuppression(boxes, scoreTensor(c.scores), c.threshold);
    // Every case, the empty one included, must return int64 indices with exactly as many entries
    // as expected.
    EXPECT_EQ(keep.dtype, DType::i64);
    EXPECT_EQ(shapeOf(keep), (Shape{int64_t(c.want.size())}));
    EXPECT_EQ(toVector<int64_t>(keep), c.want);
  }
}

TEST(NonMaxSuppression, ThresholdIsRoundedToFloat32) {
  // IoU 0.5; the threshold just below 0.5 rounds up to 0.5 in float32, so the overlap survives.
  const Tensor boxes = boxTensor({{0, 0, 2, 2}, {0, 0, 2, 1}});
  // 0.5 - 1e-10 lies far closer to 0.5 than half a float32 step, so the cast gives exactly 0.5. An
  // IoU of 0.5 is then not above it. The assert guards that premise.
  const double threshold = 0.5 - 1e-10;
  ASSERT_EQ(static_cast<float>(threshold), 0.5f);
  EXPECT_EQ(toVector<int64_t>(nonMaxSuppression(boxes, scoreTensor({0.9f, 0.8f}), threshold)),
            (std::vector<int64_t>{0, 1}));
}

TEST(NonMaxSuppression, ReadsStridedBoxesAndLeavesThemUnchanged) {
  // Columns 0..3 of a [3, 6] tensor.
  const std::vector<float> wide = {0, 0, 1, 1, 7, 7, 0, 0, 1, 1, 7, 7, 3, 3, 4, 4, 7, 7};
  const Tensor all = fromVector(wide, {3, 6});
  // Keeps all three rows but only columns 0 to 3, so rows lie 6 floats apart. Rows 0 and 1 are the
  // same unit box (IoU 1), and row 1 wins with 0.6. Row 2 is disjoint, giving {1, 2}.
  const Tensor boxes = slice(all, 1, 0, 4);
  EXPECT_EQ(toVector<int64_t>(nonMaxSuppression(boxes, scoreTensor({0.5f, 0.6f, 0.4f}), 0.45)),
            (std::vector<int64_t>{1, 2}));
  // The source tensor, columns 4 and 5 included, must come back unchanged.
  EXPECT_EQ(toVector<float>(all), wide);
}

TEST(NonMaxSuppression, ResultIsDistinctValidRows) {
  // A grid of overlapping boxes with scattered scores.
  std::vector<std::array<float, 4>> boxes;
  std::vector<float> scores;
  for (int i = 0; i < 200; ++i) {
    // 20 columns 3 apart by 10 rows 4 apart of 8 x 9 boxes, so neighbours overlap heavily.
    const float x = float(i % 20) * 3.0f, y = float(i / 20) * 4.0f;
    boxes.push_back({x, y, x + 8.0f, y + 9.0f});
    // (i * 37) mod 101 repeats every 101 rows. The top score 100/101 falls on rows 30 and 131.
    scores.push_back(float((i * 37) % 101) / 101.0f);
  }
  const std::vector<int64_t> keep = toVector<int64_t>(nonMaxSuppression(boxTensor(boxes), scoreTensor(scores), 0.3));
  ASSERT_FALSE(keep.empty());
  std::vector<bool> seen(boxes.size(), false);
  for (int64_t r : keep) {
    ASSERT_GE(r, 0);
    ASSERT_LT(r, 200);
    EXPECT_FALSE(seen[size_t(r)]);
    seen[size_t(r)] = true;
  }
  // The strict > keeps the first of equal maxima, row 30, which the lower-row-wins tie rule also
  // keeps.
  size_t best = 0;
  for (size_t i = 1; i < scores.size(); ++i)
    if (scores[i] > scores[best]) best = i;
  EXPECT_EQ(keep[0], int64_t(best));
}

// Two identical boxes (IoU 1) scored 0.9 and 0.8. With per-class suppression on, different classes
// keep both and a shared class keeps only row 0. With it off, classes are ignored.
TEST(NonMaxSuppressionByClass, ClassesKeepApartOnlyWhenAsked) {
  const Tensor boxes = boxTensor({{0.1f, 0.1f, 0.5f, 0.5f}, {0.1f, 0.1f, 0.5f, 0.5f}});
  const Tensor scores = scoreTensor({0.9f, 0.8f});
  const Tensor differ = fromVector(std::vector<int64_t>{0, 1}, {2});
  const Tensor same = fromVector(std::vector<int64_t>{1, 1}, {2});
  EXPECT_EQ(toVector<int64_t>(nonMaxSuppressionByClass(boxes, scores, 0.45, differ, true)),
            (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(toVector<int64_t>(nonMaxSuppressionByClass(boxes, scores, 0.45, same, true)), (std::vector<int64_t>{0}));
  EXPECT_EQ(toVector<int64_t>(nonMaxSuppressionByClass(boxes, scores, 0.45, differ, false)),
            (std::vector<int64_t>{0}));
  // The caller's boxes are not shifted.
  EXPECT_EQ(at<float>(boxes, {1, 0}), 0.1f);
  // A class count other than the box count is refused rather than read past the end.
  const Tensor three = fromVector(std::vector<int64_t>{0, 1, 2}, {3});
  EXPECT_THROW(nonMaxSuppressionByClass(boxes, scores, 0.45, three, true), Error);
}

// Boxes that are not [N, 4 or more] with N scores are refused instead of being read past their end.
TEST(NonMaxSuppression, RefusesBadShapes) {
  struct Case {
    const char* name;
    Tensor boxes;
    Tensor scores;
  };
  const Case cases[] = {
      {"two columns", zeros({2, 2}), zeros({2})},
      {"one column", zeros({64, 1}), zeros({64})},
      {"rank 1", zeros({4}), zeros({1})},
      {"rank 3", zeros({1, 1, 4}), zeros({1})},
      {"float64 boxes", zeros({2, 4}, DType::f64), zeros({2})},
      {"more scores than boxes", boxTensor({{0, 0, 1, 1}}), scoreTensor({0.9f, 0.8f})},
      {"fewer scores than boxes", boxTensor({{0, 0, 1, 1}, {2, 2, 3, 3}}), scoreTensor({0.9f})},
      {"scores for no boxes", zeros({0, 4}), scoreTensor({0.9f})},
  };
  // Each shape must raise an Error of kind value_error. Returning normally adds a failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      nonMaxSuppression(c.boxes, c.scores, 0.45);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind, ErrorKind::value_error) << e.what();
    }
  }
}

TEST(ScalarMaxMin, NaNAndTieRules) {
  // t is [[1, 3], [2, NaN]]. Against 2, max gives 2, 3, 2, 2 and min gives 1, 2 and 2 at positions
  // 0, 1 and 3.
  const Tensor t = fromVector(std::vector<float>{1.0f, 3.0f, 2.0f, kNaN}, {2, 2});
  const std::vector<float> mx = toVector<float>(maxWithScalar(2.0f, t));
  EXPECT_EQ(mx[0], 2.0f);
  EXPECT_EQ(mx[1], 3.0f);
  EXPECT_EQ(mx[2], 2.0f);  // tie yields x
  EXPECT_EQ(mx[3], 2.0f);  // NaN element yields x
  const std::vector<float> mn = toVector<float>(minWithScalar(2.0f, t));
  EXPECT_EQ(mn[0], 1.0f);
  EXPECT_EQ(mn[1], 2.0f);
  EXPECT_EQ(mn[3], 2.0f);
  // A NaN scalar yields the elements; strided input is read through its strides.
  const std::vector<float> nanScalar = toVector<float>(maxWithScalar(kNaN, transpose2d(t)));
  EXPECT_EQ(nanScalar[0], 1.0f);
  EXPECT_EQ(nanScalar[1], 2.0f);
  EXPECT_EQ(nanScalar[2], 3.0f);
  EXPECT_TRUE(std::isnan(nanScalar[3]));
  // The result takes the tensor's shape.
  EXPECT_EQ(shapeOf(maxWithScalar(0.0f, t)), (Shape{2, 2}));
}

}  // namespace
