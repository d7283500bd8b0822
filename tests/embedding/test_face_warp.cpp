/*
 * Tests warpFace, which samples a 112 x 112 three-channel uint8 crop out of an HWC image through a
 * [3, 2] transform and a scale, and hwcToChw / hwcTensorToChw, which split interleaved uint8
 * pixels into float planes divided by 255. The warp tests feed in an image whose pixels encode
 * their own row and column, so reading a crop pixel back names the source pixel it came from. Each
 * case's expected function then states the rounding, edge clamping, scale or NaN rule being
 * tested. Bad arguments must throw Error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "embedding/face_warp.h"
#include "platform/errors.h"

namespace {

// A uint8 [h, w, 3] image whose pixel (row, col) is (row, col, row + col) modulo 256.
Tensor coordinateImage(int64_t h, int64_t w) {
  // Every image built here is under 256 rows and columns, so channels 0 and 1 decode to a unique
  // (row, col). Channel 2 may wrap, and the check in the main test wraps it the same way through
  // its uint8 cast.
  std::vector<uint8_t> v(static_cast<size_t>(h * w * 3));
  for (int64_t r = 0; r < h; ++r) {
    for (int64_t c = 0; c < w; ++c) {
      // The layout is interleaved and row-major, so pixel (r, c) starts at (r * w + c) * 3; for
      // example, (1, 2) in a 130-wide image starts at element 396.
      uint8_t* p = &v[static_cast<size_t>((r * w + c) * 3)];
      p[0] = static_cast<uint8_t>(r);
      p[1] = static_cast<uint8_t>(c);
      p[2] = static_cast<uint8_t>(r + c);
    }
  }
  return fromVector(v, {h, w, 3});
}

// The matrix is row-major [3, 2]. The cases below show crop pixel (y, x) reading column x*m00 +
// y*m10 + m20 and row x*m01 + y*m11 + m21; for example, rotation 90 reads row x and column 111 -
// y.
Tensor transform(float m00, float m01, float m10, float m11, float m20, float m21) {
  return fromVector(std::vector<float>{m00, m01, m10, m11, m20, m21}, {3, 2});
}

// Which image pixel (row, col) a crop pixel came from, read back from the coordinate image's values.
std::pair<int, int> source(const Tensor& crop, int64_t y, int64_t x) {
  return {at<uint8_t>(crop, {y, x, 0}), at<uint8_t>(crop, {y, x, 1})};
}

struct WarpCase {
  std::string name;
  Tensor m;
  double s;
  int64_t h, w;
  // expected source (row, col) of crop pixel (y, x)
  std::function<std::pair<int, int>(int64_t y, int64_t x)> expected;
};

// This is the edge-repeat rule: clampTo(311, 250) = 249 and clampTo(-1, 120) = 0.
int clampTo(int64_t v, int64_t extent) { return static_cast<int>(std::min<int64_t>(std::max<int64_t>(v, 0), extent - 1)); }

}  // namespace

TEST(WarpFace, NearestSampleWithEdgeRepeat) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // In half shift, -0.5 rounds to -1 and clamps to 0, while every other k - 0.5 rounds up to k. In
  // NaN translation the NaN column lands on column 0, while the row still shifts by 3 and clamps
  // at 119.
  const std::vector<WarpCase> cases = {
      {"identity", transform(1, 0, 0, 1, 0, 0), 1.0, 120, 130, [](int64_t y, int64_t x) { return std::pair<int, int>(y, x); }},
      {"half shift rounds away from zero", transform(1, 0, 0, 1, -0.5f, -0.5f), 1.0, 120, 130,
       [](int64_t y, int64_t x) { return std::pair<int, int>(y == 0 ? 0 : y, x == 0 ? 0 : x); }},
      {"beyond the right and bottom edges", transform(1, 0, 0, 1, 200, 100), 1.0, 150, 250,
       [](int64_t y, int64_t x) { return std::pair<int, int>(clampTo(y + 100, 150), clampTo(x + 200, 250)); }},
      {"small image repeats its last row and column", transform(1, 0, 0, 1, 0, 0), 1.0, 40, 50,
       [](int64_t y, int64_t x) { return std::pair<int, int>(clampTo(y, 40), clampTo(x, 50)); }},
      {"all zeros", transform(0, 0, 0, 0, 0, 0), 1.0, 60, 60, [](int64_t, int64_t) { return std::pair<int, int>(0, 0); }},
      {"NaN translation", transform(1, 0, 0, 1, nan, 3), 1.0, 120, 130,
       [](int64_t y, int64_t) { return std::pair<int, int>(y + 3 >= 120 ? 119 : static_cast<int>(y + 3), 0); }},
      {"scale 2", transform(1, 0, 0, 1, 0, 0), 2.0, 150, 200,
       [](int64_t y, int64_t x) { return std::pair<int, int>(clampTo(2 * y, 150), clampTo(2 * x, 200)); }},
      {"rotation 90", transform(0, 1, -1, 0, 111, 0), 1.0, 120, 120,
       [](int64_t y, int64_t x) { return std::pair<int, int>(x, 111 - y); }},
  };
  for (const WarpCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Tensor image = coordinateImage(c.h, c.w);
    const Tensor crop = warpFace(c.m, image, c.s, {112, 112});
    ASSERT_EQ(shapeOf(crop), (Shape{112, 112, 3}));
    ASSERT_EQ(crop.dtype, DType::u8);
    int mismatches = 0;
    for (int64_t y = 0; y < 112; ++y) {
      for (int64_t x = 0; x < 112; ++x) {
        const auto want = c.expected(y, x);
        const auto got = source(crop, y, x);
        // Only the first five wrong pixels are reported, but every one is counted for the final
        // check.
        if (got != want && mismatches++ < 5) {
          ADD_FAILURE() << "crop (" << x << ", " << y << ") sampled row " << got.first << " col " << got.second
                        << ", expected row " << want.first << " col " << want.second;
        }
        // The third channel comes from the same pixel.
        if (at<uint8_t>(crop, {y, x, 2}) != static_cast<uint8_t>(got.first + got.second)) ++mismatches;
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(WarpFace, HalfwayCasesRoundAwayFromZero) {
  const Tensor image = coordinateImage(120, 130);
  // A -0.5 shift puts every sample exactly halfway between two pixels, so truncation or
  // round-half-to-even would fail here.
  const Tensor crop = warpFace(transform(1, 0, 0, 1, -0.5f, -0.5f), image, 1.0, {112, 112});
  EXPECT_EQ(source(crop, 0, 0), std::make_pair(0, 0));  // -0.5 -> -1, clamped
  EXPECT_EQ(source(crop, 1, 1), std::make_pair(1, 1));  // 0.5 -> 1
  EXPECT_EQ(source(crop, 3, 3), std::make_pair(3, 3));  // 2.5 -> 3, not 2
}

TEST(WarpFace, ReadsAViewThroughItsStridesAndIgnoresExtraChannels) {
  // A 4-channel image viewed from column 10 on: the crop samples the view, channels 0..2.
  const Tensor base = coordinateImage(120, 140);
  std::vector<uint8_t> rgba;
  for (uint8_t v : toVector<uint8_t>(base)) rgba.push_back(v);
  std::vector<uint8_t> four;
  for (size_t p = 0; p < rgba.size(); p += 3) {
    four.insert(four.end(), {rgba[p], rgba[p + 1], rgba[p + 2], 255});
  }
  // The view is columns 10 to 139 of a 140-wide, four-channel buffer. View pixel (5, 7) is base
  // pixel (5, 17), whose third channel is 22, so the warp must step by the view's strides.
  const Tensor view = slice(fromVector(four, {120, 140, 4}), 1, 10, 140);
  const Tensor crop = warpFace(transform(1, 0, 0, 1, 0, 0), view, 1.0, {112, 112});
  EXPECT_EQ(source(crop, 5, 7), std::make_pair(5, 17));
  EXPECT_EQ(at<uint8_t>(crop, {5, 7, 2}), 22);
}

TEST(WarpFace, CropSizeAndArguments) {
  const Tensor image = coordinateImage(20, 20);
  const Tensor m = transform(1, 0, 0, 1, 0, 0);
  try {
    warpFace(m, image, 1.0, {113, 112});
    FAIL() << "accepted 113";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind, ErrorKind::assertion_failure);
    EXPECT_STREQ(e.what(), "dnnl_utils(534, 14) `face_size[0] == 112` ");
  }
  // Only the first crop dimension is checked, so a second entry of 200 still gives a 112 x 112
  // crop.
  EXPECT_EQ(shapeOf(warpFace(m, image, 1.0, {112, 200})), (Shape{112, 112, 3}));

  // zeros without a dtype gives the float image. The last case gives the transform the shape [2,
  // 3] instead of [3, 2].
  const std::vector<std::pair<std::string, std::pair<Tensor, Tensor>>> bad = {
      {"float image", {m, zeros({20, 20, 3})}},
      {"two channels", {m, zeros({20, 20, 2}, DType::u8)}},
      {"empty rows", {m, zeros({0, 20, 3}, DType::u8)}},
      {"transform shape", {zeros({2, 3}), image}},
  };
  for (const auto& [name, args] : bad) {
    SCOPED_TRACE(name);
    EXPECT_THROW(warpFace(args.first, args.second, 1.0, {112, 112}), Error);
  }
}

TEST(HwcToChw, PlanesScaledAndOptionallyReversed) {
  const uint8_t pixel[3] = {10, 20, 255};
  const Tensor plain = hwcToChw(pixel, 1, 1, 3, false);
  EXPECT_EQ(shapeOf(plain), (Shape{3, 1, 1}));
  EXPECT_EQ(toVector<float>(plain), (std::vector<float>{10.0f / 255.0f, 20.0f / 255.0f, 1.0f}));
  EXPECT_EQ(toVector<float>(hwcToChw(pixel, 1, 1, 3, true)), (std::vector<float>{1.0f, 20.0f / 255.0f, 10.0f / 255.0f}));

  // A 2 x 3 image with two channels: plane order, then rows, then columns.
  const std::vector<uint8_t> px = {0, 255, 1, 254, 2, 253, 3, 252, 4, 251, 5, 250};
  const Tensor chw = hwcToChw(px.data(), 2, 3, 2, false);
  EXPECT_EQ(shapeOf(chw), (Shape{2, 2, 3}));
  // Plane 0 at pixel (1, 2) reads interleaved offset (1 * 3 + 2) * 2 = 10, which holds 5.
  EXPECT_EQ(at<float>(chw, {0, 1, 2}), 5.0f / 255.0f);
  EXPECT_EQ(at<float>(chw, {1, 0, 1}), 254.0f / 255.0f);
  // With two channels, reversing swaps them: plane 0 takes channel 1, at offset 11, which holds
  // 250.
  EXPECT_EQ(at<float>(hwcToChw(px.data(), 2, 3, 2, true), {0, 1, 2}), 250.0f / 255.0f);

  // Zero rows with a null pointer gives an empty tensor, not an error.
  EXPECT_EQ(numel(hwcToChw(nullptr, 0, 3, 3, false)), 0);

  // The tensor form agrees, also for a non-contiguous view.
  const Tensor t = fromVector(px, {2, 3, 2});
  EXPECT_EQ(toVector<float>(hwcTensorToChw(t, true)), toVector<float>(hwcToChw(px.data(), 2, 3, 2, true)));
  // Taking columns 1 and 2 of each row gives a 2 x 2 x 2 view that is not contiguous. It is
  // compared with the same pixels packed by toVector.
  const Tensor columnView = slice(t, 1, 1, 3);
  const std::vector<uint8_t> packed = toVector<uint8_t>(columnView);
  EXPECT_EQ(toVector<float>(hwcTensorToChw(columnView, false)), toVector<float>(hwcToChw(packed.data(), 2, 2, 2, false)));
  // A float tensor is rejected.
  EXPECT_THROW(hwcTensorToChw(zeros({2, 2, 3}), false), Error);
}
