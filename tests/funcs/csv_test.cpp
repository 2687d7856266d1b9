// The CSV built-ins: separator detection, quoting, headers, padding and
// strict rows, row numbering by physical row, every option and the errors
// of the option check, the parameters of the CSV errors, the exact text of
// csv_encode, agreement with Python's csv.reader, and inputs large enough
// that only a linear, bounded reader passes.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "common/page/scope.h"
#include "platform/codepage.h"
#include "tests/funcs/func_fixture.h"
#include "tests/funcs/python_reference.h"
#include "tests/temp_dir.h"

namespace {

// The rows of a decoded list as csv_reference.py writes Python's: rows
// joined by ";", fields by ",", each field in hexadecimal.
std::string CsvRowsText(const ZenItem& decoded) {
  std::string text;
  const ZenList& rows = *decoded.GetList();
  for (int r = 0; r < rows.Count(); ++r) {
    if (r) text += ";";
    const ZenList& fields = *rows.At(r)->GetList();
    for (int f = 0; f < fields.Count(); ++f) text += (f ? "," : "") + testing_support::HexOfBytes(fields.At(f)->GetCStr().view());
  }
  return text;
}

// A string value of the bytes.
refptr<ZenItem> CsvText(const std::string& bytes) {
  return new ZenItem(ZenItemData::NewString(bytes.data(), static_cast<long>(bytes.size())));
}

// A binary value of the bytes.
refptr<ZenItem> CsvBytes(const std::string& bytes) {
  return new ZenItem(ZenItemData::NewBinary(bytes.data(), static_cast<long>(bytes.size())));
}

class CsvTest : public testing_support::FuncTest {
 protected:
  // Stores value as the variable name of the session's top scope.
  void Set(const char* name, const refptr<ZenItem>& value) { session_.Top().SetVar(name, value.get()); }

  // Decodes text (the variable "text") by the call, e.g. "csv_decode(text,
  // true)", and gives the first line of the outcome.
  GStr Decode(const std::string& text, const char* call = "csv_decode(text)") {
    Set("text", CsvText(text));
    return Eval(call);
  }

  // Calls the built-in through the registry: its result, or null after the
  // error it raises, which is kept in failure_.
  refptr<ZenItem> Run(const char* name, const std::vector<refptr<ZenItem>>& arguments) {
    ZenItem args(ZenItemData::NewList());
    for (const refptr<ZenItem>& argument : arguments) args.ListAdd(*argument, GStr(), true);
    refptr<ZenItem> result = new ZenItem;
    failure_ = nullptr;
    try {
      EXPECT_TRUE(host_.ZenFuncPtr()->Call(name, *result, args)) << name;
    } catch (GFatalExc* failure) {
      const GExcHolder hold(failure);
      failure->Handled();
      failure_ = failure->GetMessage();
      return nullptr;
    }
    return result;
  }

  // "<code> row=<row> field=<field> cols=<cols>" of the last failure.
  std::string FailureParams() const {
    if (!failure_) return "no error";
    std::string text = failure_->GetCode().c_str();
    for (const char* name : {"row", "field", "cols"}) {
      const auto value = failure_->GetParam(name);
      text += std::string(" ") + name + "=" + (value ? value->GetCStr().c_str() : "?");
    }
    return text;
  }

