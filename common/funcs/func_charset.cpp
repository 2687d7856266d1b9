// The character-set and line-end built-ins: texts between the ANSI and OEM
// code pages, UTF-8 and UTF-16 (held in binaries as little-endian code
// units without terminator), UTF-16 as HTML with numeric references, and
// line feeds to and from carriage return and line feed.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>

#include "common/base/codecs.h"
#include "common/base/zendata.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/functables.h"
#include "platform/codepage.h"

namespace {

// Binaries hold UTF-16 as little-endian units, which is the machine's own
// order: units are copied to and from the bytes as they are.
static_assert(std::endian::native == std::endian::little);

// The code page of a row's optional second argument (truncated to a whole
// number; 0, the default, is the ANSI code page).
unsigned CharsetCodePage(const ZenItem& args) {
  return args.GetCountOrNone() > 1 ? static_cast<unsigned>(FuncArgInt(args, 1)) : codepage::kAnsi;
}

// The bytes of a text in code_page as UTF-16. The units are counted first,
// so that a result past the value limit fails (W037) before it is built;
// a conversion the platform refuses raises S017 for func.
std::u16string CharsetWiden(std::string_view bytes, unsigned code_page, const char* func) {
  const size_t needed = codepage::MultiByteToWideChar(code_page, bytes.data(), bytes.size(), nullptr, 0);
  if (needed == 0) ThrowConversionError(func, "MultiByteToWideChar");
  CheckValueBytes(2.0 * static_cast<double>(needed));
  std::u16string wide(needed, u'\0');
  if (codepage::MultiByteToWideChar(code_page, bytes.data(), bytes.size(), wide.data(), needed) != needed) {
    ThrowConversionError(func, "MultiByteToWideChar");
  }
  return wide;
}

// UTF-16 units as a text of code_page, measured first as CharsetWiden is;
// a refused conversion raises S017 for func.
GStr CharsetNarrow(std::u16string_view wide, unsigned code_page, const char* func) {
  const size_t needed = codepage::WideCharToMultiByte(code_page, wide.data(), wide.size(), nullptr, 0);
  if (needed == 0) ThrowConversionError(func, "WideCharToMultiByte");
  CheckValueBytes(static_cast<double>(needed));
  GStr text;
  char* out = text.GetBuffer(needed);
  const size_t written = codepage::WideCharToMultiByte(code_page, wide.data(), wide.size(), out, needed);
  text.ReleaseBuffer(written);
  if (written != needed) ThrowConversionError(func, "WideCharToMultiByte");
  return text;
}

// The code units of a binary argument: half its length, an odd last byte
// ignored.
std::u16string CharsetWideArg(const ZenItem& args) {
  const ZenItem& binary = FuncArg(args, 0);
  std::u16string wide(static_cast<size_t>(binary.GetBinaryLength()) / 2, u'\0');
  if (!wide.empty()) std::memcpy(wide.data(), binary.GetBinaryData(), wide.size() * 2);
  return wide;
}

// Makes result a binary of the units' bytes.
void SetCharsetWide(ZenItem& result, std::u16string_view wide) {
  result.SetBinary(wide.data(), static_cast<long>(wide.size() * 2));
}

// Makes result a string of the text.
void SetCharsetText(ZenItem& result, const GStr& text) {
  result.SetString(text.c_str(), static_cast<long>(text.GetLength()));
}

// The rows that convert a text to UTF-8, to a code page or to UTF-16 give
// an empty binary for an empty text: true when text is empty and result has
// been made that binary.
bool EmptyTextGivesEmptyBinary(const GStr& text, ZenItem& result) {
  if (!text.IsEmpty()) return false;
  result.SetBinary("", 0);
  return true;
}

// Fails with W037 when a text of length bytes would pass the value limit.
void CheckCharsetText(const GStr& text) { CheckValueBytes(static_cast<double>(text.GetLength())); }

// Makes result the text of args' first argument carried from one code page
// to another through UTF-16; failures raise S017 for func.
void CrossCodePages(ZenItem& result, const ZenItem& args, unsigned from, unsigned to, const char* func) {
  const GStr text = FuncArgText(args, 0);
  if (text.IsEmpty()) {
    result.SetString("", 0);
    return;
  }
  SetCharsetText(result, CharsetNarrow(CharsetWiden(text.view(), from, func), to, func));
}

// char2oem(string): the ANSI text in the OEM code page.
bool CharToOem(ZenItem& result, ZenItem& args) {
  CrossCodePages(result, args, codepage::kAnsi, codepage::kOem, "char2oem");
  return true;
}

// oem2char(string): the OEM text in the ANSI code page.
bool OemToChar(ZenItem& result, ZenItem& args) {
  CrossCodePages(result, args, codepage::kOem, codepage::kAnsi, "oem2char");
  return true;
}

// lf2crlf(string): every line feed preceded by a carriage return, also one
// that already has one.
bool LfToCrlf(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  const std::string_view in = text.view();
  const size_t feeds = static_cast<size_t>(std::count(in.begin(), in.end(), '\n'));
  CheckValueBytes(static_cast<double>(in.size()) + static_cast<double>(feeds));
  GStr out;
  char* p = out.GetBuffer(in.size() + feeds);
  for (const char c : in) {
    if (c == '\n') *p++ = '\r';
    *p++ = c;
  }
  out.ReleaseBuffer(in.size() + feeds);
  SetCharsetText(result, out);
  return true;
}

// crlf2lf(string): every carriage return followed by a line feed dropped;
// lone carriage returns stay.
bool CrlfToLf(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  const std::string_view in = text.view();
  GStr out;
  char* p = out.GetBuffer(in.size());
  size_t written = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    p[written++] = in[i];
  }
  out.ReleaseBuffer(written);
  SetCharsetText(result, out);
  return true;
}

