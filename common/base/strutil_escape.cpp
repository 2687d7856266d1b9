// Text utilities, escape family. Each byte-for-text escape is a table of 256
// replacements walked by one routine, which measures the result first and
// writes it in a single allocation.
#include "common/base/strutil_escape.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/byteorder.h"
#include "platform/charclass.h"
#include "platform/codepage.h"

namespace {

// What one byte becomes: nothing (length 0, the byte stays) or up to seven
// bytes of replacement.
struct Replacement {
  unsigned char length = 0;
  char bytes[7] = {};
};
using ReplacementTable = std::array<Replacement, 256>;

constexpr Replacement Literal(std::string_view text) {
  Replacement r;
  r.length = static_cast<unsigned char>(text.size());
  for (size_t i = 0; i < text.size(); ++i) r.bytes[i] = text[i];
  return r;
}

constexpr Replacement Prefixed(char prefix, int c) {
  Replacement r;
  r.length = 2;
  r.bytes[0] = prefix;
  r.bytes[1] = static_cast<char>(c);
  return r;
}

// "&#N;" for N below 100.
constexpr Replacement DecimalReference(int c) {
  Replacement r = Literal("&#");
  if (c >= 10) r.bytes[r.length++] = static_cast<char>('0' + c / 10);
  r.bytes[r.length++] = static_cast<char>('0' + c % 10);
  r.bytes[r.length++] = ';';
  return r;
}

// RTF's "\'xx" with lower-case hexadecimal digits.
constexpr Replacement RtfHex(int c) {
  Replacement r = Literal("\\'");
  r.bytes[r.length++] = kHexDigits[c >> 4];
  r.bytes[r.length++] = kHexDigits[c & 15];
  return r;
}

constexpr bool IsAsciiAlnumOrUnderscore(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// With keep_layout, tab, line feed and carriage return stay as they are;
// with keep_quotes the quotes do; with euro, the Windows-1252 euro sign 0x80
// becomes a reference (under UTF-8 that byte belongs to a character, which
// must pass whole).
constexpr ReplacementTable MakeHtmlTable(bool keep_layout, bool keep_quotes, bool euro) {
  ReplacementTable t{};
  for (int c = 1; c < 32; ++c) {
    if (!(keep_layout && (c == '\t' || c == '\n' || c == '\r'))) t[c] = DecimalReference(c);
  }
  if (!keep_quotes) {
    t['\''] = Literal("&#39;");
    t['"'] = Literal("&#34;");
  }
  t['&'] = Literal("&amp;");
  t['<'] = Literal("&lt;");
  t['>'] = Literal("&gt;");
  if (euro) t[0x80] = Literal("&#8364;");
  return t;
}

constexpr ReplacementTable MakeCTable() {
  ReplacementTable t{};
  for (int c = 0; c < 256; ++c) {
    if (!IsAsciiAlnumOrUnderscore(c)) t[c] = Prefixed('\\', c);
  }
  t['\n'] = Literal("\\n");
  t['\r'] = Literal("\\r");
  t['\t'] = Literal("\\t");
  t['\a'] = Literal("\\a");
  t['\f'] = Literal("\\f");
  return t;
}

constexpr ReplacementTable MakeRtfTable() {
  ReplacementTable t{};
  for (int c = 0; c < 32; ++c) t[c] = RtfHex(c);
  for (int c = 128; c < 256; ++c) t[c] = RtfHex(c);
  t['\t'] = Literal("\\tab ");
  t['\n'] = Literal("\\line ");
  t['\f'] = Literal("\\page ");
  t['-'] = Literal("\\_");
  t['\\'] = RtfHex('\\');
  t['{'] = RtfHex('{');
  t['}'] = RtfHex('}');
  t[0x7F] = RtfHex(0x7F);
  t[0xA0] = Literal("\\~");
  t[0xAD] = Literal("\\-");
  return t;
}

constexpr ReplacementTable MakeSqlLikeTable() {
  ReplacementTable t{};
  t['%'] = Literal("[%]");
  t['['] = Literal("[[]");
  t['_'] = Literal("[_]");
  return t;
}

constexpr ReplacementTable MakeEscapeTable(const char* set, char escape) {
  ReplacementTable t{};
  for (const char* p = set; p && *p; ++p) t[static_cast<unsigned char>(*p)] = Prefixed(escape, *p);
  return t;
}

// The HTML tables for a single-byte code page and for UTF-8.
constexpr ReplacementTable kHtmlTable = MakeHtmlTable(false, false, true);
constexpr ReplacementTable kHtmlUtf8Table = MakeHtmlTable(false, false, false);
constexpr ReplacementTable kHtmlTextTable = MakeHtmlTable(true, false, true);
constexpr ReplacementTable kHtmlTextUtf8Table = MakeHtmlTable(true, false, false);
constexpr ReplacementTable kHtmlElementTextTable = MakeHtmlTable(false, true, true);
constexpr ReplacementTable kHtmlElementTextUtf8Table = MakeHtmlTable(false, true, false);
constexpr ReplacementTable kCTable = MakeCTable();
constexpr ReplacementTable kRtfTable = MakeRtfTable();
constexpr ReplacementTable kSqlLikeTable = MakeSqlLikeTable();
constexpr ReplacementTable kQuoteTable = MakeEscapeTable("\\\"'", '\\');

inline unsigned char EscapedByte(char c) { return static_cast<unsigned char>(c); }

// Replaces every byte of text by its table entry. A text without any byte to
// replace is left as it is (no copy, its block still shared).
void ReplaceBytes(GStr& text, const ReplacementTable& table) {
  const size_t n = text.GetLength();
  const char* data = text.c_str();
  size_t first = 0;
  while (first < n && table[EscapedByte(data[first])].length == 0) ++first;
  if (first == n) return;

  size_t length = n;
  for (size_t i = first; i < n; ++i) {
    const unsigned char extra = table[EscapedByte(data[i])].length;
    if (extra) length += extra - 1;
  }
  GStr result;
  char* out = result.GetBuffer(length);
  std::memcpy(out, data, first);
  out += first;
  for (size_t i = first; i < n; ++i) {
    const Replacement& r = table[EscapedByte(data[i])];
    if (r.length == 0) {
      *out++ = data[i];
    } else {
      std::memcpy(out, r.bytes, r.length);
      out += r.length;
    }
  }
  result.ReleaseBuffer(length);
  text = std::move(result);
}

// The table of an HTML escape for the ANSI code page: the single-byte one,
// or the one for UTF-8.
const ReplacementTable& HtmlTableOfCodePage(const ReplacementTable& single_byte, const ReplacementTable& utf8) {
  return codepage::AnsiCodePage() == codepage::kUtf8 ? utf8 : single_byte;
}

// RTF's Unicode escape of one UTF-16 unit: "\\u" and the unit as a signed
// 16-bit number, then "?" for readers that do not know it.
void AppendRtfUnit(std::string& out, char16_t unit) {
  out += "\\u";
  out += std::to_string(static_cast<int16_t>(unit));
  out += '?';
}

// RtfEscape under UTF-8: each well-formed multi-byte character as one
// Unicode escape (two for a character beyond U+FFFF), the no-break space and
// the soft hyphen as their control symbols; every other byte by the table.
void RtfEscapeUtf8(GStr& text) {
  const std::string_view read = text.view();
  std::string out;
  out.reserve(read.size() * 2);
  for (size_t i = 0; i < read.size();) {
    const size_t length = codepage::Utf8CharacterLength(read, i);
    if (length == 0) {
      const Replacement& r = kRtfTable[EscapedByte(read[i])];
      if (r.length == 0) {
        out += read[i];
      } else {
        out.append(r.bytes, r.length);
      }
      ++i;
      continue;
    }
    const char32_t c = codepage::Utf8CharacterAt(read, i, length);
    if (c == 0xA0) {
      out += "\\~";
    } else if (c == 0xAD) {
      out += "\\-";
    } else if (c > 0xFFFF) {
      AppendRtfUnit(out, static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      AppendRtfUnit(out, static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      AppendRtfUnit(out, static_cast<char16_t>(c));
    }
    i += length;
  }
  text = GStr(std::string_view(out));
}

// The "…" (in UTF-8) that ends a text the log shows cut.
constexpr std::string_view kLogEllipsis = "\xE2\x80\xA6";

// The length of the character at i of text as the log shows it: under
// UTF-8 a well-formed multi-byte character whole, any other byte alone.
size_t LogCharacterLength(std::string_view text, size_t i, bool utf8) {
  return utf8 ? std::max<size_t>(1, codepage::Utf8CharacterLength(text, i)) : 1;
}

// Whether the log shows a character (as LogCharacterLength takes it) as
// "\xNN" per byte: a control byte or DEL, and under UTF-8 a C1 control
// character (U+0080 to U+009F), which a terminal reads as it reads ESC and
// the control sequence after it. Under a single-byte code page the bytes
// 0x80 to 0x9F are characters of their own (Windows-1252's "€" and the
// like).
bool IsLogControl(std::string_view character, bool utf8) {
  if (character.size() == 1) return charclass::IsControl(character[0]);
  return utf8 && character.size() == 2 && character[0] == '\xC2' && static_cast<unsigned char>(character[1]) <= 0x9F;
}

// Appends the printable form of text to shown, character by character;
// stops before the first character that would take shown past max_shown
// bytes or its reading of text past max_read bytes. Returns the bytes of
// text it read.
size_t AppendPrintable(std::string_view text, bool utf8, size_t max_read, size_t max_shown, std::string& shown) {
  size_t at = 0;
  while (at < text.size()) {
    const std::string_view character = text.substr(at, LogCharacterLength(text, at, utf8));
    const bool control = IsLogControl(character, utf8);
    if (at + character.size() > max_read || shown.size() + character.size() * (control ? 4 : 1) > max_shown) break;
    if (control) {
      for (const char c : character) {
        const auto byte = static_cast<unsigned char>(c);
        shown += "\\x";
        shown += kUpperHexDigits[byte >> 4];
        shown += kUpperHexDigits[byte & 15];
      }
    } else {
      shown += character;
    }
    at += character.size();
  }
  return at;
}

constexpr bool IsQuoteOrBackslash(char c) { return c == '\\' || c == '"' || c == '\''; }

void ReplaceEvery(char* text, char from, char to) {
  for (char* p = text; p && *p; ++p) {
    if (*p == from) *p = to;
  }
}

}  // namespace

size_t CharacterCut(std::string_view text, size_t max_bytes) {
  if (codepage::AnsiCodePage() != codepage::kUtf8) return max_bytes;
  for (size_t back = 1; back <= 3 && back <= max_bytes; ++back) {
    const size_t lead = max_bytes - back;
    if ((static_cast<unsigned char>(text[lead]) & 0xC0) != 0x80) {
      return codepage::Utf8CharacterLength(text, lead) > back ? lead : max_bytes;
    }
  }
  return max_bytes;
}

GStr HtmlEscape(const GStr& text) {
  GStr result(text);
  ReplaceBytes(result, HtmlTableOfCodePage(kHtmlTable, kHtmlUtf8Table));
  return result;
}

GStr HtmlEscapeText(const GStr& text) {
  GStr result(text);
  ReplaceBytes(result, HtmlTableOfCodePage(kHtmlTextTable, kHtmlTextUtf8Table));
  return result;
}

GStr HtmlEscapeElementText(const GStr& text) {
  GStr result(text);
  ReplaceBytes(result, HtmlTableOfCodePage(kHtmlElementTextTable, kHtmlElementTextUtf8Table));
  return result;
}

void EscapeChars(GStr& text, const char* set, char escape) { ReplaceBytes(text, MakeEscapeTable(set, escape)); }

void EscapeQuotes(GStr& text) { ReplaceBytes(text, kQuoteTable); }

void StripSlashes(GStr& text) {
  const size_t n = text.GetLength();
  const char* data = text.c_str();
  size_t first = 0;
  while (first + 1 < n && !(data[first] == '\\' && IsQuoteOrBackslash(data[first + 1]))) ++first;
  if (first + 1 >= n) return;

  GStr result;
  char* out = result.GetBuffer(n);
  std::memcpy(out, data, first);
  size_t length = first;
  for (size_t i = first; i < n; ++i) {
    if (data[i] == '\\' && i + 1 < n && IsQuoteOrBackslash(data[i + 1])) ++i;
    out[length++] = data[i];
  }
  result.ReleaseBuffer(length);
  text = std::move(result);
}

void EscapeC(GStr& text) { ReplaceBytes(text, kCTable); }

void UnescapeC(char* text) {
  if (!text) return;
  char* out = text;
  for (const char* in = text; *in; ++in) {
    if (*in != '\\') {
      *out++ = *in;
      continue;
    }
    const char c = *++in;
    if (c == '\0') break;
    switch (c) {
      case 'n': *out++ = '\n'; break;
      case 'r': *out++ = '\r'; break;
      case 't': *out++ = '\t'; break;
      case 'a': *out++ = '\a'; break;
      case 'f': *out++ = '\f'; break;
      default: *out++ = c; break;
    }
  }
  *out = '\0';
}

void RtfEscape(GStr& text) {
  const bool multi_byte = std::any_of(text.view().begin(), text.view().end(),
                                      [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (multi_byte && codepage::AnsiCodePage() == codepage::kUtf8) {
    RtfEscapeUtf8(text);
  } else {
    ReplaceBytes(text, kRtfTable);
  }
}

void SqlLikeEscape(GStr& text) { ReplaceBytes(text, kSqlLikeTable); }

void DoubleChar(GStr& text, char c) {
  ReplacementTable table{};
  table[EscapedByte(c)] = Prefixed(c, c);
  ReplaceBytes(text, table);
}

void BackslashesToSlashes(char* text) { ReplaceEvery(text, '\\', '/'); }

void SlashesToBackslashes(char* text) { ReplaceEvery(text, '/', '\\'); }

GStr PrintableLogText(std::string_view text, size_t max_bytes) {
  const bool utf8 = codepage::AnsiCodePage() == codepage::kUtf8;
  std::string shown;
  shown.reserve(std::min(text.size(), max_bytes) + kLogEllipsis.size());
  if (AppendPrintable(text, utf8, max_bytes, std::string::npos, shown) < text.size()) shown += kLogEllipsis;
  return GStr(std::string_view(shown));
}

GStr PrintableLogTextWithin(std::string_view text, size_t max_bytes) {
  const bool utf8 = codepage::AnsiCodePage() == codepage::kUtf8;
  std::string shown;
  shown.reserve(std::min(text.size(), max_bytes));
  if (AppendPrintable(text, utf8, std::string::npos, max_bytes, shown) < text.size()) {
    // Too long: as many characters as leave room for the "…".
    shown.clear();
    AppendPrintable(text, utf8, std::string::npos, max_bytes - std::min(max_bytes, kLogEllipsis.size()), shown);
    shown += kLogEllipsis;
  }
  return GStr(std::string_view(shown));
}

GStr PrintableLogLines(std::string_view text) {
  const bool utf8 = codepage::AnsiCodePage() == codepage::kUtf8;
  std::string shown;
  shown.reserve(text.size() + text.size() / 16 + 1);
  for (size_t start = 0; start <= text.size();) {
    const size_t feed = std::min(text.find('\n', start), text.size());
    const size_t end = feed > start && text[feed - 1] == '\r' ? feed - 1 : feed;
    if (start > 0) shown += '\n';
    shown += '\t';
    AppendPrintable(text.substr(start, end - start), utf8, std::string::npos, std::string::npos, shown);
    start = feed + 1;
  }
  return GStr(std::string_view(shown));
}

namespace {

// The most digits of a numeric reference that MarkupToPlainLine reads:
// seven under UTF-8, where the last character, U+10FFFF, is 1114111; six
// under a single-byte code page, whose references stop at the euro sign's.
size_t MostReferenceDigits(bool utf8) { return utf8 ? 7 : 6; }

// The length of the longest reference MarkupToPlainLine reads, "&#x" with
// the most digits and ";": a ";" further on ends no reference it reads.
size_t LongestReference() { return 3 + MostReferenceDigits(true) + 1; }

// The value of a numeric reference's digits ("233", "xE9"), or -1 when they
// are none: no digits, a character that is not a digit of the base, or more
// digits than are read.
long NumericReferenceValue(std::string_view body, bool utf8) {
  const bool hex = !body.empty() && (body[0] == 'x' || body[0] == 'X');
  const std::string_view digits = body.substr(hex ? 1 : 0);
  if (digits.empty() || digits.size() > MostReferenceDigits(utf8)) return -1;
  long value = 0;
  for (const char c : digits) {
    const int digit = hex ? charclass::HexValue(c) : charclass::IsDigit(c) ? c - '0' : -1;
    if (digit < 0) return -1;
    value = value * (hex ? 16 : 10) + digit;
  }
  return value;
}

// Writes the bytes that the numeric reference of value stands for in the
// ANSI code page to out (room for four) and returns their number; 0 when
// MarkupToPlainLine keeps the reference as written. NUL never is written, so
// that the line stays one C text; the control characters 1 to 31 and DEL
// are written as their bytes, in which the line's reading sees its breaks
// and the log's escaping the bytes it shows as "\xNN". Under UTF-8 the C1
// control characters (128 to 159), which that escaping would let through,
// are read as HTML reads their references: as the Windows-1252 characters of
// those bytes, as a single-byte code page reads them too.
size_t NumericReferenceBytes(long value, bool utf8, char* out) {
  if (value <= 0) return 0;
  if (!utf8) {
    if (value == kEuroReference) {
      *out = kEuroByte1252;
    } else if (value < 256) {
      *out = static_cast<char>(value);
    } else {
      return 0;
    }
    return 1;
  }
  if (value >= 0x80 && value <= 0x9F) {
    const char byte = static_cast<char>(value);
    char16_t unit = 0;
    codepage::MultiByteToWideChar(1252, &byte, 1, &unit, 1);
    if (unit <= 0x9F) return 0;
    value = unit;
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return codepage::WriteUtf8Character(static_cast<char32_t>(value), out);
}

// Reads the reference at the front of text ("&...;"): writes the bytes it
// stands for to out (room for four) and their number to *written, and
// returns the reference's length; 0 when it is none MarkupToPlainLine
// undoes.
size_t ReadReference(std::string_view text, char* out, size_t* written) {
  const size_t end = text.substr(0, LongestReference()).find(';');
  if (end == std::string_view::npos || end < 2) return 0;
  const std::string_view body = text.substr(1, end - 1);
  if (body[0] != '#') {
    for (const NamedReference& named : kNamedReferences) {
      if (body == named.name) {
        *out = named.byte;
        *written = 1;
        return end + 1;
      }
    }
    return 0;
  }
  const bool utf8 = codepage::AnsiCodePage() == codepage::kUtf8;
  *written = NumericReferenceBytes(NumericReferenceValue(body.substr(1), utf8), utf8, out);
  return *written ? end + 1 : 0;
}

bool IsTagStart(char c) { return charclass::IsAlpha(c) || c == '/' || c == '!' || c == '?'; }

}  // namespace

GStr MarkupToPlainLine(std::string_view markup) {
  std::string plain;
  plain.reserve(markup.size());
  // Once no ">" follows a tag's start, none follows any later one: the
  // rest is read without looking again.
  bool tags_close = true;
  for (size_t at = 0; at < markup.size();) {
    const char c = markup[at];
    if (c == '<' && tags_close && at + 1 < markup.size() && IsTagStart(markup[at + 1])) {
      const size_t close = markup.find('>', at);
      if (close != std::string_view::npos) {
        at = close + 1;
        continue;
      }
      tags_close = false;
    }
    char bytes[4];
    size_t written = 0;
    const size_t length = c == '&' ? ReadReference(markup.substr(at), bytes, &written) : 0;
    if (length) {
      plain.append(bytes, written);
      at += length;
    } else {
      plain += c;
      ++at;
    }
  }
  // The line breaks with the blanks around them, then the ends.
  std::string line;
  line.reserve(plain.size());
  for (size_t at = 0; at < plain.size(); ++at) {
    if (plain[at] != '\n' && plain[at] != '\r') {
      line += plain[at];
      continue;
    }
    while (!line.empty() && charclass::IsBlank(line.back())) line.pop_back();
    while (at + 1 < plain.size() &&
           (charclass::IsBlank(plain[at + 1]) || plain[at + 1] == '\n' || plain[at + 1] == '\r')) {
      ++at;
    }
    if (!line.empty()) line += ' ';
  }
  return GStr(charclass::TrimBlanks(line));
}
