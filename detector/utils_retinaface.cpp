/*
 * Prepares the detector input and turns raw detector output into image-pixel detections. letterbox
 * scales an interleaved byte image into planar normalised float32 values inside a background of
 * zeros, and records the scale and pads in PreprocessedImage; rescaleToImage later takes that same
 * scale and those pads to undo the mapping. generatePriorBoxes builds the anchor rows that
 * decodeBoxes and decodeLandmarks read by row number, so offset row r must belong to prior row r.
 * twoClassSoftmax and topKIndices turn the class scores into the row positions to keep, and
 * fastExp serves both the softmax and box decoding.
 */
#include "detector/utils_retinaface.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "platform/errors.h"

namespace {

// Row-major without gaps, or column-major without gaps.
bool isContiguousEitherOrder(const Tensor& t) {
  // A row-major layout passes at once; otherwise each axis longer than 1 must have a stride equal
  // to the product of the earlier extents. Example: shape [3, 1] with strides [1, 99] passes
  // because the unit axis is skipped.
  if (isContiguous(t)) return true;
  int64_t expected = 1;
  for (int d = 0; d < t.ndim; ++d) {
    if (t.shape[d] != 1 && t.strides[d] != expected) return false;
    expected *= t.shape[d];
  }
  return true;
}

// Float32 [rows, cols] view of a 2-D tensor through its own strides.
struct Matrix2d {
  const float* data;
  int64_t row_stride;
  int64_t col_stride;
  // Element (r, c) sits r * row_stride + c * col_stride floats from data, so transposed or sliced
  // tensors are read without a copy.
  float operator()(int64_t r, int64_t c) const { return data[r * row_stride + c * col_stride]; }
};

Matrix2d matrixOf(const Tensor& t) { return {dataPtr<float>(t), t.strides[0], t.strides[1]}; }

// value_error unless t is float32 [rows, columns] with at least minColumns columns (and minRows rows).
void requireRows(const Tensor& t, int64_t minColumns, int64_t minRows, const char* function, const char* what) {
  // A minRows of 0 accepts any row count and prints "n" in the message; a positive minRows prints
  // "at least minRows".
  if (!isEmpty(t) && t.dtype == DType::f32 && t.ndim == 2 && t.shape[1] >= minColumns && t.shape[0] >= minRows)
    return;
  raiseError(ErrorKind::value_error, std::string(function) + ": " + what + " must be float32 [" +
                                         (minRows > 0 ? "at least " + std::to_string(minRows) : std::string("n")) +
                                         ", " + std::to_string(minColumns) + " or more], got " + describe(t));
}

// clamp(v, lo, hi) with NaN passing unchanged.
inline float clampValue(float v, float lo, float hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

}  // namespace

// ---------------------------------------------------------------- pre-processing

namespace {

// The letterbox of preprocessImage into `out` ([inpC, Hin, Win], row-major). With clearBackground every value
// outside the placed rectangle is set to 0.0; otherwise `out` must be zero there already.
void letterbox(const uint8_t* pixels, int64_t H, int64_t W, int64_t inpC, std::array<int64_t, 2> inputSize, bool swap,
               const std::array<float, 3>& mean, float std, float* out, bool clearBackground, PreprocessedImage& pre) {
  const int64_t Hin = inputSize[0];
  const int64_t Win = inputSize[1];

  // The larger source-per-input ratio wins, so the scaled image fits on both axes. Example: a 480
  // x 640 image into 640 x 640 gives a = 0.75 and b = 1.0, so scale is 1.0, newH 480 and newW 640.
  const double a = static_cast<double>(H) / static_cast<double>(Hin);
  const double b = static_cast<double>(W) / static_cast<double>(Win);
  double scale = a >= b ? a : b;
  // A NaN b makes a >= b false, which would pick the NaN, so a is taken instead.
  if (std::isnan(b)) scale = a;
  pre.scale = scale;

  // Truncation toward zero; the quotient never exceeds the input size, non-finite values give no rows.
  auto truncated = [](double v) -> int64_t { return std::isfinite(v) ? static_cast<int64_t>(v) : 0; };
  const int64_t newH = truncated(static_cast<double>(H) / scale);
  const int64_t newW = truncated(static_cast<double>(W) / scale);

  // The band's axis follows the scaled image's orientation, not where the spare room is.
  if (newH < newW) {
    // The pad is half the spare room rounded down, and one spare row or a negative difference
    // gives 0. In the example above, pad_top is (640 - 480) >> 1 = 80.
    pre.pad_top = Hin - newH >= 2 ? (Hin - newH) >> 1 : 0;
    pre.pad_left = 0;
  } else {
    pre.pad_left = Win - newW >= 2 ? (Win - newW) >> 1 : 0;
    pre.pad_top = 0;
  }
  // When either scaled extent is 0, top, bottom, left and right all become the full plane, so
  // clearing zeroes everything and nothing is sampled.
  const bool placed = newH > 0 && newW > 0;
  const int64_t planeSize = Hin * Win;
  if (clearBackground) {
    // Only the band around the placed rectangle: the rectangle itself is written below.
    const int64_t top = placed ? std::min(pre.pad_top, Hin) : Hin;
    const int64_t bottom = placed ? std::min(pre.pad_top + newH, Hin) : Hin;
    const int64_t left = placed ? std::min(pre.pad_left, Win) : Win;
    const int64_t right = placed ? std::min(pre.pad_left + newW, Win) : Win;
    for (int64_t p = 0; p < inpC; ++p) {
      float* plane = out + p * planeSize;
      // Rows above the rectangle, then the left and right margins of each placed row, then the
      // rows below: together these fills cover every value outside the rectangle once.
      std::fill(plane, plane + top * Win, 0.0f);
      for (int64_t y = top; y < bottom; ++y) {
        std::fill(plane + y * Win, plane + y * Win + left, 0.0f);
        std::fill(plane + y * Win + right, plane + (y + 1) * Win, 0.0f);
      }
      std::fill(plane + bottom * Win, plane + planeSize, 0.0f);
    }
  }
  if (!placed) return;

  // Source column of every placed column, computed once.
  std::vector<int64_t> sourceColumn(static_cast<size_t>(newW));
  for (int64_t j = 0; j < newW; ++j) {
    // Input column j samples source column floor(j * scale), clamped to W - 1, and is stored as a
    // byte offset within a row (times inpC). Example: scale 1.5 and j = 3 give source column 4 and
    // offset 12.
    int64_t sc = static_cast<int64_t>(static_cast<double>(j) * scale);
    sourceColumn[static_cast<size_t>(j)] = (sc < W ? sc : W - 1) * inpC;
  }

  std::array<float*, 3> planes{};
  for (int64_t c = 0; c < 3; ++c) {
    // With swap, source channel c goes to plane inpC - 1 - c, so channel 0 lands in plane 2; each
    // pointer already includes the pad offset of the rectangle.
    const int64_t p = swap ? inpC - 1 - c : c;
    planes[static_cast<size_t>(c)] = out + p * planeSize + pre.pad_top * Win + pre.pad_left;
  }
  // ((float) byte - mean[c]) / std for every byte value, computed once: the same float32 operations per value.
  std::array<std::array<float, 256>, 3> value{};
  // The 3 x 256 table replaces a subtraction and a division per sample. mean is indexed by source
  // channel, so swap only changes where a result is written.
  for (size_t c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) value[c][static_cast<size_t>(v)] = (static_cast<float>(v) - mean[c]) / std;
  for (int64_t i = 0; i < newH; ++i) {
    // Rows follow the same floor-and-clamp mapping as the columns.
    int64_t sr = static_cast<int64_t>(static_cast<double>(i) * scale);
    if (sr >= H) sr = H - 1;
    const uint8_t* row = pixels + sr * W * inpC;
    float* out0 = planes[0] + i * Win;
    float* out1 = planes[1] + i * Win;
    float* out2 = planes[2] + i * Win;
    for (int64_t j = 0; j < newW; ++j) {
      const uint8_t* px = row + sourceColumn[static_cast<size_t>(j)];
      out0[j] = value[0][px[0]];
      out1[j] = value[1][px[1]];
      out2[j] = value[2][px[2]];
    }
  }
}

}  // namespace

PreprocessedImage preprocessImage(const uint8_t* pixels, int64_t H, int64_t W, int64_t inpC,
                                  std::array<int64_t, 2> inputSize, bool swap, const std::array<float, 3>& mean,
                                  float std) {
  // The tensor starts at zero, so letterbox may skip clearing the background.
  checkAssertion(inpC == 3, "utils_retinaface", 293, 14, "inpC == 3");
  // An image without pixels has no scale (0 / 0) and nothing to sample.
  if (H < 1 || W < 1)
    raiseError(ErrorKind::value_error,
               "cannot pre-process an image of " + std::to_string(H) + " x " + std::to_string(W) + " pixels");
  PreprocessedImage pre;
  pre.image = zeros({inpC, inputSize[0], inputSize[1]});
  letterbox(pixels, H, W, inpC, inputSize, swap, mean, std, dataPtr<float>(pre.image), false, pre);
  return pre;
}

void preprocessImageInto(const uint8_t* pixels, int64_t H, int64_t W, int64_t inpC, std::array<int64_t, 2> inputSize,
                         bool swap, const std::array<float, 3>& mean, float std, PreprocessedImage& pre) {
  checkAssertion(inpC == 3, "utils_retinaface", 293, 14, "inpC == 3");
  if (H < 1 || W < 1)
    raiseError(ErrorKind::value_error,
               "cannot pre-process an image of " + std::to_string(H) + " x " + std::to_string(W) + " pixels");
  const Shape want{inpC, inputSize[0], inputSize[1]};
  // letterbox writes through the raw pointer with row-major offsets, so the buffer must already
  // have exactly this shape and be contiguous.
  if (isEmpty(pre.image) || pre.image.dtype != DType::f32 || shapeOf(pre.image) != want || !isContiguous(pre.image))
    raiseError(ErrorKind::value_error, "preprocessImageInto needs a contiguous float32 [" + std::to_string(inpC) +
                                           ", " + std::to_string(inputSize[0]) + ", " + std::to_string(inputSize[1]) +
                                           "] image");
  // The buffer may still hold an earlier image outside the new rectangle, so the background is
  // cleared here.
  letterbox(pixels, H, W, inpC, inputSize, swap, mean, std, dataPtr<float>(pre.image), true, pre);
}

void destroyPreprocessedImage(PreprocessedImage& pre) { pre.image = emptyTensor(); }

// ---------------------------------------------------------------- prior boxes

std::vector<std::pair<int64_t, int64_t>> cartesianProduct(int64_t n, int64_t m) {
  std::vector<std::pair<int64_t, int64_t>> pairs;
  // Non-positive extents return the empty list before n * m reaches reserve.
  if (n <= 0 || m <= 0) return pairs;
  pairs.reserve(static_cast<size_t>(n * m));
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < m; ++j) pairs.emplace_back(i, j);
  return pairs;
}

