// The written-out scanf conversions of decimal, hexadecimal and
// floating-point numbers.
#include "common/base/cscan.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/base/decimalscan.h"
#include "platform/charclass.h"

// Reads numbers off the front of a text as scanf would and reports the characters taken, so that a
// caller can go on behind them. ScanInt32 leaves the digits to ScanNumber and clamps the wider
// result to 32 bits; ScanTwoDigitTriple calls it repeatedly, while the other two readers walk the
// text themselves. The readers that return false do so before writing value or length.
bool ScanInt32(const char* text, size_t width, int32_t* value, size_t* length) {
  ScannedNumber number;
  if (!ScanNumber(text, width, &number)) return false;
  if (number.value > INT32_MAX) {
    *value = INT32_MAX;
  } else if (number.value < INT32_MIN) {
    *value = INT32_MIN;
  } else {
    *value = static_cast<int32_t>(number.value);
  }
  *length = number.length;
  return true;
}

int ScanTwoDigitTriple(const char* text, int32_t (&fields)[3]) {
  int count = 0;
  for (int32_t& field : fields) {
    size_t length = 0;
    // "123456" gives 12, 34 and 56; "1234" returns 2 and leaves the third field as it was.
    if (!ScanInt32(text, 2, &field, &length)) break;
    text += length;
    ++count;
  }
  return count;
}

bool ScanHex64(const char* text, uint64_t* value, size_t* length) {
  const char* p = SkipScanBlanks(text);
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  // A prefix counts only when a digit follows it; "0x" alone reads as 0.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && charclass::IsXDigit(p[2])) p += 2;
  const char* const digits = p;
  uint64_t result = 0;
  bool overflow = false;
  while (charclass::IsXDigit(*p)) {
    // Tested before the shift drops the top four bits. Leading zeros never trip it, however many
    // digits there are.
    if (result >> 60 != 0) overflow = true;
    result = (result << 4) | static_cast<uint64_t>(charclass::HexValue(*p++));
  }
  if (p == digits) return false;
  if (overflow) result = UINT64_MAX;
  *value = negative ? 0 - result : result;
  *length = static_cast<size_t>(p - text);
  return true;
}

bool ScanDecimalDouble(const char* text, double* value, size_t* length) {
  const char* const start = SkipScanBlanks(text);
  const char* p = start;
  if (*p == '-' || *p == '+') ++p;
  // Counted on both sides of the point, so ".5" and "5." are numbers but "." is not.
  size_t digits = 0;
  while (charclass::IsDigit(*p)) ++p, ++digits;
  if (*p == '.') {
    ++p;
    while (charclass::IsDigit(*p)) ++p, ++digits;
  }
  if (digits == 0) return false;
  if (*p == 'e' || *p == 'E') {
    // q looks ahead, and p follows only past a complete exponent: "2e+" reads as 2 with length 1.
    const char* q = p + 1;
    if (*q == '-' || *q == '+') ++q;
    if (charclass::IsDigit(*q)) {
      while (charclass::IsDigit(*q)) ++q;
      p = q;
    }
  }
  // What was consumed holds only a decimal number, so strtod (the engine
  // never changes the "C" locale) reads exactly it.
  const std::string number(start, p);
  *value = std::strtod(number.c_str(), nullptr);
  *length = static_cast<size_t>(p - text);
  return true;
}
