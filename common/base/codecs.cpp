// Base64, URL, RFC 2047 and quoted-printable coders, and the code-page
// conversions through UTF-16 with their coded errors.
#include "common/base/codecs.h"

#include <array>
#include <cstring>
#include <string>

#include "common/base/byteorder.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/sysutil.h"
#include "platform/charclass.h"
#include "platform/codepage.h"
#include "platform/lasterror.h"

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
constexpr char kWordPlain[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!*+-/";

// Base64 groups per output line, and the line break after them.
constexpr size_t kGroupsPerLine = 18;
constexpr char kLineBreak[] = "\r\n";

// Header mode: lines are folded once the column reaches this.
constexpr size_t kHeaderFoldColumn = 72;
// The columns the first and each later encoded word start at, beyond the
// charset's own length.
constexpr size_t kFirstWordColumn = 25;
constexpr size_t kLaterWordColumn = 6;
// Body mode: a soft break comes once the column is above this.
constexpr size_t kBodySoftBreakColumn = 72;

// Membership of each byte in a character set given as text.
class ByteSet {
 public:
  constexpr explicit ByteSet(const char* members) {
    for (const char* p = members; *p; ++p) bits_[static_cast<unsigned char>(*p)] = true;
  }
  constexpr bool Has(unsigned char c) const { return bits_[c]; }

 private:
  std::array<bool, 256> bits_{};
};

constexpr ByteSet kUrlSafeSet(kUrlSafe);
constexpr ByteSet kWordPlainSet(kWordPlain);

// Value of each byte as a Base64 digit, or -1.
class Base64Values {
 public:
  constexpr Base64Values() {
    values_.fill(-1);
    for (int i = 0; i < 64; ++i) values_[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<signed char>(i);
  }
  constexpr int operator[](unsigned char c) const { return values_[c]; }

 private:
  std::array<signed char, 256> values_{};
};

constexpr Base64Values kBase64Values;

// Start of the run of blanks and tabs that ends at end (not before begin).
size_t TrailingBlanksStart(const char* s, size_t begin, size_t end) {
  while (end > begin && charclass::IsBlank(s[end - 1])) --end;
  return end;
}

void AppendHexByte(GStr& out, unsigned char c) {
  const char escape[3] = {'=', kUpperHexDigits[c >> 4], kUpperHexDigits[c & 0xF]};
  out.Append(escape, sizeof escape);
}

// A URL-escape digit: its low four bits, plus 9 for a letter.
unsigned UrlDigit(char c) {
  const unsigned folded = static_cast<unsigned char>(c) | 0x20;
  const bool letter = folded >= 'a' && folded <= 'z';
  return (static_cast<unsigned char>(c) & 0xF) + (letter ? 9 : 0);
}

// The UTF-16 unit that "%u" and the four characters at text spell.
char16_t UrlUnit(const char* text) {
  return static_cast<char16_t>(UrlDigit(text[2]) * 0x1000 + UrlDigit(text[3]) * 0x100 + UrlDigit(text[4]) * 0x10 +
                               UrlDigit(text[5]));
}

// Whether the rest bytes at text begin with a "%u" escape.
bool StartsUnitEscape(const char* text, size_t rest) {
  return rest >= 6 && text[0] == '%' && (text[1] == 'u' || text[1] == 'U');
}

// Writes the character of count UTF-16 units (one, or a surrogate pair) in
// the ANSI code page to out, "?" when the page lacks it; returns the number
// of bytes, at most four (UTF-8's longest form).
size_t AnsiBytes(const char16_t* units, size_t count, char* out) {
  const size_t written = codepage::WideCharToMultiByte(codepage::kAnsi, units, count, out, 4);
  if (written != 0) return written;
  out[0] = '?';
  return 1;
}

bool IsPrintableAscii(const GStr& text) {
  for (char c : text.view()) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

bool EncodeHeaderWords(GStr& text, const char* charset) {
  const size_t length = text.GetLength();
  if (length < kHeaderFoldColumn && IsPrintableAscii(text)) return false;
  const char* s = text.c_str();
  size_t begin = 0;
  size_t end = length;
  if (length >= 2 && s[0] == '"' && s[length - 1] == '"') {
    begin = 1;
    end = length - 1;
  }
  const size_t trailing = TrailingBlanksStart(s, begin, end);
  const size_t charset_length = std::strlen(charset);
  GStr out = GStr::Printf("=?%s?q?", charset);
  size_t column = charset_length + kFirstWordColumn;
  const bool utf8 = codepage::AnsiCodePage() == codepage::kUtf8;
  const std::string_view words(s, end);
  size_t character_end = begin;  // where the UTF-8 character being written ends
  for (size_t i = begin; i < end; ++i) {
    // Under UTF-8 a word never ends inside a character: a character that
    // would pass the column a single byte may reach starts the next word.
    const size_t character = utf8 && i >= character_end ? codepage::Utf8CharacterLength(words, i) : 0;
    const bool inside = i < character_end;
    if (!inside && (column >= kHeaderFoldColumn || column + 3 * character > kHeaderFoldColumn + 2)) {
      out.AppendFormat("?=\r\n =?%s?q?", charset);
      column = charset_length + kLaterWordColumn;
    }
    if (character > 0) character_end = i + character;
    const auto c = static_cast<unsigned char>(s[i]);
    if (i < trailing && c == ' ') {
      out += '_';
      column += 1;
    } else if (i < trailing && kWordPlainSet.Has(c)) {
      out += static_cast<char>(c);
      column += 1;
    } else {
      AppendHexByte(out, c);
      column += 3;
    }
  }
  out += "?=";
  text = out;
  return true;
}

void EncodeQuotedPrintable(GStr& text) {
  const char* s = text.c_str();
  const size_t length = text.GetLength();
  GStr out;
  size_t pos = 0;
  while (pos < length) {
    const char* feed = static_cast<const char*>(std::memchr(s + pos, '\n', length - pos));
    size_t end = feed ? static_cast<size_t>(feed - s) : length;
    const size_t next = feed ? end + 1 : length;
    if (feed && end > pos && s[end - 1] == '\r') --end;
    const size_t trailing = TrailingBlanksStart(s, pos, end);
    size_t column = 0;
    for (size_t i = pos; i < end; ++i) {
      if (column > kBodySoftBreakColumn) {
        out += "=\r\n";
        column = 0;
      }
      const auto c = static_cast<unsigned char>(s[i]);
      if (i < trailing && c < 0x7F && c != '=' && (c >= 0x20 || c == '\t')) {
        out += static_cast<char>(c);
        column += 1;
      } else {
        AppendHexByte(out, c);
        column += 3;
      }
    }
    out += "\r\n";
    pos = next;
  }
  text = out;
}

// Bytes of a code page as UTF-16; false with the last error set on failure.
bool Widen(std::string_view bytes, unsigned code_page, std::u16string* wide) {
  const size_t needed = codepage::MultiByteToWideChar(code_page, bytes.data(), bytes.size(), nullptr, 0);
  if (needed == 0) return false;
  wide->resize(needed);
  return codepage::MultiByteToWideChar(code_page, bytes.data(), bytes.size(), wide->data(), needed) == needed;
}

// UTF-16 as bytes of a code page; false with the last error set on failure.
bool Narrow(std::u16string_view wide, unsigned code_page, GStr* bytes) {
  const size_t needed = codepage::WideCharToMultiByte(code_page, wide.data(), wide.size(), nullptr, 0);
  if (needed == 0) return false;
  char* out = bytes->GetBuffer(needed);
  const size_t written = codepage::WideCharToMultiByte(code_page, wide.data(), wide.size(), out, needed);
  bytes->ReleaseBuffer(written);
  return written == needed;
}

// Converts between two code pages through UTF-16; failures raise S017
// naming the first conversion, as the callers report them.
GStr Convert(const GStr& text, unsigned from, unsigned to, const char* func) {
  if (text.IsEmpty()) return GStr();
  std::u16string wide;
  GStr result;
  if (!Widen(text.view(), from, &wide) || !Narrow(wide, to, &result)) {
    ThrowConversionError(func, "MultiByteToWideChar");
  }
  return result;
}

}  // namespace

void ThrowConversionError(const char* func, const char* winfunc) {
  const unsigned error = platform::GetLastError();
  refptr<GErrMsg> message = new GErrMsg('S', 17);
  message->SetParam("func", func);
  message->SetParam("winfunc", winfunc);
  message->SetParam("resultcode", GStr::Printf("0x%X", error));
  message->SetParam("description", Win32ErrorText(error));
  throw new GFuncExc(message.get());
}

GStr Base64Encode(const void* bytes, size_t length, bool line_breaks) {
  if (length == 0) return GStr();
  const auto* in = static_cast<const unsigned char*>(bytes);
  const size_t groups = length / 3;
  const size_t rest = length % 3;
  const size_t breaks = line_breaks ? groups / kGroupsPerLine : 0;
  const size_t size = (groups + (rest ? 1 : 0)) * 4 + breaks * 2;
  GStr out;
  char* p = out.GetBuffer(size);
  for (size_t g = 1; g <= groups; ++g, in += 3) {
    const unsigned v = static_cast<unsigned>(in[0]) << 16 | in[1] << 8 | in[2];
    *p++ = kBase64Alphabet[v >> 18];
    *p++ = kBase64Alphabet[(v >> 12) & 0x3F];
    *p++ = kBase64Alphabet[(v >> 6) & 0x3F];
    *p++ = kBase64Alphabet[v & 0x3F];
    if (line_breaks && g % kGroupsPerLine == 0) {
      *p++ = kLineBreak[0];
      *p++ = kLineBreak[1];
    }
  }
  if (rest) {
    const unsigned v = static_cast<unsigned>(in[0]) << 16 | (rest == 2 ? in[1] << 8 : 0);
    *p++ = kBase64Alphabet[v >> 18];
    *p++ = kBase64Alphabet[(v >> 12) & 0x3F];
    *p++ = rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
    *p++ = '=';
  }
  out.ReleaseBuffer(size);
  return out;
}

bool Base64Decode(std::string_view text, void* buffer, size_t* size) {
  const size_t capacity = *size;
  auto* out = static_cast<unsigned char*>(buffer);
  size_t written = 0;
  unsigned bits = 0;
  int digits = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    const int value = kBase64Values[static_cast<unsigned char>(text[i])];
    if (value < 0) continue;
    bits = bits << 6 | static_cast<unsigned>(value);
    if (++digits < 4) continue;
    if (capacity - written < 3) return false;
    out[written++] = static_cast<unsigned char>(bits >> 16);
    out[written++] = static_cast<unsigned char>(bits >> 8);
    out[written++] = static_cast<unsigned char>(bits);
    bits = 0;
    digits = 0;
  }
  if (i == text.size()) {
    if (digits != 0) return false;
    *size = written;
    return true;
  }
  if (digits == 1) return false;
  if (digits == 2) {
    if (capacity - written < 1) return false;
    out[written++] = static_cast<unsigned char>(bits >> 4);
  } else if (digits == 3) {
    if (capacity - written < 2) return false;
    out[written++] = static_cast<unsigned char>(bits >> 10);
    out[written++] = static_cast<unsigned char>(bits >> 2);
  }
  *size = written;
  return true;
}

void UrlEncode(GStr& text) {
  const size_t length = text.GetLength();
  const char* s = text.c_str();
  size_t first = 0;
  while (first < length && kUrlSafeSet.Has(static_cast<unsigned char>(s[first]))) ++first;
  if (first == length) return;
  GStr out;
  char* p = out.GetBuffer(length * 3);
  std::memcpy(p, s, first);
  size_t used = first;
  for (size_t i = first; i < length; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kUrlSafeSet.Has(c)) {
      p[used++] = static_cast<char>(c);
    } else {
      p[used++] = '%';
      p[used++] = kUpperHexDigits[c >> 4];
      p[used++] = kUpperHexDigits[c & 0xF];
    }
  }
  out.ReleaseBuffer(used);
  text = out;
}