Tensor generatePriorBoxes(std::array<int64_t, 2> inputSize, const std::array<int64_t, 3>& steps,
                          const std::array<std::array<int64_t, 2>, 3>& minSizes) {
  const int64_t H = inputSize[0];
  const int64_t W = inputSize[1];
  // Extents, steps and cell indices are rounded to float32 first; each centre is then computed in
  // double and rounded to float32 once.
  const double Hd = static_cast<double>(static_cast<float>(H));
  const double Wd = static_cast<double>(static_cast<float>(W));
  const float Hf = static_cast<float>(H);
  const float Wf = static_cast<float>(W);

  std::vector<float> values;
  for (size_t l = 0; l < steps.size(); ++l) {
    const int64_t step = steps[l];
    // Cells per level are ceil(extent / step). Example: a 640 x 640 input with steps 8, 16 and 32
    // gives 80 x 80, 40 x 40 and 20 x 20 cells, and with two sizes each that is 16800 rows.
    const int64_t fH = static_cast<int64_t>(std::ceil(static_cast<double>(H) / static_cast<double>(step)));
    const int64_t fW = static_cast<int64_t>(std::ceil(static_cast<double>(W) / static_cast<double>(step)));
    const double stepd = static_cast<double>(static_cast<float>(step));
    for (const auto& [i, j] : cartesianProduct(fH, fW)) {
      const double jd = static_cast<double>(static_cast<float>(j));
      const double id = static_cast<double>(static_cast<float>(i));
      // Cell centre as a fraction of the input: step 8 on width 640 with j = 0 gives cx = 4 / 640
      // = 0.00625.
      const float cx = static_cast<float>((jd + 0.5) * stepd / Wd);
      const float cy = static_cast<float>((id + 0.5) * stepd / Hd);
      for (int64_t m : minSizes[l]) {
        const float mf = static_cast<float>(m);
        values.push_back(cx);
        values.push_back(cy);
        // Width and height are the prior size over the input extents, so a 16-pixel prior on 640 x
        // 640 is 0.025 by 0.025.
        values.push_back(mf / Wf);
        values.push_back(mf / Hf);
      }
    }
  }
  const int64_t rows = static_cast<int64_t>(values.size() / 4);
  return fromVector(values, {rows, 4});
}

