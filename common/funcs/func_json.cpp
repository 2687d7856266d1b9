// The JSON built-ins: json_encode writes a value built of scalars, lists
// and hashes as JSON text, compact or indented; json_decode reads JSON text
// into values, objects as lists of named items or as hashes. Script strings
// are ANSI text, JSON strings UTF-8, so both directions convert.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "common/base/codecs.h"
#include "common/base/cscan.h"
#include "common/base/zendata.h"
#include "common/base/zenhash.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/functables.h"
#include "platform/charclass.h"
#include "platform/codepage.h"

namespace {

// The deepest nesting of arrays and objects either direction goes into: the
// reader and the writer recurse once per level, and a deeper document is
// refused rather than exhausting the thread's stack.
constexpr int kJsonMaxDepth = 1000;

// Fails json_decode with S045 and the description of what is wrong. The
// message names the built-in from the start: the exception writes it to the
// error log as it is raised.
[[noreturn]] void RaiseJsonParseError(const char* description) {
  FuncError('S', 45).Param("func", "json_decode").Param("description", description).Raise();
}

// Fails json_encode with S055 naming the type that cannot be written.
[[noreturn]] void RaiseJsonEncodeError(int type) { FuncError('S', 55).Param("type", ZenTypeName(type)).Raise(); }

// Whether the bytes are all ASCII and the ANSI code page keeps them as
// they are in UTF-8.
bool IsPlainJsonText(std::string_view text) {
  if (!codepage::KeepsAscii(codepage::kAnsi)) return false;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// What a byte of UTF-8 is written as inside a JSON string: the letter of a
// two-character escape, 'u' for a \u escape, or 0 for the byte itself.
char JsonEscapeLetter(unsigned char c) {
  switch (c) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    case '"': return '"';
    case '/': return '/';
    case '\\': return '\\';
    default: return c < 0x20 ? 'u' : 0;
  }
}

// Appends the ANSI text as a quoted JSON string: converted to UTF-8, then
// escaped byte by byte; runs of bytes that need no escape are copied whole.
void JsonEscapeString(std::string_view text, ResultBytes& out) {
  static const char kHexDigits[] = "0123456789ABCDEF";
  GStr converted;
  if (!IsPlainJsonText(text)) {
    converted = ToUtf8(GStr(text));
    text = converted.view();
  }
  out.Append('"');
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const char letter = JsonEscapeLetter(c);
    if (!letter) continue;
    out.Append(text.substr(run, i - run));
    run = i + 1;
    if (letter == 'u') {
      const char unit[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]};
      out.Append(unit, sizeof unit);
    } else {
      const char pair[] = {'\\', letter};
      out.Append(pair, sizeof pair);
    }
  }
  out.Append(text.substr(run));
  out.Append('"');
}

// Appends count blanks.
void AppendJsonIndent(ResultBytes& out, int count) {
  static const std::string kBlanks(64, ' ');
  for (; count > 0; count -= static_cast<int>(kBlanks.size())) {
    out.Append(kBlanks.data(), std::min(static_cast<size_t>(count), kBlanks.size()));
  }
}

// Whether a list is written as an object: when any item has a name.
bool IsJsonObjectList(const ZenList& list) {
  for (int i = 0; i < list.Count(); ++i) {
    if (!list.At(i)->GetName().IsEmpty()) return true;
  }
  return false;
}

// Appends a number in its text form at its precision; one that is not
// finite has no JSON form and is written as null. (A function of its own,
// so that the text buffer is not part of every level of the recursion.)
[[gnu::noinline]] void AppendJsonNumber(double number, int precision, ResultBytes& out) {
  if (!std::isfinite(number)) {
    out.Append("null");
    return;
  }
  char text[kZenNumberTextRoom];
  out.Append(text, ZenNumberText(text, number, precision));
}

// The value of a hash entry that holds none: written as null.
const ZenItem& NoJsonValue() {
  static const ZenItem none;
  return none;
}