size_t UrlDecode(char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '+') text[i] = ' ';
  }
  size_t out = 0;
  size_t in = 0;
  while (in < length) {
    if (text[in] != '%') {
      text[out++] = text[in++];
      continue;
    }
    const size_t rest = length - in;
    if (rest > 1 && (text[in + 1] == 'u' || text[in + 1] == 'U')) {
      if (rest < 6) break;
      // A high surrogate followed by an escaped low one is one character.
      // Its bytes (at most four, UTF-8's longest form) never outgrow the
      // six or twelve characters they replace.
      char16_t units[2] = {UrlUnit(text + in), 0};
      size_t count = 1;
      if (units[0] >= 0xD800 && units[0] < 0xDC00 && StartsUnitEscape(text + in + 6, rest - 6)) {
        units[1] = UrlUnit(text + in + 6);
        if (units[1] >= 0xDC00 && units[1] < 0xE000) count = 2;
      }
      char bytes[4];
      const size_t written = AnsiBytes(units, count, bytes);
      std::memcpy(text + out, bytes, written);
      out += written;
      in += 6 * count;
    } else {
      if (rest < 3) break;
      text[out++] = static_cast<char>(UrlDigit(text[in + 1]) * 0x10 + UrlDigit(text[in + 2]));
      in += 3;
    }
  }
  std::memmove(text + out, text + in, length - in);
  return out + length - in;
}

void UrlDecode(char* text) { text[UrlDecode(text, std::strlen(text))] = 0; }

bool MimeEncodeWord(GStr& text, const char* charset) {
  if (charset) return EncodeHeaderWords(text, charset);
  EncodeQuotedPrintable(text);
  return true;
}

GStr ToUtf8(const GStr& text, unsigned code_page) { return Convert(text, code_page, codepage::kUtf8, "ToUtf8"); }

GStr FromUtf8(const GStr& text, unsigned code_page) { return Convert(text, codepage::kUtf8, code_page, "FromUtf8"); }

GStr WideToString(std::u16string_view wide) {
  GStr result;
  if (wide.empty()) return result;
  if (!Narrow(wide, codepage::kAnsi, &result)) ThrowConversionError("WideToString", "WideCharToMultiByte");
  return result;
}

GStr ClsidToString(const platform::Guid& clsid) { return WideToString(platform::StringFromClsid(clsid)); }

platform::HRESULT GuidFromString(const GStr& text, platform::Guid* guid) {
  std::u16string wide;
  if (!text.IsEmpty() && !Widen(text.view(), codepage::kAnsi, &wide)) wide.clear();
  return platform::IidFromString(wide, guid);
}