// ---------------------------------------------------------------- softmax and top-k

float fastExp(float x) {
  // Ten squarings raise 1 + x / 1024 to the 1024th power; x = 0 gives exactly 1 and x = -1024
  // gives 0.
  float b = x * 0.0009765625f;
  b = b + 1.0f;
  for (int i = 0; i < 10; ++i) b = b * b;
  return b;
}

Tensor twoClassSoftmax(const Tensor& t) {
  checkAssertion(t.ndim == 2, "utils_retinaface", 191, 14, "rank(t) == 2");
  checkAssertion(t.shape[1] == 2, "utils_retinaface", 192, 14, "t.shape[1] == 2");
  const int64_t P = t.shape[0];
  Tensor result = zeros({P, 2});
  if (P == 0) return result;
  const Matrix2d in = matrixOf(t);
  float* out = dataPtr<float>(result);
  for (int64_t i = 0; i < P; ++i) {
    const float a = in(i, 0);
    const float b = in(i, 1);
    float m, o;
    // If b is NaN, m and o both take a, so den is 2, column 0 becomes 0.5 and column 1 becomes
    // NaN; a NaN a mirrors this.
    if (std::isnan(b)) {
      m = o = a;
    } else if (std::isnan(a)) {
      m = o = b;
    } else {
      // Subtracting the maximum keeps both exponents at or below 0. Example: a = 1 and b = 3 give
      // den ≈ 1 + e^-2 ≈ 1.135, so the row becomes about 0.119 and 0.881.
      m = a > b ? a : b;
      o = a > b ? b : a;
    }
    const float den = 1.0f + fastExp(o - m);
    out[2 * i] = fastExp(a - m) / den;
    out[2 * i + 1] = fastExp(b - m) / den;
  }
  return result;
}

