// IdnToAscii and IdnToUnicode over GNU libidn's IDNA2003 conversions,
// called with no flags; UTF-16 is taken to UCS-4 for the library and back.
#include "platform/idn.h"

#include <idna.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace platform {
namespace {

// Room beyond a label's length in the buffer its conversion works in.
constexpr size_t kLabelSlack = 64;

// Frees what libidn allocated.
struct IdnFree {
  void operator()(void* block) const { std::free(block); }
};

// The code points of the UTF-16 units up to length or the first NUL unit,
// with a terminating 0; false for an unpaired surrogate.
bool ToCodePoints(const char16_t* input, size_t length, std::vector<uint32_t>& points) {
  points.clear();
  for (size_t i = 0; i < length && input[i] != 0; ++i) {
    const char16_t unit = input[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= length || input[i + 1] < 0xDC00 || input[i + 1] > 0xDFFF) return false;
      points.push_back(0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) + (input[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return false;
    } else {
      points.push_back(unit);
    }
  }
  points.push_back(0);
  return true;
}

// Whether the code point separates labels: the full stop and its
// ideographic, full-width and half-width forms.
bool IsLabelDot(uint32_t point) { return point == 0x2E || point == 0x3002 || point == 0xFF0E || point == 0xFF61; }

// Writes the code points (up to their terminating 0) as UTF-16 with a
// terminating NUL unit; the units written, or 0 with the last error set.
template <class Point>
size_t WriteUnits(const Point* points, char16_t* output, size_t capacity) {
  size_t written = 0;
  for (const Point* point = points;; ++point) {
    const uint32_t code = static_cast<uint32_t>(*point);
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      SetLastError(ERROR_INVALID_NAME);
      return 0;
    }
    const size_t units = code >= 0x10000 ? 2 : 1;
    if (written + units > capacity) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    if (units == 2) {
      output[written++] = static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      output[written++] = static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      output[written++] = static_cast<char16_t>(code);
    }
    if (code == 0) return written;
  }
}

}  // namespace

size_t IdnToAscii(const char16_t* input, size_t length, char16_t* output, size_t capacity) {
  std::vector<uint32_t> points;
  char* converted = nullptr;
  if (!ToCodePoints(input, length, points) || idna_to_ascii_4z(points.data(), &converted, 0) != IDNA_SUCCESS) {
    std::free(converted);
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  const std::unique_ptr<char, IdnFree> held(converted);
  return WriteUnits(reinterpret_cast<const unsigned char*>(converted), output, capacity);
}

size_t IdnToUnicode(const char16_t* input, size_t length, char16_t* output, size_t capacity) {
  std::vector<uint32_t> points;
  if (!ToCodePoints(input, length, points)) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  // Label by label: the library's whole-name conversion hands back a label
  // it refuses unchanged, where a refused label must fail the name.
  std::vector<uint32_t> converted;
  const size_t end = points.size() - 1;
  for (size_t start = 0; start < end;) {
    size_t stop = start;
    while (stop < end && !IsLabelDot(points[stop])) ++stop;
    if (stop > start) {
      // A label's Unicode form is never longer than its ASCII one; a label
      // without the ACE prefix comes back as it is.
      std::vector<uint32_t> label(stop - start + kLabelSlack);
      size_t label_length = label.size();
      const int result = idna_to_unicode_44i(points.data() + start, stop - start, label.data(), &label_length, 0);
      if (result != IDNA_SUCCESS && result != IDNA_NO_ACE_PREFIX) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
      }
      converted.insert(converted.end(), label.begin(), label.begin() + static_cast<long>(label_length));
    }
    if (stop < end) converted.push_back('.');
    start = stop + 1;
  }
  converted.push_back(0);
  return WriteUnits(converted.data(), output, capacity);
}

}  // namespace platform
