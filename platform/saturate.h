// Double to 32-bit integer conversion as the x86 processor does it: values
// out of range and NaN give INT_MIN, never undefined behaviour.
#pragma once

#include <climits>
#include <cmath>

namespace platform {

inline int SaturateToInt32(double x) {
  if (std::isnan(x) || x >= 2147483648.0 || x < -2147483648.0) return INT_MIN;
  return static_cast<int>(x);
}

}  // namespace platform
