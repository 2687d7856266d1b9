// Windows-1252 case tables, built once at start-up from the letter ranges.
#include "platform/codepage.h"

#include <array>

namespace codepage {
namespace {

struct CaseTables {
  std::array<unsigned char, 256> lower{};
  std::array<unsigned char, 256> upper{};

  // Upper-case letter ↔ lower-case letter pairs outside the contiguous ranges.
  static constexpr unsigned char kExtraPairs[][2] = {
      {0x8A, 0x9A},  // Š š
      {0x8C, 0x9C},  // Œ œ
      {0x8E, 0x9E},  // Ž ž
      {0x9F, 0xFF},  // Ÿ ÿ
  };

  CaseTables() {
    for (int c = 0; c < 256; ++c) {
      lower[c] = upper[c] = static_cast<unsigned char>(c);
    }
    for (int c = 'A'; c <= 'Z'; ++c) Pair(c, c + 32);
    for (int c = 0xC0; c <= 0xDE; ++c) {
      if (c != 0xD7) Pair(c, c + 32);  // × and ÷ are not letters
    }
    for (const auto& p : kExtraPairs) Pair(p[0], p[1]);
  }

  void Pair(int up, int low) {
    lower[up] = static_cast<unsigned char>(low);
    upper[low] = static_cast<unsigned char>(up);
  }
};

const CaseTables& Tables() {
  static const CaseTables tables;
  return tables;
}

}  // namespace

unsigned char ToLower1252(unsigned char c) { return Tables().lower[c]; }

unsigned char ToUpper1252(unsigned char c) { return Tables().upper[c]; }

int CompareNoCase1252(const char* a, size_t alen, const char* b, size_t blen) {
  const auto& lower = Tables().lower;
  const size_t n = alen < blen ? alen : blen;
  for (size_t i = 0; i < n; ++i) {
    const int ca = lower[static_cast<unsigned char>(a[i])];
    const int cb = lower[static_cast<unsigned char>(b[i])];
    if (ca != cb) return ca - cb;
  }
  if (alen == blen) return 0;
  return alen < blen ? -1 : 1;
}

}  // namespace codepage
