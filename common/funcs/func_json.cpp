// The JSON built-ins: json_encode writes a value built of scalars, lists
// and hashes as JSON text, compact or indented; json_decode reads JSON text
// into values, objects as lists of named items or as hashes. Script strings
// are ANSI text, JSON strings UTF-8, so both directions convert.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/base/codecs.h"
#include "common/base/cscan.h"
#include "common/base/powers_of_ten.h"
#include "common/base/valuelimit.h"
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

// Whether the bytes hold one of 0x80 and above; eight at a time.
bool HasHighByte(std::string_view text) {
  constexpr uint64_t kHighBits = 0x8080808080808080u;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (word & kHighBits) return true;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return true;
  }
  return false;
}

// What a byte of UTF-8 is written as inside a JSON string: the letter of a
// two-character escape, 'u' for a \u escape, or 0 for the byte itself.
constexpr char JsonEscapeLetter(unsigned char c) {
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

// JsonEscapeLetter of every byte.
constexpr std::array<char, 256> kJsonEscapeLetters = [] {
  std::array<char, 256> letters{};
  for (int c = 0; c < 256; ++c) letters[c] = JsonEscapeLetter(static_cast<unsigned char>(c));
  return letters;
}();

// The JSON text json_encode writes: appended piece by piece, each append
// failing with W037 (RaiseValueTooLarge) when the text would pass the
// value limit in force when it began. Whether the ANSI code page keeps ASCII as it is in UTF-8
// is asked once for the whole text.
class JsonText {
 public:
  void Append(std::string_view bytes) {
    Room(bytes.size());
    text_.append(bytes);
  }
  void Append(char c) {
    Room(1);
    text_.push_back(c);
  }
  // Appends count blanks.
  void AppendBlanks(int count) {
    if (count <= 0) return;
    Room(static_cast<size_t>(count));
    text_.append(static_cast<size_t>(count), ' ');
  }
  // Appends the ANSI text as a quoted JSON string: converted to UTF-8
  // unless it is ASCII the code page keeps, then escaped byte by byte; runs
  // of bytes that need no escape are copied whole.
  void AppendQuoted(std::string_view text);

  // Makes result a string of the text (removing its name).
  void SetString(ZenItem& result) const { result.SetString(text_.data(), static_cast<long>(text_.size())); }

 private:
  void Room(size_t bytes) const {
    if (bytes > limit_ - text_.size()) RaiseValueTooLarge();
  }

  const size_t limit_ = MaxValueBytes();
  std::string text_;
  const bool ascii_kept_ = codepage::KeepsAscii(codepage::kAnsi);
};

void JsonText::AppendQuoted(std::string_view text) {
  static const char kHexDigits[] = "0123456789ABCDEF";
  GStr converted;
  if (!ascii_kept_ || HasHighByte(text)) {
    converted = ToUtf8(GStr(text));
    text = converted.view();
  }
  Append('"');
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const char letter = kJsonEscapeLetters[c];
    if (!letter) continue;
    Append(text.substr(run, i - run));
    run = i + 1;
    if (letter == 'u') {
      const char unit[] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]};
      Append(std::string_view(unit, sizeof unit));
    } else {
      const char pair[] = {'\\', letter};
      Append(std::string_view(pair, sizeof pair));
    }
  }
  Append(text.substr(run));
  Append('"');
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
[[gnu::noinline]] void AppendJsonNumber(double number, int precision, JsonText& out) {
  if (!std::isfinite(number)) {
    out.Append("null");
    return;
  }
  char text[kZenNumberTextRoom];
  out.Append(std::string_view(text, ZenNumberText(text, number, precision)));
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
void JsonEncodeValue(const ZenItem& value, int depth, bool pretty, bool named, JsonText& out) {
  const char* const separator = pretty ? " : " : ":";
  if (pretty) out.AppendBlanks(2 * depth);
  if (named) {
    out.AppendQuoted(value.GetName().view());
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
    case ZEN_IDENTIFIER: out.AppendQuoted(data->AsString().view()); return;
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
      if (pretty) out.AppendBlanks(2 * depth);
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
        if (pretty) out.AppendBlanks(2 * depth + 2);
        out.AppendQuoted(node->GetName().view());
        out.Append(separator);
        JsonEncodeValue(node->GetItem() ? *node->GetItem() : NoJsonValue(), depth + 1, pretty, false, out);
        if (next) out.Append(',');
        if (pretty) out.Append('\n');
        node = next;
      }
      if (pretty) out.AppendBlanks(2 * depth);
      out.Append('}');
      return;
    }
    default: RaiseJsonEncodeError(type);
  }
}

