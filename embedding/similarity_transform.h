// Least-squares similarity transform (rotation, uniform scale, translation) between two point sets, Umeyama's
// method, and the small matrix helpers it uses. All float32.
#pragma once

#include <cstdint>

#include "platform/tensor.h"

// The similarity transform mapping `source` [n, 2] onto `destination` [n, 2] (row k onto row k, n >= 2) with the
// least summed squared error; no reflection whenever the points' cross-covariance has full rank. Returns a new
// float32 [3, 2] M: a point (x, y) maps to the row vector [x, y, 1] times M. With `estimateScale` false the scale
// is 1. The inputs are not changed. value_error for bad shapes or when the SVD fails (LAPACK sgesdd).
Tensor estimateSimilarityTransform(const Tensor& source, const Tensor& destination, bool estimateScale);

// m[1,1] * m[0,0] - m[0,1] * m[1,0] of a float32 matrix of at least 2 x 2, in float32.
float determinant2x2(const Tensor& m);

// New float32 [n, n] identity.
Tensor identityMatrix(int64_t n);

// 1-D t: a new square matrix of zeros with t on diagonal k. 2-D t: a new 1-D tensor of t's diagonal k (possibly
// empty). k > 0 is above the main diagonal. Float32.
Tensor diagonalMatrix(const Tensor& t, int64_t k);
