// The one bounded reader of decimal numbers, as scanf's "%d" and
// "%<width>d" read them (leading white space, an optional sign, digits),
// shared by the date and time readers and the number built-ins. It never
// overflows: values saturate, so a hundred-digit number is merely too big.
#pragma once

#include <cstddef>
#include <cstdint>

// Numbers saturate here: far beyond every date field's and every 32-bit
// number's range, far below overflow.
constexpr int64_t kScanNumberLimit = 1000000000000LL;

// One number as "%<width>d%n" reads it.
struct ScannedNumber {
  int64_t value = 0;             // saturated at +-kScanNumberLimit
  const char* digits = nullptr;  // the first digit
  size_t digit_count = 0;
  size_t length = 0;  // characters consumed, white space and sign included
};

// The first character at text that is not white space.
const char* SkipScanBlanks(const char* text);

// Reads a number at the NUL-terminated text: white space, then at most
// `width` characters (0: no limit) of an optional sign and digits. False
// when no digit is read.
bool ScanNumber(const char* text, size_t width, ScannedNumber* out);