// The texts of the keys a document repeats, so that the objects of a
// document share one text of each key instead of a copy per object: a
// small table indexed by a hash of the key's quoted bytes, each slot
// holding the last key met there and its text (lower-cased for the item
// names of lists).
class JsonKeyTexts {
 public:
  explicit JsonKeyTexts(bool lower) : lower_(lower) {}

  // The text of the key whose bytes between the quotes are quoted, made by
  // make(quoted) when the table does not hold it.
  template <class Make>
  const GStr& Find(std::string_view quoted, Make make) {
    if (quoted.size() > kLongestKept) {
      spare_ = Made(make(quoted));
      return spare_;
    }
    uint32_t h = static_cast<uint32_t>(quoted.size());
    for (char c : quoted) h = h * 31 + static_cast<unsigned char>(c);
    Slot& slot = slots_[(h ^ (h >> 7)) % kSlots];
    if (slot.filled && slot.quoted.view() == quoted) return slot.text;
    slot.quoted = GStr(quoted);
    slot.text = Made(make(quoted));
    slot.filled = true;
    return slot.text;
  }

 private:
  static constexpr size_t kSlots = 64;
  // Longer keys are made each time: they seldom repeat.
  static constexpr size_t kLongestKept = 32;

  struct Slot {
    GStr quoted;
    GStr text;
    bool filled = false;
  };

  GStr Made(GStr text) const {
    if (lower_) text.MakeLower();
    return text;
  }

  const bool lower_;
  std::array<Slot, kSlots> slots_{};
  GStr spare_;
};

// The reading position in a JSON text (NUL-terminated at end), the number
// of arrays and objects open around it, whether objects become hashes,
// whether the ANSI code page keeps ASCII as it is in UTF-8 (asked once for
// the document), and the texts of its keys.
struct JsonCursor {
  JsonCursor(const char* text, size_t length, bool hashes)
      : at(text), end(text + length), as_hash(hashes), keys(!hashes) {}

