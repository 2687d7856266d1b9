// Double to 32-bit integer conversion as the processor does it.
#include "platform/saturate.h"

#include <gtest/gtest.h>

#include <climits>
#include <limits>

namespace {

// Truncation toward zero inside int range; INT_MIN for what is outside it
// (after truncation), for infinities and for NaN.
TEST(SaturateToInt32, TruncatesInRangeAndGivesIntMinOutside) {
  const double kInfinity = std::numeric_limits<double>::infinity();
  const struct Case {
    double value;
    int expected;
  } cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {1.9, 1},
      {-1.9, -1},
      {2147483647.0, INT_MAX},
      {2147483647.9, INT_MAX},
      {2147483648.0, INT_MIN},
      {-2147483648.0, INT_MIN},
      {-2147483648.9, INT_MIN},
      {-2147483649.0, INT_MIN},
      {1e300, INT_MIN},
      {-1e300, INT_MIN},
      {kInfinity, INT_MIN},
      {-kInfinity, INT_MIN},
      {std::numeric_limits<double>::quiet_NaN(), INT_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::SaturateToInt32(c.value), c.expected) << c.value;
}

}  // namespace