// ansi2utf8(string), ansi2utf8(string, number): the text of the code page
// in UTF-8.
bool AnsiToUtf8(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  if (EmptyTextGivesEmptyBinary(text, result)) return true;
  const GStr utf8 = ToUtf8(text, CharsetCodePage(args));
  CheckCharsetText(utf8);
  SetCharsetText(result, utf8);
  return true;
}

// utf82ansi(string), utf82ansi(string, number): the UTF-8 text in the code
// page; broken sequences and characters the page lacks become "?".
bool Utf8ToAnsi(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  if (EmptyTextGivesEmptyBinary(text, result)) return true;
  SetCharsetText(result, FromUtf8(text, CharsetCodePage(args)));
  return true;
}

// ansi2wide(string), ansi2wide(string, number): the text of the code page
// as UTF-16.
bool AnsiToWide(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  if (EmptyTextGivesEmptyBinary(text, result)) return true;
  SetCharsetWide(result, CharsetWiden(text.view(), CharsetCodePage(args), "ansi2wide"));
  return true;
}

// wide2ansi(binary), wide2ansi(binary, number): the UTF-16 units in the code
// page.
bool WideToAnsi(ZenItem& result, ZenItem& args) {
  const std::u16string wide = CharsetWideArg(args);
  if (wide.empty()) {
    result.SetString("", 0);
    return true;
  }
  SetCharsetText(result, CharsetNarrow(wide, CharsetCodePage(args), "wide2ansi"));
  return true;
}

// utf82wide(string): the UTF-8 text as UTF-16.
bool Utf8ToWide(ZenItem& result, ZenItem& args) {
  const GStr text = FuncArgText(args, 0);
  if (EmptyTextGivesEmptyBinary(text, result)) return true;
  SetCharsetWide(result, CharsetWiden(text.view(), codepage::kUtf8, "utf82wide"));
  return true;
}

// wide2utf8(binary): the UTF-16 units in UTF-8.
bool WideToUtf8(ZenItem& result, ZenItem& args) {
  const std::u16string wide = CharsetWideArg(args);
  if (wide.empty()) {
    result.SetString("", 0);
    return true;
  }
  SetCharsetText(result, CharsetNarrow(wide, codepage::kUtf8, "wide2utf8"));
  return true;
}