  refptr<GErrMsg> failure_;
};

TEST_F(CsvTest, DecodesRowsNamedByTheirPhysicalRow) {
  const struct {
    const char* text;
    const char* call;
    const char* outcome;
  } cases[] = {
      // The first semicolon fixes the separator for the whole text.
      {"a;b\n1;2", "csv_decode(text)", "list: (row1 => (list)(a => (string)1, b => (string)2))"},
      {"a;b\n1,2;3", "csv_decode(text)", "list: (row1 => (list)(a => (string)1,2, b => (string)3))"},
      {"a,b\n1,\"x,\"\"y\"\"\"", "csv_decode(text)", "list: (row1 => (list)(a => (string)1, b => (string)x,\"y\"))"},
      {"a,b\n1", "csv_decode(text)", "list: (row1 => (list)(a => (string)1, b => (string)))"},
      {"a,b\n\n1,2", "csv_decode(text)", "list: (row2 => (list)(a => (string)1, b => (string)2))"},
      {"x,y", "csv_decode(text, [no_header => true])", "list: (row0 => (list)((string)x, (string)y))"},
      // Extra fields stay, unnamed; a header name may repeat.
      {"a,a\n1,2,3", "csv_decode(text)", "list: (row1 => (list)(a => (string)1, a => (string)2, (string)3))"},
      // A line feed alone is an empty line; "\r\n" is a row of one field.
      {"a\n\r\n\n2\n", "csv_decode(text)", "list: (row1 => (list)(a => (string)), row3 => (list)(a => (string)2))"},
      // Quotes of either kind; text after a closing quote starts a field.
      {"'x;y',z\n1,2", "csv_decode(text)", "list: (row1 => (list)(x;y => (string)1, z => (string)2))"},
      {"h1,h2\n\"a\"b,c", "csv_decode(text)", "list: (row1 => (list)(h1 => (string)a, h2 => (string)b, (string)c))"},
      {"h\n\"line\nbreak\"", "csv_decode(text)", "list: (row1 => (list)(h => (string)line\nbreak))"},
      {"", "csv_decode(text)", "list: ()"},
      {"a,b", "csv_decode(text)", "list: ()"},
      {"a,b\n1,2", "decode_csv(text)", "list: (row1 => (list)(a => (string)1, b => (string)2))"},
  };
  for (const auto& c : cases) {
    Set("text", CsvText(c.text));
    EXPECT_EQ(Outcome(c.call), GStr(c.outcome)) << c.text;
  }
}

// The separator is the first candidate met outside quotes.
TEST_F(CsvTest, DetectsTheSeparatorOutsideQuotes) {
  const struct {
    const char* text;
    const char* call;
    const char* outcome;
  } cases[] = {
      {"\"a,b\";c\n1;2", "csv_decode(text)", "list: (row1 => (list)(a,b => (string)1, c => (string)2))"},
      {"'a;b'\tc\n1\t2", "csv_decode(text)", "list: (row1 => (list)(a;b => (string)1, c => (string)2))"},
      {"a\n1,2;3", "csv_decode(text)", "list: (row1 => (list)(a => (string)1, (string)2;3))"},
      {"a|b\n1|2", "csv_decode(text, '|')", "list: (row1 => (list)(a => (string)1, b => (string)2))"},
      {"a|b\n1,2", "csv_decode(text, '')", "list: (row1 => (list)(a|b => (string)1, (string)2))"},
      {"a:b\n1/2", "csv_decode(text, [separator => '/:'])", "list: (row1 => (list)(a => (string)1/2, b => (string)))"},
  };
  for (const auto& c : cases) {
    Set("text", CsvText(c.text));
    EXPECT_EQ(Outcome(c.call), GStr(c.outcome)) << c.text;
  }
  // A separator text longer than 255 characters gives its first 255.
  Set("text", CsvText("a;b|c"));
  Set("far", CsvText(std::string(255, 'x') + ";"));
  Set("near", CsvText(std::string(254, 'x') + "|;"));
  Expect({
      {"csv_decode(text + '\n1', far)", "list: (row1 => (list)(a;b|c => (string)1))"},
      {"csv_decode(text + '\n1', near)", "list: (row1 => (list)(a;b => (string)1, c => (string)))"},
  });
}

TEST_F(CsvTest, EveryOptionAndPositionalDefaults) {
  const struct {
    const char* text;
    const char* call;
    const char* outcome;
  } cases[] = {
      {"a,b\n1", "csv_decode(text, true)", "S019: Wrong number of fields in CSV data"},
      {"a,b\n1", "csv_decode(text, true, ',')", "S019: Wrong number of fields in CSV data"},
      {"a;b\n1", "csv_decode(text, ',', true)", "list: (row1 => (list)(a;b => (string)1))"},
      {"a,b\n1", "csv_decode(text, [strict => true])", "S019: Wrong number of fields in CSV data"},
      {"a,b\n1", "csv_decode(text, {strict => true})", "S019: Wrong number of fields in CSV data"},
      {"a,b\n\n1,2", "csv_decode(text, [strict => true])", "S019: Wrong number of fields in CSV data"},
      {"a,b\n\n1,2", "csv_decode(text, [strict => true, skip_empty_lines => true])",
       "list: (row2 => (list)(a => (string)1, b => (string)2))"},
      {"a,b\n,\n1,", "csv_decode(text, [skip_empty_lines => true])",
       "list: (row2 => (list)(a => (string)1, b => (string)))"},
      {"a,b\n\r\n1,2", "csv_decode(text, [skip_empty_lines => true])",
       "list: (row2 => (list)(a => (string)1, b => (string)2))"},
      {" a , b \n 1 , 2 ", "csv_decode(text, [trim_names => true])",
       "list: (row1 => (list)(a => (string) 1 , b => (string) 2 ))"},
      {" a , b \n 1 , 2 ", "csv_decode(text, [trim_data => true])",
       "list: (row1 => (list)( a  => (string)1,  b  => (string)2))"},
      {" a , \"b\" \n", "csv_decode(text, [trim_data => true, no_header => true])",
       "list: (row0 => (list)((string)a, (string)b))"},
      // Only blanks are skipped before a quote; a tab makes the field
      // unquoted, whose white space is trimmed.
      {" a ,\t\"b\" \n", "csv_decode(text, [trim_data => true, no_header => true])",
       "list: (row0 => (list)((string)a, (string)\"b\"))"},
      {"a,b\n1,2", "csv_decode(text, [no_header => true])",
       "list: (row0 => (list)((string)a, (string)b), row1 => (list)((string)1, (string)2))"},
      // The hash form overrides the positional defaults only where it says.
      {"a;b\n1;2", "csv_decode(text, [separator => ''])", "list: (row1 => (list)(a => (string)1, b => (string)2))"},
      {"a,b\n1", "csv_decode(text, [STRICT => false])", "list: (row1 => (list)(a => (string)1, b => (string)))"},
      // The option check.
      {"a", "csv_decode(text, [bogus => true])", "S048: Unknown parameter"},
      {"a", "csv_decode(text, [strict => 'yes'])", "S049: Invalid parameter type"},
      {"a", "csv_decode(text, [separator => 1])", "S049: Invalid parameter type"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.text, c.call), GStr(c.outcome)) << c.call << " " << c.text;
}

TEST_F(CsvTest, ErrorsNameTheRowTheFieldAndTheHeaderWidth) {
  const struct {
    std::string text;
    bool strict;
    const char* params;
  } cases[] = {
      {"a,b\n1", true, "S019 row=2 field=1 cols=2"},
      {"a,b\n1,2,3", true, "S019 row=2 field=3 cols=2"},
      {"a,b\n\n1,2", true, "S019 row=2 field=0 cols=2"},
      {"a,b\n1,2\n\n", true, "S019 row=3 field=0 cols=2"},
      {"a,b\n1,\"x", false, "S018 row=2 field=1 cols=2"},
      {"\"a", false, "S018 row=1 field=0 cols=-1"},
      {"a,b,'c", false, "S018 row=1 field=2 cols=-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run("csv_decode", {CsvText(c.text), ZenItem::Bool(c.strict)}), nullptr) << c.text;
    EXPECT_EQ(FailureParams(), c.params) << c.text;
  }
  Expect({
      {"csv_decode('\"a')", "S018: Missing quote in CSV data"},
  });
}

TEST_F(CsvTest, EncodesTablesRowsAndFields) {
  Expect({
      {"csv_encode([[1, 'a b'], [2, 'c']]) == '1,\"a b\"' + chr(13) + chr(10) + '2,c' + chr(13) + chr(10)",
       "bool: true"},
      {"csv_encode([[n => 1, t => 'a b'], [n => 2, t => 'c']], true) == 'n,t' + chr(13) + chr(10) + "
       "'1,\"a b\"' + chr(13) + chr(10) + '2,c' + chr(13) + chr(10)",
       "bool: true"},
      {"csv_encode([[1, 2], 'x;y', [3]], ';', false) == '1;2' + chr(13) + chr(10) + '\"x;y\"' + chr(13) + chr(10) + "
       "'3' + chr(13) + chr(10)",
       "bool: true"},
      {"csv_encode([1, 2], ';')", "string: 1;2"},
      {"csv_encode([1, b => 2], true, '|') == ',b' + chr(13) + chr(10) + '1|2'", "bool: false"},
      {"csv_encode([1, b => 2], true, '|') == '|b' + chr(13) + chr(10) + '1|2'", "bool: true"},
      {"csv_encode([1, b => 2], '|', true) == '|b' + chr(13) + chr(10) + '1|2'", "bool: true"},
      {"csv_encode([], true)", "string: "},
      {"csv_encode('a\"b')", "string: \"a\"\"b\""},
      {"csv_encode('plain')", "string: plain"},
      {"csv_encode('x|y', '|')", "string: \"x|y\""},
      {"csv_encode(\"it's\")", "string: \"it's\""},
      {"csv_encode(['a' + chr(9), 'b' + chr(13), 'semi;', 'sp ace', 'c,d'])",
       "string: \"a\t\",\"b\r\",\"semi;\",\"sp ace\",\"c,d\""},
      {"csv_encode(setprec(1.5, 2))", "string: 1.50"},
  });
}

TEST_F(CsvTest, DecodingWhatWasEncodedGivesTheRowsBack) {
  Expect({
      {"csv_decode(csv_encode([[a => 'x,\"y\"', b => 'l1' + chr(10) + 'l2'], [a => '', b => \"'\"]], true)) == "
       "[row1 => [a => 'x,\"y\"', b => 'l1' + chr(10) + 'l2'], row2 => [a => '', b => \"'\"]]",
       "bool: true"},
  });
}

// Within what both read alike (a comma as separator, double quotes, line
// ends of LF or CRLF; no header, empty rows left out), the rows are those
// of Python's csv.reader.
TEST_F(CsvTest, ReadsRowsAsPythonDoes) {
  const std::vector<std::string> texts = {
      "a,b,c\n1,2,3",
      "\"x,y\",z",
      "\"he said \"\"hi\"\"\",2",
      "a,\"multi\nline\",c\n",
      "a,\"multi\r\nline\",c\r\n",
      "a,,c\n,,",
      "a,b\r\n1,2\r\n",
      "single",
      "a,\"\"\n",
      "x\n\ny",
      "a, b ,c",
      " \"q\",2",
      "\"\",\"\",\"\"",
      "a,b,\n,,d",
      "caf\xE9,na\xEFve",
  };
  const std::vector<std::string> python = testing_support::PythonReferenceLines("csv_reference.py", texts);
  ASSERT_EQ(python.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    const refptr<ZenItem> options = ZenItem::List();
    options->ListAdd(*ZenItem::Bool(true), "no_header", true);
    options->ListAdd(*ZenItem::String(","), "separator", true);
    const refptr<ZenItem> rows = Run("csv_decode", {CsvText(texts[i]), options});
    ASSERT_TRUE(rows) << texts[i];
    EXPECT_EQ(CsvRowsText(*rows), python[i]) << texts[i];
  }
}

// Input large enough that a reader which is not linear, or which grows
// without bound, does not pass.
TEST_F(CsvTest, LargeInputsAreReadInLinearTime) {
  std::string wide_row;
  for (int i = 0; i < 1000000; ++i) wide_row += "f,";
  refptr<ZenItem> rows = Run("csv_decode", {CsvBytes("h\n" + wide_row)});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->GetCountOrNone(), 1);
  EXPECT_EQ(rows->GetListItem(0)->GetCountOrNone(), 1000001);

  rows = Run("csv_decode", {CsvBytes("h\n" + std::string(1000000, '\n') + "last")});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->GetCountOrNone(), 1);
  EXPECT_EQ(rows->GetListItem(0)->GetName(), GStr("row1000001"));

