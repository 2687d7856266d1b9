// Text utilities: formatting, heap copies, dumps and hexadecimal texts, the
// comparison of secrets, scanners, search, hash and line reading.
#include "common/base/strutil.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/base/bracketscan.h"
#include "common/base/byteorder.h"
#include "platform/codepage.h"

namespace {

inline unsigned char UnsignedByte(char c) { return static_cast<unsigned char>(c); }

// Blanks, tabs, line feeds and carriage returns: what StrDupTrim removes.
constexpr bool IsTrimSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Printable ASCII, as the C library's "C" locale classifies it.
constexpr bool IsPrintable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

constexpr bool IsIdentifierStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

constexpr bool IsIdentifierChar(char c) { return IsIdentifierStart(c) || (c >= '0' && c <= '9'); }

// Lengths of texts beyond 2 GB saturate instead of wrapping.
int ToInt(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

size_t CountIdentifierChars(const char* text) {
  size_t n = 0;
  while (IsIdentifierChar(text[n])) ++n;
  return n;
}

// The length of a group that starts at text: up to and including its closing
// character, or just the opening character when the group is not closed.
size_t GroupLength(const char* text) {
  const int close = MatchBracket(text);
  return close > 0 ? static_cast<size_t>(close) + 1 : 1;
}

// One row of FormatSize: values below `below` are divided by `unit` and
// printed with `format`.
struct SizeStep {
  double below;
  double unit;
  const char* format;
};
constexpr double kKilo = 1024.0;
constexpr double kMega = 1048576.0;
constexpr double kGiga = 1073741824.0;
constexpr SizeStep kSizeSteps[] = {
    {1024.0, 1.0, "%.0lf"},         {10240.0, kKilo, "%.2lfk"},      {102400.0, kKilo, "%.1lfk"},
    {1048576.0, kKilo, "%.0lfk"},   {10485760.0, kMega, "%.2lfM"},   {104857600.0, kMega, "%.1lfM"},
    {1073741824.0, kMega, "%.0lfM"}, {HUGE_VAL, kGiga, "%.2lfG"},
};

constexpr size_t kHexDumpWidth = 8;
// Width of the offset and hexadecimal part of a partial hex dump line.
constexpr int kHexDumpColumns = 30;

// 53 to the power n, modulo 2^32: the weights of HashBytes.
constexpr uint32_t PowerOf53(int n) {
  uint32_t power = 1;
  while (n-- > 0) power *= 53;
  return power;
}

}  // namespace

GStr StrFormat(const char* format, ...) {
  GStr result;
  if (!format) return result;
  va_list args;
  va_start(args, format);
  result.AppendFormatV(format, args);
  va_end(args);
  return result;
}

char* StrDupTrim(const char* text, bool trim, long length) {
  if (!text) return nullptr;
  if (trim) {
    while (IsTrimSpace(*text)) ++text;
  }
  size_t n = length < 0 ? std::strlen(text) : ::strnlen(text, static_cast<size_t>(length));
  if (trim) {
    while (n > 0 && IsTrimSpace(text[n - 1])) --n;
  }
  char* copy = static_cast<char*>(std::malloc(n + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

void SafeFree(char*& pointer) {
  std::free(pointer);
  pointer = nullptr;
}

GStr FormatSize(double bytes) {
  const SizeStep* step = std::begin(kSizeSteps);
  while (step + 1 != std::end(kSizeSteps) && !(bytes < step->below)) ++step;
  GStr result;
  result.Format(step->format, bytes / step->unit);
  return result;
}

GStr HexDump(const void* bytes, size_t length) {
  GStr dump;
  const unsigned char* data = static_cast<const unsigned char*>(bytes);
  if (!data) return dump;
  for (size_t offset = 0; offset < length; offset += kHexDumpWidth) {
    const size_t count = std::min(kHexDumpWidth, length - offset);
    GStr hex = GStr::Printf("%04zX: ", offset);
    char chars[kHexDumpWidth + 1] = {};
    for (size_t i = 0; i < count; ++i) {
      const unsigned char c = data[offset + i];
      const char digits[3] = {kUpperHexDigits[c >> 4], kUpperHexDigits[c & 15], ' '};
      hex.Append(digits, sizeof digits);
      chars[i] = IsPrintable(c) ? static_cast<char>(c) : '.';
    }
    if (count == kHexDumpWidth) {
      dump.AppendFormat("    %s\t%s\n", hex.c_str(), chars);
    } else {
      dump.AppendFormat("    %-*s\t%s\n", kHexDumpColumns, hex.c_str(), chars);
    }
  }
  return dump;
}

GStr MakeSortLink(const char* label, char column, const char* key, const char* extra) {
  if (!label) label = "";
  if (!key) key = "";
  if (!extra) extra = "";
  const unsigned char first = UnsignedByte(key[0]);
  if (first == '\0' || codepage::ToLower1252(UnsignedByte(column)) != codepage::ToLower1252(first)) {
    return GStr::Printf("<a href=\"?sort=%c%.3s%s\">%s</a>", column, key, extra, label);
  }
  const unsigned char upper = codepage::ToUpper1252(first);
  const unsigned char reversed = upper != first ? upper : codepage::ToLower1252(first);
  return GStr::Printf("<a href=\"?sort=%c%.3s%s\"><b>%s</b></a>", reversed, key + 1, extra, label);
}

int MatchBracket(const char* text) {
  return text ? BracketScan().FeedText(text) : -1;
}

int IdentifierLength(const char* text, bool scope, bool start, bool rest) {
  if (!text) return 0;
  size_t length = 0;
  if (scope) {
    // A scope name holds dots or identifier characters only, so the "::"
    // is looked for only after such characters: the result never depends on
    // a colon further on in the text.
    size_t colon = 0;
    while (text[colon] == '.' || IsIdentifierChar(text[colon])) ++colon;
    if (text[colon] == ':' && text[colon + 1] == ':' && IsIdentifierStart(text[colon + 2])) {
      const bool dots_only = std::all_of(text, text + colon, [](char c) { return c == '.'; });
      if (!dots_only) {
        const size_t name = CountIdentifierChars(text);
        if (name < colon) return ToInt(name);
      }
      length = colon + 2;
    }
  }
  if (start && !IsIdentifierStart(text[length])) return ToInt(length);
  length += CountIdentifierChars(text + length);
  if (rest && text[length] == '.') length += std::strlen(text + length);
  return ToInt(length);
}

int VarRefLength(const char* text) {
  if (!text) return 0;
  size_t length = text[0] == '(' ? GroupLength(text) : 0;
  length += static_cast<size_t>(IdentifierLength(text + length, true, true, false));
  for (;;) {
    const char c = text[length];
    if (c == '.') {
      ++length;
      if (IsIdentifierStart(text[length])) length += CountIdentifierChars(text + length);
    } else if (c == '(' || c == '[') {
      length += GroupLength(text + length);
      break;
    } else {
      break;
    }
  }
  return ToInt(length);
}

const char* MemFind(const char* haystack, const char* needle, long haystack_length, long needle_length) {
  if (!haystack || !needle || haystack_length <= 0) return nullptr;
  const size_t n = needle_length < 0 ? std::strlen(needle) : static_cast<size_t>(needle_length);
  return static_cast<const char*>(::memmem(haystack, static_cast<size_t>(haystack_length), needle, n));
}

size_t CountLines(const char* text, size_t n) {
  size_t lines = 0;
  for (size_t i = 0; text && i < n && text[i]; ++i) {
    if (text[i] == '\n') ++lines;
  }
  return lines;
}

GStr FirstLine(const GStr& text) {
  const std::string_view view = text.view();
  return GStr(view.substr(0, view.find_first_of("\r\n")));
}

size_t LastLineLength(const char* text) {
  if (!text) return 0;
  const char* last = std::strrchr(text, '\n');
  return std::strlen(last ? last + 1 : text);
}

uint16_t HashBytes(const void* bytes, size_t length) {
  if (!bytes) return 0xDEAD;
  const unsigned char* data = static_cast<const unsigned char*>(bytes);
  // h = h * 53 + byte, kept to 16 bits. Arithmetic modulo 2^32 keeps the low
  // 16 bits right, so four bytes are folded per step: only one multiply per
  // step waits for the previous one.
  constexpr uint32_t k1 = 53, k2 = k1 * k1, k3 = k2 * k1, k4 = k3 * k1;
  uint32_t h = static_cast<uint32_t>(length * 6151);
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes per step: the bytes, widened to 16-bit lanes, are
  // multiplied by the powers of 53 they carry and summed in pairs (pmaddwd).
  // The lanes multiply as signed numbers, which changes the products only
  // by multiples of 2^16, so the low 16 bits of the hash stay right.
  if (length >= 16) {
    alignas(16) static constexpr int16_t kFirstHalf[8] = {
        static_cast<int16_t>(PowerOf53(15)), static_cast<int16_t>(PowerOf53(14)),
        static_cast<int16_t>(PowerOf53(13)), static_cast<int16_t>(PowerOf53(12)),
        static_cast<int16_t>(PowerOf53(11)), static_cast<int16_t>(PowerOf53(10)),
        static_cast<int16_t>(PowerOf53(9)), static_cast<int16_t>(PowerOf53(8))};
    alignas(16) static constexpr int16_t kSecondHalf[8] = {
        static_cast<int16_t>(PowerOf53(7)), static_cast<int16_t>(PowerOf53(6)), static_cast<int16_t>(PowerOf53(5)),
        static_cast<int16_t>(PowerOf53(4)), static_cast<int16_t>(PowerOf53(3)), static_cast<int16_t>(PowerOf53(2)),
        static_cast<int16_t>(PowerOf53(1)), static_cast<int16_t>(PowerOf53(0))};
    constexpr uint32_t k16 = PowerOf53(16);
    const __m128i first_half = _mm_load_si128(reinterpret_cast<const __m128i*>(kFirstHalf));
    const __m128i second_half = _mm_load_si128(reinterpret_cast<const __m128i*>(kSecondHalf));
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= length; i += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
      __m128i sums = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(block, zero), first_half),
                                   _mm_madd_epi16(_mm_unpackhi_epi8(block, zero), second_half));
      sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, _MM_SHUFFLE(1, 0, 3, 2)));
      sums = _mm_add_epi32(sums, _mm_shuffle_epi32(sums, _MM_SHUFFLE(2, 3, 0, 1)));
      h = h * k16 + static_cast<uint32_t>(_mm_cvtsi128_si32(sums));
    }
  }