Tensor topKIndices(const Tensor& scores, int64_t k, float threshold) {
  checkAssertion(isContiguousEitherOrder(scores), "utils_retinaface", 247, 14, "isContiguous(scores)");
  const int64_t n = numel(scores);
  const int64_t kk = std::min(n, k);
  // Nothing can be selected: never touch the weakest-entry slot of a zero-length array.
  if (kk <= 0) return emptyTensor();

  const float* s = dataPtr<float>(scores);
  // value keeps the kk best scores in descending order, starting at minus infinity, and index
  // keeps their positions, starting at -1.
  std::vector<float> value(static_cast<size_t>(kk), -std::numeric_limits<float>::infinity());
  Tensor indexArray = filled({kk}, -1.0, DType::i64);
  int64_t* index = dataPtr<int64_t>(indexArray);
  int64_t insertions = 0;

  for (int64_t j = 0; j < n; ++j) {
    const float v = s[j];
    // A score below the threshold, or not above the current weakest kept score, is skipped, so a
    // tie with the weakest slot is not inserted.
    if (threshold > v) continue;
    if (value[static_cast<size_t>(kk - 1)] >= v) continue;
    int64_t i = 0;
    while (i < kk && !(v >= value[static_cast<size_t>(i)])) ++i;
    if (i == kk) continue;  // only NaN gets here
    // The tail moves down one slot and the previous weakest entry drops off.
    for (int64_t q = kk - 1; q > i; --q) {
      value[static_cast<size_t>(q)] = value[static_cast<size_t>(q - 1)];
      index[q] = index[q - 1];
    }
    value[static_cast<size_t>(i)] = v;
    index[i] = j;
    ++insertions;
  }
  if (insertions == 0) return emptyTensor();
  // While fewer than kk insertions happened, only that many slots hold positions. Example: k 5
  // with two qualifying scores returns two indices.
  return slice(indexArray, 0, 0, std::min(insertions, kk));
}

// ---------------------------------------------------------------- decoding

