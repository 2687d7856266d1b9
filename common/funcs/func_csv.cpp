// The CSV built-ins: csv_decode (also decode_csv) reads comma-separated
// text into a list of rows whose fields are named by the header line, with
// the separator detected from a set of candidates; csv_encode writes a
// table, one row or one value as CSV text.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/cachehost.h"
#include "common/funcs/csvseparators.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/functables.h"
#include "common/page/zenfuncs.h"
#include "platform/charclass.h"

namespace {

// The separator candidates when none are given.
constexpr std::string_view kCsvDefaultSeparators = ",;\t";
// The most separator candidates (characters) a set holds; a longer text
// gives its first.
constexpr size_t kCsvMaxSeparators = 255;
// The characters that make csv_encode quote a field, besides those of its
// separator.
constexpr std::string_view kCsvQuotedCharacters = ",; \t\r\n'\"";

// The options of csv_decode's option argument.
const FuncOptionRow kCsvDecodeOptions[] = {
    {"separator", 0, {ZEN_STRING}},
    {"strict", 0, {ZEN_BOOL}},
    {"skip_empty_lines", 0, {ZEN_BOOL}},
    {"trim_names", 0, {ZEN_BOOL}},
    {"trim_data", 0, {ZEN_BOOL}},
    {"no_header", 0, {ZEN_BOOL}},
    {nullptr, 0, {}},
};

// How csv_decode reads: the separator candidates and the flags of its
// option table.
struct CsvDecodeSettings {
  std::string separators{kCsvDefaultSeparators};
  bool strict = false;
  bool skip_empty_lines = false;
  bool trim_names = false;
  bool trim_data = false;
  bool no_header = false;
};

// A CSV text being read: the position, the end, and the separator
// candidates (at most kCsvMaxSeparators characters of the given text; the
// default set when it is empty); once the first candidate outside quotes is
// met, it is the only one for the rest of the text. The position is always
// at the start of a character.
struct CsvCursor {
  CsvCursor(std::string_view text, std::string_view separators)
      : at(text.data()),
        end(text.data() + text.size()),
        separator(separators.empty() ? kCsvDefaultSeparators : separators, kCsvMaxSeparators) {}

  // The length of the separator at the position (0 when none is there).
  size_t SeparatorHere() const { return separator.MatchAt(at, end); }

