// Double to 32-bit integer conversion as the x86 processor does it: values
// out of range and NaN give INT_MIN, never undefined behaviour.
#pragma once

#include <climits>

namespace platform {

inline int SaturateToInt32(double x) {
  // A NaN fails both comparisons.
  if (x >= -2147483648.0 && x < 2147483648.0) return static_cast<int>(x);
  return INT_MIN;
}

}  // namespace platform
