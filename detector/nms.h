// Greedy non-maximum suppression over candidate boxes (x1, y1, x2, y2), float32 throughout.
#pragma once

#include "platform/tensor.h"

// Rows of the boxes [N, 4] kept by greedy suppression, best score first: a candidate is dropped when its
// intersection over union with a picked box is above `threshold` (rounded to float32) or is NaN. Ties in score keep
// the lower row first. Returns int64 [K]; [0] for no boxes. The arguments are not changed. value_error unless the
// boxes are float32 [N, 4 or more] with N scores.
Tensor nonMaxSuppression(const Tensor& boxes, const Tensor& scores, double threshold);
// As nonMaxSuppression; with `perClass` set, boxes of different classes (int64 [N]) never suppress each other
// (value_error when the class count differs from N).
Tensor nonMaxSuppressionByClass(const Tensor& boxes, const Tensor& scores, double threshold, const Tensor& classes,
                                bool perClass);
// Element-wise: t's element when it is a number and greater than x (or x is NaN), otherwise x; new row-major tensor.
Tensor maxWithScalar(float x, const Tensor& t);
// Element-wise: t's element when it is a number and less than x (or x is NaN), otherwise x; new row-major tensor.
Tensor minWithScalar(float x, const Tensor& t);
