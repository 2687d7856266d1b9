// The expression scanner: every token rule, the values literal tokens carry,
// token columns and line counts, recorded scanner errors, and long texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/zenregexp.h"
#include "common/page/zenlexer.h"
#include "tests/base/engine_fixture.h"

namespace {

// One scanned token as text: the token number, then for valued tokens the
// value ("b:true", "u", "n:<number>/<precision>", "s:<text>", "id:<name>",
// "re:<pattern>/<flags>").
std::string DescribeToken(int token, const ZenItem& value) {
  std::string text = std::to_string(token);
  if (token != ZenToken::CONSTANT && token != ZenToken::IDENTIFIER && token != ZenToken::CAST) return text;
  const ZenItemData* data = value.GetData();
  switch (value.Type()) {
    case ZEN_BOOL:
      return text + " b:" + (value.AsBool() ? "true" : "false");
    case ZEN_NUMBER:
      return text + " n:" + std::string(value.GetCStr().view()) + "/" + std::to_string(data->Precision());
    case ZEN_STRING:
      return text + " s:" + std::string(value.GetCStr().view());
    case ZEN_IDENTIFIER:
      return text + " id:" + std::string(value.GetName().view());
    case ZEN_REGEXP:
      return text + " re:" + std::string(data->GetRegexp()->GetPattern().view()) + "/" +
             std::string(data->GetRegexp()->GetFlags().view());
    default:
      return text + " u";
  }
}

// Every token of the text, space-separated, and the lexer after the scan.
std::string ScanAll(ZenLexer& lexer) {
  lexer.Reset();
  std::string tokens;
  ZenItem value;
  for (int token = lexer.Scan(value), guard = 0; token != 0 && guard < 1000; token = lexer.Scan(value), ++guard) {
    if (!tokens.empty()) tokens += " | ";
    tokens += DescribeToken(token, value);
  }
  return tokens;
}

std::string ScanAll(const char* text) {
  ZenLexer lexer(text);
  return ScanAll(lexer);
}

TEST(ZenScanTest, EveryOperatorRowGivesItsToken) {
  const struct {
    const char* text;
    int token;
  } cases[] = {
      {">>=", ZenToken::RSH_ASSIGN}, {"<<=", ZenToken::LSH_ASSIGN}, {"+=", ZenToken::ADD_ASSIGN},
      {"-=", ZenToken::SUB_ASSIGN},  {"*=", ZenToken::MUL_ASSIGN},  {"/=", ZenToken::DIV_ASSIGN},
      {"%=", ZenToken::MOD_ASSIGN},  {"&=", ZenToken::AND_ASSIGN},  {"|=", ZenToken::OR_ASSIGN},
      {"^=", ZenToken::XOR_ASSIGN},  {"&&=", ZenToken::BOOL_AND_ASSIGN}, {"||=", ZenToken::BOOL_OR_ASSIGN},
      {">>", ZenToken::RSH},         {"<<", ZenToken::LSH},         {"++", ZenToken::INCR},
      {"--", ZenToken::DECR},        {"&&", ZenToken::AND},         {"and", ZenToken::AND},
      {"AND", ZenToken::AND},        {"||", ZenToken::OR},          {"or", ZenToken::OR},
      {"OR", ZenToken::OR},          {"!", ZenToken::NOT},          {"not", ZenToken::NOT},
      {"NOT", ZenToken::NOT},        {"<=", ZenToken::LE},          {">=", ZenToken::GE},
      {"<", ZenToken::LT},           {">", ZenToken::GT},           {"==", ZenToken::EQ},
      {"!=", ZenToken::NE},          {"=>", ZenToken::NAMES},       {"=", '='},
      {"+", '+'},                    {"?", '?'},                    {"(", '('},
      {"$", '$'},                    {"@", '@'},                    {"\x01", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ScanAll(c.text), std::to_string(c.token)) << c.text;
}

TEST(ZenScanTest, KeywordsAreExactLowerOrUpperCase) {
  const std::string cast = std::to_string(ZenToken::CAST);
  const std::string id = std::to_string(ZenToken::IDENTIFIER);
  const std::string constant = std::to_string(ZenToken::CONSTANT);
  const struct {
    const char* text;
    std::string expected;
  } cases[] = {
      {"true", constant + " b:true"},  {"TRUE", constant + " b:true"},   {"True", id + " id:true"},
      {"false", constant + " b:false"}, {"FALSE", constant + " b:false"}, {"fAlse", id + " id:false"},
      {"null", constant + " u"},       {"NULL", constant + " u"},        {"undef", constant + " u"},
      {"UNDEF", constant + " u"},      {"Null", id + " id:null"},        {"And", id + " id:and"},
      {"BOOL", id + " id:bool"},       {"Not", id + " id:not"},          {"android", id + " id:android"},
      {"trueish", id + " id:trueish"}, {"orx", id + " id:orx"},          {"_x9", id + " id:_x9"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScanAll(c.text), c.expected) << c.text;
  for (const char* keyword : {"bool", "num", "number", "int", "date", "time", "datetime", "string", "list", "hash",
                              "regex", "regexp", "binary", "none", "html", "url", "sql", "rtf", "quote", "strict",
                              "nonstrict", "notstrict", "nostrict"}) {
    EXPECT_EQ(ScanAll(keyword), cast + " id:" + keyword);
  }
}

TEST(ZenScanTest, SequencesFollowLongestMatchAndFirstRule) {
  const std::string id = std::to_string(ZenToken::IDENTIFIER);
  const std::string number = std::to_string(ZenToken::CONSTANT) + " n:";
  const std::string same = ScanAll("a and b");
  EXPECT_EQ(same, id + " id:a | " + std::to_string(ZenToken::AND) + " | " + id + " id:b");
  EXPECT_EQ(ScanAll("a AND b"), same);
  EXPECT_EQ(ScanAll("a&&b"), same);
  const struct {
    const char* text;
    std::string expected;
  } cases[] = {
      {"a And b", id + " id:a | " + id + " id:and | " + id + " id:b"},
      {"x::y::z", id + " id:x::y | 58 | 58 | " + id + " id:z"},
      {"a::", id + " id:a | 58 | 58"},
      {"a::1", id + " id:a | 58 | 58 | " + number + "1/0"},
      {"1e5", number + "1/0 | " + id + " id:e5"},
      {"1.", number + "1/0 | 46"},
      {"1.5", number + "1.5/1"},
      {".25", number + "0.25/2"},
      {"007", number + "7/0"},
      {"0x10", number + "16/0"},
      {"0XfF", number + "255/0"},
      {"0xFFFFFFFFFFFFFFFF", number + "-1/0"},
      {"0x", number + "0/0 | " + id + " id:x"},
      {">>==", std::to_string(ZenToken::RSH_ASSIGN) + " | 61"},
      {"a---b", id + " id:a | " + std::to_string(ZenToken::DECR) + " | 45 | " + id + " id:b"},
      {"\xC4x\xF6\xE5" "1", id + " id:\xE4x\xF6\xE5" "1"},
      {"a\xE9", id + " id:a | 233"},
      {"\xC0", "192"},
      {"\"a\\tb\"", "286 s:a\tb"},
      {"'it\\'s'", "286 s:it's"},
      {"\"two\nlines\"", "286 s:two\nlines"},
      {"\"abc", "34 | " + id + " id:abc"},
      {"'a\\", "39 | " + id + " id:a | 92"},
      {"/* note */1", number + "1/0"},
      {"/* a*b */", "47 | 42 | " + id + " id:a | 42 | " + id + " id:b | 42 | 47"},
      {"// to the end\n2", number + "2/0"},
      {"~/a\\/b/i", "286 re:a\\/b/i"},
      {"~/x/ 1", "286 re:x/ | " + number + "1/0"},
      {"~//x", "126"},
      {" \t\v\f\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ScanAll(c.text), c.expected) << c.text;
}

TEST(ZenScanTest, TokensCarryColumnsAndLinesPassed) {
  const struct {
    const char* text;
    std::vector<std::vector<int>> positions;  // start, end, lines per token
  } cases[] = {
      {"ab  +=  1", {{0, 2, 0}, {4, 6, 0}, {8, 9, 0}}},
      {"/* c\n */x", {{8, 9, 1}}},
      {"\"a\nb\" +\n1", {{0, 5, 1}, {6, 7, 1}, {8, 9, 2}}},
      {"~/a\n/ y", {{0, 5, 1}, {6, 7, 1}}},
      {"// c\n\n==", {{6, 8, 2}}},
      {"\"a\nb\\\n\"c\"", {{0, 1, 0}, {1, 2, 0}, {3, 4, 1}, {4, 5, 1}, {6, 9, 2}}},
  };
  for (const auto& c : cases) {
    ZenLexer lexer(c.text);
    lexer.Reset();
    ZenItem value;
    std::vector<std::vector<int>> seen;
    for (int token = lexer.Scan(value); token != 0; token = lexer.Scan(value)) {
      seen.push_back({value.GetData()->GetStart(), value.GetData()->GetEnd(), value.GetData()->GetLines()});
      EXPECT_EQ(lexer.GetTokenStart(), seen.back()[0]) << c.text;
      EXPECT_EQ(lexer.GetTokenEnd(), seen.back()[1]) << c.text;
    }
    EXPECT_EQ(seen, c.positions) << c.text;
  }
}

class ZenScanErrorTest : public EngineTest {};

TEST_F(ZenScanErrorTest, BadConstantsAreRecordedAndScanningGoesOn) {
  const struct {
    const char* text;
    std::string tokens;
    const char* code;
    const char* errmsg;  // of an S004, else null
    const char* marked;  // the marked part in the error's detail
  } cases[] = {
      {"0x00000000000000001 + 2", "286 n:0/0 | 43 | 286 n:2/0", "S004", "Invalid hex constant (exceeds 64 bits)",
       "<u> 0x00000000000000001 </u>"},
      {"x =~ ~/(/ ; 3", "285 id:x | 61 | 126 | 286 re:/ | 59 | 286 n:3/0", "S050", nullptr, "<u> ~/(/ </u>"},
  };
  for (const auto& c : cases) {
    ZenLexer lexer(c.text);
    EXPECT_EQ(ScanAll(lexer), c.tokens) << c.text;
    const refptr<GErrMsg> error = lexer.GetError();
    ASSERT_TRUE(error) << c.text;
    EXPECT_EQ(error->GetCode(), c.code) << c.text;
    if (c.errmsg) {
      EXPECT_EQ(error->GetParam("errmsg")->GetCStr(), c.errmsg);
    }
    EXPECT_NE(std::string(error->GetDetails().c_str()).find(c.marked), std::string::npos) << error->GetDetails().c_str();
    lexer.Reset();
    EXPECT_FALSE(lexer.GetError()) << "a reset drops the error";
  }
}

// Of many scanning errors the last one is the evaluation's error; its
// detail marks its token once, in the whole text with line feeds kept and
// the rest HTML-escaped.
TEST_F(ZenScanErrorTest, TheLastOfManyScanErrorsMarksTheText) {
  std::string text = "'<'\n";
  for (int i = 0; i < 500; ++i) text += "~/(/ ";
  text += "~/a(/\n3";
  ZenLexer lexer(text.c_str());
  ScanAll(lexer);
  const refptr<GErrMsg> error = lexer.GetError();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), "S050");
  const std::string marked = "&#39;&lt;&#39;\n" + text.substr(4, 2500) + " <font color=\"red\"><b><u> ~/a(/ </u></b></font> \n3";
  const std::string details = error->GetDetails().c_str();
  EXPECT_TRUE(details.starts_with("Expression at ")) << details.substr(0, 100);
  EXPECT_TRUE(details.ends_with(":\n" + marked + "\n")) << details.substr(details.size() - 200);
  EXPECT_EQ(details.find("Expression at ", 1), std::string::npos) << "one detail";
  EXPECT_EQ(lexer.GetError()->GetDetails(), details.c_str()) << "reading it again adds nothing";
}

// A regular-expression literal that does not compile is recorded like the
// other scanning errors; it is not raised and logged on the spot, so an
// expression of many such literals writes no report while it is scanned.
TEST_F(ZenScanErrorTest, BadRegexpLiteralsLogNothingWhileScanned) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "~/(/ ";
  ZenLexer lexer(text.c_str());
  ScanAll(lexer);
  ASSERT_TRUE(lexer.GetError());
  EXPECT_EQ(lexer.GetError()->GetCode(), "S050");
  EXPECT_EQ(LoggedReports(), 0) << ErrorLog().substr(0, 500);
}

TEST_F(ZenScanErrorTest, TheOldEntryPointRecordsAnError) {
  ZenLexer lexer("a");
  lexer.Reset();
  yyFlexLexer& scanner = lexer;
  EXPECT_EQ(scanner.yylex(), 0);
  ASSERT_TRUE(lexer.GetError());
  EXPECT_EQ(lexer.GetError()->GetParam("errmsg")->GetCStr(), "old function yylex() called!");
  ZenItem value;
  EXPECT_EQ(lexer.Scan(value), ZenToken::IDENTIFIER) << "scanning still works";
}

TEST_F(ZenScanErrorTest, ResetStartsAFreshEvaluation) {
  ZenLexer lexer("a (b)");
  EXPECT_EQ(ScanAll(lexer), "285 id:a | 40 | 285 id:b | 41");
  ASSERT_TRUE(lexer.GetResult());
  EXPECT_EQ(lexer.GetResult()->Type(), ZEN_UNDEF);
  EXPECT_EQ(lexer.GetLookupStrictness(), 0);
  lexer.PushName("(strict)");
  EXPECT_EQ(ScanAll(lexer), "285 id:a | 40 | 285 id:b | 41") << "the text is read again from its start";
  EXPECT_EQ(lexer.GetLookupStrictness(), 0) << "the name stack is back to its one empty entry";
  lexer.PopName();
  EXPECT_EQ(lexer.GetLookupStrictness(), 0);
}

// A quote whose literal never closes is a lone character, and so is each
// quote of its kind up to where that literal stopped (the end of the text,
// or a backslash before a line feed); past that point a quote opens a
// literal again, and a quote of the other kind opens one all along.
TEST(ZenScanTest, UnclosedQuotesAreLoneCharacters) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"\"", "34"},
      {"'a\\'b", "39 | 285 id:a | 92 | 39 | 285 id:b"},
      {"\"a\\\"b", "34 | 285 id:a | 92 | 34 | 285 id:b"},
      {"\"a\\\"b\"", "286 s:a\"b"},
      {"\"x\\\n\"y\"", "34 | 285 id:x | 92 | 286 s:y"},
      {"\"a\\\"/*\\\n*/\"b\" \"", "34 | 285 id:a | 92 | 34 | 286 s:b | 34"},
      {"'a\\'\"b\\\"", "39 | 285 id:a | 92 | 39 | 34 | 285 id:b | 92 | 34"},
      {"'a\\'\"b\"\\\n'c'", "39 | 285 id:a | 92 | 39 | 286 s:b | 92 | 286 s:c"},
      {"\"'a'\\\"'b'", "34 | 286 s:a | 92 | 34 | 286 s:b"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScanAll(c.text), c.expected) << c.text;
}