#endif
  for (; i + 4 <= length; i += 4) {
    h = h * k4 + (data[i] * k3 + data[i + 1] * k2 + data[i + 2] * k1 + data[i + 3]);
  }
  for (; i < length; ++i) h = h * k1 + data[i];
  return static_cast<uint16_t>(h);
}

GStr HexText(const void* bytes, size_t length, bool upper_case) {
  const auto* data = static_cast<const unsigned char*>(bytes);
  const char* const digits = upper_case ? kUpperHexDigits : kHexDigits;
  GStr text;
  char* out = text.GetBuffer(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0F];
  }
  text.ReleaseBuffer(length * 2);
  return text;
}

uint16_t TextHash(const GStr& text) { return HashBytes(text.c_str(), text.GetLength()); }

void ReadLine(std::istream& stream, GStr& line, char delimiter) {
  using Traits = std::char_traits<char>;
  const Traits::int_type delimiter_int = Traits::to_int_type(delimiter);
  line.Empty();
  char piece[512];
  for (;;) {
    stream.get(piece, sizeof piece, delimiter);
    line.Append(piece, static_cast<size_t>(stream.gcount()));
    if (!stream.good()) break;
    const Traits::int_type next = stream.peek();
    if (Traits::eq_int_type(next, Traits::eof()) || Traits::eq_int_type(next, delimiter_int)) break;
  }
  // get() fails when it reads nothing, as it does on an empty line.
  if (line.IsEmpty()) stream.clear(stream.rdstate() & ~std::ios::failbit);
  if (stream.good() && Traits::eq_int_type(stream.peek(), delimiter_int)) stream.ignore(1);
}
