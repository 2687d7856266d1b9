// Test helper: a double rounded half away from zero at a number of
// decimals, decided on its exact decimal expansion (which the C library
// writes digit for digit), written as "%.*lf" writes the rounded value.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace testing_support {

// x (finite, below 1e300) at precision decimals (0 to 16): up from a next
// digit of 5, else down; a negative x keeps its "-" also when it rounds to
// zero.
inline std::string ExactlyRoundedText(double x, int precision) {
  // Every digit a double has after its point: at most 1,074.
  char exact[1500];
  std::snprintf(exact, sizeof exact, "%.1100f", std::fabs(x));
  std::string digits(exact);
  const size_t point = digits.find('.');
  bool up = digits[point + 1 + static_cast<size_t>(precision)] >= '5';
  digits.resize(precision > 0 ? point + 1 + static_cast<size_t>(precision) : point);
  for (size_t i = digits.size(); up && i-- > 0;) {
    if (digits[i] == '.') continue;
    if (digits[i] != '9') {
      ++digits[i];
      up = false;
    } else {
      digits[i] = '0';
    }
  }
  if (up) digits.insert(0, "1");
  return (x < 0 ? "-" : "") + digits;
}

}  // namespace testing_support