// Appends the JSON text of value at nesting depth (from 0): indented by
// two blanks a level and with a line feed after each element when pretty,
// and preceded by its name and a colon when named. A list or hash deeper than
// kJsonMaxDepth levels, a binary, an object and a regexp fail with S055.
void JsonEncodeValue(const ZenItem& value, int depth, bool pretty, bool named, ResultBytes& out) {
  const char* const separator = pretty ? " : " : ":";
  if (pretty) AppendJsonIndent(out, 2 * depth);
  if (named) {
    JsonEscapeString(value.GetName().view(), out);
    out.Append(separator);
  }
  const ZenItemData* data = value.GetData();
  const int type = value.Type();
  if ((type == ZEN_LIST || type == ZEN_HASH) && depth >= kJsonMaxDepth) RaiseJsonEncodeError(type);
  switch (type) {
    case ZEN_UNDEF: out.Append("null"); return;
    case ZEN_BOOL: out.Append(data->AsBool() ? "true" : "false"); return;
    case ZEN_NUMBER: AppendJsonNumber(data->AsNumber(), data->Precision(), out); return;
    case ZEN_STRING:
    case ZEN_DATETIME:
    case ZEN_IDENTIFIER: JsonEscapeString(data->AsString().view(), out); return;
    case ZEN_LIST: {
      const ZenList& list = *data->GetList();
      const bool object = IsJsonObjectList(list);
      out.Append(object ? '{' : '[');
      if (pretty) out.Append('\n');
      for (int i = 0; i < list.Count(); ++i) {
        JsonEncodeValue(*list.At(i), depth + 1, pretty, object, out);
        if (i + 1 < list.Count()) out.Append(',');
        if (pretty) out.Append('\n');
      }
      if (pretty) AppendJsonIndent(out, 2 * depth);
      out.Append(object ? '}' : ']');
      return;
    }
    case ZEN_HASH: {
      const ZenHash& hash = *data->GetHash();
      out.Append('{');
      if (pretty) out.Append('\n');
      ZenHash::Walker walker(hash);
      const GVarNode* node = walker.Next();
      while (node) {
        const GVarNode* next = walker.Next();
        if (pretty) AppendJsonIndent(out, 2 * depth + 2);
        JsonEscapeString(node->GetName().view(), out);
        out.Append(separator);
        JsonEncodeValue(node->GetItem() ? *node->GetItem() : NoJsonValue(), depth + 1, pretty, false, out);
        if (next) out.Append(',');
        if (pretty) out.Append('\n');
        node = next;
      }
      if (pretty) AppendJsonIndent(out, 2 * depth);
      out.Append('}');
      return;
    }
    default: RaiseJsonEncodeError(type);
  }
}

// The reading position in a JSON text (NUL-terminated at end) and the
// number of arrays and objects open around it.
struct JsonCursor {
  const char* at;
  const char* end;
  int depth;
};

// Advances past blanks, form feeds, line feeds, carriage returns, tabs and
// vertical tabs.
void JsonSkipSpace(JsonCursor& in) {
  while (in.at < in.end && charclass::IsSpace(*in.at)) ++in.at;
}

// Reads "%4X" in UTF-16 text: white space, then at most four characters of
// an optional sign, an optional "0x" and hexadecimal digits. Gives the
// characters consumed (0 when no digit is read) and the unit.
size_t ReadJsonHexUnit(std::u16string_view text, char16_t* unit) {
  const auto is_space = [](char16_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  const auto hex_value = [](char16_t c) { return c < 0x80 ? charclass::HexValue(static_cast<char>(c)) : -1; };
  size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  const size_t limit = std::min(text.size(), i + 4);
  bool negative = false;
  if (i < limit && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i + 2 < limit && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') && hex_value(text[i + 2]) >= 0) {
    i += 2;
  }
  unsigned value = 0;
  const size_t first_digit = i;
  while (i < limit && hex_value(text[i]) >= 0) value = value * 16 + static_cast<unsigned>(hex_value(text[i++]));
  if (i == first_digit) return 0;
  *unit = static_cast<char16_t>(negative ? 0u - value : value);
  return i;
}

// Resolves the backslash escapes of a UTF-16 text in place: \" \/ \\ give
// the character, \b \f \n \r \t their control character, \u up to four
// hexadecimal digits that unit; any other escaped character, a \u
// without digits and a \u of the unit 0 (which would end a script string)
// are dropped with their backslash.
void ResolveJsonEscapes(std::u16string& text) {
  size_t out = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      text[out++] = text[i++];
      continue;
    }
    const char16_t escaped = text[i + 1];
    i += 2;
    switch (escaped) {
      case '"':
      case '/':
      case '\\': text[out++] = escaped; break;
      case 'b': text[out++] = '\b'; break;
      case 'f': text[out++] = '\f'; break;
      case 'n': text[out++] = '\n'; break;
      case 'r': text[out++] = '\r'; break;
      case 't': text[out++] = '\t'; break;
      case 'u': {
        char16_t unit = 0;
        const size_t used = ReadJsonHexUnit(std::u16string_view(text).substr(i), &unit);
        if (used && unit != 0) text[out++] = unit;
        i += used;
        break;
      }
      default: break;
    }
  }
  text.resize(out);
}