Tensor decodeBoxes(const Tensor& offsets, const Tensor& priors, const std::array<float, 2>& variances) {
  requireRows(offsets, 4, 0, "decodeBoxes", "offsets");
  requireRows(priors, 4, offsets.shape[0], "decodeBoxes", "priors");
  // Rows of the clone are overwritten one at a time; any columns past the fourth keep their copied
  // offsets.
  Tensor B = clone(offsets);
  const int64_t n = B.shape[0];
  const int64_t rowStride = B.strides[0];
  float* d = dataPtr<float>(B);
  const Matrix2d P = matrixOf(priors);
  const float v0 = variances[0];
  const float v1 = variances[1];
  for (int64_t r = 0; r < n; ++r) {
    float* row = d + r * rowStride;
    const float pcx = P(r, 0), pcy = P(r, 1), pw = P(r, 2), ph = P(r, 3);
    // Centre.
    float cx = ((pw * row[0]) * v0) + pcx;
    float cy = ((ph * row[1]) * v0) + pcy;
    // Size.
    const float w = fastExp(v1 * row[2]) * pw;
    const float h = fastExp(v1 * row[3]) * ph;
    // Top-left corner, then bottom-right from that corner.
    const float x1 = cx - (0.5f * w);
    const float y1 = cy - (0.5f * h);
    row[0] = x1;
    row[1] = y1;
    row[2] = w + x1;
    row[3] = h + y1;
  }
  return B;
}

Tensor decodeLandmarks(const Tensor& offsets, const Tensor& priors, const std::array<float, 2>& variances) {
  requireRows(offsets, 10, 0, "decodeLandmarks", "offsets");
  requireRows(priors, 4, offsets.shape[0], "decodeLandmarks", "priors");
  Tensor L = clone(offsets);
  const int64_t n = L.shape[0];
  const int64_t rowStride = L.strides[0];
  float* d = dataPtr<float>(L);
  const Matrix2d P = matrixOf(priors);
  const float v0 = variances[0];
  for (int64_t r = 0; r < n; ++r) {
    float* row = d + r * rowStride;
    const float pcx = P(r, 0), pcy = P(r, 1), pw = P(r, 2), ph = P(r, 3);
    for (int p = 0; p < 5; ++p) {
      // Each of the five points is offset from the prior centre the way a box centre is, using
      // only the centre variance.
      row[2 * p] = ((pw * row[2 * p]) * v0) + pcx;
      row[2 * p + 1] = ((ph * row[2 * p + 1]) * v0) + pcy;
    }
  }
  return L;
}

// ---------------------------------------------------------------- back to image pixels

RescaledDetections rescaleToImage(const Tensor& boxes, const Tensor& landmarks, std::array<int64_t, 2> inputSize,
                                  std::array<int64_t, 2> imageSize, double scale, std::array<int64_t, 2> pads) {
  requireRows(boxes, 4, 0, "rescaleToImage", "boxes");
  requireRows(landmarks, 10, 0, "rescaleToImage", "landmarks");
  RescaledDetections result;
  result.boxes = clone(boxes);
  result.landmarks = clone(landmarks);

  const float s = static_cast<float>(scale);
  const float Win = static_cast<float>(inputSize[1]);
  const float W = static_cast<float>(imageSize[1]);
  const float padLeft = static_cast<float>(pads[1]);
  const float Hin = static_cast<float>(inputSize[0]);
  const float H = static_cast<float>(imageSize[0]);
  const float padTop = static_cast<float>(pads[0]);
  const float maxX = W - 1.0f;
  const float maxY = H - 1.0f;

  auto mapColumns = [&](Tensor& t, int64_t firstColumn, int64_t columns, float size, float pad, float hi) {
    const int64_t n = t.shape[0];
    const int64_t rowStride = t.strides[0];
    float* d = dataPtr<float>(t);
    // Starting at column 0 or 1 and stepping by 2 visits only the x columns (0, 2, ...) or only
    // the y columns (1, 3, ...).
    for (int64_t c = firstColumn; c < columns; c += 2)
      for (int64_t r = 0; r < n; ++r) {
        float& v = d[r * rowStride + c];
        // The fraction becomes input pixels, the pad is removed, and the scale maps the result
        // back to source pixels. Example: y 0.5 with Hin 640, pad_top 80 and scale 1.0 gives 240.
        v = clampValue(((size * v) - pad) * s, 0.0f, hi);
      }
  };
  // x columns use the input width, the left pad and W - 1; y columns use the input height, the top
  // pad and H - 1.
  mapColumns(result.boxes, 0, 4, Win, padLeft, maxX);
  mapColumns(result.landmarks, 0, 10, Win, padLeft, maxX);
  mapColumns(result.boxes, 1, 4, Hin, padTop, maxY);
  mapColumns(result.landmarks, 1, 10, Hin, padTop, maxY);
  return result;
}

void destroyRescaledDetections(RescaledDetections& r) {
  r.boxes = emptyTensor();
  r.landmarks = emptyTensor();
}