// The HTML form of the units that are written by name.
struct NamedHtmlUnit {
  char16_t unit;
  std::string_view html;
};
constexpr NamedHtmlUnit kNamedHtmlUnits[] = {
    {u'\'', "&#39;"}, {u'"', "&#34;"}, {u'&', "&amp;"}, {u'<', "&lt;"}, {u'>', "&gt;"},
};

// Writes the HTML form of a code unit to out (room for at least 8 bytes):
// a unit outside 32..127 as a decimal reference, the five named units by
// their references, any other as its ASCII character. Returns the bytes
// written.
size_t WriteHtmlUnit(char16_t unit, char* out) {
  if (unit < 32 || unit > 127) {
    char digits[5];
    size_t count = 0;
    for (unsigned value = unit; value != 0 || count == 0; value /= 10) digits[count++] = static_cast<char>('0' + value % 10);
    size_t written = 0;
    out[written++] = '&';
    out[written++] = '#';
    while (count > 0) out[written++] = digits[--count];
    out[written++] = ';';
    return written;
  }
  for (const NamedHtmlUnit& named : kNamedHtmlUnits) {
    if (named.unit == unit) {
      std::memcpy(out, named.html.data(), named.html.size());
      return named.html.size();
    }
  }
  *out = static_cast<char>(unit);
  return 1;
}

// The longest HTML form of one unit: "&#65535;".
constexpr size_t kMaxHtmlUnitBytes = 8;

// wide2html(binary): the UTF-16 units as HTML, marked escaped. The result is
// measured unit by unit before it is written, so that no form, however
// long, writes past its buffer.
bool WideToHtml(ZenItem& result, ZenItem& args) {
  const std::u16string wide = CharsetWideArg(args);
  char form[kMaxHtmlUnitBytes];
  double length = 0;
  for (const char16_t unit : wide) length += static_cast<double>(WriteHtmlUnit(unit, form));
  CheckValueBytes(length);
  GStr html;
  char* out = html.GetBuffer(static_cast<size_t>(length));
  size_t written = 0;
  for (const char16_t unit : wide) written += WriteHtmlUnit(unit, out + written);
  html.ReleaseBuffer(written);
  SetCharsetText(result, html);
  result.GetData()->SetEscaped(true);
  return true;
}

}  // namespace

const FuncTableRow kCharsetFunctions[] = {
    {"char2oem", CharToOem, 1, {ZEN_STRING}},
    {"oem2char", OemToChar, 1, {ZEN_STRING}},
    {"lf2crlf", LfToCrlf, 1, {ZEN_STRING}},
    {"crlf2lf", CrlfToLf, 1, {ZEN_STRING}},
    {"ansi2utf8", AnsiToUtf8, 1, {ZEN_STRING}},
    {"ansi2utf8", AnsiToUtf8, 2, {ZEN_STRING, ZEN_NUMBER}},
    {"utf82ansi", Utf8ToAnsi, 1, {ZEN_STRING}},
    {"utf82ansi", Utf8ToAnsi, 2, {ZEN_STRING, ZEN_NUMBER}},
    {"ansi2wide", AnsiToWide, 1, {ZEN_STRING}},
    {"ansi2wide", AnsiToWide, 2, {ZEN_STRING, ZEN_NUMBER}},
    {"wide2ansi", WideToAnsi, 1, {ZEN_BINARY}},
    {"wide2ansi", WideToAnsi, 2, {ZEN_BINARY, ZEN_NUMBER}},
    {"utf82wide", Utf8ToWide, 1, {ZEN_STRING}},
    {"wide2utf8", WideToUtf8, 1, {ZEN_BINARY}},
    {"wide2html", WideToHtml, 1, {ZEN_BINARY}},
    {nullptr, nullptr, 0, {}},
};