  EXPECT_EQ(Run("csv_decode", {CsvBytes("h\n\"" + std::string(10 << 20, 'x'))}), nullptr);
  EXPECT_EQ(FailureParams(), "S018 row=2 field=0 cols=1");
}

// A binary text is read to its length; a NUL byte ends the field's
// string, as it ends every script string.
TEST_F(CsvTest, BinaryTextsAreReadToTheirLength) {
  const refptr<ZenItem> rows = Run("csv_decode", {CsvBytes(std::string("a,b\nx\0y,2\n3,4", 13))});
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->GetCStr(), GStr("(row1 => (list)(a => (string)x, b => (string)2), row2 => (list)(a => (string)3, b => (string)4))"));
}

// Separators beyond ASCII under each code page. Under UTF-8 a separator
// is one whole character: "；" (U+FF1B) and "＜" (U+FF1C) share their first
// two bytes, "§" (U+00A7) its lead byte with "¨" and its last byte with
// "ç", and none of these characters may be split or taken for a separator.
// Under Windows-1252 every byte is a character, as it always was.
class CsvEachCodePageTest : public CsvTest {};

TEST_F(CsvEachCodePageTest, ASeparatorIsAWholeCharacter) {
  const bool utf8 = codepage::AnsiCodePage() == codepage::kUtf8;
  // A candidate list of 255 characters, and one of 256 whose last one is
  // left out.
  std::string near;
  for (int i = 0; i < 254; ++i) near += "＜";
  Set("near", CsvText(near + "；"));
  Set("far", CsvText(near + "＜；"));
  // A stray byte (not UTF-8) as the candidate.
  Set("stray", CsvText("\xA7"));
  Set("strayed", CsvText("a\xA7" "b\n\xC2\xA7\xA7" "c"));
  const struct {
    const char* expression;
    const char* utf8;
    const char* cp1252;
  } cases[] = {
      {"csv_decode('a；b\n1；2', '；')", "list: (row1 => (list)(a => (string)1, b => (string)2))",
       "list: (row1 => (list)(a => (string)1, \xBC\x9B" "b => (string)\xBC\x9B" "2))"},
      {"csv_decode('x＜y；z\n1；2＜3', '；')", "list: (row1 => (list)(x＜y => (string)1, z => (string)2＜3))",
       "list: (row1 => (list)(x => (string)1, \xBC\x9Cy => (string)\xBC\x9B" "2, \xBC\x9Bz => (string)\xBC\x9C" "3))"},
      {"csv_decode('a＜b；c\n1；2', [separator => ',；'])", "list: (row1 => (list)(a＜b => (string)1, c => (string)2))",
       "list: (row1 => (list)(a => (string)1, \xBC\x9C" "b => (string)\xBC\x9B" "2, \xBC\x9B" "c => (string)))"},
      {"csv_decode('garçon§x\n1¨§2', '§')", "list: (row1 => (list)(garçon => (string)1¨, x => (string)2))",
       "list: (row1 => (list)(gar\xE3 => (string)1\xC2\xA8\xC2, on\xE2 => (string)2, x => (string)))"},
      {"csv_decode('a；b', near)", "list: ()", "list: ()"},
      {"csv_decode('a；b\n1；2', near)", "list: (row1 => (list)(a => (string)1, b => (string)2))",
       "list: (row1 => (list)(a => (string)1, \xBC\x9B" "b => (string)\xBC\x9B" "2))"},
      {"csv_decode('a；b\n1；2', far)", "list: (row1 => (list)(a；b => (string)1；2))",
       "list: (row1 => (list)(a => (string)1, \xBC\x9B" "b => (string)\xBC\x9B" "2))"},
      {"csv_decode(strayed, stray)", "list: (row1 => (list)(a => (string)§, b => (string)c))",
       "list: (row1 => (list)(a => (string)\xC2, b => (string), (string)c))"},
      {"csv_encode(['a；b', 'c＜d', 'e'], '；')", "string: \"a；b\"；c＜d；e", "string: \"a；b\"；\"c＜d\"；e"},
      {"csv_encode(['garçon', 'x§y', '¨'], '§')", "string: garçon§\"x§y\"§¨", "string: \"garçon\"§\"x§y\"§\"¨\""},
      {"csv_encode('＜', '；')", "string: ＜", "string: \"＜\""},
      {"csv_encode('a；b', '；')", "string: \"a；b\"", "string: \"a；b\""},
      {"csv_encode(['x', 'y'], '|')", "string: x|y", "string: x|y"},
      {"csv_encode(['x', 'y'], '\xA7')", "string: x\xA7y", "string: x\xA7y"},
      // A separator is written as it is given, also empty or of several
      // characters; a field is quoted when it holds one of them.
      {"csv_encode(['x', 'y'], '')", "string: xy", "string: xy"},
      {"csv_encode('x', '')", "string: x", "string: x"},
      {"csv_encode(['x', 'y'], '||')", "string: x||y", "string: x||y"},
      {"csv_encode(['a|b', 'c'], '|；')", "string: \"a|b\"|；c", "string: \"a|b\"|；c"},
      {"csv_encode(['a＜b', 'c；d'], '|；')", "string: a＜b|；\"c；d\"", "string: \"a＜b\"|；\"c；d\""},
      {"csv_encode(['x', 'y'], '；；')", "string: x；；y", "string: x；；y"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.expression), GStr(utf8 ? c.utf8 : c.cp1252)) << c.expression;
}