// The fuzzer's slow input: a quote, then "a\~po\" again and again, a
// megabyte long. Each quote after the first is escaped, so no literal
// closes and every quote is a lone character; the text is scanned for a
// literal once (once per quote would take hours).
TEST(ZenScanTest, AMegabyteOfEscapedQuotesIsScannedOnce) {
  const std::string unit = "\"a\\~po\\";
  std::string text;
  while (text.size() < (1 << 20)) text += unit;
  const std::vector<std::string> cycle = {"34", "285 id:a", "92", "126", "285 id:po", "92"};
  ZenLexer lexer(text.c_str());
  lexer.Reset();
  ZenItem value;
  size_t count = 0;
  for (int token = lexer.Scan(value); token != 0; token = lexer.Scan(value), ++count) {
    ASSERT_EQ(DescribeToken(token, value), cycle[count % cycle.size()]) << "token " << count;
  }
  EXPECT_EQ(count, text.size() / unit.size() * cycle.size());
  EXPECT_EQ(lexer.GetTokenEnd(), static_cast<int>(text.size()));
}

// A string literal of a megabyte is one token holding the whole text.
TEST(ZenScanTest, AMegabyteLiteralIsOneToken) {
  const std::string inner(1 << 20, 's');
  for (const std::string& text : {"'" + inner + "'", "\"" + inner + "\" + 1"}) {
    ZenLexer lexer(text.c_str());
    lexer.Reset();
    ZenItem value;
    ASSERT_EQ(lexer.Scan(value), ZenToken::CONSTANT);
    EXPECT_EQ(value.GetCStr().view(), inner);
    EXPECT_EQ(lexer.GetTokenEnd(), static_cast<int>(inner.size() + 2));
  }
}

// Texts longer than 16-bit columns can count: every column stays within the
// 16-bit range and the lexer's own offsets stay exact and inside the text.
TEST(ZenScanTest, LongTextsSaturateColumns) {
  std::string names;
  while (names.size() < 40000) names += "ab ";
  const std::string quoted = "\"" + std::string(39998, 'q') + "\" z";
  for (const std::string& text : {names, quoted, std::string(40000, '\n') + "x"}) {
    ZenLexer lexer(text.c_str());
    lexer.Reset();
    ZenItem value;
    int last_start = -1;
    int count = 0;
    for (int token = lexer.Scan(value); token != 0; token = lexer.Scan(value)) {
      const ZenItemData& data = *value.GetData();
      EXPECT_GE(data.GetStart(), last_start);
      EXPECT_LE(data.GetEnd(), INT16_MAX);
      EXPECT_GE(data.GetLines(), 0);
      last_start = data.GetStart();
      EXPECT_LE(lexer.GetTokenEnd(), static_cast<int>(text.size()));
      ++count;
    }
    EXPECT_EQ(last_start, INT16_MAX) << text.substr(0, 5);
    EXPECT_GE(count, 1);
  }
}

}  // namespace
