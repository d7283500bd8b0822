// Cutting the aligned 112 x 112 face out of an 8-bit image, and the conversion of interleaved bytes to float32
// channel planes.
#pragma once

#include <array>
#include <cstdint>

#include "platform/tensor.h"

// Side of the square face crop, in pixels.
constexpr int64_t FACE_CROP_SIZE = 112;

// Samples the image at M's image of every crop pixel: crop (x, y) reads the image pixel nearest to
// (x s M00 + y s M10 + M20, x s M01 + y s M11 + M21) (column, row), halfway cases away from zero, clamped to the
// image (NaN positions read row or column 0). M: float32 [3, 2] (crop to image coordinates); image: uint8
// [H, W, >= 3] read through its strides (a view of a caller's buffer is fine), channels 0..2 copied.
// Returns a new uint8 [112, 112, 3] in the image's channel order. Raises the assertion failure
// "dnnl_utils(534, 14) `face_size[0] == 112` " when face_size[0] is not 112 (face_size[1] is not read);
// value_error for a malformed M or image.
Tensor warpFace(const Tensor& m, const Tensor& image, double s, std::array<int64_t, 2> face_size);

// Interleaved bytes (H x W x C, no row gaps) to a new float32 [C, H, W] of value / 255; with `reverse` plane i takes
// channel C - 1 - i.
Tensor hwcToChw(const uint8_t* pixels, int64_t h, int64_t w, int64_t c, bool reverse);

// hwcToChw of a uint8 [H, W, C] tensor, read through its strides and offset; value_error for another dtype or rank.
Tensor hwcTensorToChw(const Tensor& hwc, bool reverse);