  const char* at;
  const char* end;
  CsvSeparatorSet separator;
};

// While several candidates remain: when the first character from the
// position on that is a candidate, a carriage return or a line feed is a
// candidate, that candidate becomes the only one.
void DetectCsvSeparator(CsvCursor& in) {
  if (in.separator.Count() < 2) return;
  const char* const p = in.separator.FindStop(in.at, in.end);
  if (p == in.end || *p == '\r' || *p == '\n') return;
  in.separator.KeepOnly(p, in.separator.MatchAt(p, in.end));
}

// Reads the next field into *field (a view of the text, or of scratch when
// doubled quotes had to be undone) and moves past it, past the blanks after
// it when trimming and past one carriage return. A field that starts with
// a double quote or an apostrophe runs to the next such quote, a doubled
// one standing for itself, line ends included; false when it does not
// close. Any other field runs to a carriage return, a line feed or the
// separator, and loses its white space at both ends when trimming.
bool CsvReadField(CsvCursor& in, bool trim, std::string& scratch, std::string_view* field) {
  if (trim) {
    while (in.at < in.end && *in.at == ' ') ++in.at;
  }
  if (in.at < in.end && (*in.at == '"' || *in.at == '\'')) {
    const char quote = *in.at++;
    scratch.clear();
    for (;;) {
      const char* close = static_cast<const char*>(std::memchr(in.at, quote, static_cast<size_t>(in.end - in.at)));
      if (!close) return false;
      const bool doubled = close + 1 < in.end && close[1] == quote;
      if (!doubled && scratch.empty()) {
        *field = std::string_view(in.at, static_cast<size_t>(close - in.at));
        in.at = close + 1;
        break;
      }
      scratch.append(in.at, close);
      in.at = close + 1;
      if (!doubled) {
        *field = scratch;
        break;
      }
      scratch += quote;
      ++in.at;
    }
  } else {
    DetectCsvSeparator(in);
    const char* const start = in.at;
    in.at = in.separator.FindStop(in.at, in.end);
    std::string_view text(start, static_cast<size_t>(in.at - start));
    if (trim) {
      while (!text.empty() && charclass::IsSpace(text.front())) text.remove_prefix(1);
      while (!text.empty() && charclass::IsSpace(text.back())) text.remove_suffix(1);
    }
    *field = text;
  }
  if (trim) {
    while (in.at < in.end && *in.at == ' ') ++in.at;
  }
  DetectCsvSeparator(in);
  if (in.at < in.end && *in.at == '\r') ++in.at;
  return true;
}

// Fails csv_decode with S018 or S019 on the row (counted from 0), naming
// the fields read of it and the header's width (-1 before the header).
[[noreturn]] void RaiseCsvError(int number, int row, size_t fields, long cols) {
  FuncError('S', number)
      .ParamInt("row", row + 1)
      .ParamInt("field", static_cast<long>(fields))
      .ParamInt("cols", cols)
      .Raise();
}

// Reads the text into result, a list of rows named "row%d" by their
// physical row number, each a list of fields named by the header's
// columns. Rows read before a failure stay in result. Gives the number of
// rows read, blank lines and the header included.
int DecodeCsvText(std::string_view text, const CsvDecodeSettings& settings, ZenItem& result) {
  CsvCursor in(text, settings.separators);
  std::vector<GStr> header;
  bool header_read = false;
  long cols = -1;
  std::string scratch;
  const GStr unnamed;
  int row_number = 0;
  for (; in.at < in.end; ++row_number) {
    if (*in.at == '\n') {
      if (settings.strict && header_read && !settings.skip_empty_lines) RaiseCsvError(19, row_number, 0, cols);
      ++in.at;
      continue;
    }
    const bool reading_header = !header_read && !settings.no_header;
    const bool trim = reading_header ? settings.trim_names : settings.trim_data;
    ZenItem row(ZenItemData::NewList());
    size_t fields = 0;
    bool all_empty = true;
    for (;;) {
      std::string_view field;
      if (!CsvReadField(in, trim, scratch, &field)) RaiseCsvError(18, row_number, fields, cols);
      all_empty = all_empty && field.empty();
      const ZenItem value(ZenItemData::NewString(field.data(), static_cast<long>(field.size())));
      row.ListAdd(value, fields < header.size() ? header[fields] : unnamed, true);
      ++fields;
      if (in.at == in.end) break;
      if (*in.at == '\n') {
        ++in.at;
        break;
      }
      in.at += in.SeparatorHere();
    }
    if (reading_header) {
      const ZenList& names = *row.GetList();
      for (int i = 0; i < names.Count(); ++i) header.push_back(names.At(i)->GetData()->AsString());
      header_read = true;
      cols = static_cast<long>(header.size());
      continue;
    }
    if (cols > 0 && fields != header.size()) {
      if (settings.strict) RaiseCsvError(19, row_number, fields, cols);
      const ZenItem empty(ZenItemData::NewString("", 0));
      for (size_t i = fields; i < header.size(); ++i) row.ListAdd(empty, header[i], true);
    }
    if (settings.skip_empty_lines && all_empty) continue;
    result.ListAdd(row, GStr::Printf("row%d", row_number), true);
  }
  return row_number;
}

// csv_decode and decode_csv: the text (a string, or a binary's bytes),
// then positionally a bool (strict) and a string (the separator
// candidates) in either order, or an options hash or list checked against
// kCsvDecodeOptions, whose members override the positional defaults. The
// thread's trace gets the number of rows read.
bool CsvDecode(ZenItem& result, ZenItem& args) {
  GTraceScope trace(ThreadTracer(), "csv_decode");
  const ZenItemData* data = FuncArg(args, 0).GetData();
  const GStr text = data ? data->AsString() : GStr();
  CsvDecodeSettings settings;
  refptr<ZenItem> options;
  for (int i = 1; i < args.GetCountOrNone(); ++i) {
    const refptr<ZenItem> argument = args.GetListItem(i);
    switch (argument->Type()) {
      case ZEN_BOOL: settings.strict = argument->AsBool(); break;
      case ZEN_STRING: settings.separators = argument->GetCStr().view(); break;
      default: options = argument; break;
    }
  }
  if (options) {
    ValidateFuncArgParams(options, "csv_decode", "options", kCsvDecodeOptions);
    settings.separators = GetHashMemberString(options, "separator", GStr(settings.separators)).view();
    settings.strict = GetHashMemberBool(options, "strict", settings.strict);
    settings.skip_empty_lines = GetHashMemberBool(options, "skip_empty_lines", false);
    settings.trim_names = GetHashMemberBool(options, "trim_names", false);
    settings.trim_data = GetHashMemberBool(options, "trim_data", false);
    settings.no_header = GetHashMemberBool(options, "no_header", false);
  }
  ClearResult(result);
  result.SetList();
  trace.Printf("Decoded %d rows", DecodeCsvText(text.view(), settings, result));
  return true;
}

// The characters that make a field quoted: kCsvQuotedCharacters and each
// character of the separator. A character of one byte joins the byte
// table; one of several bytes (a multi-byte UTF-8 character) is looked for
// as its whole byte sequence, which starts where a character of the text
// starts, since its lead byte is none that a character holds inside.
struct CsvQuoteSet {
  explicit CsvQuoteSet(std::string_view separator) {
    for (char c : kCsvQuotedCharacters) quoted[static_cast<unsigned char>(c)] = true;
    for (size_t i = 0, length; i < separator.size(); i += length) {
      length = CsvCharacterLength(separator, i);
      if (length == 1) {
        quoted[static_cast<unsigned char>(separator[i])] = true;
      } else {
        multi_byte_characters.push_back(separator.substr(i, length));
      }
    }
  }