// The quoted string at the cursor: its bytes between the quotes, and
// whether they are its ANSI text as they stand (no escapes, only bytes the
// ANSI code page keeps as they are in UTF-8). The string runs to the first
// double quote not escaped by a backslash (S045 "Unterminated string"
// without one); the cursor ends past the closing quote.
struct JsonQuoted {
  std::string_view bytes;
  bool plain;
};

JsonQuoted ScanJsonString(JsonCursor& in) {
  if (in.at >= in.end || *in.at != '"') RaiseJsonParseError("Unterminated string");
  const char* const start = in.at + 1;
  const char* close = start;
  bool escapes = false;
  while (close < in.end && *close != '"') {
    if (*close == '\\') {
      escapes = true;
      if (++close == in.end) break;
    }
    ++close;
  }
  if (close >= in.end) RaiseJsonParseError("Unterminated string");
  in.at = close + 1;
  const std::string_view bytes(start, static_cast<size_t>(close - start));
  return JsonQuoted{bytes, !escapes && IsPlainJsonText(bytes)};
}

// The ANSI text of a string that is not plain: its UTF-8 bytes become
// UTF-16 (broken sequences U+FFFD), the escapes are resolved there, and the
// result becomes ANSI text.
GStr JsonStringText(const JsonQuoted& quoted) {
  if (quoted.plain) return GStr(quoted.bytes);
  if (quoted.bytes.empty()) return GStr();
  std::u16string wide(quoted.bytes.size(), u'\0');
  wide.resize(codepage::MultiByteToWideChar(codepage::kUtf8, quoted.bytes.data(), quoted.bytes.size(), wide.data(),
                                            wide.size()));
  ResolveJsonEscapes(wide);
  return WideToString(wide);
}

// Reads the quoted string at the cursor and gives its ANSI text.
GStr JsonParseString(JsonCursor& in) { return JsonStringText(ScanJsonString(in)); }

// Reads the quoted string at the cursor as a string value; a plain one is
// copied once, straight from the document.
refptr<ZenItemData> ParseJsonStringValue(JsonCursor& in) {
  const JsonQuoted quoted = ScanJsonString(in);
  if (quoted.plain) return ZenItemData::NewString(quoted.bytes.data(), static_cast<long>(quoted.bytes.size()));
  const GStr text = JsonStringText(quoted);
  return ZenItemData::NewString(text.c_str(), static_cast<long>(text.GetLength()));
}

// Reads the number at the cursor as a decimal number; its precision is the
// count of characters after its ".", when it has one (exponent included).
refptr<ZenItemData> ParseJsonNumber(JsonCursor& in) {
  double number = 0;
  size_t length = 0;
  if (!ScanDecimalDouble(in.at, &number, &length)) RaiseJsonParseError("Unparseable number");
  const std::string_view text(in.at, length);
  in.at += length;
  const size_t point = text.find('.');
  const size_t decimals = point == std::string_view::npos ? 0 : text.size() - point - 1;
  const int precision = static_cast<int>(std::min<size_t>(decimals, ZenItemData::kMaxPrecision));
  return ZenItemData::NewNumber(number, precision);
}

// Whether the text at the cursor begins with word (lower-case), in any
// case; the cursor moves past it when it does. The first byte is compared
// alone first: every value is asked for each word.
bool TakeJsonWord(JsonCursor& in, std::string_view word) {
  if (static_cast<size_t>(in.end - in.at) < word.size() ||
      codepage::ToLower1252(static_cast<unsigned char>(*in.at)) != static_cast<unsigned char>(word.front()) ||
      !charclass::EqualsNoCase(std::string_view(in.at, word.size()), word)) {
    return false;
  }
  in.at += word.size();
  return true;
}

refptr<ZenItemData> JsonParseValue(JsonCursor& in, bool as_hash);

