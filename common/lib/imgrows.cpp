// Reading colours and run-length rows of the image built-ins.
#include "common/lib/imgrows.h"

#include <algorithm>
#include <cstdint>

#include "common/base/decimalscan.h"
#include "platform/charclass.h"

namespace {

// The colour at text and where its digits end.
int ReadImgColourDigits(const char* text, const char** end) {
  uint64_t value = 0;
  const char* p = text;
  for (; charclass::IsXDigit(*p); ++p) {
    value = std::min<uint64_t>((value << 4) | static_cast<uint64_t>(charclass::HexValue(*p)), UINT32_MAX);
  }
  *end = p;
  return static_cast<int>(value & kImgColourMask);
}

// The decimal count at text (0 without digits).
int64_t ReadImgCount(const char* text) {
  ScannedNumber number;
  return ScanNumber(text, 0, &number) ? number.value : 0;
}

}  // namespace

int ParseImgColour(const char* text) {
  const char* end = nullptr;
  return ReadImgColourDigits(text, &end);
}

void ReadImgRow(const char* text, int width, int background, std::vector<ImgSpan>* spans) {
  spans->clear();
  int64_t x = 0;
  const char* p = text;
  while (*p != '\0' && x < width) {
    int colour = background;
    int64_t count = 0;
    if (charclass::IsXDigit(*p)) {
      colour = ReadImgColourDigits(p, &p);
      if (*p == ',' || *p == '\0') {
        count = 1;
      } else {
        count = ReadImgCount(++p);
      }
    } else if (*p != ',') {
      count = ReadImgCount(++p);
    }
    // What follows the count up to the next comma belongs to this run.
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') ++p;
    if (count < 1) continue;
    if (colour != background) {
      const int64_t end = std::min<int64_t>(x + count, width);
      spans->push_back({static_cast<int>(x), static_cast<int>(end - x), colour});
    }
    x += count;
  }
}
