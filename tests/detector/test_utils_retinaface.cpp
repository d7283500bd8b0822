// Pre-processing, prior boxes, softmax, top-k, decoding and rescaling of the face detector.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <vector>

#include "detector/utils_retinaface.h"
#include "platform/errors.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Message of the error raised by fn, or "" when it raises none.
template <class Fn>
std::string errorText(Fn&& fn, ErrorKind* kind = nullptr) {
  try {
    fn();
  } catch (const Error& e) {
    if (kind) *kind = e.kind;
    return e.what();
  }
  return "";
}

// Builds an interleaved, row-major H x W x 3 byte image in which each value is (7r + 3c + 11ch)
// mod 256. Neighbouring pixels and channels differ, so a wrong sample position or a swapped
// channel changes the comparison.
std::vector<uint8_t> patternImage(int64_t H, int64_t W) {
  std::vector<uint8_t> px(static_cast<size_t>(H * W * 3));
  for (int64_t r = 0; r < H; ++r)
    for (int64_t c = 0; c < W; ++c)
      for (int64_t ch = 0; ch < 3; ++ch)
        px[static_cast<size_t>((r * W + c) * 3 + ch)] = static_cast<uint8_t>((r * 7 + c * 3 + ch * 11) % 256);
  return px;
}

// ---------------------------------------------------------------- pre-processing

struct LetterboxCase {
  // Holds the source size, the expected scale, and the size and offsets of the placed rectangle
  // inside the 480 x 640 input.
  int64_t H, W;
  double scale;
  int64_t newH, newW, pad_top, pad_left;
};

TEST(PreprocessImage, LetterboxSizesAndOffsets) {
  // The scale is the larger of H / 480 and W / 640, and the placed size is the source divided by
  // it. For 720 x 1280 that gives scale 2, 360 x 640 placed and pad_top (480 - 360) / 2 = 60. For
  // 1280 x 720 it gives scale 1280 / 480, 270 columns and pad_left (640 - 270) / 2 = 185.
  const LetterboxCase cases[] = {
      {480, 640, 1.0, 480, 640, 0, 0},
      {720, 1280, 2.0, 360, 640, 60, 0},
      {1080, 1920, 3.0, 360, 640, 60, 0},
      {1280, 720, 1280.0 / 480.0, 480, 270, 0, 185},
      {640, 480, 640.0 / 480.0, 480, 360, 0, 140},
      {1024, 1280, 1024.0 / 480.0, 480, 600, 0, 0},  // room in the columns, yet no offset
      {479, 640, 1.0, 479, 640, 0, 0},               // a spare row of 1 gives no offset
      {100, 100, 100.0 / 480.0, 480, 480, 0, 80},    // up-scaled
      {481, 640, 481.0 / 480.0, 479, 638, 0, 0},     // the float64 quotient loses one row
  };
  for (const LetterboxCase& c : cases) {
    std::ostringstream name;
    name << c.H << " x " << c.W;
    SCOPED_TRACE(name.str());
    // Every pixel 255 and mean 0: the placed rectangle is 255, the background 0.
    const std::vector<uint8_t> px(static_cast<size_t>(c.H * c.W * 3), 255);
    // With a uniform image, swapping channels cannot change any value, so this loop checks only
    // geometry and scale.
    PreprocessedImage pre = preprocessImage(px.data(), c.H, c.W, 3, {480, 640}, true, {0, 0, 0}, 1.0f);
    EXPECT_DOUBLE_EQ(pre.scale, c.scale);
    EXPECT_EQ(pre.pad_top, c.pad_top);
    EXPECT_EQ(pre.pad_left, c.pad_left);
    ASSERT_EQ(shapeOf(pre.image), (Shape{3, 480, 640}));
    const float* d = dataPtr<float>(pre.image);
    int64_t inside = 0, wrong = 0;
    for (int64_t p = 0; p < 3; ++p)
      for (int64_t y = 0; y < 480; ++y)
        for (int64_t x = 0; x < 640; ++x) {
          // A position counts as placed when it lies in the newH x newW rectangle starting at
          // (pad_top, pad_left). Both the count of placed positions and every value are checked,
          // so a size or offset that is off by one fails.
          const bool placed = y >= c.pad_top && y < c.pad_top + c.newH && x >= c.pad_left && x < c.pad_left + c.newW;
          const float v = d[(p * 480 + y) * 640 + x];
          inside += placed;
          wrong += v != (placed ? 255.0f : 0.0f);
        }
    EXPECT_EQ(inside, 3 * c.newH * c.newW);
    EXPECT_EQ(wrong, 0);
    // Destroying releases the tensor and leaves it empty, which the next line checks.
    destroyPreprocessedImage(pre);
    EXPECT_TRUE(isEmpty(pre.image));
  }
}