// Fields that hold the separator, or other characters that share its
// bytes, come back as they were written, with a header and without.
TEST_F(CsvEachCodePageTest, FieldsRoundTripThroughASeparatorBeyondAscii) {
  if (codepage::AnsiCodePage() != codepage::kUtf8) GTEST_SKIP() << "a separator of several bytes is one under UTF-8 only";
  // Each row's two fields as script expressions.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"'a；b'", "'＜＞'"}, {"'ç§¨'", "'；'"}, {"''", "'x＜y；z'"}, {"'\"；\"'", "'1' + chr(10) + '；'"}};
  std::string named;
  std::string decoded;
  std::string unnamed;
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string comma = i ? ", " : "";
    const auto& [k, v] = fields[i];
    named += comma + "[k => " + k + ", v => " + v + "]";
    decoded += comma + "row" + std::to_string(i + 1) + " => [k => " + k + ", v => " + v + "]";
    unnamed += comma + "row" + std::to_string(i) + " => [" + k + ", " + v + "]";
  }
  for (const char* separator : {"；", "＜", "§", "ç"}) {
    const std::string sep = std::string("'") + separator + "'";
    const std::string with_header =
        "csv_decode(csv_encode([" + named + "], " + sep + ", true), " + sep + ") == [" + decoded + "]";
    const std::string without =
        "csv_decode(csv_encode([" + named + "], " + sep + "), [separator => " + sep + ", no_header => true]) == [" +
        unnamed + "]";
    EXPECT_EQ(Eval(with_header.c_str()), GStr("bool: true")) << with_header;
    EXPECT_EQ(Eval(without.c_str()), GStr("bool: true")) << without;
  }
}

}  // namespace
