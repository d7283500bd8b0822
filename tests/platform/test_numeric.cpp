// Truncation of floating-point values to whole numbers.
#include <gtest/gtest.h>

#include <limits>

#include "platform/numeric.h"

TEST(Numeric, TruncToIntTruncatesTowardZeroAndLimitsTheRange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // limit is 2^40 = 1099511627776; results are clamped to the range from -limit to limit.
  const int64_t limit = int64_t{1} << 40;
  struct Row {
    const char* name;
    double value;
    int64_t expected;
  };
  // Values are truncated toward zero before they are clamped, so 1099511627775.5 gives limit − 1.
  // Infinities clamp to ±limit, and NaN of either sign gives 0. 587.75 is exact in float, so its
  // conversion to double adds no error.
  const Row rows[] = {
      {"positive fraction", 3.9, 3},
      {"negative fraction", -3.9, -3},
      {"just below one", 0.9999999999, 0},
      {"just above minus one", -0.9999999999, 0},
      {"negative zero", -0.0, 0},
      {"a float box edge", static_cast<double>(587.75f), 587},
      {"whole value", -42.0, -42},
      {"inside the range", 1e12, 1000000000000},
      {"just inside the limit", 1099511627775.5, limit - 1},
      {"at the limit", 1099511627776.0, limit},
      {"just above the limit", 1099511627777.0, limit},
      {"far above", 1e300, limit},
      {"far below", -1e300, -limit},
      {"plus infinity", inf, limit},
      {"minus infinity", -inf, -limit},
      {"not a number", nan, 0},
      {"negative not a number", -nan, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(truncToInt(row.value), row.expected);
  }
}
