#include "detector/nms.h"

#include <cmath>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace {

// The element when it is a number and greater than x (or x is NaN), else x.
inline float maxWith(float x, float element) {
  return !std::isnan(element) && (element > x || std::isnan(x)) ? element : x;
}

// The element when it is a number and less than x (or x is NaN), else x.
inline float minWith(float x, float element) {
  return !std::isnan(element) && (element < x || std::isnan(x)) ? element : x;
}

template <class Op>
Tensor mapWithScalar(const Tensor& t, Op op) {
  Tensor result = clone(t);
  const int64_t n = numel(result);
  if (n == 0) return result;
  float* d = dataPtr<float>(result);
  for (int64_t i = 0; i < n; ++i) d[i] = op(d[i]);
  return result;
}

}  // namespace

Tensor maxWithScalar(float x, const Tensor& t) {
  return mapWithScalar(t, [x](float e) { return maxWith(x, e); });
}

Tensor minWithScalar(float x, const Tensor& t) {
  return mapWithScalar(t, [x](float e) { return minWith(x, e); });
}

Tensor nonMaxSuppressionByClass(const Tensor& boxes, const Tensor& scores, double threshold, const Tensor& classes,
                                bool perClass) {
  if (isEmpty(boxes)) return zeros({0}, DType::i64);
  // Every row is read as four coordinates, and every row needs its score.
  if (boxes.dtype != DType::f32 || boxes.ndim != 2 || boxes.shape[1] < 4)
    raiseError(ErrorKind::value_error, "suppression needs float32 boxes [N, 4], got " + describe(boxes));
  const int64_t N = boxes.shape[0];
  if (numel(scores) != N)
    raiseError(ErrorKind::value_error, "suppression needs one score per box: " + std::to_string(numel(scores)) +
                                           " scores for " + std::to_string(N) + " boxes");
  if (N == 0) return zeros({0}, DType::i64);

  // The four box columns, shifted per class along x when asked; the caller's boxes are only read.
  std::vector<float> x1(static_cast<size_t>(N)), y1(static_cast<size_t>(N)), x2(static_cast<size_t>(N)),
      y2(static_cast<size_t>(N));
  const float* b = dataPtr<float>(boxes);
  const int64_t rs = boxes.strides[0];
  const int64_t cs = boxes.strides[1];
  for (int64_t r = 0; r < N; ++r) {
    const size_t k = static_cast<size_t>(r);
    x1[k] = b[r * rs];
    y1[k] = b[r * rs + cs];
    x2[k] = b[r * rs + 2 * cs];
    y2[k] = b[r * rs + 3 * cs];
  }
  if (perClass) {
    const int64_t count = classes.ndim == 0 ? numel(classes) : classes.shape[0];
    if (count != N)
      raiseError(ErrorKind::value_error, "per-class suppression needs one class per box: " + std::to_string(count) +
                                             " classes for " + std::to_string(N) + " boxes");
    for (int64_t j = 0; j < N; ++j) {
      const float shift = static_cast<float>(at<int64_t>(classes, {j}) * 10000);
      x1[static_cast<size_t>(j)] = x1[static_cast<size_t>(j)] + shift;
      x2[static_cast<size_t>(j)] = x2[static_cast<size_t>(j)] + shift;
    }
  }

  // Best first; equal scores keep ascending row order.
  const Tensor sorted = argsort(scores, true);
  std::vector<int64_t> order = toVector<int64_t>(sorted);

  std::vector<float> areas(static_cast<size_t>(N));
  for (size_t r = 0; r < areas.size(); ++r) areas[r] = (x2[r] - x1[r]) * (y2[r] - y1[r]);

  const float thr = static_cast<float>(threshold);
  std::vector<int64_t> keep;
  // Survivors are compacted in place, keeping their relative order.
  while (!order.empty()) {
    const size_t i = static_cast<size_t>(order[0]);
    keep.push_back(order[0]);
    if (order.size() == 1) break;
    size_t kept = 0;
    for (size_t p = 1; p < order.size(); ++p) {
      const size_t j = static_cast<size_t>(order[p]);
      const float xx1 = maxWith(x1[i], x1[j]);
      const float yy1 = maxWith(y1[i], y1[j]);
      const float xx2 = minWith(x2[i], x2[j]);
      const float yy2 = minWith(y2[i], y2[j]);
      const float w = maxWith(0.0f, xx2 - xx1);
      const float h = maxWith(0.0f, yy2 - yy1);
      const float inter = w * h;
      const float iou = inter / ((areas[i] + areas[j]) - inter);
      if (thr >= iou) order[kept++] = order[p];
    }
    order.resize(kept);
  }
  return fromVector(keep, {static_cast<int64_t>(keep.size())});
}

Tensor nonMaxSuppression(const Tensor& boxes, const Tensor& scores, double threshold) {
  const Tensor classes = zeros({1}, DType::i64);
  return nonMaxSuppressionByClass(boxes, scores, threshold, classes, false);
}
