// The bounded decimal reader of "%d" and "%<width>d".
#include "common/base/decimalscan.h"

#include "platform/charclass.h"

const char* SkipScanBlanks(const char* text) {
  while (charclass::IsSpace(*text)) ++text;
  return text;
}

bool ScanNumber(const char* text, size_t width, ScannedNumber* out) {
  const char* p = SkipScanBlanks(text);
  const char* const start = p;
  // Counted from start, so blanks are free but a sign uses up width: width 2 reads "-123" as -1.
  const auto room = [&] { return width == 0 || static_cast<size_t>(p - start) < width; };
  bool negative = false;
  if ((*p == '-' || *p == '+') && room()) negative = *p++ == '-';
  out->digits = p;
  int64_t value = 0;
  while (charclass::IsDigit(*p) && room()) {
    value = value * 10 + (*p++ - '0');
    // Clamping after every digit keeps the next product near 10^13, so it cannot overflow, while
    // surplus digits are still consumed.
    if (value > kScanNumberLimit) value = kScanNumberLimit;
  }
  out->digit_count = static_cast<size_t>(p - out->digits);
  // On this path value and length keep their old contents.
  if (out->digit_count == 0) return false;
  out->value = negative ? -value : value;
  out->length = static_cast<size_t>(p - text);
  return true;
}
