// Floating-point values to whole numbers, with one rule for every caller.
#pragma once

#include <cstdint>

// Largest magnitude truncToInt returns (2^40): far beyond any pixel, frame or second count, and small enough that
// sums and products of a few such results stay inside int64.
inline constexpr double TRUNC_TO_INT_LIMIT = 1099511627776.0;

// The value truncated toward zero. NaN gives 0; values beyond +-2^40, the infinities included, give +-2^40.
inline int64_t truncToInt(double value) {
  if (value != value) return 0;
  if (value > TRUNC_TO_INT_LIMIT) return static_cast<int64_t>(TRUNC_TO_INT_LIMIT);
  if (value < -TRUNC_TO_INT_LIMIT) return -static_cast<int64_t>(TRUNC_TO_INT_LIMIT);
  return static_cast<int64_t>(value);
}
