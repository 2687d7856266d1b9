// Double to 32-bit integer conversion as the x86 processor does it: values
// out of range and NaN give INT_MIN, never undefined behaviour.
#pragma once

#include <climits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {

inline int SaturateToInt32(double x) {
#if defined(__SSE2__)
  // The processor's own truncating conversion, one instruction (it gives
  // INT_MIN for what it cannot convert).
  return _mm_cvttsd_si32(_mm_set_sd(x));
#else
  // A NaN fails both comparisons.
  if (x >= -2147483648.0 && x < 2147483648.0) return static_cast<int>(x);
  return INT_MIN;
#endif
}

}  // namespace platform