  const char* at;
  const char* end;
  int depth = 0;
  const bool as_hash;
  const bool ascii_kept = codepage::KeepsAscii(codepage::kAnsi);
  JsonKeyTexts keys;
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

// Whether a byte inside a quoted string may be taken as it is: not a
// double quote, a backslash or a byte of 0x80 and above.
constexpr std::array<bool, 256> kJsonPlainStringBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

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
  bool plain = in.ascii_kept;
  for (;;) {
    while (close < in.end && kJsonPlainStringBytes[static_cast<unsigned char>(*close)]) ++close;
    if (close >= in.end) RaiseJsonParseError("Unterminated string");
    if (*close == '"') break;
    plain = false;
    if (*close == '\\' && ++close == in.end) RaiseJsonParseError("Unterminated string");
    ++close;
  }
  in.at = close + 1;
  return JsonQuoted{std::string_view(start, static_cast<size_t>(close - start)), plain};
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

// Reads the quoted key at the cursor and gives its text: as it stands for
// a hash, lower-cased as the name of a list item.
GStr JsonParseKey(JsonCursor& in) {
  const JsonQuoted quoted = ScanJsonString(in);
  return in.keys.Find(quoted.bytes, [&quoted](std::string_view) { return JsonStringText(quoted); });
}

// Reads the quoted string at the cursor as a new string payload; a plain
// one is copied once, straight from the document.
ZenItemData* ParseJsonStringValue(JsonCursor& in) {
  const JsonQuoted quoted = ScanJsonString(in);
  if (quoted.plain) return ZenItemData::NewString(quoted.bytes.data(), static_cast<long>(quoted.bytes.size()));
  const GStr text = JsonStringText(quoted);
  return ZenItemData::NewString(text.c_str(), static_cast<long>(text.GetLength()));
}


// The digits of a number are gathered while they stay below this (no
// overflow), and are exact as a double up to 2^53.
constexpr uint64_t kJsonDigitsRoom = 1000000000000000000u;
constexpr uint64_t kJsonExactDigits = uint64_t{1} << 53;

// Reads the number at the cursor as ScanDecimalDouble does (an optional
// "-", digits with at most one ".", an optional exponent) into a new
// payload: a decimal number whose precision is the count of characters after its
// ".", when it has one (exponent included). Digits and a power of ten that
// are both exact as doubles give the number by one multiplication or
// division, which rounds as strtod does; any other number is left to
// ScanDecimalDouble.
ZenItemData* ParseJsonNumber(JsonCursor& in) {
  const char* p = in.at;
  const bool negative = *p == '-';
  if (negative) ++p;
  uint64_t digits = 0;
  int scale = 0;
  int count = 0;
  bool exact = true;
  const auto take_digit = [&](char c, bool fraction) {
    ++count;
    if (digits < kJsonDigitsRoom) {
      digits = digits * 10 + static_cast<uint64_t>(c - '0');
      if (fraction) --scale;
    } else {
      exact = false;
    }
  };
  while (charclass::IsDigit(*p)) take_digit(*p++, false);
  const char* point = nullptr;
  if (*p == '.') {
    point = p++;
    while (charclass::IsDigit(*p)) take_digit(*p++, true);
  }
  if (count == 0) RaiseJsonParseError("Unparseable number");
  if (*p == 'e' || *p == 'E') {
    const char* q = p + 1;
    const bool below = *q == '-';
    if (*q == '-' || *q == '+') ++q;
    if (charclass::IsDigit(*q)) {
      int exponent = 0;
      for (; charclass::IsDigit(*q); ++q) {
        if (exponent < 1000) exponent = exponent * 10 + (*q - '0');
      }
      scale += below ? -exponent : exponent;
      p = q;
    }
  }
  double number = 0;
  if (exact && digits <= kJsonExactDigits && scale >= -22 && scale <= 22) {
    const double whole = static_cast<double>(digits);
    number = scale < 0 ? whole / kExactPowersOfTen[-scale] : whole * kExactPowersOfTen[scale];
    if (negative) number = -number;
  } else {
    size_t length = 0;
    if (!ScanDecimalDouble(in.at, &number, &length)) RaiseJsonParseError("Unparseable number");
  }
  const size_t decimals = point ? static_cast<size_t>(p - point - 1) : 0;
  in.at = p;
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

refptr<ZenItemData> JsonParseValue(JsonCursor& in);

// Reads the object at the cursor (at its "{"): a hash when objects become
// hashes (a repeated key replaces the earlier value), else a list of items
// named by their keys in the order of the text.
refptr<ZenItemData> ParseJsonObject(JsonCursor& in) {
  refptr<ZenItemData> object = in.as_hash ? ZenItemData::NewHash() : ZenItemData::NewList();
  ++in.at;
  JsonSkipSpace(in);
  if (in.at < in.end && *in.at == '}') {
    ++in.at;
    return object;
  }
  for (;;) {
    const GStr key = JsonParseKey(in);
    JsonSkipSpace(in);
    if (in.at >= in.end || *in.at != ':') RaiseJsonParseError("Object name separator (colon) missing");
    ++in.at;
    const refptr<ZenItemData> value = JsonParseValue(in);
    if (in.as_hash) {
      object->HashSet(new ZenItem(value.get()), key);
    } else {
      // The key is lower-cased already: the new item takes it as its name
      // as it stands.
      ZenList& items = *object->GetList();
      items.Add(ZenItem(value.get()), GStr());
      items.At(items.Count() - 1)->SetNameStr(key.IsEmpty() ? nullptr : &key);
    }
    const char next = in.at < in.end ? *in.at++ : 0;
    JsonSkipSpace(in);
    if (next == '}') return object;
    if (next != ',') RaiseJsonParseError("Object item separator missing");
  }
}

// Reads the array at the cursor (at its "["): always a list of unnamed
// items.
refptr<ZenItemData> ParseJsonArray(JsonCursor& in) {
  refptr<ZenItemData> array = ZenItemData::NewList();
  ZenList& items = *array->GetList();
  ++in.at;
  JsonSkipSpace(in);
  if (in.at < in.end && *in.at == ']') {
    ++in.at;
    return array;
  }
  for (;;) {
    const refptr<ZenItemData> value = JsonParseValue(in);
    items.Add(ZenItem(value.get()), GStr());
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
refptr<ZenItemData> JsonParseValue(JsonCursor& in) {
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
    value = c == '{' ? ParseJsonObject(in) : ParseJsonArray(in);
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
  JsonText text;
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
  JsonCursor in(text.c_str(), std::strlen(text.c_str()), as_hash);
  const refptr<ZenItemData> value = JsonParseValue(in);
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
