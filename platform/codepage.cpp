// Windows-1252 case tables and the code-page conversions through UTF-16:
// tables of our own for 1252, 850 and 437, our own UTF-8 coder, iconv for the
// other code pages.
#include "platform/codepage.h"

#include <iconv.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/lasterror.h"
#include "platform/winerror.h"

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

// ---------------------------------------------------------------------------
// Single-byte code pages of our own: bytes 0x00-0x7F are ASCII, the table
// gives the UTF-16 unit of each byte 0x80-0xFF. The bytes 1252 leaves
// undefined map to the control character of the same number.

constexpr char16_t k1252High[128] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,  // A0
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,  // A8
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,  // B8
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,  // C0
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,  // C8
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,  // D0
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,  // D8
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,  // E0
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,  // E8
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,  // F0
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,  // F8
};

constexpr char16_t k850High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,  // B0
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,  // C8
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,  // D0
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,  // D8
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,  // E0
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,  // E8
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,  // F0
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,  // F8
};

constexpr char16_t k437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// The character a code page writes for one it lacks.
constexpr char kDefaultChar = '?';
// The character broken UTF-8 and undecodable bytes become.
constexpr char16_t kReplacementChar = 0xFFFD;

// One single-byte code page of our own with its reverse table, built on
// first use: for each UTF-16 unit its byte + 1, or 0 when the page lacks it.
class TablePage {
 public:
  explicit TablePage(const char16_t* high) : high_(high) {}

  char16_t ToWide(unsigned char c) const { return c < 0x80 ? c : high_[c - 0x80]; }

  // The byte of the unit, or -1 when the page lacks it.
  int FromWide(char16_t unit) const {
    if (unit < 0x80) return unit;
    const uint16_t entry = Reverse()[unit];
    return entry ? entry - 1 : -1;
  }

 private:
  const std::array<uint16_t, 0x10000>& Reverse() const {
    std::call_once(reverse_once_, [this] {
      reverse_ = std::make_unique<std::array<uint16_t, 0x10000>>();
      reverse_->fill(0);
      for (int c = 0x80; c < 0x100; ++c) (*reverse_)[high_[c - 0x80]] = static_cast<uint16_t>(c + 1);
    });
    return *reverse_;
  }

  const char16_t* high_;
  mutable std::once_flag reverse_once_;
  mutable std::unique_ptr<std::array<uint16_t, 0x10000>> reverse_;
};

// The code pages with tables of our own.
const TablePage* FindTablePage(unsigned number) {
  static const TablePage k1252(k1252High);
  static const TablePage k850(k850High);
  static const TablePage k437(k437High);
  struct Row {
    unsigned number;
    const TablePage* page;
  };
  static const Row rows[] = {{1252, &k1252}, {850, &k850}, {437, &k437}};
  for (const Row& row : rows) {
    if (row.number == number) return row.page;
  }
  return nullptr;
}

