// What the date fuzz targets share: a fixed "now" and the consistency check
// of a value a reader produced.
#pragma once

#include "common/base/datetime.h"
#include "platform/clock.h"

// Fixes the clock once, so that texts relative to today read the same way.
inline void FixFuzzClock() {
  static const bool fixed = [] {
    platform::SetNowForTest(1718445600000LL);
    return true;
  }();
  (void)fixed;
}

// True when every field of v lies in its range; min_fraction_digits is -1
// where a reader may leave the fraction digits unset.
inline bool IsConsistent(const GDateTime& v, int min_fraction_digits) {
  return v.GetSeconds() >= -1 && v.GetSeconds() < 86400 && v.GetMicroseconds() >= -1 &&
         v.GetMicroseconds() < 1000000 && v.GetFractionDigits() >= min_fraction_digits &&
         v.GetFractionDigits() <= 6 && (!v.HasDate() || IsValidDate(v.GetDay(), v.GetMonth(), v.GetYear()));
}
