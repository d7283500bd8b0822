// The application's pure rules: marker placement, time fractions, texts, the registration crop.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/application.h"

// Each expected x is the time fraction, clamped to [0, 1] with NaN as 0, times W, truncated, minus
// 4 and kept at or above 0; y is trunc(H / 2) - 14, also kept at or above 0, so a 100 by 10 bar at
// 0.25 gives x = 25 - 4 = 21 and y = 5 - 14, raised to 0.
TEST(AppRules, MarkerPosition) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* name;
    int64_t W, H;
    double t;
    int64_t x, y;
  };
  const Row rows[] = {
      {"start", 976, 42, 0.0, 0, 7},          // trunc(0) - 4 clamped to 0; trunc(21) - 14
      {"middle", 976, 42, 0.5, 484, 7},       // 488 - 4
      {"end", 976, 42, 1.0, 972, 7},          // W - 4
      {"past the end", 976, 42, 1.7, 972, 7},  // clamped to 1
      {"negative", 976, 42, -0.3, 0, 7},
      {"not a number", 976, 42, nan, 0, 7},
      {"bar lower than a mark", 100, 10, 0.25, 21, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PointI64 p = markerPosition(row.W, row.H, row.t);
    EXPECT_EQ(p.x, row.x);
    EXPECT_EQ(p.y, row.y);
  }
}

TEST(AppRules, TimeFractionIsNeverNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    double time, duration, expected;
  };
  // Only a finite positive duration with a real time yields time / duration, and that ratio is not
  // clamped (12 / 10 gives 1.2); zero, negative, NaN or infinite input all give 0.
  const Row rows[] = {
      {5.0, 10.0, 0.5}, {12.0, 10.0, 1.2}, {3.0, 0.0, 0.0}, {0.0, 0.0, 0.0},
      {3.0, -9.2e12, 0.0}, {3.0, nan, 0.0}, {nan, 10.0, 0.0}, {3.0, inf, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.time) + " / " + std::to_string(row.duration));
    EXPECT_EQ(timeFraction(row.time, row.duration), row.expected);
  }
}

TEST(AppRules, DurationText) {
  struct Row {
    int64_t seconds;
    const char* text;
  };
  // Zero-valued units are dropped, a count of 1 takes the singular, two parts are joined by "and",
  // three or more by commas with ", and" before the last, and 0 seconds reads "0 nanoseconds".
  const Row rows[] = {
      {0, "0 nanoseconds"},
      {1, "1 second"},
      {59, "59 seconds"},
      {60, "1 minute"},
      {75, "1 minute and 15 seconds"},
      {3600 + 2 * 60 + 5, "1 hour, 2 minutes, and 5 seconds"},
      {2 * 86400 + 3600, "2 days and 1 hour"},
      {604800 + 86400 + 3600 + 60 + 1, "1 week, 1 day, 1 hour, 1 minute, and 1 second"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.seconds);
    EXPECT_EQ(durationText(row.seconds), row.text);
  }
}

// Hours, minutes and seconds are unpadded and the hours wrap each day: 525 seconds is 8 minutes
// and 45 seconds, and 93600 seconds shows as 2:0:0.
TEST(AppRules, TooltipTimeText) {
  EXPECT_EQ(tooltipTimeText(0), "0:0:0");
  EXPECT_EQ(tooltipTimeText(525), "0:8:45");
  EXPECT_EQ(tooltipTimeText(3600 + 61), "1:1:1");
  EXPECT_EQ(tooltipTimeText(86400 + 7200), "2:0:0");  // days are not shown
  EXPECT_EQ(tooltipTimeText(-5), "0:0:0");
}

// Leading and trailing spaces, tabs, newlines, \v, \f and \r go, but inner spaces stay.
TEST(AppRules, StripChars) {
  EXPECT_EQ(stripChars("  tcp://127.0.0.1:9\n"), "tcp://127.0.0.1:9");
  EXPECT_EQ(stripChars("\t\v\f\r rtsp://a b \n"), "rtsp://a b");
  EXPECT_EQ(stripChars(" \n\t"), "");
  EXPECT_EQ(stripChars(""), "");
}

TEST(AppRules, RegistrationCropStaysInsideTheImage) {
  struct Row {
    const char* name;
    PixelBox box;
    bool inside;
    PixelBox clamped;
  };
  // Corners are inclusive, so a 640 by 480 image clamps x to 0..639 and y to 0..479; a box wholly
  // outside or with x2 below x1 is refused.
  const Row rows[] = {
      {"inside", {10, 20, 50, 60}, true, {10, 20, 50, 60}},
      {"past the left and top", {-15, -3, 40, 30}, true, {0, 0, 40, 30}},
      {"past the right and bottom", {600, 400, 700, 520}, true, {600, 400, 639, 479}},
      {"bigger than the image", {-10, -10, 900, 900}, true, {0, 0, 639, 479}},
      {"one pixel at the corner", {639, 479, 700, 500}, true, {639, 479, 639, 479}},
      {"wholly right of the image", {650, 10, 700, 50}, false, {}},
      {"wholly above the image", {10, -80, 50, -1}, false, {}},
      {"inverted", {50, 50, 40, 60}, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PixelBox b = row.box;
    ASSERT_EQ(clampFaceBox(b, 640, 480), row.inside);
    // A refused box's coordinates are left unchecked.
    if (!row.inside) continue;
    EXPECT_EQ(b.x1, row.clamped.x1);
    EXPECT_EQ(b.y1, row.clamped.y1);
    EXPECT_EQ(b.x2, row.clamped.x2);
    EXPECT_EQ(b.y2, row.clamped.y2);
  }
}

// Truncation goes toward zero, NaN maps to 0, and out-of-range values keep their sign.
TEST(AppRules, TruncToInt) {
  EXPECT_EQ(truncToInt(3.9), 3);
  EXPECT_EQ(truncToInt(-3.9), -3);
  EXPECT_EQ(truncToInt(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_GT(truncToInt(1e300), 0);
  EXPECT_LT(truncToInt(-1e300), 0);
}