// Code pages converted by iconv, with the name iconv knows them by.
// single_byte_c1: a Windows single-byte page whose undefined bytes in
// 0x80-0x9F map to the control character of the same number.
struct IconvPageRow {
  unsigned number;
  const char* name;
  bool single_byte_c1;
};
constexpr IconvPageRow kIconvPages[] = {
    {37, "IBM037", false},         {500, "IBM500", false},          {708, "ISO-8859-6", false},
    {737, "CP737", false},         {775, "CP775", false},           {852, "CP852", false},
    {855, "CP855", false},         {857, "CP857", false},           {858, "CP858", false},
    {860, "CP860", false},         {861, "CP861", false},           {862, "CP862", false},
    {863, "CP863", false},         {864, "CP864", false},           {865, "CP865", false},
    {866, "CP866", false},         {869, "CP869", false},           {870, "IBM870", false},
    {874, "WINDOWS-874", true},    {875, "CP875", false},           {932, "CP932", false},
    {936, "CP936", false},         {949, "CP949", false},           {950, "BIG5", false},
    {1026, "IBM1026", false},      {1047, "IBM1047", false},        {1140, "IBM1140", false},
    {1141, "IBM1141", false},      {1142, "IBM1142", false},        {1143, "IBM1143", false},
    {1144, "IBM1144", false},      {1145, "IBM1145", false},        {1146, "IBM1146", false},
    {1147, "IBM1147", false},      {1148, "IBM1148", false},        {1149, "IBM1149", false},
    {1250, "WINDOWS-1250", true},  {1251, "WINDOWS-1251", true},    {1253, "WINDOWS-1253", true},
    {1254, "WINDOWS-1254", true},  {1255, "WINDOWS-1255", true},    {1256, "WINDOWS-1256", true},
    {1257, "WINDOWS-1257", true},  {1258, "WINDOWS-1258", true},    {1361, "JOHAB", false},
    {10000, "MACINTOSH", false},   {10007, "MAC-CYRILLIC", false},  {10029, "MAC-CENTRALEUROPE", false},
    {10079, "MAC-IS", false},      {20127, "ANSI_X3.4-1968", false}, {20866, "KOI8-R", false},
    {20932, "EUC-JP", false},      {21866, "KOI8-U", false},        {28591, "ISO-8859-1", false},
    {28592, "ISO-8859-2", false},  {28593, "ISO-8859-3", false},    {28594, "ISO-8859-4", false},
    {28595, "ISO-8859-5", false},  {28596, "ISO-8859-6", false},    {28597, "ISO-8859-7", false},
    {28598, "ISO-8859-8", false},  {28599, "ISO-8859-9", false},    {28603, "ISO-8859-13", false},
    {28605, "ISO-8859-15", false}, {50220, "ISO-2022-JP", false},   {50225, "ISO-2022-KR", false},
    {51932, "EUC-JP", false},      {51936, "EUC-CN", false},        {51949, "EUC-KR", false},
    {54936, "GB18030", false},     {65000, "UTF-7", false},
};

const IconvPageRow* FindIconvPage(unsigned number) {
  for (const auto& row : kIconvPages) {
    if (row.number == number) return &row;
  }
  return nullptr;
}

// Writes converted units to the caller's buffer as far as its capacity
// goes (a capacity of 0: only counts them); remembers how many were produced.
template <class Unit>
class Sink {
 public:
  Sink(Unit* out, size_t capacity) : out_(out), capacity_(capacity) {}

  void Put(Unit unit) {
    if (count_ < capacity_) out_[count_] = unit;
    ++count_;
  }
  size_t Count() const { return count_; }
  bool Overflowed() const { return capacity_ && count_ > capacity_; }

 private:
  Unit* out_;
  size_t capacity_;
  size_t count_ = 0;
};

