/*
 * Produces the image inputs for the embedding network. warpFace samples a FACE_CROP_SIZE square
 * crop from a byte image through a 3 x 2 affine matrix and a scale factor, taking the nearest
 * source pixel clamped to the image edge. hwcToChw turns dense interleaved bytes into planar
 * float32 values in [0, 1], and hwcTensorToChw packs a tensor first so that hwcToChw can index it
 * as dense rows.
 */
#include "embedding/face_warp.h"

#include <cmath>
#include <string>

#include "platform/errors.h"

namespace {

// Nearest index for a sample position: round half away from zero, clamp into 0 .. extent - 1, NaN to 0.
// Written out instead of std::round (a library call per sample) with the same result for every float.
inline int64_t clampedIndex(float position, int64_t extent) {
  // NaN, negative positions and those below 0.5 all round to 0 or below.
  if (!(position >= 0.5f)) return 0;
  float rounded = position;
  // From 2^23 on every float is whole; below it the fraction is exact after truncation.
  if (position < 8388608.0f) {
    // Example: 2.5 gives whole 2 and fraction 0.5, so it rounds to 3; 2.49 rounds to 2.
    const int64_t whole = static_cast<int64_t>(position);
    const float fraction = position - static_cast<float>(whole);
    rounded = static_cast<float>(whole) + (fraction >= 0.5f ? 1.0f : 0.0f);
  }
  // Positions at or past the extent map to the last pixel.
  if (rounded >= static_cast<float>(extent)) return extent - 1;
  return static_cast<int64_t>(rounded);
}

}  // namespace

Tensor warpFace(const Tensor& m, const Tensor& image, double s, std::array<int64_t, 2> face_size) {
  checkAssertion(face_size[0] == FACE_CROP_SIZE, "dnnl_utils", 534, 14, "face_size[0] == 112");
  if (isEmpty(m) || m.ndim != 2 || m.shape[0] != 3 || m.shape[1] != 2) {
    raiseError(ErrorKind::value_error, "warpFace: expected a [3, 2] transform, got " +
                                           (isEmpty(m) ? std::string("an empty tensor") : describe(m)));
  }
  if (isEmpty(image) || image.dtype != DType::u8 || image.ndim != 3 || image.shape[0] < 1 || image.shape[1] < 1 ||
      image.shape[2] < 3) {
    raiseError(ErrorKind::value_error, "warpFace: expected a uint8 [H, W, >= 3] image, got " +
                                           (isEmpty(image) ? std::string("an empty tensor") : describe(image)));
  }
  const Tensor mf = asType(m, DType::f32);
  const float* mv = dataPtr<float>(mf);
  // The matrix is read as three rows of two, so output (x, y) maps to u = s(x m00 + y m10) + m20
  // and v = s(x m01 + y m11) + m21.
  const float m00 = mv[0], m01 = mv[1], m10 = mv[2], m11 = mv[3], m20 = mv[4], m21 = mv[5];
  const float sf = static_cast<float>(s);

  const int64_t h = image.shape[0];
  const int64_t w = image.shape[1];
  const int64_t rowStride = image.strides[0];
  const int64_t colStride = image.strides[1];
  const int64_t chanStride = image.strides[2];
  const uint8_t* src = dataPtr<uint8_t>(image);

  Tensor crop = zeros({FACE_CROP_SIZE, FACE_CROP_SIZE, 3}, DType::u8);
  uint8_t* out = dataPtr<uint8_t>(crop);
  for (int64_t yi = 0; yi < FACE_CROP_SIZE; ++yi) {
    const float y = static_cast<float>(yi);
    for (int64_t xi = 0; xi < FACE_CROP_SIZE; ++xi) {
      const float x = static_cast<float>(xi);
      // Example: m00 = m11 = 1, every other entry 0 and s = 1 make crop pixel (x, y) copy source
      // pixel (x, y).
      const float u = ((x * m00) * sf + (y * m10) * sf) + m20;
      const float v = ((x * m01) * sf + (y * m11) * sf) + m21;
      const int64_t col = clampedIndex(u, w);
      const int64_t row = clampedIndex(v, h);
      const uint8_t* pixel = src + row * rowStride + col * colStride;
      // Only the first three channels are copied, so any channel beyond them is dropped.
      out[0] = pixel[0];
      out[1] = pixel[chanStride];
      out[2] = pixel[2 * chanStride];
      out += 3;
    }
  }
  return crop;
}

Tensor hwcToChw(const uint8_t* pixels, int64_t h, int64_t w, int64_t c, bool reverse) {
  if (h < 0 || w < 0 || c < 0) raiseError(ErrorKind::value_error, "hwcToChw: negative extent");
  Tensor out = zeros({c, h, w}, DType::f32);
  // Zero extents return the empty-sized tensor without reading pixels.
  if (h == 0 || w == 0 || c == 0) return out;
  float* dst = dataPtr<float>(out);
  const int64_t plane = h * w;
  for (int64_t i = 0; i < c; ++i) {
    const int64_t channel = reverse ? c - 1 - i : i;
    float* outPlane = dst + i * plane;
    for (int64_t p = 0; p < plane; ++p) {
      // Each plane reads every c-th byte, and reverse makes plane 0 read the last channel;
      // dividing by 255 maps byte 255 to 1.0.
      outPlane[p] = static_cast<float>(pixels[p * c + channel]) / 255.0f;
    }
  }
  return out;
}

Tensor hwcTensorToChw(const Tensor& hwc, bool reverse) {
  if (isEmpty(hwc) || hwc.dtype != DType::u8 || hwc.ndim != 3) {
    raiseError(ErrorKind::value_error, "hwcTensorToChw: expected a uint8 [H, W, C] tensor, got " +
                                           (isEmpty(hwc) ? std::string("an empty tensor") : describe(hwc)));
  }
  // contiguous gives the dense [H, W, C] order that hwcToChw's p * c + channel indexing needs.
  const Tensor packed = contiguous(hwc);
  return hwcToChw(dataPtr<uint8_t>(packed), packed.shape[0], packed.shape[1], packed.shape[2], reverse);
}
