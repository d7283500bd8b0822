// Matrix products through CBLAS and the thin SVD through LAPACK sgesdd.
#include <cblas.h>
#include <lapacke.h>

#include <algorithm>

#include "platform/errors.h"
#include "platform/tensor.h"

// A count below one is clamped, so 0 or a negative value runs single-threaded.
void setLinearAlgebraThreads(int n) { openblas_set_num_threads(n < 1 ? 1 : n); }

Tensor matmul(const Tensor& a, const Tensor& b) {
  if (isEmpty(a) || isEmpty(b) || a.ndim != 2 || b.ndim != 2)
    raiseError(ErrorKind::value_error, "matmul needs two 2-D tensors, got " + describe(a) + " and " + describe(b));
  // Mixed precisions are rejected rather than converted; both operands must share f32 or f64.
  if (a.dtype != b.dtype || (a.dtype != DType::f32 && a.dtype != DType::f64))
    raiseError(ErrorKind::value_error, "matmul needs two float32 or two float64 tensors");
  const int64_t m = a.shape[0], k = a.shape[1], n = b.shape[1];
  if (b.shape[0] != k)
    raiseError(ErrorKind::value_error, "matmul: " + describe(a) + " times " + describe(b) + " do not fit");
  // Contiguous operands are needed because the leading dimensions k and n passed to BLAS below
  // describe a dense row-major layout.
  const Tensor ca = contiguous(a), cb = contiguous(b);
  Tensor c = zeros({m, n}, a.dtype);
  // A zero extent returns the zero-filled m by n result without calling BLAS.
  if (m == 0 || n == 0 || k == 0) return c;
  if (a.dtype == DType::f32) {
    // With alpha 1 and beta 0 the product overwrites c, so the earlier zeros are not added in.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
                static_cast<int>(k), 1.0f, dataPtr<float>(ca), static_cast<int>(k), dataPtr<float>(cb),
                static_cast<int>(n), 0.0f, dataPtr<float>(c), static_cast<int>(n));
  } else {
    cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(n),
                static_cast<int>(k), 1.0, dataPtr<double>(ca), static_cast<int>(k), dataPtr<double>(cb),
                static_cast<int>(n), 0.0, dataPtr<double>(c), static_cast<int>(n));
  }
  return c;
}

SvdResult svd(const Tensor& a) {
  if (isEmpty(a) || a.ndim != 2 || a.dtype != DType::f32)
    raiseError(ErrorKind::value_error, "svd needs a 2-D float32 tensor, got " + describe(a));
  // The 'S' job asks for the thin factors: a 5 by 3 input gives U 5 by 3, s of 3 values and Vt 3
  // by 3, with leading dimensions k for U and n for Vt.
  const int64_t m = a.shape[0], n = a.shape[1], k = std::min(m, n);
  if (k == 0) raiseError(ErrorKind::value_error, "svd of an empty matrix");
  Tensor work = clone(a);  // sgesdd destroys its input
  SvdResult r{zeros({m, k}), zeros({k}), zeros({k, n})};
  const lapack_int info =
      LAPACKE_sgesdd(LAPACK_ROW_MAJOR, 'S', static_cast<lapack_int>(m), static_cast<lapack_int>(n),
                     dataPtr<float>(work), static_cast<lapack_int>(n), dataPtr<float>(r.s), dataPtr<float>(r.u),
                     static_cast<lapack_int>(k), dataPtr<float>(r.vt), static_cast<lapack_int>(n));
  if (info > 0) raiseError(ErrorKind::value_error, "svd did not converge");
  // The memory error codes are negative, so they are tested before the generic negative-info case,
  // which would otherwise report them as an illegal parameter.
  if (info == LAPACK_WORK_MEMORY_ERROR || info == LAPACK_TRANSPOSE_MEMORY_ERROR)
    raiseError(ErrorKind::resource_exhausted, "svd: out of memory");
  if (info < 0) raiseError(ErrorKind::value_error, "svd: illegal parameter " + std::to_string(-info));
  return r;
}