// Ends a conversion as the platform does: the unit count, or 0 with 122.
template <class Unit>
size_t Finish(const Sink<Unit>& sink) {
  if (sink.Overflowed()) {
    platform::SetLastError(platform::ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return sink.Count();
}

size_t Fail(unsigned error) {
  platform::SetLastError(error);
  return 0;
}

// ---------------------------------------------------------------------------
// UTF-8

void PutCodePoint(Sink<char16_t>& out, unsigned cp) {
  if (cp < 0x10000) {
    out.Put(static_cast<char16_t>(cp));
    return;
  }
  cp -= 0x10000;
  out.Put(static_cast<char16_t>(0xD800 | (cp >> 10)));
  out.Put(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
}

// Decodes UTF-8; every maximal ill-formed part (a stray byte, a truncated or
// over-long sequence, an encoded surrogate) becomes one U+FFFD.
void DecodeUtf8(const unsigned char* s, size_t n, Sink<char16_t>& out) {
  size_t i = 0;
  while (i < n) {
    const unsigned lead = s[i];
    if (lead < 0x80) {
      out.Put(static_cast<char16_t>(lead));
      ++i;
      continue;
    }
    unsigned need;
    unsigned cp;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      cp = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      cp = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out.Put(kReplacementChar);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool complete = true;
    for (unsigned k = 0; k < need; ++k, ++j) {
      if (j >= n || s[j] < low || s[j] > high) {
        complete = false;
        break;
      }
      cp = (cp << 6) | (s[j] & 0x3F);
      low = 0x80;
      high = 0xBF;
    }
    i = j;
    if (complete) {
      PutCodePoint(out, cp);
    } else {
      out.Put(kReplacementChar);
    }
  }
}

// Whether the unit at w[i] (of n) is a high surrogate that a low one
// follows: the two stand for one character beyond U+FFFF.
bool StartsSurrogatePair(const char16_t* w, size_t n, size_t i) {
  return w[i] >= 0xD800 && w[i] <= 0xDBFF && i + 1 < n && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF;
}

// Encodes UTF-16 as UTF-8; a lone surrogate becomes U+FFFD.
void EncodeUtf8(const char16_t* w, size_t n, Sink<char>& out) {
  for (size_t i = 0; i < n; ++i) {
    unsigned cp = w[i];
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (StartsSurrogatePair(w, n, i)) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
        ++i;
      } else {
        cp = kReplacementChar;
      }
    }
    if (cp < 0x80) {
      out.Put(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.Put(static_cast<char>(0xC0 | (cp >> 6)));
      out.Put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.Put(static_cast<char>(0xE0 | (cp >> 12)));
      out.Put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.Put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.Put(static_cast<char>(0xF0 | (cp >> 18)));
      out.Put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.Put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.Put(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
}

// ---------------------------------------------------------------------------
// iconv

constexpr const char kIconvWide[] = "UTF-16LE";
const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);

// A converter of one direction for one code page. For the Windows
// single-byte pages it also knows which bytes 0x80-0x9F iconv rejects.
struct IconvEntry {
  unsigned number = 0;
  bool to_wide = false;
  iconv_t cd = kNoIconv;
  unsigned rejected_c1 = 0;  // bit b: byte 0x80 + b is undefined
};

// The calling thread's open converters, closed when the thread ends.
class IconvCache {
 public:
  IconvCache() = default;
  IconvCache(const IconvCache&) = delete;
  IconvCache& operator=(const IconvCache&) = delete;
  ~IconvCache() {
    for (const IconvEntry& entry : entries_) iconv_close(entry.cd);
  }

  // The converter, or null when iconv cannot open it.
  IconvEntry* Get(const IconvPageRow& page, bool to_wide) {
    for (IconvEntry& entry : entries_) {
      if (entry.number == page.number && entry.to_wide == to_wide) return &entry;
    }
    IconvEntry entry;
    entry.number = page.number;
    entry.to_wide = to_wide;
    entry.cd = to_wide ? iconv_open(kIconvWide, page.name) : iconv_open(page.name, kIconvWide);
    if (entry.cd == kNoIconv) return nullptr;
    if (page.single_byte_c1) entry.rejected_c1 = RejectedC1(page.name);
    entries_.push_back(entry);
    return &entries_.back();
  }

 private:
  static unsigned RejectedC1(const char* name) {
    const iconv_t cd = iconv_open(kIconvWide, name);
    if (cd == kNoIconv) return 0;
    unsigned rejected = 0;
    for (unsigned b = 0; b < 32; ++b) {
      char byte = static_cast<char>(0x80 + b);
      char wide[4];
      char* in = &byte;
      size_t in_left = 1;
      char* out = wide;
      size_t out_left = sizeof wide;
      if (iconv(cd, &in, &in_left, &out, &out_left) == static_cast<size_t>(-1)) rejected |= 1u << b;
    }
    iconv_close(cd);
    return rejected;
  }

  std::deque<IconvEntry> entries_;  // entries never move
};

thread_local IconvCache t_iconv;

// Runs iconv over the whole input, appending the output to result. On
// input iconv rejects, on_reject(position, remaining, truncated) appends
// the replacement and returns how many input bytes it stands for;
// truncated says that the input ends inside a character.
template <class Result, class OnReject>
void IconvAll(iconv_t cd, const char* input, size_t length, Result& result, OnReject on_reject) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char buffer[4096];
  char* in = const_cast<char*>(input);
  size_t in_left = length;
  auto take = [&](char* end) {
    const size_t bytes = static_cast<size_t>(end - buffer);
    result.append(reinterpret_cast<const typename Result::value_type*>(buffer),
                  bytes / sizeof(typename Result::value_type));
  };
  bool flushed = false;
  while (!flushed) {
    char* out = buffer;
    size_t out_left = sizeof buffer;
    size_t rc;
    if (in_left) {
      rc = iconv(cd, &in, &in_left, &out, &out_left);
    } else {
      // All input taken: let a stateful page write its closing sequence.
      rc = iconv(cd, nullptr, nullptr, &out, &out_left);
      flushed = rc != static_cast<size_t>(-1);
    }
    const int error = errno;
    take(out);
    if (rc != static_cast<size_t>(-1) || error == E2BIG) continue;
    if (in_left == 0) break;
    const size_t used = on_reject(in, in_left, error == EINVAL);
    in += used;
    in_left -= used;
  }
}

size_t IconvToWide(const IconvPageRow& page, const char* bytes, size_t length, char16_t* wide,
                   size_t capacity) {
  IconvEntry* entry = t_iconv.Get(page, true);
  if (!entry) return Fail(platform::ERROR_INVALID_PARAMETER);
  std::u16string result;
  IconvAll(entry->cd, bytes, length, result, [&](const char* at, size_t left, bool truncated) {
    const unsigned char byte = static_cast<unsigned char>(*at);
    const bool c1_hole = byte >= 0x80 && byte < 0xA0 && (entry->rejected_c1 >> (byte - 0x80)) & 1;
    result.push_back(c1_hole ? static_cast<char16_t>(byte) : kReplacementChar);
    return truncated ? left : size_t{1};
  });
  // A stateful page can swallow a whole input that never completes a
  // character (UTF-7 "+c"); the conversion still succeeds, with one
  // replacement character, since an empty result would read as a failure.
  if (result.empty() && length > 0) result.push_back(kReplacementChar);
  Sink<char16_t> sink(wide, capacity);
  for (char16_t unit : result) sink.Put(unit);
  return Finish(sink);
}

size_t IconvFromWide(const IconvPageRow& page, const char16_t* wide, size_t length, char* bytes,
                     size_t capacity) {
  IconvEntry* entry = t_iconv.Get(page, false);
  if (!entry) return Fail(platform::ERROR_INVALID_PARAMETER);
  std::string result;
  IconvAll(entry->cd, reinterpret_cast<const char*>(wide), length * sizeof(char16_t), result,
           [&](const char* at, size_t left, bool) {
             // One default character per rejected character, as the table
             // pages do: a surrogate pair is one.
             char16_t units[2] = {};
             std::memcpy(units, at, left < sizeof units ? sizeof(char16_t) : sizeof units);
             const char16_t unit = units[0];
             const bool c1_hole = unit >= 0x80 && unit < 0xA0 && (entry->rejected_c1 >> (unit - 0x80)) & 1;
             result.push_back(c1_hole ? static_cast<char>(unit) : kDefaultChar);
             return StartsSurrogatePair(units, left / sizeof(char16_t), 0) ? sizeof units : sizeof(char16_t);
           });
  Sink<char> sink(bytes, capacity);
  for (char byte : result) sink.Put(byte);
  return Finish(sink);
}

// ---------------------------------------------------------------------------

unsigned CodePageFromEnvironment(const char* name, unsigned fallback) {
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  char* end = nullptr;
  const unsigned long number = std::strtoul(value, &end, 10);
  if (*end || number == 0 || number > 0xFFFF) return fallback;
  return static_cast<unsigned>(number);
}

unsigned Resolve(unsigned code_page) {
  if (code_page == kAnsi) return AnsiCodePage();
  if (code_page == kOem) return OemCodePage();
  return code_page;
}

}  // namespace

unsigned char ToLower1252(unsigned char c) { return Tables().lower[c]; }

unsigned char ToUpper1252(unsigned char c) { return Tables().upper[c]; }

namespace {

// A UTF-16 unit mapped as its Windows-1252 byte is by map_byte; a unit that
// page lacks stays as it is.
char16_t MapUnit1252(char16_t unit, unsigned char (*map_byte)(unsigned char)) {
  const TablePage& page = *FindTablePage(1252);
  const int byte = page.FromWide(unit);
  return byte < 0 ? unit : page.ToWide(map_byte(static_cast<unsigned char>(byte)));
}

// How two names of which one is a prefix of the other compare: the shorter first.
int CompareLengths(size_t alen, size_t blen) {
  if (alen == blen) return 0;
  return alen < blen ? -1 : 1;
}

}  // namespace

char16_t ToLowerUnit1252(char16_t unit) { return MapUnit1252(unit, ToLower1252); }

char16_t ToUpperUnit1252(char16_t unit) { return MapUnit1252(unit, ToUpper1252); }

int CompareNoCase1252(const char* a, size_t alen, const char* b, size_t blen) {
  const auto& lower = Tables().lower;
  const size_t n = alen < blen ? alen : blen;
  for (size_t i = 0; i < n; ++i) {
    const int ca = lower[static_cast<unsigned char>(a[i])];
    const int cb = lower[static_cast<unsigned char>(b[i])];
    if (ca != cb) return ca - cb;
  }
  return CompareLengths(alen, blen);
}

namespace {

// Walks a name byte by byte as CompareNoCase folds it: the byte at each
// position, lower-cased when it is an ASCII letter or (under a single-byte
// code page, or outside any well-formed UTF-8 character) by the table.
class NameFolder {
 public:
  NameFolder(const char* text, size_t length, bool utf8) : text_(text, length), utf8_(utf8) {}

  // The folded byte at i; positions are visited in order from 0.
  unsigned char At(size_t i) {
    const auto byte = static_cast<unsigned char>(text_[i]);
    if (kept_ > 0) {
      --kept_;
      return byte;
    }
    if (utf8_ && byte >= 0x80) {
      const size_t length = Utf8CharacterLength(text_, i);
      if (length > 0) {
        kept_ = length - 1;
        return byte;
      }
    }
    return Tables().lower[byte];
  }

 private:
  std::string_view text_;
  bool utf8_;
  size_t kept_ = 0;  // bytes still to come of a character kept whole
};

// Compares two names from position i on, where every byte before i is
// ASCII and the names agree there: through ASCII by the table, and from the
// first byte that is not ASCII on one side (where, as all before it is
// ASCII, a character may start on both) as the code page reads them. Out of
// line, so that the path for names of ASCII alone stays short.
[[gnu::noinline]] int CompareNoCaseFrom(const char* a, size_t alen, const char* b, size_t blen, size_t i) {
  const auto& lower = Tables().lower;
  const size_t n = alen < blen ? alen : blen;
  for (; i < n; ++i) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[i]);
    if ((ca | cb) >= 0x80) break;
    if (lower[ca] != lower[cb]) return lower[ca] - lower[cb];
  }
  if (i < n) {
    if (AnsiCodePage() != kUtf8) return CompareNoCase1252(a + i, alen - i, b + i, blen - i);
    NameFolder fold_a(a + i, alen - i, true);
    NameFolder fold_b(b + i, blen - i, true);
    for (size_t k = 0; i + k < n; ++k) {
      const int ca = fold_a.At(k);
      const int cb = fold_b.At(k);
      if (ca != cb) return ca - cb;
    }
  }
  return CompareLengths(alen, blen);
}

// The fast path reads names as words of eight bytes, the first byte lowest.
constexpr uint64_t kEveryByte = 0x0101010101010101u;
constexpr uint64_t kHighBits = 0x80 * kEveryByte;

uint64_t LoadWord(const char* text) {
  uint64_t word;
  std::memcpy(&word, text, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

uint64_t LoadHalfWord(const char* text) {
  uint32_t half;
  std::memcpy(&half, text, sizeof half);
  if constexpr (std::endian::native == std::endian::big) half = __builtin_bswap32(half);
  return half;
}

// A name of 1 to 7 bytes as one word: its first four bytes and its last four
// (which overlap them) from four bytes on, else its bytes 0, n/2 and n-1.
// Either way each byte of the name lies in the word, some twice, and in the
// name's order, so the first byte in which two such words of names of
// length n differ stands where the names first differ.
uint64_t LoadShortName(const char* text, size_t n) {
  if (n >= 4) return LoadHalfWord(text) | LoadHalfWord(text + n - 4) << 32;
  const auto byte = [text](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(text[i])); };
  return byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16;
}

// A word of ASCII bytes with its upper-case letters lowered, all bytes at
// once: a byte plus 0x3F reaches the high bit from 'A' on, a byte plus 0x25
// from past 'Z' on, and as no byte has the high bit set neither sum
// carries into the next byte.
uint64_t LowerAsciiWord(uint64_t word) {
  const uint64_t from_a = word + (0x80 - 'A') * kEveryByte;
  const uint64_t past_z = word + (0x80 - 'Z' - 1) * kEveryByte;
  return word | (from_a & ~past_z & kHighBits) >> 2;
}

// Compares two words of ASCII bytes as their first lowered bytes that
// differ compare (0 when none does): the same answer the table gives.
int CompareAsciiWords(uint64_t wa, uint64_t wb) {
  const uint64_t la = LowerAsciiWord(wa);
  const uint64_t lb = LowerAsciiWord(wb);
  if (la == lb) return 0;
  const int shift = std::countr_zero(la ^ lb) & ~7;
  return static_cast<int>(la >> shift & 0xFF) - static_cast<int>(lb >> shift & 0xFF);
}

// Compares names whose shorter one has eight bytes or more, a word at a
// time. The last word ends where the shorter name ends and may overlap the
// one before it, whose bytes are equal: the first difference in it is the
// names' first. Out of line, so that the path for short names needs no
// registers of its own to save.
[[gnu::noinline]] int CompareLongNames(const char* a, size_t alen, const char* b, size_t blen, size_t n) {
  for (size_t i = 0;; i = i + 16 <= n ? i + 8 : n - 8) {
    const uint64_t wa = LoadWord(a + i);
    const uint64_t wb = LoadWord(b + i);
    if ((wa | wb) & kHighBits) return CompareNoCaseFrom(a, alen, b, blen, i);
    if (const int order = CompareAsciiWords(wa, wb)) return order;
    if (i + 8 == n) return CompareLengths(alen, blen);
  }
}

}  // namespace

int CompareNoCase(const char* a, size_t alen, const char* b, size_t blen) {
  // ASCII folds alike under every code page: words of ASCII bytes compare
  // here, and the first word with a byte beyond ASCII on either side hands
  // the names over to the code page.
  const size_t n = alen < blen ? alen : blen;
  if (n >= 8) return CompareLongNames(a, alen, b, blen, n);
  if (n > 0) {
    const uint64_t wa = LoadShortName(a, n);
    const uint64_t wb = LoadShortName(b, n);
    if ((wa | wb) & kHighBits) return CompareNoCaseFrom(a, alen, b, blen, 0);
    if (const int order = CompareAsciiWords(wa, wb)) return order;
  }
  return CompareLengths(alen, blen);
}

bool SameLengthEqualsNoCase(const char* a, const char* b, size_t length) {
  // Short names of ASCII alone are equal when their lowered words are: no
  // need to find where they differ.
  if (length > 0 && length < 8) {
    const uint64_t wa = LoadShortName(a, length);
    const uint64_t wb = LoadShortName(b, length);
    if (!((wa | wb) & kHighBits)) return LowerAsciiWord(wa) == LowerAsciiWord(wb);
  }
  return CompareNoCase(a, length, b, length) == 0;
}

bool LowerAsciiInto(const char* text, size_t length, char* out) {
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, text + i, sizeof word);
    if (word & kHighBits) return false;
    word = LowerAsciiWord(word);
    std::memcpy(out + i, &word, sizeof word);
  }
  for (; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) return false;
    out[i] = static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte | 0x20 : byte);
  }
  return true;
}

