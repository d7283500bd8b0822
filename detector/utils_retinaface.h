// Pre- and post-processing of the face detector: letterbox input, prior boxes, softmax, top-k, decoding and the
// mapping of detections back to image pixels. Pure functions on tensors; safe to call from any thread.
//
// Coordinates: priors and decoded boxes/landmarks are fractions of the detector input (x of its width, y of its
// height); rescaleToImage turns them into pixels of the caller's image. Every float step is float32 unless stated.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/tensor.h"

// Stride in input pixels of the levels s8, s16 and s32.
inline constexpr std::array<int64_t, 3> PRIOR_STEPS = {8, 16, 32};
// The two prior sizes in input pixels of each level, s8, s16, s32.
inline constexpr std::array<std::array<int64_t, 2>, 3> PRIOR_MIN_SIZES = {{{16, 32}, {64, 128}, {256, 512}}};
// Centre variance (scales centre and landmark offsets), then size variance.
inline constexpr std::array<float, 2> BOX_VARIANCES = {0.1f, 0.2f};

// The letterboxed detector input of one image.
struct PreprocessedImage {
  Tensor image;          // float32 [inpC, Hin, Win], row-major; planes in output order
  double scale = 0.0;    // source pixels per input pixel: max(H / Hin, W / Win)
  int64_t pad_top = 0;   // background rows above the placed image
  int64_t pad_left = 0;  // background columns left of the placed image
};

// Scales an interleaved 8-bit image (H rows of W pixels of inpC bytes) to fit (Hin, Win) keeping its aspect ratio
// (nearest source pixel), places it in a zero background and writes ((byte - mean[c]) / std) into plane c, or plane
// inpC - 1 - c when `swap` is set. mean is indexed by source channel. Raises the assertion "utils_retinaface(293,
// 14) `inpC == 3` " unless inpC is 3, and value_error when H or W is below 1.
PreprocessedImage preprocessImage(const uint8_t* pixels, int64_t H, int64_t W, int64_t inpC,
                                  std::array<int64_t, 2> inputSize, bool swap, const std::array<float, 3>& mean,
                                  float std);
// preprocessImage into an existing image: `pre.image` must be a contiguous float32 [inpC, Hin, Win] tensor (for
// example a view of the detector's input buffer). The placed rectangle is written as preprocessImage writes it and
// every other value is set to 0.0, so the result equals preprocessImage's whatever the tensor held before. Sets
// pre's scale and pads. value_error when pre.image does not fit.
void preprocessImageInto(const uint8_t* pixels, int64_t H, int64_t W, int64_t inpC, std::array<int64_t, 2> inputSize,
                         bool swap, const std::array<float, 3>& mean, float std, PreprocessedImage& pre);
// Releases the image tensor's storage reference.
void destroyPreprocessedImage(PreprocessedImage& pre);

// All (i, j) with i in 0..n-1 (outer) and j in 0..m-1 (inner).
std::vector<std::pair<int64_t, int64_t>> cartesianProduct(int64_t n, int64_t m);
// Prior boxes (cx, cy, w, h) as fractions of the input (H, W): per level, per cell row-major, per size; [P, 4].
Tensor generatePriorBoxes(std::array<int64_t, 2> inputSize, const std::array<int64_t, 3>& steps,
                          const std::array<std::array<int64_t, 2>, 3>& minSizes);

// Approximate exponential: (1 + x / 1024) squared ten times, every step rounded to float32.
float fastExp(float x);
// Softmax of each row of a float32 [P, 2] tensor (any strides) into a new row-major [P, 2]; column 1 is the face
// probability. Raises assertion failures for a rank other than 2 or a second extent other than 2.
Tensor twoClassSoftmax(const Tensor& t);
// Positions of at most k scores at or above `threshold`, best first (among equal scores the later position first);
// int64 [m], or the empty tensor when none qualifies. `scores` must be contiguous 1-D float32 (assertion otherwise).
Tensor topKIndices(const Tensor& scores, int64_t k, float threshold);

// Boxes (x1, y1, x2, y2) from offsets (dx, dy, dw, dh) [n, 4] against the first n prior rows; new [n, 4].
// Extra offset columns are copied unchanged. value_error unless both are float32 of rank 2 with at least 4 columns
// (10 landmark offset columns below) and the priors have at least n rows.
Tensor decodeBoxes(const Tensor& offsets, const Tensor& priors, const std::array<float, 2>& variances);
// Five points (x, y) from offsets [n, 10] against the first n prior rows; new [n, 10]. Reads variances[0] only.
Tensor decodeLandmarks(const Tensor& offsets, const Tensor& priors, const std::array<float, 2>& variances);

// Boxes and landmarks in image pixels.
struct RescaledDetections {
  Tensor boxes;      // float32 [N, 4] x1, y1, x2, y2
  Tensor landmarks;  // float32 [N, 10] x0, y0, ..., x4, y4
};

// Maps normalised boxes [N, 4] and landmarks [N, 10] (N >= 1) back through the letterbox of preprocessImage into
// pixels of an (H, W) image, clamped into [0, W - 1] x [0, H - 1] (NaN stays NaN). Arguments are not changed.
// value_error unless boxes and landmarks are float32 of rank 2 with at least 4 and 10 columns.
RescaledDetections rescaleToImage(const Tensor& boxes, const Tensor& landmarks, std::array<int64_t, 2> inputSize,
                                  std::array<int64_t, 2> imageSize, double scale, std::array<int64_t, 2> pads);
// Drops the storage references of boxes, then landmarks.
void destroyRescaledDetections(RescaledDetections& r);