TEST(PreprocessImage, SamplesNearestPixelAndSubtractsMeanPerSourceChannel) {
  const int64_t H = 720, W = 1280;
  const std::vector<uint8_t> px = patternImage(H, W);
  const std::array<float, 3> mean = {123.0f, 117.0f, 104.0f};
  // With swap, output plane p holds source channel 2 - p. The subtracted mean is still indexed by
  // the source channel c.
  for (bool swap : {false, true}) {
    SCOPED_TRACE(swap ? "swap" : "no swap");
    PreprocessedImage pre = preprocessImage(px.data(), H, W, 3, {480, 640}, swap, mean, 1.0f);
    ASSERT_EQ(pre.pad_top, 60);
    int64_t wrong = 0;
    for (int64_t c = 0; c < 3; ++c) {
      const int64_t p = swap ? 2 - c : c;
      for (int64_t i = 0; i < 360; ++i)
        for (int64_t j = 0; j < 640; ++j) {
          // At 720 x 1280 the scale is 2, so output (i, j) takes source pixel (2i, 2j) with no
          // interpolation, and placed rows start at pad_top 60.
          const float want = static_cast<float>(px[static_cast<size_t>(((2 * i) * W + 2 * j) * 3 + c)]) - mean[c];
          wrong += at<float>(pre.image, {p, 60 + i, j}) != want;
        }
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(PreprocessImage, DividesByStd) {
  const std::vector<uint8_t> px = {10, 20, 30};
  // Each output is (pixel - mean) / std: channel 0 gives (10 - 1) / 3 and channel 2 gives (30 - 3)
  // / 3, and every position reads the single source pixel.
  PreprocessedImage pre = preprocessImage(px.data(), 1, 1, 3, {4, 4}, false, {1, 2, 3}, 3.0f);
  // A 1 x 1 image up-scales to 4 x 4 with scale 0.25.
  EXPECT_FLOAT_EQ(at<float>(pre.image, {0, 3, 3}), 9.0f / 3.0f);
  EXPECT_FLOAT_EQ(at<float>(pre.image, {2, 0, 0}), 27.0f / 3.0f);
}

TEST(PreprocessImage, RejectsOtherChannelCountsAndEmptyImages) {
  const std::vector<uint8_t> px(4 * 4 * 4, 1);
  // Error messages are compared as exact strings, including the assertion text the library raises.
  EXPECT_EQ(errorText([&] { preprocessImage(px.data(), 4, 4, 4, {480, 640}, false, {0, 0, 0}, 1.0f); }),
            "utils_retinaface(293, 14) `inpC == 3` ");
  // Zero or negative sizes must raise value_error; only the kind is pinned, not the message text.
  for (auto [H, W] : {std::pair<int64_t, int64_t>{0, 0}, {0, 5}, {5, 0}, {-3, -4}}) {
    SCOPED_TRACE(std::to_string(H) + " x " + std::to_string(W));
    ErrorKind kind{};
    EXPECT_NE(errorText([&] { preprocessImage(px.data(), H, W, 3, {480, 640}, false, {0, 0, 0}, 1.0f); }, &kind),
              "");
    EXPECT_EQ(kind, ErrorKind::value_error);
  }
}

// ---------------------------------------------------------------- prior boxes

TEST(PriorBoxes, RowsOfTheDetectorInput) {
  // At 480 x 640 the three levels have 60 x 80, 30 x 40 and 15 x 20 cells with two priors each, so
  // 9600 + 2400 + 600 = 12600 rows. The rows run level by level, cells in row-major order, with
  // both sizes of a cell next to each other.
  const Tensor priors = generatePriorBoxes({480, 640}, PRIOR_STEPS, PRIOR_MIN_SIZES);
  ASSERT_EQ(shapeOf(priors), (Shape{12600, 4}));
  struct Row {
    int64_t row;
    float cx, cy, w, h;
  };
  // Row 160 is the first prior of the second cell row (80 cells x 2), so cy = 1.5 x 8 / 480 =
  // 0.025. Row 12599 is the second prior of the last coarse cell (14, 19), so cx = 19.5 x 32 / 640
  // = 0.975.
  const Row rows[] = {
      {0, 0.00625f, 0.0083333f, 0.025f, 0.0333333f},     {1, 0.00625f, 0.0083333f, 0.05f, 0.0666667f},
      {160, 0.00625f, 0.025f, 0.025f, 0.0333333f},        {9600, 0.0125f, 0.0166667f, 0.1f, 0.1333333f},
      {12000, 0.025f, 0.0333333f, 0.4f, 0.5333333f},      {12599, 0.975f, 0.9666667f, 0.8f, 1.0666667f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("row " + std::to_string(r.row));
    EXPECT_NEAR(at<float>(priors, {r.row, 0}), r.cx, 1e-6);
    EXPECT_NEAR(at<float>(priors, {r.row, 1}), r.cy, 1e-6);
    EXPECT_NEAR(at<float>(priors, {r.row, 2}), r.w, 1e-6);
    EXPECT_NEAR(at<float>(priors, {r.row, 3}), r.h, 1e-6);
  }
  // Each value is the float64 result rounded once, and the sizes are float32 quotients.
  EXPECT_EQ(at<float>(priors, {12599, 1}), static_cast<float>((14.0 + 0.5) * 32.0 / 480.0));
  EXPECT_EQ(at<float>(priors, {12599, 3}), 512.0f / 480.0f);
}

TEST(PriorBoxes, CountsFollowTheCeilingOfEachLevel) {
  // Each level has the ceiling of size / step cells per side. For 481 x 641 that is 61 x 81, 31 x
  // 41 and 16 x 21, giving 2 x (4941 + 1271 + 336) = 13096 rows. For 720 x 1280 it gives 2 x
  // (14400 + 3600 + 920) = 37840 rows.
  const Tensor odd = generatePriorBoxes({481, 641}, PRIOR_STEPS, PRIOR_MIN_SIZES);
  EXPECT_EQ(shapeOf(odd), (Shape{13096, 4}));
  // The last s8 cell row is centred below the input and is not clipped.
  const int64_t lastS8Row = (60 * 81) * 2;
  // Row 9720 begins s8 cell row 60, whose centre is 60.5 x 8 / 481 ≈ 1.00624.
  EXPECT_NEAR(at<float>(odd, {lastS8Row, 1}), 1.00624f, 1e-5);
  EXPECT_EQ(shapeOf(generatePriorBoxes({720, 1280}, PRIOR_STEPS, PRIOR_MIN_SIZES)), (Shape{37840, 4}));
}

TEST(PriorBoxes, CartesianProductIsRowMajor) {
  // The second index varies fastest, and a zero first extent yields no pairs.
  const auto pairs = cartesianProduct(2, 3);
  const std::vector<std::pair<int64_t, int64_t>> want = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}};
  EXPECT_EQ(pairs, want);
  EXPECT_TRUE(cartesianProduct(0, 3).empty());
}

// ---------------------------------------------------------------- fastExp and softmax

TEST(FastExp, FixedPointsAndAccuracy) {
  // fastExp(x) is (1 + x / 1024) raised to 1024 by ten squarings. So x = -1024 gives base 0, and x
  // = -2048 gives base -1, whose 1024th power is 1.
  EXPECT_EQ(fastExp(0.0f), 1.0f);
  EXPECT_EQ(fastExp(-1024.0f), 0.0f);
  EXPECT_EQ(fastExp(-2048.0f), 1.0f);  // below -1024 the even power grows again
  EXPECT_GT(fastExp(-3000.0f), 1.0f);
  // The result undershoots exp for positive x, within 6e-4 relative at 1, and drifts further away
  // from zero, about 1.3e-2 at -5.
  EXPECT_NEAR(fastExp(1.0f) / std::exp(1.0f), 1.0, 6e-4);
  EXPECT_LT(fastExp(1.0f), std::exp(1.0f));
  EXPECT_NEAR(fastExp(-5.0f) / std::exp(-5.0f), 1.0, 1.3e-2);
  // (1 + x / 1024), squared ten times in float32.
  float b = 1.0f + 0.7f * 0.0009765625f;
  for (int i = 0; i < 10; ++i) b = b * b;
  EXPECT_EQ(fastExp(0.7f), b);
}

struct SoftmaxCase {
  const char* name;
  float a, b;
  // p0 and p1 are the expected probabilities of the background and face columns, taken from logits
  // a and b.
  float p0, p1;  // NaN: expect NaN
};

TEST(TwoClassSoftmax, Rows) {
  // A row gives p0 = fastExp(a - b) / (1 + fastExp(a - b)) and p1 = 1 / (1 + fastExp(a - b)).
  // Logits 1024 apart give fastExp(-1024) = 0, so p0 is exactly 0. Logits 2048 apart give
  // fastExp(-2048) = 1, so both columns are 0.5. A single NaN logit gives NaN in its own column
  // and 0.5 in the other.
  const SoftmaxCase cases[] = {
      {"equal logits", 0, 0, 0.5f, 0.5f},
      {"fastExp(-1024) is 0", 0, 1024, 0.0f, 1.0f},
      {"2048 apart wraps to 0.5", 0, 2048, 0.5f, 0.5f},
      {"face NaN", 1, kNaN, 0.5f, kNaN},
      {"background NaN", kNaN, 1, kNaN, 0.5f},
      {"both NaN", kNaN, kNaN, kNaN, kNaN},
      {"one apart", 2, 3, fastExp(-1) / (1 + fastExp(-1)), 1 / (1 + fastExp(-1))},
  };
  std::vector<float> logits;
  // Each case contributes its two logits as one row of the [P, 2] table.
  for (const SoftmaxCase& c : cases) logits.insert(logits.end(), {c.a, c.b});
  const int64_t P = static_cast<int64_t>(std::size(cases));
  // Read through a [1, P, 2] view squeezed to [P, 2], as the detector does.
  const Tensor batched = fromVector(logits, {1, P, 2});
  const Tensor probs = twoClassSoftmax(select(batched, 0, 0));
  ASSERT_EQ(shapeOf(probs), (Shape{P, 2}));
  for (int64_t i = 0; i < P; ++i) {
    const SoftmaxCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const float got0 = at<float>(probs, {i, 0}), got1 = at<float>(probs, {i, 1});
    // NaN never compares equal, so NaN expectations are checked with isnan.
    if (std::isnan(c.p0)) EXPECT_TRUE(std::isnan(got0)); else EXPECT_EQ(got0, c.p0);
    if (std::isnan(c.p1)) EXPECT_TRUE(std::isnan(got1)); else EXPECT_EQ(got1, c.p1);
  }
}

TEST(TwoClassSoftmax, StridedInputAndEmptyInput) {
  // Column-major [3, 2] view.
  const Tensor t = transpose2d(fromVector(std::vector<float>{0, 1, 2, 0, 1, 2}, {2, 3}));
  const Tensor probs = twoClassSoftmax(t);
  EXPECT_TRUE(isContiguous(probs));
  EXPECT_EQ(at<float>(probs, {0, 0}), 0.5f);
  EXPECT_EQ(at<float>(probs, {2, 1}), 0.5f);
  // Zero rows give a [0, 2] result rather than an error.
  EXPECT_EQ(shapeOf(twoClassSoftmax(zeros({0, 2}))), (Shape{0, 2}));
}

TEST(TwoClassSoftmax, AssertsRankAndWidth) {
  EXPECT_EQ(errorText([] { twoClassSoftmax(zeros({4, 3})); }), "utils_retinaface(192, 14) `t.shape[1] == 2` ");
  // A rank-3 tensor reports the rank assertion even though its shape[1] is not 2, so rank is
  // tested before width.
  EXPECT_EQ(errorText([] { twoClassSoftmax(zeros({1, 4, 2})); }), "utils_retinaface(191, 14) `rank(t) == 2` ");
}

// ---------------------------------------------------------------- top-k

struct TopKCase {
  const char* name;
  std::vector<float> scores;
  int64_t k;
  float threshold;
  // An empty list means topKIndices must return the empty tensor rather than an i64 tensor of
  // length zero.
  std::vector<int64_t> want;  // empty: the empty index tensor
};

TEST(TopKIndices, Selection) {
  // thr is 0.9 rounded to float32, so the "equal to threshold" case feeds exactly the value
  // compared against.
  const float thr = static_cast<float>(0.9);
  // Indices come out by descending score, with ties going to the higher index, so three equal
  // scores with k 2 give {1, 0}. A score equal to the threshold passes. NaN and minus infinity are
  // never chosen, even with a minus-infinity threshold. k of 0 or no qualifying score gives the
  // empty tensor.
  const TopKCase cases[] = {
      {"ties, k 2", {0.95f, 0.95f, 0.95f}, 2, thr, {1, 0}},
      {"ties, k 3", {0.95f, 0.95f, 0.95f}, 3, thr, {2, 1, 0}},
      {"higher pushes weakest out", {0.95f, 0.95f, 0.97f}, 2, thr, {2, 1}},
      {"equal to threshold passes", {0.5f, thr, 0.8f}, 10, thr, {1}},
      {"just below threshold fails", {std::nextafter(thr, 0.0f)}, 10, thr, {}},
      {"NaN never selected", {kNaN, 0.95f, kNaN}, 10, thr, {1}},
      {"minus infinity never selected", {-kInf, -kInf}, 10, -kInf, {}},
      {"plus infinity first", {0.95f, kInf, 0.99f}, 10, thr, {1, 2, 0}},
      {"nothing above threshold", {0.1f, 0.2f}, 10, thr, {}},
      {"no scores", {}, 10, thr, {}},
      {"k larger than n", {0.91f, 0.99f, 0.92f}, 1000, thr, {1, 2, 0}},
      {"more than k qualify", {0.91f, 0.99f, 0.92f, 0.98f, 0.93f}, 3, thr, {1, 3, 4}},
      {"k of zero selects nothing", {0.99f, 0.98f}, 0, thr, {}},
  };
  for (const TopKCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor scores = c.scores.empty() ? zeros({0}) : fromVector(c.scores, {int64_t(c.scores.size())});
    const Tensor idx = topKIndices(scores, c.k, c.threshold);
    if (c.want.empty()) {
      // An empty result must be both isEmpty and of zero length in its first dimension.
      EXPECT_TRUE(isEmpty(idx));
      EXPECT_EQ(idx.shape[0], 0);
    } else {
      ASSERT_FALSE(isEmpty(idx));
      EXPECT_EQ(idx.dtype, DType::i64);
      EXPECT_EQ(toVector<int64_t>(idx), c.want);
    }
  }
}

TEST(TopKIndices, ReadsAContiguousViewFromItsFirstElementAndRejectsStridedOnes) {
  const Tensor all = fromVector(std::vector<float>{0.99f, 0.1f, 0.95f, 0.97f}, {4});
  // Slicing from index 1 leaves {0.1, 0.95, 0.97}. Indices count from the view's first element, so
  // 0.97 is 2 and 0.95 is 1. The step-2 slice below is not contiguous and is refused.
  EXPECT_EQ(toVector<int64_t>(topKIndices(slice(all, 0, 1, 4), 10, 0.9f)), (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(errorText([&] { topKIndices(slice(all, 0, 0, 4, 2), 10, 0.9f); }),
            "utils_retinaface(247, 14) `isContiguous(scores)` ");
}

// ---------------------------------------------------------------- decoding

TEST(DecodeBoxes, Cases) {
  struct Case {
    const char* name;
    std::array<float, 4> offsets;
    std::array<float, 4> want;
    float tol;
  };
  // The prior has centre (0.5, 0.5) and size 0.1 x 0.2, so zero offsets give the corners (0.45,
  // 0.4, 0.55, 0.6).
  const float x1 = 0.5f - 0.5f * 0.1f, y1 = 0.5f - 0.5f * 0.2f;
  const Case cases[] = {
      {"zero offsets give the prior", {0, 0, 0, 0}, {x1, y1, 0.1f + x1, 0.2f + y1}, 0.0f},
      {"centre shift", {1, -1, 0, 0}, {0.45999998f, 0.38f, 0.56f, 0.57999998f}, 1e-7f},
      {"size through fastExp", {0, 0, 5, -5}, {0.36415279f, 0.46323007f, 0.63584721f, 0.53676993f}, 1e-7f},
      {"width of exactly 0", {0, 0, -5120, 0}, {0.5f, y1, 0.5f, 0.2f + y1}, 0.0f},
  };
  // Row r of the priors belongs to case r; with several rows the column views are strided.
  std::vector<float> off, pri;
  for (const Case& c : cases) {
    off.insert(off.end(), c.offsets.begin(), c.offsets.end());
    pri.insert(pri.end(), {0.5f, 0.5f, 0.1f, 0.2f});
  }
  const int64_t n = static_cast<int64_t>(std::size(cases));
  const Tensor offsets = fromVector(off, {n, 4});
  const Tensor priors = fromVector(pri, {n, 4});
  const Tensor boxes = decodeBoxes(offsets, priors, BOX_VARIANCES);
  EXPECT_EQ(toVector<float>(offsets), off);  // unchanged
  for (int64_t r = 0; r < n; ++r) {
    SCOPED_TRACE(cases[r].name);
    for (int64_t k = 0; k < 4; ++k) EXPECT_NEAR(at<float>(boxes, {r, k}), cases[r].want[k], cases[r].tol);
    // One row alone gives the same values.
    const Tensor single = decodeBoxes(slice(offsets, 0, r, r + 1), priors, BOX_VARIANCES);
    for (int64_t k = 0; k < 4; ++k) EXPECT_EQ(at<float>(single, {0, k}), at<float>(boxes, {r, k}));
  }
}

TEST(DecodeLandmarks, Cases) {
  // The first prior (0.5, 0.5, 0.1, 0.2) gets all-one offsets and the second (0.25, 0.75, 0.4,
  // 0.2) gets zeros. Each of the five points is centre + offset x 0.1 x prior size, for example x
  // = 0.5 + 1 x 0.1 x 0.1 = 0.51.
  const Tensor priors = fromVector(std::vector<float>{0.5f, 0.5f, 0.1f, 0.2f, 0.25f, 0.75f, 0.4f, 0.2f}, {2, 4});
  std::vector<float> off(20, 1.0f);
  std::fill(off.begin() + 10, off.end(), 0.0f);
  const Tensor L = decodeLandmarks(fromVector(off, {2, 10}), priors, BOX_VARIANCES);
  for (int p = 0; p < 5; ++p) {
    // Exact equality pins the float order: prior size times offset, then times variance, then plus
    // centre.
    EXPECT_EQ(at<float>(L, {0, 2 * p}), ((0.1f * 1.0f) * 0.1f) + 0.5f);
    EXPECT_EQ(at<float>(L, {0, 2 * p + 1}), ((0.2f * 1.0f) * 0.1f) + 0.5f);
    EXPECT_NEAR(at<float>(L, {0, 2 * p}), 0.51f, 1e-7);
    EXPECT_NEAR(at<float>(L, {0, 2 * p + 1}), 0.52f, 1e-7);
    // Zero offsets put every point at the prior centre.
    EXPECT_EQ(at<float>(L, {1, 2 * p}), 0.25f);
    EXPECT_EQ(at<float>(L, {1, 2 * p + 1}), 0.75f);
  }
  // Only the centre variance takes part.
  const Tensor other = decodeLandmarks(fromVector(off, {2, 10}), priors, {0.1f, 7.0f});
  EXPECT_EQ(toVector<float>(other), toVector<float>(L));
}

// Offsets, priors, boxes or landmarks of a shape that would be read or written out of bounds are refused.
TEST(DecodeAndRescale, RefuseBadShapes) {
  // Each lambda fixes the other arguments, so a case varies only the two tensors. The rescale
  // lambda uses the 720 x 1280 letterbox with scale 2 and pad_top 60.
  const auto boxes = [](const Tensor& offsets, const Tensor& priors) { decodeBoxes(offsets, priors, BOX_VARIANCES); };
  const auto points = [](const Tensor& offsets, const Tensor& priors) {
    decodeLandmarks(offsets, priors, BOX_VARIANCES);
  };
  const auto rescale = [](const Tensor& b, const Tensor& l) {
    rescaleToImage(b, l, {480, 640}, {720, 1280}, 2.0, {60, 0});
  };
  struct Case {
    const char* name;
    std::function<void(const Tensor&, const Tensor&)> call;
    Tensor first;
    Tensor second;
  };
  const Case cases[] = {
      {"decodeBoxes: two offset columns", boxes, zeros({3, 2}), zeros({3, 4})},
      {"decodeBoxes: rank 1 offsets", boxes, zeros({4}), zeros({1, 4})},
      {"decodeBoxes: no offsets tensor", boxes, emptyTensor(), zeros({1, 4})},
      {"decodeBoxes: fewer prior rows", boxes, zeros({3, 4}), zeros({2, 4})},
      {"decodeBoxes: two prior columns", boxes, zeros({3, 4}), zeros({3, 2})},
      {"decodeBoxes: float64 priors", boxes, zeros({1, 4}), zeros({1, 4}, DType::f64)},
      {"decodeLandmarks: four offset columns", points, zeros({2, 4}), zeros({2, 4})},
      {"decodeLandmarks: rank 3 offsets", points, zeros({1, 2, 10}), zeros({2, 4})},
      {"decodeLandmarks: fewer prior rows", points, zeros({2, 10}), zeros({1, 4})},
      {"decodeLandmarks: three prior columns", points, zeros({2, 10}), zeros({2, 3})},
      {"rescaleToImage: two box columns", rescale, zeros({3, 2}), zeros({3, 10})},
      {"rescaleToImage: rank 3 boxes", rescale, zeros({1, 1, 4}), zeros({1, 10})},
      {"rescaleToImage: four landmark columns", rescale, zeros({1, 4}), zeros({1, 4})},
      {"rescaleToImage: rank 1 landmarks", rescale, zeros({1, 4}), zeros({10})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // kind starts as io_error, so both a missing throw and a throw of another kind fail the
    // value_error check.
    ErrorKind kind = ErrorKind::io_error;
    const std::string message = errorText([&] { c.call(c.first, c.second); }, &kind);
    EXPECT_FALSE(message.empty()) << "no error";
    EXPECT_EQ(kind, ErrorKind::value_error) << message;
  }
}

// ---------------------------------------------------------------- rescaling

TEST(RescaleToImage, MapsThroughTheLetterboxAndClamps) {
  struct Case {
    const char* name;
    int64_t H, W;
    double scale;
    int64_t pad_top, pad_left;
    float x, y;          // normalised, written into every x and every y column
    float wantX, wantY;  // NaN: expect NaN
  };
  // A point maps to (x x 640 - pad_left) x scale and (y x 480 - pad_top) x scale, then is clamped
  // to [0, W - 1] and [0, H - 1]. For 1080p, (0.25, 0.25) gives (160 x 3, (120 - 60) x 3) = (480,
  // 180). y = 0.05 gives 24 - 60 < 0, which clamps to 0. "fractions kept" gives (160 - 1) x 2.25 =
  // 357.75.
  const Case cases[] = {
      {"1080p inside", 1080, 1920, 3.0, 60, 0, 0.25f, 0.25f, 480.0f, 180.0f},
      {"1080p far edges", 1080, 1920, 3.0, 60, 0, 0.5f, 0.75f, 960.0f, 900.0f},
      {"1080p clamped at W - 1 and H - 1", 1080, 1920, 3.0, 60, 0, 1.0f, 1.0f, 1919.0f, 1079.0f},
      {"1080p top band clamps to 0", 1080, 1920, 3.0, 60, 0, 0.5f, 0.05f, 960.0f, 0.0f},
      {"square left band", 480, 480, 1.0, 0, 80, 0.125f, 0.5f, 0.0f, 240.0f},
      {"square centre", 480, 480, 1.0, 0, 80, 0.5f, 0.0f, 240.0f, 0.0f},
      {"square right edge", 480, 480, 1.0, 0, 80, 0.875f, 1.0f, 479.0f, 479.0f},
      {"fractions kept", 1000, 1000, 2.25, 0, 1, 0.25f, 0.0f, 357.75f, 0.0f},
      {"scale rounded to float32 once", 320, 427, 2.0 / 3.0, 0, 0, 0.5f, 0.5f, (320.0f * 0.6666667f),
       (240.0f * 0.6666667f)},
      {"NaN stays NaN", 480, 640, 1.0, 0, 0, kNaN, kNaN, kNaN, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor boxes = fromVector(std::vector<float>{c.x, c.y, c.x, c.y}, {1, 4});
    std::vector<float> lm;
    for (int p = 0; p < 5; ++p) lm.insert(lm.end(), {c.x, c.y});
    const Tensor landmarks = fromVector(lm, {1, 10});
    // Box and landmark columns alternate x and y, so even elements of the joined output compare
    // with wantX and odd ones with wantY.
    RescaledDetections r = rescaleToImage(boxes, landmarks, {480, 640}, {c.H, c.W}, c.scale, {c.pad_top, c.pad_left});
    std::vector<float> got = toVector<float>(r.boxes);
    const std::vector<float> gotL = toVector<float>(r.landmarks);
    got.insert(got.end(), gotL.begin(), gotL.end());
    for (size_t k = 0; k < got.size(); ++k) {
      const float want = k % 2 == 0 ? c.wantX : c.wantY;
      if (std::isnan(want)) EXPECT_TRUE(std::isnan(got[k])) << "element " << k;
      else EXPECT_EQ(got[k], want) << "element " << k;
    }
    // The arguments are unchanged (compared bit for bit, NaN included).
    const std::vector<float> after = toVector<float>(landmarks);
    EXPECT_EQ(std::memcmp(after.data(), lm.data(), lm.size() * sizeof(float)), 0) << "landmarks written";
    const float firstBox = at<float>(boxes, {0, 0});
    EXPECT_EQ(std::memcmp(&firstBox, &c.x, sizeof(float)), 0) << "boxes written";
    // Destroying empties both result tensors.
    destroyRescaledDetections(r);
    EXPECT_TRUE(isEmpty(r.boxes));
    EXPECT_TRUE(isEmpty(r.landmarks));
  }
}

TEST(RescaleToImage, StaysWithinAFrameOf720By1280) {
  // A letterboxed 720 x 1280 frame: scale 2, pad_top 60. Points across and beyond the input.
  std::vector<float> b, l;
  // Values from -0.2 to 1.3 reach outside the input on both sides, and landmark points spread by
  // 0.01 per point, so every clamp is exercised.
  for (float v : {-0.2f, 0.0f, 0.1f, 0.5f, 0.99f, 1.0f, 1.3f}) {
    b.insert(b.end(), {v, v, v + 0.1f, v + 0.1f});
    for (int p = 0; p < 5; ++p) l.insert(l.end(), {v + 0.01f * p, v - 0.01f * p});
  }
  const int64_t n = static_cast<int64_t>(b.size() / 4);
  RescaledDetections r =
      rescaleToImage(fromVector(b, {n, 4}), fromVector(l, {n, 10}), {480, 640}, {720, 1280}, 2.0, {60, 0});
  for (const Tensor* t : {&r.boxes, &r.landmarks}) {
    const std::vector<float> v = toVector<float>(*t);
    for (size_t k = 0; k < v.size(); ++k) {
      EXPECT_GE(v[k], 0.0f);
      // Even elements are x, bounded by 1279, and odd elements are y, bounded by 719.
      EXPECT_LE(v[k], k % 2 == 0 ? 1279.0f : 719.0f);
    }
  }
}

}  // namespace