// Reads the object at the cursor (at its "{"): a hash with as_hash (a
// repeated key replaces the earlier value), else a list of items named by
// their keys in the order of the text.
refptr<ZenItemData> ParseJsonObject(JsonCursor& in, bool as_hash) {
  refptr<ZenItemData> object = as_hash ? ZenItemData::NewHash() : ZenItemData::NewList();
  ++in.at;
  JsonSkipSpace(in);
  if (in.at < in.end && *in.at == '}') {
    ++in.at;
    return object;
  }
  for (;;) {
    const GStr key = JsonParseString(in);
    JsonSkipSpace(in);
    if (in.at >= in.end || *in.at != ':') RaiseJsonParseError("Object name separator (colon) missing");
    ++in.at;
    const refptr<ZenItemData> value = JsonParseValue(in, as_hash);
    if (as_hash) {
      object->HashSet(new ZenItem(value.get()), key);
    } else {
      object->ListAdd(ZenItem(value.get()), key, true);
    }
    const char next = in.at < in.end ? *in.at++ : 0;
    JsonSkipSpace(in);
    if (next == '}') return object;
    if (next != ',') RaiseJsonParseError("Object item separator missing");
  }
}

// Reads the array at the cursor (at its "["): always a list of unnamed
// items.
refptr<ZenItemData> ParseJsonArray(JsonCursor& in, bool as_hash) {
  refptr<ZenItemData> array = ZenItemData::NewList();
  ++in.at;
  JsonSkipSpace(in);
  if (in.at < in.end && *in.at == ']') {
    ++in.at;
    return array;
  }
  for (;;) {
    const refptr<ZenItemData> value = JsonParseValue(in, as_hash);
    array->ListAdd(ZenItem(value.get()), GStr(), true);
    const char next = in.at < in.end ? *in.at++ : 0;
    if (next == ']') return array;
    if (next != ',') RaiseJsonParseError("Array item separator missing");
  }
}

// Reads one value at the cursor, with the white space around it: null, true
// and false in any case, a string, a number (also where the text ends, so
// that an empty text is an unparseable number), an object or an array.
// Arrays and objects nested deeper than kJsonMaxDepth fail as "Nesting too
// deep".
refptr<ZenItemData> JsonParseValue(JsonCursor& in, bool as_hash) {
  JsonSkipSpace(in);
  refptr<ZenItemData> value;
  const char c = in.at < in.end ? *in.at : 0;
  if (TakeJsonWord(in, "null")) {
    value = new ZenItemData;
  } else if (TakeJsonWord(in, "true")) {
    value = ZenItemData::NewBool(true);
  } else if (TakeJsonWord(in, "false")) {
    value = ZenItemData::NewBool(false);
  } else if (c == '"') {
    value = ParseJsonStringValue(in);
  } else if (in.at == in.end || c == '-' || charclass::IsDigit(c)) {
    value = ParseJsonNumber(in);
  } else if (c == '{' || c == '[') {
    if (++in.depth > kJsonMaxDepth) RaiseJsonParseError("Nesting too deep");
    value = c == '{' ? ParseJsonObject(in, as_hash) : ParseJsonArray(in, as_hash);
    --in.depth;
  } else {
    RaiseJsonParseError("Unparseable value");
  }
  JsonSkipSpace(in);
  return value;
}

// json_encode(any), json_encode(any, bool): the value as JSON text,
// indented when the flag is set.
bool JsonEncode(ZenItem& result, ZenItem& args) {
  const bool pretty = args.GetCountOrNone() > 1 && FuncArgBool(args, 1);
  ResultBytes text;
  JsonEncodeValue(FuncArg(args, 0), 0, pretty, false, text);
  text.SetString(result);
  return true;
}

// json_decode(string), json_decode(string, bool): the value of the JSON
// text (up to its first NUL byte), objects as hashes when the flag is set;
// anything but white space after the value is "Trailing garbage found".
// The result is set only when the whole text was read.
bool JsonDecode(ZenItem& result, ZenItem& args) {
  const bool as_hash = args.GetCountOrNone() > 1 && FuncArgBool(args, 1);
  const GStr text = FuncArgText(args, 0);
  JsonCursor in{text.c_str(), text.c_str() + std::strlen(text.c_str()), 0};
  const refptr<ZenItemData> value = JsonParseValue(in, as_hash);
  if (in.at != in.end) RaiseJsonParseError("Trailing garbage found");
  ClearResult(result);
  result.SetData(value.get());
  return true;
}

}  // namespace

const FuncTableRow kJsonFunctions[] = {
    {"json_encode", JsonEncode, 1, {-1}},
    {"json_encode", JsonEncode, 2, {-1, ZEN_BOOL}},
    {"json_decode", JsonDecode, 1, {ZEN_STRING}},
    {"json_decode", JsonDecode, 2, {ZEN_STRING, ZEN_BOOL}},
    {nullptr, nullptr, 0, {}},
};
