/*
 * Estimates a 2-D similarity transform by Umeyama's method and supplies the small matrix helpers
 * it needs. Both point sets are validated, copied to float32, centred on their own means and
 * reduced to a 2 x 2 cross-covariance whose SVD gives the rotation. A sign vector d, with its
 * second entry negated when the covariance determinant is negative, keeps that rotation from being
 * a reflection. The optional scale is the d-weighted sum of singular values over the source's
 * total variance, and the translation carries the scaled, rotated source mean onto the destination
 * mean. The 3 x 3 homogeneous matrix built along the way is returned transposed and cut to [3, 2].
 */
#include "embedding/similarity_transform.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace {

// The error names which argument failed; source is checked before destination, so with both bad
// only source is reported.
void requirePoints(const Tensor& t, const char* what) {
  if (isEmpty(t) || t.ndim != 2 || t.shape[1] != 2 || t.shape[0] < 2) {
    raiseError(ErrorKind::value_error, std::string("estimateSimilarityTransform: ") + what +
                                           " points must be [n, 2] with n >= 2, got " +
                                           (isEmpty(t) ? std::string("an empty tensor") : describe(t)));
  }
}

// Per-coordinate mean of [n, 2] points: float32 sum in point order, divided by float32(n).
void pointMean(const Tensor& points, float mean[2]) {
  const int64_t n = points.shape[0];
  // Reads the raw buffer as interleaved x, y pairs, so the tensor must be a contiguous float32 [n,
  // 2].
  const float* p = dataPtr<float>(points);
  float sx = 0.0f;
  float sy = 0.0f;
  for (int64_t k = 0; k < n; ++k) {
    sx += p[2 * k];
    sy += p[2 * k + 1];
  }
  mean[0] = sx / static_cast<float>(n);
  mean[1] = sy / static_cast<float>(n);
}

// Writes into the tensor passed in; the caller passes only its own float32 copies, so the inputs
// stay unchanged.
void centre(Tensor& points, const float mean[2]) {
  float* p = dataPtr<float>(points);
  for (int64_t k = 0; k < points.shape[0]; ++k) {
    p[2 * k] = p[2 * k] - mean[0];
    p[2 * k + 1] = p[2 * k + 1] - mean[1];
  }
}

}  // namespace

// Only the top-left 2 x 2 block is read and anything larger is ignored; e.g. [[1, 2], [3, 4]]
// gives 4*1 - 2*3 = -2.
float determinant2x2(const Tensor& m) {
  if (isEmpty(m) || m.ndim != 2 || m.shape[0] < 2 || m.shape[1] < 2) {
    raiseError(ErrorKind::value_error, "determinant2x2: expected a matrix of at least 2 x 2");
  }
  const float a = at<float>(m, {0, 0});
  const float b = at<float>(m, {0, 1});
  const float c = at<float>(m, {1, 0});
  const float d = at<float>(m, {1, 1});
  const float p = d * a;
  const float q = b * c;
  return p - q;
}

Tensor identityMatrix(int64_t n) {
  Tensor m = zeros({n, n}, DType::f32);
  for (int64_t i = 0; i < n; ++i) at<float>(m, {i, i}) = 1.0f;
  return m;
}

// Converts to float32 first; for a 1-D input of length m the output is (m + |k|) square so
// diagonal k fits, e.g. [5, 6] with k = -1 gives a 3 x 3 with 5 at (1, 0) and 6 at (2, 1).
Tensor diagonalMatrix(const Tensor& t, int64_t k) {
  if (isEmpty(t) || (t.ndim != 1 && t.ndim != 2)) {
    raiseError(ErrorKind::value_error, "diagonalMatrix: expected a 1-D or 2-D tensor");
  }
  const Tensor values = asType(t, DType::f32);
  if (t.ndim == 1) {
    const int64_t m = values.shape[0];
    const int64_t size = m + std::llabs(k);
    Tensor out = zeros({size, size}, DType::f32);
    for (int64_t j = 0; j < m; ++j) {
      const float v = at<float>(values, {j});
      if (k >= 0) {
        at<float>(out, {j, j + k}) = v;
      } else {
        at<float>(out, {j - k, j}) = v;
      }
    }
    return out;
  }
  const int64_t rows = values.shape[0];
  const int64_t cols = values.shape[1];
  // Columns shrink by k above the main diagonal and rows by |k| below it; e.g. a 2 x 3 matrix with
  // k = 2 gives min(2, 1) = 1, while k = 5 gives -2, clamped to an empty result.
  int64_t len = k >= 0 ? std::min(rows, cols - k) : std::min(rows + k, cols);
  if (len < 0) len = 0;
  Tensor out = zeros({len}, DType::f32);
  for (int64_t j = 0; j < len; ++j) {
    at<float>(out, {j}) = k >= 0 ? at<float>(values, {j, j + k}) : at<float>(values, {j - k, j});
  }
  return out;
}