  // Whether text, which holds no byte of the table, holds a multi-byte
  // character of the separator. Out of line, so that the common fields,
  // which never come here, pay for no more than the test of the vector.
  [[gnu::noinline]] bool HoldsMultiByteCharacter(std::string_view text) const {
    for (std::string_view character : multi_byte_characters) {
      if (text.find(character) != std::string_view::npos) return true;
    }
    return false;
  }

  bool quoted[256] = {};
  std::vector<std::string_view> multi_byte_characters;
};

// Appends text as one CSV field: as it is, or, when it holds a character
// of the quote set, in double quotes with its double quotes doubled.
void CsvQuoteField(std::string_view text, const CsvQuoteSet& set, ResultBytes& out) {
  bool needs_quotes = false;
  for (char c : text) {
    if (set.quoted[static_cast<unsigned char>(c)]) {
      needs_quotes = true;
      break;
    }
  }
  if (!needs_quotes && !set.multi_byte_characters.empty()) needs_quotes = set.HoldsMultiByteCharacter(text);
  if (!needs_quotes) {
    out.Append(text);
    return;
  }
  out.Append('"');
  for (size_t quote; (quote = text.find('"')) != std::string_view::npos; text.remove_prefix(quote + 1)) {
    out.Append(text.substr(0, quote + 1)).Append('"');
  }
  out.Append(text).Append('"');
}

// The text form of an item ("" without a payload).
std::string_view CsvItemText(const ZenItem& item) {
  return item.GetData() ? item.GetData()->AsString().view() : std::string_view();
}

// Appends the header line of row (no line end): each item's name as a
// field ("" for an unnamed item), with the separator between them.
void CsvWriteHeader(const ZenList& row, std::string_view separator, const CsvQuoteSet& set, ResultBytes& out) {
  for (int i = 0; i < row.Count(); ++i) {
    if (i) out.Append(separator);
    CsvQuoteField(row.At(i)->GetName().view(), set, out);
  }
}

// Appends the items of row as fields with the separator between them (no
// line end).
void CsvWriteRow(const ZenList& row, std::string_view separator, const CsvQuoteSet& set, ResultBytes& out) {
  for (int i = 0; i < row.Count(); ++i) {
    if (i) out.Append(separator);
    CsvQuoteField(CsvItemText(*row.At(i)), set, out);
  }
}

// csv_encode(value[, separator][, header]): a list whose first item is a
// list is a table, every row ended by CRLF (an item that is not a list is
// a row of one field); any other list is one row without a line end; any
// other value is one field. With the header flag the names of the first
// row's items come first, as a line of their own. The separator must be
// one character of the code page: S001 for an empty one or a longer text.
bool CsvEncode(ZenItem& result, ZenItem& args) {
  const ZenItem& value = FuncArg(args, 0);
  GStr separator = ",";
  bool header = false;
  for (int i = 1; i < args.GetCountOrNone(); ++i) {
    const ZenItem& argument = FuncArg(args, i);
    if (argument.Type() == ZEN_BOOL) {
      header = argument.AsBool();
    } else {
      separator = argument.GetCStr();
    }
  }
  const CsvQuoteSet set(separator.view());
  ResultBytes out;
  const ZenList* list = value.GetList();
  if (!list) {
    CsvQuoteField(CsvItemText(value), set, out);
  } else if (list->Count() > 0 && list->At(0)->GetList()) {
    if (header) {
      CsvWriteHeader(*list->At(0)->GetList(), separator.view(), set, out);
      out.Append("\r\n");
    }
    for (int i = 0; i < list->Count(); ++i) {
      const ZenItem& row = *list->At(i);
      if (const ZenList* fields = row.GetList()) {
        CsvWriteRow(*fields, separator.view(), set, out);
      } else {
        CsvQuoteField(CsvItemText(row), set, out);
      }
      out.Append("\r\n");
    }
  } else {
    if (header && list->Count() > 0) {
      CsvWriteHeader(*list, separator.view(), set, out);
      out.Append("\r\n");
    }
    CsvWriteRow(*list, separator.view(), set, out);
  }
  out.SetString(result);
  return true;
}

}  // namespace

