// Gregorian calendar arithmetic shared by the date values and the HTTP date
// reader: leap years, month lengths and the day number formula.
#pragma once

#include <cstdint>

namespace calendar {

// Day numbers follow ACM Algorithm 199: day 1721119 is 1 March of year 0.
constexpr int32_t kDayNumberOffset = 1721119;

constexpr bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days of a month (1 to 12) of a year.
constexpr int DaysInMonth(int month, int year) {
  constexpr int kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kLengths[month - 1];
}

// The Julian day number of a Gregorian date of year 0 to 9999, unchecked.
constexpr int32_t JulianDay(int day, int month, int year) {
  const int c = month > 2 ? year : year - 1;
  const int m = month > 2 ? month - 3 : month + 9;
  return (c / 100) * 146097 / 4 + ((c % 100) * 1461) / 4 + (153 * m + 2) / 5 + day + kDayNumberOffset;
}

}  // namespace calendar