Tensor estimateSimilarityTransform(const Tensor& source, const Tensor& destination, bool estimateScale) {
  requirePoints(source, "source");
  requirePoints(destination, "destination");
  // Row k of source pairs with row k of destination, so the counts must match.
  if (source.shape[0] != destination.shape[0]) {
    raiseError(ErrorKind::value_error, "estimateSimilarityTransform: source and destination differ in size: " +
                                           describe(source) + " and " + describe(destination));
  }
  const int64_t n = source.shape[0];

  // Row-major float32 copies, centred in place.
  Tensor src = asType(source, DType::f32);
  Tensor dst = asType(destination, DType::f32);
  float muSrc[2];
  float muDst[2];
  pointMean(src, muSrc);
  pointMean(dst, muDst);
  centre(src, muSrc);
  centre(dst, muDst);

  // Cross-covariance A = dst^T src / n.
  Tensor a = matmul(transpose2d(dst), src);
  // Divides by the same float32(n) that pointMean uses, widened to double for divScalar.
  a = divScalar(a, static_cast<double>(static_cast<float>(n)));

  // Keep reflections out: flip the last axis when det(A) < 0.
  std::vector<float> d = {1.0f, 1.0f};
  if (determinant2x2(a) < 0.0f) d[1] = -1.0f;
  const Tensor dVector = fromVector(d, {2});

  Tensor t = identityMatrix(3);

  const SvdResult usv = svd(a);
  // R = U diag(d) Vt; when det(A) < 0, det(U) det(Vt) is -1, and d = [1, -1] brings det(R) back to
  // +1.
  const Tensor r = matmul(usv.u, matmul(diagonalMatrix(dVector, 0), usv.vt));
  for (int64_t i = 0; i < 2; ++i) {
    for (int64_t j = 0; j < 2; ++j) at<float>(t, {i, j}) = at<float>(r, {i, j});
  }

  float scale = 1.0f;
  if (estimateScale) {
    Tensor var = variance(src, 0);
    // With n = 4, f = 0.75; both coordinate variances are multiplied by it before they are summed.
    const float f = static_cast<float>(static_cast<double>(n - 1) / static_cast<double>(n));
    var = mulScalar(var, static_cast<double>(f));
    // q is one over the summed coordinate variances of the centred source; e.g. variances 2 and 3
    // give q = 0.2.
    const float q = 1.0f / (at<float>(var, {0}) + at<float>(var, {1}));
    const Tensor sigmaRow = reshape(contiguous(usv.s), {1, 2});
    const Tensor dColumn = fromVector(d, {2, 1});
    // Scale = q * (s0*d0 + s1*d1); e.g. singular values 4 and 1, d = [1, -1] and q = 0.2 give 0.2
    // * 3 = 0.6.
    scale = q * at<float>(matmul(sigmaRow, dColumn), {0, 0});
  }

  // Translation from the unscaled rotation block: t = mu_dst - s (R mu_src).
  const Tensor rBlock = clone(slice(slice(t, 0, 0, 2), 1, 0, 2));
  const Tensor muColumn = fromVector(std::vector<float>{muSrc[0], muSrc[1]}, {2, 1});
  const Tensor p = matmul(rBlock, muColumn);
  for (int64_t i = 0; i < 2; ++i) {
    const float sp = at<float>(p, {i, 0}) * scale;
    at<float>(t, {i, 2}) = (i == 0 ? muDst[0] : muDst[1]) - sp;
  }
  // The rotation block is scaled only after the translation has been computed from it.
  for (int64_t i = 0; i < 2; ++i) {
    for (int64_t j = 0; j < 2; ++j) at<float>(t, {i, j}) = at<float>(t, {i, j}) * scale;
  }

  // Column j of M is row j of t, so [x, y, 1] M applies t to (x, y); t's third row, always [0, 0,
  // 1], is dropped.
  Tensor m = zeros({3, 2}, DType::f32);
  for (int64_t row = 0; row < 3; ++row) {
    for (int64_t col = 0; col < 2; ++col) at<float>(m, {row, col}) = at<float>(t, {col, row});
  }
  return m;
}