const FuncTableRow kCsvFunctions[] = {
    {"decode_csv", CsvDecode, 1, {ZEN_STRING}},
    {"decode_csv", CsvDecode, 1, {ZEN_BINARY}},
    {"decode_csv", CsvDecode, 2, {ZEN_STRING, ZEN_BOOL}},
    {"decode_csv", CsvDecode, 2, {ZEN_BINARY, ZEN_BOOL}},
    {"csv_decode", CsvDecode, 1, {ZEN_STRING}},
    {"csv_decode", CsvDecode, 1, {ZEN_BINARY}},
    {"csv_decode", CsvDecode, 2, {ZEN_STRING, ZEN_BOOL}},
    {"csv_decode", CsvDecode, 2, {ZEN_BINARY, ZEN_BOOL}},
    {"csv_decode", CsvDecode, 2, {ZEN_STRING, ZEN_STRING}},
    {"csv_decode", CsvDecode, 2, {ZEN_BINARY, ZEN_STRING}},
    {"csv_decode", CsvDecode, 3, {ZEN_STRING, ZEN_STRING, ZEN_BOOL}},
    {"csv_decode", CsvDecode, 3, {ZEN_BINARY, ZEN_STRING, ZEN_BOOL}},
    {"csv_decode", CsvDecode, 3, {ZEN_STRING, ZEN_BOOL, ZEN_STRING}},
    {"csv_decode", CsvDecode, 3, {ZEN_BINARY, ZEN_BOOL, ZEN_STRING}},
    {"csv_decode", CsvDecode, 2, {ZEN_STRING, ZEN_LIST}},
    {"csv_decode", CsvDecode, 2, {ZEN_BINARY, ZEN_LIST}},
    {"csv_decode", CsvDecode, 2, {ZEN_STRING, ZEN_HASH}},
    {"csv_decode", CsvDecode, 2, {ZEN_BINARY, ZEN_HASH}},
    {"csv_encode", CsvEncode, 1, {-1}},
    {"csv_encode", CsvEncode, 2, {-1, ZEN_STRING}},
    {"csv_encode", CsvEncode, 2, {ZEN_LIST, ZEN_STRING}},
    {"csv_encode", CsvEncode, 2, {ZEN_LIST, ZEN_BOOL}},
    {"csv_encode", CsvEncode, 3, {ZEN_LIST, ZEN_STRING, ZEN_BOOL}},
    {"csv_encode", CsvEncode, 3, {ZEN_LIST, ZEN_BOOL, ZEN_STRING}},
    {nullptr, nullptr, 0, {}},
};