void LowerNameInPlace(char* text, size_t length) {
  NameFolder fold(text, length, AnsiCodePage() == kUtf8);
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(fold.At(i));
}

size_t Utf8CharacterLength(std::string_view text, size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // The second byte's range narrows after E0, ED, F0 and F4, as in DecodeUtf8.
  size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(text[i + k]);
    if (byte < low || byte > high) return 0;
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

bool IsWellFormedUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t length = Utf8CharacterLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

char32_t Utf8CharacterAt(std::string_view text, size_t i, size_t length) {
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = static_cast<unsigned char>(text[i]) & kLeadBits[length];
  for (size_t k = 1; k < length; ++k) c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return c;
}

size_t WriteUtf8Character(char32_t c, char* out) {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  const size_t length = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  static constexpr unsigned char kLeadMarks[] = {0, 0, 0xC0, 0xE0, 0xF0};
  for (size_t k = length - 1; k > 0; --k) {
    out[k] = static_cast<char>(0x80 | (c & 0x3F));
    c >>= 6;
  }
  out[0] = static_cast<char>(kLeadMarks[length] | c);
  return length;
}

unsigned AnsiCodePage() {
  static const unsigned page = CodePageFromEnvironment("FENNOR_ACP", kUtf8);
  return page;
}

unsigned OemCodePage() {
  static const unsigned page = CodePageFromEnvironment("FENNOR_OEMCP", 850);
  return page;
}

bool KeepsAscii(unsigned code_page) {
  const unsigned page = Resolve(code_page);
  if (page == kUtf8 || FindTablePage(page)) return true;
  const IconvPageRow* row = FindIconvPage(page);
  return row && row->single_byte_c1;
}

size_t MultiByteToWideChar(unsigned code_page, const char* bytes, size_t length, char16_t* wide,
                           size_t capacity) {
  const unsigned page = Resolve(code_page);
  if (length == 0 || !bytes || (capacity && !wide)) return Fail(platform::ERROR_INVALID_PARAMETER);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
  if (const TablePage* table = FindTablePage(page)) {
    if (capacity == 0) return length;
    if (capacity < length) return Fail(platform::ERROR_INSUFFICIENT_BUFFER);
    for (size_t i = 0; i < length; ++i) wide[i] = table->ToWide(in[i]);
    return length;
  }
  if (page == kUtf8) {
    Sink<char16_t> sink(wide, capacity);
    DecodeUtf8(in, length, sink);
    return Finish(sink);
  }
  if (const IconvPageRow* row = FindIconvPage(page)) return IconvToWide(*row, bytes, length, wide, capacity);
  return Fail(platform::ERROR_INVALID_PARAMETER);
}

size_t WideCharToMultiByte(unsigned code_page, const char16_t* wide, size_t length, char* bytes,
                           size_t capacity) {
  const unsigned page = Resolve(code_page);
  if (length == 0 || !wide || (capacity && !bytes)) return Fail(platform::ERROR_INVALID_PARAMETER);
  if (const TablePage* table = FindTablePage(page)) {
    // Each character the page lacks becomes one default character: a
    // surrogate pair one, a lone surrogate one.
    Sink<char> sink(bytes, capacity);
    for (size_t i = 0; i < length; ++i) {
      const int byte = table->FromWide(wide[i]);
      if (byte < 0 && StartsSurrogatePair(wide, length, i)) ++i;
      sink.Put(byte < 0 ? kDefaultChar : static_cast<char>(byte));
    }
    return Finish(sink);
  }
  if (page == kUtf8) {
    Sink<char> sink(bytes, capacity);
    EncodeUtf8(wide, length, sink);
    return Finish(sink);
  }
  if (const IconvPageRow* row = FindIconvPage(page)) return IconvFromWide(*row, wide, length, bytes, capacity);
  return Fail(platform::ERROR_INVALID_PARAMETER);
}

}  // namespace codepage
