// The compiled form of common expressions against the text evaluator: each
// expression of a table either compiles and evaluates to what the text
// evaluator gives, or is left to the text evaluator (which then gives the
// errors, with their positions); the texts written for "$"-expressions in
// every escape mode; and pages whose loops and conditions run compiled.
// Expressions that call built-ins: their values, errors and positions, the
// exceptions that leave them and the built-ins' runs against the text
// evaluator's, alone and inside the lean passes of a loop.
#include "common/page/zencompiled.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/base/enginelink.h"
#include "common/base/threadstate.h"
#include "common/funcs/functables.h"
#include "common/host/global.h"
#include "common/host/librarytables.h"
#include "common/host/thread.h"
#include "common/page/pagepart.h"
#include "common/page/pagethread.h"
#include "common/page/pagetree.h"
#include "common/page/pmodel.h"
#include "common/page/scope.h"
#include "tests/page/page_runner.h"
#include "tests/page/random_expressions.h"
#include "tests/page/zeval_fixture.h"

namespace {

using testing_support::ZEvalTest;

// What the compiled form does with an expression.
enum class Compiled {
  kAnswers,   // compiles and evaluates
  kFails,     // compiles and gives the text evaluator's error
  kDeclines,  // compiles, but the text evaluator answers
  kNo,        // does not compile
};

struct CompiledCase {
  const char* expression;
  Compiled compiled;
};

// A compiled outcome described as the evaluation session describes values.
GStr Describe(const ZenCompiledValue& value) {
  refptr<ZenItem> item = value.stored                 ? value.stored->Copy()
                         : value.type == ZEN_NUMBER ? ZenItem::Number(value.number, value.precision)
                                                     : ZenItem::Bool(value.number != 0);
  return GStr::Printf("%s: %s", item->TypeName(), item->GetCStr().c_str());
}

// A compiled error described as the evaluation session describes errors.
GStr DescribeError(GErrMsg& error) {
  const refptr<ZenItem> errmsg = error.GetParam("errmsg");
  const GStr message = errmsg ? errmsg->GetCStr() : error.GetTitle();
  return GStr::Printf("%s: %s\n%s", error.GetCode().c_str(), message.c_str(), error.GetDetails().c_str());
}

// The outcome a case expects of a compiled evaluation.
ZenCompiledOutcome ExpectedOutcome(Compiled compiled) {
  switch (compiled) {
    case Compiled::kAnswers: return ZenCompiledOutcome::kValue;
    case Compiled::kFails: return ZenCompiledOutcome::kError;
    default: return ZenCompiledOutcome::kDeclined;
  }
}

class ZenCompiledTest : public ZEvalTest {
 protected:
  void SetUp() override {
    for (const char* assignment : {"n = 7", "f = 2.5", "neg = -3", "t = true", "no = false", "s = 'abc'", "u = undef",
                                   "big = 3000000000", "z = 0", "fine = 1.123456789"}) {
      session_.Evaluate(assignment);
    }
  }
};

TEST_F(ZenCompiledTest, AgreesWithTheTextEvaluator) {
  const CompiledCase cases[] = {
      // Values, operators and precedence.
      {"n % 2 == 0", Compiled::kAnswers},
      {"1 + 2 * 3", Compiled::kAnswers},
      {"(1 + 2) * 3", Compiled::kAnswers},
      {"7 - 3 - 2", Compiled::kAnswers},
      {"2 * 3 % 4", Compiled::kAnswers},
      {"n / 2", Compiled::kAnswers},
      {"f * f", Compiled::kAnswers},
      {"f + 1", Compiled::kAnswers},
      {"fine * fine * fine", Compiled::kAnswers},
      {"1.12345678901234567 * 1.5", Compiled::kAnswers},
      {"-n * 2", Compiled::kAnswers},
      {"- -n", Compiled::kAnswers},
      {"+n", Compiled::kAnswers},
      {"neg % 5", Compiled::kAnswers},
      {"7 % neg", Compiled::kAnswers},
      {"n % -1", Compiled::kAnswers},
      {"big % 7", Compiled::kAnswers},
      // The remainder on 32-bit integers: cut fractions, the divisor's sign,
      // operands beyond the range taken as its lowest value.
      {"f % 2", Compiled::kAnswers},
      {"-f % 2", Compiled::kAnswers},
      {"n % 2.9", Compiled::kAnswers},
      {"7 % -2", Compiled::kAnswers},
      {"neg % -2", Compiled::kAnswers},
      {"neg % neg", Compiled::kAnswers},
      {"big % -1", Compiled::kAnswers},
      {"-big % 7", Compiled::kAnswers},
      {"n % big", Compiled::kAnswers},
      {"n % -big", Compiled::kAnswers},
      {"2147483647 % 10", Compiled::kAnswers},
      {"-2147483648 % 10", Compiled::kAnswers},
      {"2147483648 % 10", Compiled::kAnswers},
      {"(0 - 2147483648) % -1", Compiled::kAnswers},
      {"n % 2 == 1 and neg % 2 == 1", Compiled::kAnswers},
      // Powers of two as divisors (no division is made for them).
      {"neg % 4", Compiled::kAnswers},
      {"neg % 1", Compiled::kAnswers},
      {"big % 8", Compiled::kAnswers},
      {"-big % 1024", Compiled::kAnswers},
      {"f % 2 + fine % 8", Compiled::kAnswers},
      // A remainder by a constant compared with a constant: each comparison,
      // remainders of either sign, constants that are not whole or beyond
      // the remainder's range, and operands or divisors the remainder
      // refuses.
      {"n % 4 == 3", Compiled::kAnswers},
      {"n % 4 != 3", Compiled::kAnswers},
      {"n % 4 < 3", Compiled::kAnswers},
      {"n % 4 > 2", Compiled::kAnswers},
      {"n % 4 <= 2", Compiled::kAnswers},
      {"n % 4 >= 3", Compiled::kAnswers},
      {"neg % 4 == 1", Compiled::kAnswers},
      {"neg % -4 == -3", Compiled::kAnswers},
      {"neg % 5 < 3", Compiled::kAnswers},
      {"n % 3 > 0.5", Compiled::kAnswers},
      {"n % 3 < 1.5", Compiled::kAnswers},
      {"n % 4 == 3.5", Compiled::kAnswers},
      {"n % 3 == 1.0", Compiled::kAnswers},
      {"n % 3 < 3000000000", Compiled::kAnswers},
      {"big % 7 >= -3000000000", Compiled::kAnswers},
      {"f % 2 == 0", Compiled::kAnswers},
      {"n % 2 == 1 == t", Compiled::kNo},
      {"n % 4 == t", Compiled::kFails},
      {"s % 4 == 0", Compiled::kFails},
      {"t % 4 == 0", Compiled::kFails},
      {"n % 0 == 0", Compiled::kFails},
      {"n % 0.5 < 1", Compiled::kFails},
      {"(n % 4 == 3) == t", Compiled::kAnswers},
      {"n % 4 == 3 and n % 3 != 0", Compiled::kAnswers},
      {"n + n % 4 == 10", Compiled::kAnswers},
      {"n % 4 * 2 == 6", Compiled::kAnswers},
      // One value throughout (each operator takes a constant), and operators
      // taking constants between those taking values.
      {"-n % 4 == 1", Compiled::kAnswers},
      {"!(n % 7)", Compiled::kAnswers},
      {"n * 2 + n % 3", Compiled::kAnswers},
      {"(n + 1) * (n - 1) >= 48", Compiled::kAnswers},
      {"-s % 2", Compiled::kFails},
      {"n % 2 + t", Compiled::kFails},
      {"big + 1", Compiled::kAnswers},
      {"!n", Compiled::kAnswers},
      // The logical not of a number tests its 32-bit integer, not the double.
      {"!0.5", Compiled::kAnswers},
      {"not -0.5", Compiled::kAnswers},
      {"!3000000000", Compiled::kAnswers},
      {"!f", Compiled::kAnswers},
      {"!big", Compiled::kAnswers},
      {"!z", Compiled::kAnswers},
      {"not t", Compiled::kAnswers},
      {"!t == no", Compiled::kAnswers},
      {"n > 3 and f < 3 or no", Compiled::kAnswers},
      {"no || t && no", Compiled::kAnswers},
      {"n >= 7 && n <= 7 && n != 8 && n < 8 && n > 6", Compiled::kAnswers},
      {"t == true", Compiled::kAnswers},
      {"t != no", Compiled::kAnswers},
      {"t < no", Compiled::kAnswers},
      {"((((n))))", Compiled::kAnswers},
      {"N + Fine", Compiled::kAnswers},
      {"s", Compiled::kAnswers},
      {"+s", Compiled::kAnswers},
      {"u", Compiled::kAnswers},
      {"page::n * 3", Compiled::kAnswers},
      {"PAGE::N * 3", Compiled::kAnswers},
      // Errors and types the program leaves to the tree, which gives the
      // text evaluator's value or error.
      {"n / 0", Compiled::kFails},
      {"n % 0", Compiled::kFails},
      {"n % 0.5", Compiled::kFails},
      {"s + 1", Compiled::kFails},
      {"s == s", Compiled::kAnswers},
      {"t == 1", Compiled::kFails},
      {"t + t", Compiled::kFails},
      {"n and t", Compiled::kFails},
      {"-t", Compiled::kFails},
      {"!s", Compiled::kFails},
      {"u == 1", Compiled::kAnswers},
      {"missing + 1", Compiled::kFails},
      {"missing", Compiled::kAnswers},
      {"nosuch::n", Compiled::kFails},
      // Strings, bit and shift operators, constants of other types and names
      // that are also casts: answered by the tree.
      {"'x'", Compiled::kAnswers},
      {"'x' + s", Compiled::kAnswers},
      {"s + 'x' == 'abcx'", Compiled::kAnswers},
      {"s < 'b' and s != ''", Compiled::kAnswers},
      {"n | 1", Compiled::kAnswers},
      {"n << 1", Compiled::kAnswers},
      {"(n & 3) ^ 1", Compiled::kAnswers},
      {"big >> 2", Compiled::kAnswers},
      {"undef", Compiled::kAnswers},
      {"(string) n", Compiled::kAnswers},
      {"(string) n + 1", Compiled::kFails},
      {"-(int) '12' * 2", Compiled::kAnswers},
      {"(html) '<b>' + s", Compiled::kAnswers},
      {"(strict) missing", Compiled::kFails},
      {"num", Compiled::kAnswers},
      {"'x' * 2", Compiled::kAnswers},
      {"s & 1", Compiled::kFails},
      {"-'x'", Compiled::kFails},
      // Accesses, conditionals, hexadecimal constants, "," and assignments
      // (whose undef value meets what follows).
      {"n.x", Compiled::kAnswers},
      {"n[0]", Compiled::kAnswers},
      {"s[1] + s[0]", Compiled::kAnswers},
      {"'abc'[1]", Compiled::kFails},
      {"0x10 + 1", Compiled::kAnswers},
      {"0x10 + s", Compiled::kFails},
      {"n ? 1 : 2", Compiled::kFails},
      {"n > 1 ? 'y' : 'n'", Compiled::kAnswers},
      {"1, 2", Compiled::kAnswers},
      {"x = 3", Compiled::kAnswers},
      {"(x = 3) + 1", Compiled::kFails},
      {"x +\n  s", Compiled::kFails},
      // Regular expression constants and list and hash literals, nested and
      // with named elements, with their errors: answered by the tree.
      {"~/a/", Compiled::kAnswers},
      {"~/a+/i + 'b'", Compiled::kAnswers},
      {"~/a/ == ~/a/i", Compiled::kAnswers},
      {"~/ab/ * 2 < ~/b/", Compiled::kAnswers},
      {"~/a/ + '('", Compiled::kFails},
      {"~/a/ + 1", Compiled::kFails},
      {"s + ~/a/", Compiled::kFails},
      {"-~/a/", Compiled::kFails},
      {"[]", Compiled::kAnswers},
      {"{}", Compiled::kAnswers},
      {"[1, s, [t, [u]]]", Compiled::kAnswers},
      {"[a => n, 'b' => s, 2.5 => t, list => f][2]", Compiled::kAnswers},
      {"{a => n, b => [1, 2]}{'b'}[1] * 3", Compiled::kAnswers},
      {"{a => n}.a", Compiled::kFails},
      {"{'q' => s, 2 => n}{'q'} + [7 => s, list => s]['7'] + [a => s].a", Compiled::kAnswers},
      {"[n, s] == [n, s]", Compiled::kAnswers},
      {"[n] < [s]", Compiled::kFails},
      {"[n] + 1", Compiled::kFails},
      {"{k => n} - 1", Compiled::kAnswers},
      {"[missing, nosuch::x]", Compiled::kFails},
      {"[\n1,\n  s +\n 1]", Compiled::kFails},
      // Reads of computed names: the tree answers.
      {"$n", Compiled::kFails},
      {"$s", Compiled::kAnswers},
      {"$('n') + 1", Compiled::kAnswers},
      {"$(s + 'x')", Compiled::kAnswers},
      // Not of either kind.
      {"", Compiled::kNo},
      {"n == n == n", Compiled::kNo},
      {"1 +", Compiled::kNo},
      {"(1 + 2", Compiled::kNo},
      {"1 + 2)", Compiled::kNo},
      {"~/(/", Compiled::kNo},
      {"[1, ]", Compiled::kNo},
      {"[x = 1]", Compiled::kNo},
      {"{a => }", Compiled::kNo},
      {"[1 => 2 => 3]", Compiled::kNo},
      {"n + 1 = 2", Compiled::kNo},
      {"(int) n = 2", Compiled::kNo},
      {"++(int) n", Compiled::kNo},
      {"n ? 1 = 2 : 3", Compiled::kNo},
      {"f(n = 1)", Compiled::kNo},
      {"n | 1 | 2", Compiled::kNo},
      {"0x10000000000000000", Compiled::kNo},
        };
  for (const CompiledCase& c : cases) {
    SCOPED_TRACE(c.expression);
    const GStr text_outcome = session_.Evaluate(c.expression);
    const std::shared_ptr<const ZenCompiled> compiled = ZenCompiled::Compile(c.expression);
    EXPECT_EQ(compiled != nullptr, c.compiled != Compiled::kNo);
    if (!compiled) continue;
    ZenCompiledValue value;
    const ZenCompiledOutcome outcome = compiled->Evaluate(value);
    EXPECT_EQ(outcome, ExpectedOutcome(c.compiled)) << text_outcome.c_str();
    if (outcome == ZenCompiledOutcome::kValue) {
      EXPECT_FALSE(session_.Failed());
      EXPECT_EQ(Describe(value), text_outcome);
    } else if (outcome == ZenCompiledOutcome::kError) {
      EXPECT_TRUE(session_.Failed());
      EXPECT_EQ(DescribeError(*value.error), text_outcome);
    } else {
      // The evaluation read variables only.
      EXPECT_EQ(session_.Evaluate(c.expression), text_outcome);
    }
  }
}

// Beyond the program's stack the tree answers, as the text evaluator does;
// beyond what the parser's stack holds the text evaluator answers alone,
// with the parser's error.
TEST_F(ZenCompiledTest, TooDeepForTheCompiledStackIsLeftToTheTreeThenToTheText) {
  const auto parenthesized = [](int levels) {
    return std::string(static_cast<size_t>(levels), '(') + "n" + std::string(static_cast<size_t>(levels), ')');
  };
  const std::string overflowing = parenthesized(99);
  EXPECT_EQ(ZenCompiled::Compile(overflowing), nullptr);
  EXPECT_NE(session_.Evaluate(GStr(overflowing)).Find("parser stack overflow"), -1);
  std::string wide = "1";
  for (int i = 0; i < 20; ++i) wide += " + (1";
  for (int i = 0; i < 20; ++i) wide += ")";
  // "1 + (1 + (... + 1))" with k ones keeps k values on the stack: 16 fit
  // the program's stack, 32 the tree's.
  const auto nested_sum = [](int values) {
    std::string text = "1";
    for (int i = 1; i < values; ++i) text += " + (1";
    return text + std::string(static_cast<size_t>(values - 1), ')');
  };
  std::string long_sum = "n";
  for (int i = 0; i < 100; ++i) long_sum += " + n";
  for (const std::string& text :
       {nested_sum(16), nested_sum(17), wide, long_sum, nested_sum(33), parenthesized(40), parenthesized(96)}) {
    SCOPED_TRACE(text);
    const std::shared_ptr<const ZenCompiled> compiled = ZenCompiled::Compile(text);
    ASSERT_NE(compiled, nullptr);
    ZenCompiledValue value;
    ASSERT_EQ(compiled->Evaluate(value), ZenCompiledOutcome::kValue);
    EXPECT_EQ(Describe(value), session_.Evaluate(GStr(text)));
  }
}

// While a TextOnly is held (the reference runs of the differential checks
// hold one) nothing compiles; once it is let go, the same text compiles.
TEST_F(ZenCompiledTest, NothingCompilesWhileTextOnlyIsHeld) {
  for (const char* text : {"n + 1", "s + 'x'", "[n, ~/a/]"}) {
    SCOPED_TRACE(text);
    {
      const ZenCompiled::TextOnly text_only;
      const ZenCompiled::TextOnly nested;
      EXPECT_EQ(ZenCompiled::Compile(text), nullptr);
    }
    EXPECT_NE(ZenCompiled::Compile(text), nullptr);
  }
}

TEST_F(ZenCompiledTest, WithoutARequestTheTextAnswers) {
  const std::shared_ptr<const ZenCompiled> compiled = ZenCompiled::Compile("1 + 1");
  ASSERT_NE(compiled, nullptr);
  ZenCompiledValue value;
  bool answered = true;
  std::thread([&] { answered = compiled->Evaluate(value) != ZenCompiledOutcome::kDeclined; }).join();
  EXPECT_FALSE(answered);
}

// The texts a "$"-expression writes are those the text evaluator writes in
// every escape mode; numbers and plain words are written compiled in the
// page's default modes (none and html), a text that escaping would change is
// left to the text evaluator.
TEST_F(ZenCompiledTest, OutputTextsAreThoseOfTheTextEvaluator) {
  char buffer[ZenCompiled::kTextRoom];
  std::string_view text;
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  const std::pair<double, int> numbers[] = {{-1234.5, 1},     {0.125, 2},       {1e300, 0},
                                            {7.0, 9},         {-0.0, 0},        {42, 0},
                                            {4294967296.0, 0}, {-99999.5, 0},   {kInfinity, 0},
                                            {-kInfinity, 3},  {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (int mode = ZEN_ESCAPE_NONE; mode <= ZEN_ESCAPE_RTF; ++mode) {
    SCOPED_TRACE(mode);
    const bool common_mode = mode == ZEN_ESCAPE_NONE || mode == ZEN_ESCAPE_HTML;
    for (const auto& [number, precision] : numbers) {
      ZenCompiledValue value;
      value.type = ZEN_NUMBER;
      value.number = number;
      value.precision = precision;
      const refptr<ZenItem> item = ZenItem::Number(number, precision);
      item->Escape(mode);
      const bool answered = ZenCompiled::OutputText(value, mode, buffer, &text);
      EXPECT_TRUE(answered || !common_mode) << number;
      if (answered) {
        EXPECT_EQ(text, item->GetCStr().view()) << number;
      }
    }
    for (const char* word : {"Word42", "x-y.z", "a<b 'c'", "", "caf\xE9"}) {
      ZenCompiledValue value;
      value.type = ZEN_STRING;
      value.stored = ZenItem::String(word);
      const refptr<ZenItem> item = value.stored->Copy();
      item->Escape(mode);
      const bool answered = ZenCompiled::OutputText(value, mode, buffer, &text);
      if (answered) {
        EXPECT_EQ(text, item->GetCStr().view()) << word;
      }
      if (std::string_view(word) == "Word42" || mode == ZEN_ESCAPE_NONE) {
        EXPECT_TRUE(answered) << word;
      }
      if (std::string_view(word) == "a<b 'c'" && mode != ZEN_ESCAPE_NONE) {
        EXPECT_FALSE(answered);
      }
    }
    // An escaped string is written as it is.
    ZenCompiledValue escaped;
    escaped.type = ZEN_STRING;
    escaped.stored = ZenItem::String("a<b");
    escaped.stored->Escape(ZEN_ESCAPE_HTML);
    ASSERT_TRUE(ZenCompiled::OutputText(escaped, mode, buffer, &text));
    EXPECT_EQ(text, "a&lt;b");
    ZenCompiledValue truth;
    truth.type = ZEN_BOOL;
    EXPECT_FALSE(ZenCompiled::OutputText(truth, mode, buffer, &text));
  }
}

// The values a database page writes in every row: texts of words, dates and
// times, dates, bytes and NULL columns are written straight from the
// variable wherever escaping keeps their text, and as the text evaluator
// writes them.
TEST_F(ZenCompiledTest, RowValuesAreWrittenFromTheVariableWhereEscapingKeepsThem) {
  char buffer[ZenCompiled::kTextRoom];
  std::string_view text;
  struct RowValue {
    const char* name;
    refptr<ZenItem> item;
  };
  const auto date = [](const char* when) {
    refptr<ZenItem> item = new ZenItem();
    item->SetDateTimeText(when);
    return item;
  };
  const auto bytes = [](std::string_view raw) {
    refptr<ZenItem> item = new ZenItem();
    item->SetBinary(raw.data(), static_cast<long>(raw.size()));
    return item;
  };
  const RowValue values[] = {
      {"a name", ZenItem::String("item 5")},
      {"a note", ZenItem::String("a note on item 5, with_commas/and:colons")},
      {"a date and time as text", ZenItem::String("2024-03-01 12:34:56")},
      {"a date and time", date("2024-03-01 12:34:56")},
      {"a date", date("2024-03-01")},
      {"bytes", bytes("plain bytes")},
      {"a NULL column", new ZenItem()},
  };
  for (int mode = ZEN_ESCAPE_NONE; mode <= ZEN_ESCAPE_RTF; ++mode) {
    for (const RowValue& row : values) {
      SCOPED_TRACE(std::string(row.name) + " in mode " + std::to_string(mode));
      ZenCompiledValue value;
      value.type = row.item->Type();
      value.stored = row.item;
      const GStr plain = row.item->GetCStr();
      const refptr<ZenItem> escaped = row.item->Copy();
      escaped->Escape(mode);
      const bool answered = ZenCompiled::OutputText(value, mode, buffer, &text);
      EXPECT_EQ(answered, escaped->GetCStr() == plain);
      if (answered) {
        EXPECT_EQ(text, escaped->GetCStr().view());
      }
    }
  }
}

// Pages whose conditions and "$"-expressions are compiled give the output
// and the errors of the text evaluator.
TEST(ZenCompiledPageTest, LoopsAndConditionsRunCompiled) {
  testing_support::PageRunner runner;
  runner.WriteFile("/loop.zml",
                   "<zrepeat count='6'><zif cond='iter % 2 == 0'>$iter,${iter * 1.5};</zif></zrepeat>"
                   "<zif cond='word == \"x\"'>no</zif>$word $[word]");
  testing_support::PageInput input;
  input.variables = {{"word", "a<b"}};
  const testing_support::PageRun run = runner.Run("/loop.zml", input);
  EXPECT_EQ(run.Code(), "");
  EXPECT_EQ(run.output, "2,3.0;4,6.0;6,9.0;a&lt;b a&lt;b");

  runner.WriteFile("/zero.zml", "<zrepeat count='3'><zif cond='10 % (2 - iter) == 0'>$iter</zif></zrepeat>");
  const testing_support::PageRun zero = runner.Run("/zero.zml");
  EXPECT_EQ(zero.output, "1");
  ASSERT_EQ(zero.Code(), "S004");
  EXPECT_EQ(zero.Param("errmsg"), "Modulus by zero");
  const std::string details = zero.exception->GetMessage()->GetDetails().c_str();
  EXPECT_NE(details.find("<font color=\"red\"><b><u> 10 % (2 - iter) </u></b></font>  == 0"), std::string::npos)
      << details;

  runner.WriteFile("/type.zml", "<zrepeat count='1'><zif cond='iter + 1'>x</zif></zrepeat>");
  const testing_support::PageRun type = runner.Run("/type.zml");
  EXPECT_EQ(type.Code(), "S006");
}

// Inside a loop the compiled lookups route names as the scope stack does:
// a plain name only in the top scope (the loop's), a named scope, and a scope that is not on the stack S026 naming it.
TEST(ZenCompiledPageTest, LookupsFollowTheScopeStacksRouting) {
  testing_support::PageRunner runner;
  const std::pair<const char*, const char*> cases[] = {
      {"${n = 5}<zrepeat count='2'>${page::n * iter},</zrepeat>", "5,10,"},
      {"${n = 5}<zrepeat count='2'><zif cond='iter == 2 and 4 < page::n'>${N * 1}</zif></zrepeat>", "S004"},
      {"${n = 5}<zrepeat count='1'><zif cond='n == 5'>x</zif>.</zrepeat>", "."},
      {"<zrepeat count='1'>${nosuch::n + 1}</zrepeat>", "S026"},
  };
  int number = 0;
  for (const auto& [page, expected] : cases) {
    SCOPED_TRACE(page);
    const std::string path = "/scopes" + std::to_string(++number) + ".zml";
    runner.WriteFile(path, page);
    const testing_support::PageRun run = runner.Run(path);
    EXPECT_EQ(run.CodeOrOutput(), expected) << run.Outcome();
  }
  runner.WriteFile("/missing.zml", "<zrepeat count='1'>${nosuch::n + 1}</zrepeat>");
  const testing_support::PageRun missing = runner.Run("/missing.zml");
  EXPECT_EQ(missing.Param("var"), "nosuch::n");
  EXPECT_EQ(missing.Param("scopename"), "nosuch");
}

// The thread remembers where a compiled lookup found its variable; the memory
// holds only while the same scope is on top and no variable has left its
// table: scopes made anew for each pass, variables removed and set again,
// and a variable that appears in the top scope later are all read as the
// text evaluator reads them.
TEST(ZenCompiledPageTest, RememberedLookupsFollowChangingScopes) {
  testing_support::PageRunner runner;
  const std::pair<const char*, const char*> cases[] = {
      {"<zrepeat count='3'><zscope>${y = 10}${y + 1},${y = 20}${y + 1};</zscope></zrepeat>", "11,21;11,21;11,21;"},
      {"${m = [[x => 1], [y => 2], [x => 3]]}<zrepeat array='m'>${x}.</zrepeat>", "1..3."},
      {"<zscope>[$x]${x = 2}[$x]${x = 3}[${x + 0}]</zscope>", "[][2][3]"},
  };
  for (const auto& [page, expected] : cases) {
    SCOPED_TRACE(page);
    const testing_support::PageRun compiled = runner.RunText(page);
    EXPECT_EQ(compiled.Outcome(), expected);
  }
}

// Random expressions: each that compiles evaluates to what the text
// evaluator gives, or declines having only read variables.
TEST_F(ZenCompiledTest, RandomExpressionsAgreeWithTheTextEvaluator) {
  testing_support::RandomExpressions expressions(
      20261214, {"n", "f", "neg", "t", "no", "s", "u", "big", "z", "fine", "missing"}, '\'', {"w", "l", "f"});
  // What the expressions store into, set anew before each evaluation, and
  // what it holds afterwards.
  const auto reset = [this] { session_.Evaluate("w = 1, l = [a => 1, b => 'x', 3]"); };
  const auto stored = [this] {
    GStr text;
    for (const char* read : {"w", "l[0]", "l[1]", "l[2]", "l[3]", "l[5]", "l.zz", "l.q"}) {
      text += session_.Evaluate(read) + "|";
    }
    return text;
  };
  int answered = 0;
  constexpr int kExpressions = 3000;
  for (int i = 0; i < kExpressions; ++i) {
    const std::string expression = expressions.Next();
    SCOPED_TRACE(expression);
    reset();
    const GStr text_outcome = session_.Evaluate(expression.c_str());
    const bool text_failed = session_.Failed();
    const GStr text_stored = stored();
    const std::shared_ptr<const ZenCompiled> compiled = ZenCompiled::Compile(expression);
    if (!compiled) continue;
    reset();
    ZenCompiledValue value;
    const ZenCompiledOutcome outcome = compiled->Evaluate(value);
    if (outcome == ZenCompiledOutcome::kValue) {
      ++answered;
      EXPECT_FALSE(text_failed);
      EXPECT_EQ(Describe(value), text_outcome);
    } else if (outcome == ZenCompiledOutcome::kError) {
      EXPECT_TRUE(text_failed);
      EXPECT_EQ(DescribeError(*value.error), text_outcome);
    } else {
      EXPECT_EQ(session_.Evaluate(expression.c_str()), text_outcome);
    }
    EXPECT_EQ(stored(), text_stored);
  }
  // The expressions exercise the compiled form, not only its refusals.
  EXPECT_GT(answered, kExpressions / 4);
}

// Every place a page evaluates an expression of its own (a "$"-expression,
// a zif's and a zwhile's condition, an attribute value) gives with the
// compiled form what the text evaluator gives: the output, or the error with
// its message and marked position (the reference run holds a
// ZenCompiled::TextOnly).
TEST(ZenCompiledPageTest, RandomExpressionsInEveryPlaceAgreeWithTheTextEvaluator) {
  testing_support::PageRunner runner;
  // f answers its arguments, so that their names can be read.
  runner.Engine().ZenFuncPtr()->RegisterScope(nullptr, testing_support::kTestFunctions);
  const std::string variables =
      "${n = 7}${f = 2.5}${neg = -3}${t = true}${no = false}${s = 'abc'}${big = 3000000000}${z = 0}"
      "${w = 1}${l = [a => 1, b => 'x', 3]}";
  const std::string places[] = {
      "[${E}]",
      "<zif cond='E'>T<zelse>F</zelse></zif>",
      "<zrepeat count='E'>.</zrepeat>",
      "${k = 0}<zwhile cond='(E) and k < 2'>W${k = k + 1}</zwhile>",
  };
  testing_support::RandomExpressions expressions(4242, {"n", "f", "neg", "t", "no", "s", "big", "z", "missing"}, '"',
                                                 {"w", "l", "f"});
  for (int i = 0; i < 80; ++i) {
    const std::string expression = expressions.Next();
    for (const std::string& place : places) {
      const size_t at = place.find('E');
      const std::string page = variables + std::string(place).replace(at, 1, expression);
      SCOPED_TRACE(page);
      const std::string compiled = testing_support::ComparableOutcome(runner.RunText(page));
      const ZenCompiled::TextOnly text_only;
      EXPECT_EQ(compiled, testing_support::ComparableOutcome(runner.RunText(page)));
    }
  }
}

// An attribute text that begins with "$" is refused as already evaluated,
// also where "$(...)" alone would compile: in a condition, inside a loop
// (on the lean walk) and outside, as the text evaluator refuses it.
TEST(ZenCompiledPageTest, AnAttributeBeginningWithDollarIsRefusedWhereverItStands) {
  testing_support::PageRunner runner;
  const char* const pages[] = {
      "${w = true}<zif cond='$(\"w\")'>T</zif>",
      "${w = true}<zrepeat count='2'><zif cond='$(\"w\")'>T</zif></zrepeat>",
      "${w = true}${k = 0}<zwhile cond='$w'>${k = k + 1}</zwhile>",
  };
  for (const char* page : pages) {
    SCOPED_TRACE(page);
    const std::string compiled = testing_support::ComparableOutcome(runner.RunText(page));
    EXPECT_NE(compiled.find("is already evaluated"), std::string::npos) << compiled;
    const ZenCompiled::TextOnly text_only;
    EXPECT_EQ(compiled, testing_support::ComparableOutcome(runner.RunText(page)));
  }
}

// A tag's attribute texts are compiled when the page is prepared: as one
// expression, and, where they hold "$"-expressions, split into them.
TEST(ZenCompiledPageTest, AttributeTextsAreCompiledWhenThePageIsPrepared) {
  testing_support::PageRunner runner;
  const struct Case {
    const char* page;
    const char* tag;
    std::vector<std::string> compiled;
  } cases[] = {
      // (A count is the loop's least and most passes as well.)
      {"<zrepeat count='n * 2'>.</zrepeat>", "zrepeat", {"minrepeat", "maxrepeat", "count"}},
      {"<zwhile cond='k < 3'>.</zwhile>", "zwhile", {"cond"}},
      {"<zsql query=\"SELECT id FROM t WHERE id < ${limit + 1}\" maxrepeat='m'>.</zsql>", "zsql",
       {"minrepeat", "maxrepeat", "$query", "startrow"}},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    const std::string path = "/attributes" + std::to_string(++number) + ".zml";
    runner.WriteFile(path, c.page);
    EXPECT_EQ(runner.CompiledAttributes(path, c.tag), c.compiled);
  }
}

// ---- Expressions that call built-ins ----

// The payload of the argument list the last keep() call received.
const ZenItemData* g_kept_arguments = nullptr;

bool KeepArguments(ZenItem& result, ZenItem& args) {
  g_kept_arguments = args.GetData();
  result.SetBool(true);
  return true;
}
// out(text) writes its argument's text to the request.
bool WriteOut(ZenItem& result, ZenItem& args) {
  GThreadState::Current(false)->GetRequestLink()->WriteText("<" + args.GetListItem(0)->GetCStr() + ">");
  result.SetString("");
  return true;
}
// setvar(name, value) sets, unset(name) removes a variable of the request.
bool SetVariable(ZenItem& result, ZenItem& args) {
  GScopeStack::Current()->SetVariable(args.GetListItem(0)->GetCStr(), args.GetListItem(1).get());
  result.SetString("");
  return true;
}
bool UnsetVariable(ZenItem& result, ZenItem& args) {
  GScopeStack::Current()->DeleteVariable(args.GetListItem(0)->GetCStr());
  result.SetString("");
  return true;
}
// scribble(x) overwrites its argument through the value's setters and
// answers the argument's text from before.
bool Scribble(ZenItem& result, ZenItem& args) {
  const refptr<ZenItem> argument = args.GetListItem(0);
  const GStr before = argument->GetCStr();
  argument->SetString("scribbled");
  argument->SetAttributes(0, 0, 0);
  result.SetString(before.c_str());
  return true;
}
// options(name => value, ...) checks the names and values of its arguments
// (a number "a" it needs, a string "b" it may have) and answers true.
const FuncOptionRow kCallTreeOptions[] = {
    {"a", 1, {ZEN_NUMBER}},
    {"b", 0, {ZEN_STRING}},
    {nullptr, 0, {}},
};
bool CheckOptions(ZenItem& result, ZenItem& args) {
  ValidateFuncArgParams(refptr<ZenItem>(&args), "options", "arguments", kCallTreeOptions);
  result.SetBool(true);
  return true;
}

const FuncTableRow kCallTreeFunctions[] = {
    {"keep", KeepArguments, 1, {-1}},
    {"out", WriteOut, 1, {-1}},
    {"setvar", SetVariable, 2, {ZEN_STRING, -1}},
    {"unset", UnsetVariable, 1, {ZEN_STRING}},
    {"options", CheckOptions, -1, {}},
    {"scribble", Scribble, 1, {-1}},
    {nullptr, nullptr, 0, {}},
};

// The variables the expressions of the call table read.
constexpr const char* kCallTreeVariables =
    "n = 7, f = 2.5, s = 'abc', t = true, word = 'a<b', l = f(1, 'x', [2, 3]), h = {k => 'v'}";

// Expressions with calls that compile; each is evaluated as it is and with
// its values in a strict top scope. count() counts its calls, f(...) answers
// its arguments, fail(x) raises a function error, substr is a fixed row.
constexpr const char* kCallExpressions[] = {
    // Values, arguments of every kind, and the calls' result in operators.
    "count()",
    "f()",
    "f(1, 'a', t, n, undef)",
    "f(f, s, page::n, date)",
    "substr(s, 1, 2)",
    "SubStr(s, n - 6, 2) + 'x'",
    "substr(s, 0, 1) + substr(s, 1, 1) + substr(s, 2, 1)",
    "(substr(s, 0, 2)) == 'ab' and t",
    "-count() * 2 + n % 3 - 1.5",
    "+count()",
    "not (count() > 1) or count() < 0",
    "count() << 2 | 1",
    "count() >= 1 && count() != 0",
    "f(l, h)",
    "f(f(1, 2), f(3, 4))",
    "f(f(f(f(f(f(f(f(f(f(n))))))))))",
    "f(/* a comment */ 1)  ",
    // Reads inside tests for existence are lenient in a strict scope, the
    // others are not; the name as the page wrote it decides.
    "exists(nosuch)",
    "Exists(nosuch)",
    "f(exists(nosuch), n)",
    "f(exists(n), nosuch)",
    "exists(f(nosuch))",
    // Errors of calls, of their arguments and of what follows them.
    "substr(s)",
    "substr(s, 'x', 1)",
    "count() + substr(s)",
    "fail(1)",
    "fail(f(1, word))",
    "Fail(s) + count()",
    "count() + s",
    "count() + nosuch",
    "f(count(), nosuch::x)",
    "f(n, count() / 0)",
    "-substr(s, 0, 1)",
    "-substr(s, 0, 1) + 1",
    "not f()",
    "!f()   ",
    "f() < 1",
    // Casts of calls and calls of casts.
    "(string) f(1)",
    "f((int) s, (string) count()) + 1",
    "(strict) f(nosuch)",
    // Calls with accesses, conditionals, assignments, hexadecimal constants
    // and line feeds.
    "f(1)[0]",
    "f(1).x",
    "x = f(1)",
    "f(1) ? 1 : 2",
    "f(count() > 0 ? 1 : 2)",
    "f(1), 2",
    "f(1\n)",
    "f(1\n) + s",
    "f(0x10)",
    "count()[0]",
    "(strict) f(1).x",
    "exists(l.nosuch) + 1",
    "exists(l[9])",
    // Method calls on values that are no objects call the function of the
    // name with the value first; the arguments read inside the method's
    // name, which gives them no strictness of its own.
    "l.f()",
    "s.substr(1, 2)",
    "s.SubStr(n - 6, 2) + 'x'",
    "s.substr(0, 1).f(t, n)[1]",
    "f(1, 2).f(3)[0][1]",
    "l.f(count()).length",
    "s.substr(1)",
    "n.nosuchfunction(1)",
    "s.fail(1) + count()",
    "s.exists(nosuch)",
    "exists(s.f(nosuch))",
    "(strict) s.f(nosuch)",
    "(nostrict) s.f(nosuch).x",
    "s\n.substr(1,\n 1)",
    "t ? s.substr(0, 1) : n.f()",
    // Regular expressions and list and hash literals as arguments and
    // around calls, nested, with names of every kind, and with the errors of
    // their elements and of what meets them.
    "f(~/a/)",
    "f(~/a+b/gi, ~/x/ + s)",
    "f([1])",
    "f([], {})",
    "f([1, [2, [3, count()]]], {k => n, 'q' => s, 2 => t, list => l})",
    "[count(), f(n)][1]",
    "{a => count()}.a + 1",
    "[a => 1, b => f(2), 3].b",
    "f([fail(1)])",
    "[n, substr(s)]",
    "f({k => nosuch})",
    "[count()] + s",
    "f([~/a/ + '('])",
    "(strict) [f(nosuch)]",
    "f([1\n, 2\n]) + f({\na => nosuch::x})",
    "exists([nosuch, count()])",
    "f([$s => 1])",
    "f([$(s + 'x') => n, b => $s])",
    "f(f(f(f(f(f(f(f(f(f(f(f(f(f(f(f(f(f(f(f(f(f(f(f(f(f(f(f(f(f(n))))))))))))))))))))))))))))))",
    // Named arguments: under a name, a keyword, a constant's text or the
    // name an indirection gives (read as a name, not as a variable), read
    // back by name; a built-in that checks the names it takes, with its
    // errors (an unknown name, a missing one, a value of the wrong type);
    // errors of the values and of the names' indirections.
    "f(x => 1)",
    "l.f(x => 1)",
    "f(X => 1, 2, y => s).y",
    "f(x => 1, x => 2)[1]",
    "f(string => n).string",
    "f('Key' => 1, 2.5 => 2, 3 => t, true => 4)",
    "f(undef => 1)",
    "f($s => 1).abc",
    "f($(s + 'x') => n)",
    "f($ s\n=> n)",
    "f($nosuch => 1)",
    "f($n => 1)",
    "f($(n) => 1)",
    "f(x => nosuch)",
    "f(x => count(), y => count())",
    "f(x => f(y => 2)).x.y",
    "f(x => t ? 1 : 2)",
    "f(x => 1\n, y\n=>\n2)",
    "s.substr(1, x => 1)",
    "options(a => 1)",
    "options(A => 1, b => s)",
    "options(a => 1, c => 2)",
    "options(b => s)",
    "options(a => s)",
    "options($('a') => n)",
    "options(a => 1, $s => 2)",
    "(strict) f(x => nosuch)",
    "(nostrict) f($nosuch => 1)",
    "exists(x => nosuch)",
    // Reads of computed names as arguments.
    "f($s)",
    "f($('n'), $(s), $nosuch)",
    "exists($nosuch)",
    "exists($('l')[9])",
    "f($n)",
    "f($('l')[0], $('h'){'k'}, $('l').nosuch)",
    "f($(f('n')[0]))",
};

// Expressions the compiled forms leave to the text evaluator.
constexpr const char* kUncompiledCalls[] = {
    "nosuchfunction(1)",  // a name the registry does not know
    "f(~/(/)",            // a regular expression that does not compile
    "f(x => 1",           // not an expression
    "f($$s => 1)",
    "f(x => => 1)",
    "$x => 1",
};

// An outcome with everything that tells two apart: a value's type and
// text, or an error's code, message, the parameters of a call's error and
// its position, and its details (among them the marked expression).
GStr DescribeOutcome(const refptr<ZenItem>& value, GErrMsg* error) {
  if (!error) return GStr::Printf("%s: %s", value->TypeName(), value->GetCStr().c_str());
  GStr text = error->GetCode() + ":";
  for (const char* name : {"errmsg", "func", "badfunc", "location", "var", "method", "argcount", "type"}) {
    const refptr<ZenItem> param = error->GetParam(name);
    if (param && !param->GetCStr().IsEmpty()) text += GStr(" ") + name + "=" + param->GetCStr();
  }
  return text + "\n" + error->GetDetails();
}

// What leaves evaluate: an engine error's code and details, a
// std::exception's text, or "nothing".
template <class Evaluation>
GStr Thrown(Evaluation&& evaluate) {
  try {
    evaluate();
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    return e->GetMessage()->GetCode() + "\n" + e->GetMessage()->GetDetails();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "nothing";
}

class ZenCallTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { host_.ZenFuncPtr()->RegisterScope(nullptr, kCallTreeFunctions); }

  // The text evaluator's outcome of text on the calling thread.
  static GStr TextOutcome(const char* text) {
    refptr<GErrMsg> error;
    const refptr<ZenItem> value = EvaluateOnThread(text, error);
    return DescribeOutcome(value, error.get());
  }
  // The compiled evaluation's outcome ("declined" when it declines).
  static GStr CompiledOutcome(const ZenCompiled& compiled) {
    ZenCompiledValue value;
    switch (compiled.Evaluate(value)) {
      case ZenCompiledOutcome::kDeclined: return "declined";
      case ZenCompiledOutcome::kError: return DescribeOutcome(nullptr, value.error.get());
      case ZenCompiledOutcome::kValue: break;
    }
    return DescribeOutcome(ZenCompiled::ValueItem(value), nullptr);
  }

  // Each of expressions, from variables set in a scope that is strict and
  // one that is not, compiles as a call of a built-in or a method and gives
  // the text evaluator's outcome, running each built-in as often as the text
  // evaluator runs it.
  template <size_t kCount>
  static void ExpectAgreement(const char* variables, const char* const (&expressions)[kCount]) {
    int& counted = testing_support::TestPageHost::Counted();
    for (const bool strict : {false, true}) {
      ZEvalSession session(strict);
      session.Evaluate(variables);
      ASSERT_FALSE(session.Failed());
      for (const char* expression : expressions) {
        SCOPED_TRACE(std::string(expression) + (strict ? " (strict)" : ""));
        const std::shared_ptr<const ZenCompiled> compiled = ZenCompiled::Compile(expression);
        ASSERT_NE(compiled, nullptr);
        EXPECT_TRUE(compiled->CallsBuiltIns());
        counted = 0;
        const GStr text_outcome = TextOutcome(expression);
        const int text_calls = counted;
        counted = 0;
        EXPECT_EQ(CompiledOutcome(*compiled), text_outcome);
        EXPECT_EQ(counted, text_calls);
      }
    }
  }

  testing_support::TestPageHost host_;
};

// Every expression of the table compiles and gives the text evaluator's
// value or error (with its parameters, position and marked text), running
// each built-in as often as the text evaluator runs it: once per call,
// also when a later part of the expression fails.
TEST_F(ZenCallTreeTest, CallsAgreeWithTheTextEvaluator) {
  ExpectAgreement(kCallTreeVariables, kCallExpressions);
  int& counted = testing_support::TestPageHost::Counted();
  // A built-in that ran before a failure ran once.
  ZEvalSession session;
  session.Evaluate(kCallTreeVariables);
  const std::shared_ptr<const ZenCompiled> failing = ZenCompiled::Compile("count() + s");
  counted = 0;
  EXPECT_EQ(std::string(testing_support::FirstLine(CompiledOutcome(*failing)).c_str()), "S004: errmsg=Cannot add number and string");
  EXPECT_EQ(counted, 1);
}

// A built-in that changes its argument changes a value of its own: the
// constants of a compiled form, which every evaluation reads, stay as
// written (a text, a number with its decimals, a bool, a regular
// expression), however often it runs.
TEST_F(ZenCallTreeTest, ABuiltInChangingItsArgumentLeavesTheConstantsAsWritten) {
  ZEvalSession session;
  constexpr const char* kScribbling = "scribble('abc') + scribble(2.50) + scribble(true) + scribble(~/a+/i)";
  const std::shared_ptr<const ZenCompiled> compiled = ZenCompiled::Compile(kScribbling);
  ASSERT_NE(compiled, nullptr);
  const GStr text_outcome = TextOutcome(kScribbling);
  EXPECT_EQ(text_outcome, "string: abc2.50true~/a+/i");
  for (int run = 0; run < 3; ++run) EXPECT_EQ(CompiledOutcome(*compiled), text_outcome) << run;
}

TEST_F(ZenCallTreeTest, OthersAreLeftToTheTextEvaluator) {
  ZEvalSession session;
  for (const char* expression : kUncompiledCalls) {
    EXPECT_EQ(ZenCompiled::Compile(expression), nullptr) << expression;
  }
}

// Each kind of nesting, 1 to 100 levels deep, in a scope that is strict and
// one that is not: as deep as the parser's stack holds it, the text
// compiles and gives the text evaluator's value or error; deeper, it is
// left to the text evaluator, which reports the overflow.
TEST_F(ZenCallTreeTest, NestingAsDeepAsTheParserHoldsCompilesAndAgrees) {
  static constexpr const char* kVariables = "n = 7, s = 'abc', t = true, z = [0], self = 'self', x = 0";
  // Each level opens with open and closes with close, around inner.
  static constexpr struct {
    const char* open;
    const char* inner;
    const char* close;
  } kNestings[] = {
      {"(", "n", ")"},
      {"- ", "n", ""},
      {"!", "t", ""},
      {"++", "x", ""},
      {"(int) ", "n", ""},
      {"1 + (", "n", ")"},
      {"n * (1 - ", "n", ")"},
      {"n < (", "n", ")"},
      {"t and (", "t", ")"},
      {"t ? ", "n", " : 0"},
      {"t ? 0 : ", "n", ""},
      {"x = ", "n", ""},
      {"x += ", "n", ""},
      {"n, (", "n", ")"},
      {"z[", "0", "]"},
      {"f(", "n", ")"},
      {"f(", "", ")"},
      {"f(1, ", "n", ")"},
      {"f(k => ", "n", ")"},
      {"f($self => ", "n", ")"},
      {"s.f(", "n", ")"},
      {"s.f(1, ", "n", ")"},
      {"$(", "'self'", ")"},
      {"(", "nosuch", ")"},
      {"f(", "s + 1", ")"},
      {"- ", "$('nosuch')", ""},
  };
  for (const bool strict : {false, true}) {
    ZEvalSession session(strict);
    session.Evaluate(kVariables);
    ASSERT_FALSE(session.Failed());
    for (const auto& nesting : kNestings) {
      bool left_to_the_text = false;
      for (size_t levels = 1; levels <= 100; ++levels) {
        std::string text;
        for (size_t i = 0; i < levels; ++i) text += nesting.open;
        text += nesting.inner;
        for (size_t i = 0; i < levels; ++i) text += nesting.close;
        SCOPED_TRACE(text + (strict ? " (strict)" : ""));
        session.Evaluate(kVariables);
        refptr<GErrMsg> error;
        const refptr<ZenItem> value = EvaluateOnThread(text.c_str(), error);
        const GStr text_outcome = DescribeOutcome(value, error.get());
        const std::shared_ptr<const ZenCompiled> compiled = ZenCompiled::Compile(text);
        const bool overflows = text_outcome.Find("parser stack overflow") >= 0;
        // An error that ends the parse before its stack overflows may be
        // left to the text evaluator, at the deepest level only.
        EXPECT_TRUE(overflows || !left_to_the_text);
        left_to_the_text = false;
        if (overflows) {
          EXPECT_EQ(compiled, nullptr);
          continue;
        }
        if (!compiled && error) {
          left_to_the_text = true;
          continue;
        }
        ASSERT_NE(compiled, nullptr) << text_outcome.c_str();
        session.Evaluate(kVariables);
        EXPECT_EQ(CompiledOutcome(*compiled), text_outcome);
      }
    }
  }
}

// Expressions that store variables: accesses, conditionals, assignments of
// every kind (to variables, scoped names, elements and members), steps
// before and after, "," and line feeds, with their errors. Each compiles
// and gives, from the same variables, the text evaluator's value or error
// (with its position and marked text) and leaves the variables as the text
// evaluator leaves them, in a scope that is strict and one that is not.
TEST_F(ZenCallTreeTest, StoresAgreeWithTheTextEvaluator) {
  static constexpr const char* kVariables =
      "n = 7, s = 'abc', t = true, no = false, u = undef, r = [a => 1, b => 'x', 3], h = {k => 'v'}";
  static constexpr const char* kReads[] = {"n", "s", "t", "u", "x", "r[0]", "r[1]", "r[2]", "r[3]", "r.new", "h{'k'}",
                                           "x{'k'}", "abc"};
  static constexpr const char* kExpressions[] = {
      // Assignments and their values.
      "n = 3", "n = s", "x = 1", "page::n = 2", "nosuch::n = 2", "n = m = 4", "(n = 2) + 1", "1 + (n = 2)",
      "n = (x = 2)", "-n = 3", "not n = 3", "1 = 2", "(t ? n : s) = 5", "n =\n s + 1",
      // Compound assignments.
      "n += 1", "s += 'd'", "u += 2", "x += 1", "x -= 2", "n -= 1", "n *= 2", "n /= 2", "n /= 0", "n %= 4",
      "n <<= 1", "n >>= 1", "n &= 3", "n |= 8", "n ^= 1", "t &&= false", "t ||= no", "n += s", "s -= 1",
      // Steps.
      "n++", "n--", "++n", "--n", "x++", "++x", "s++", "--s", "n++ + n", "1++", "++1", "++-n", "r[0]++",
      "--r[2]", "r.a++ * 2",
      // Elements, members and hash entries.
      "r[0]", "r[1]", "r[5]", "r[-1]", "r['b']", "r['q']", "r.a", "r.b", "r.zz", "r[0] = 9", "r.a = 'z'",
      "r.new = 1", "r[1] += 'y'", "r.a += 1", "r[n - 6]", "r[t]", "n[0]", "n.x", "s[1]", "s[9]", "h{'k'}",
      "h{'K'}", "h{'q'}", "h{1}", "x{'k'} = 2", "r[0].x", "(r)[2][0]", "r[2] [1]", "s.x = 1", "r[0][0] = 1",
      // Conditionals.
      "t ? 1 : 2", "no ? 1 : 2", "n ? 1 : 2", "t ? n++ : n--", "n < 3 ? 'a' : n < 9 ? 'b' : 'c'",
      "t ? nosuch : 2", "no ? 1 : r.zz", "f(t ? 1 : 2, no ? 3 : 4)", "(t ? r : h).a", "t\n ? s\n : n",
      // ",", hexadecimal constants and line feeds.
      "1, 2", "n = 1, n + 1", "(n, s)", "r[(1, 2)]", "0x10 + n", "0xFFFFFFFF", "0x1F & n", "n +\n s",
      "\nnosuch::x", "n\n? 1 : 2", "r\n.zz", "r[\n9\n]",
      // Literals and regular expressions stored, whose elements share the
      // payloads of the variables they read until a store changes one.
      "x = [n, s]", "x = {k => n, t => s}", "r[0] = [t, [u]]", "x = ~/a/i", "x = [n], x[0] = 3, n",
      "x = [a => n], x.a++, n", "x = {k => s}, x{'k'} += 'd', s", "r = [r, r], r[0][0] = 9, r[1][0]",
      "n = [n, n]", "x = [n++, n++]", "s += [1]", "x = [1], x += [2]", "[n][0] = 5", "{k => n}{'k'} = 5",
      // Reads and stores through computed names, and their errors (an
      // undefined name read strictly, a name that is no string).
      "$('n')", "$('n') = 3", "$('x') = 1", "$(s) = 1", "$s = 2", "$s", "$('n') += 2", "$('x') += 2",
      "$('x') -= s", "$('n')++", "++$('n')", "--$(s)", "$('r')[0] = 9", "$('r').a", "$('r')[5]", "$('h'){'k'}",
      "$('x'){'k'} = 2", "$('page::n') = 5", "$('nosuch')", "$(n)", "$u", "$t", "$string", "$(string) = 1",
      "$(t ? 'n' : 's')", "$('n') == 7 ? $('s') : 0", "$ n", "$\n('n')", "$('n')\n= 4", "$('n') =\n4",
      "$('n') == 7", "$('n') = $('s')", "$($('s')) = 5", "$('r')[$('n') - 7]", "-$('n')", "(int) $('s')",
      "$('n'), $('x') = 2", "$(1 + 1)", "$('') = 1",
  };
  // The value or error of expression from the variables, and the
  // variables afterwards.
  const auto run = [](bool strict, const char* expression, const ZenCompiled* compiled) {
    ZEvalSession session(strict);
    session.Evaluate(kVariables);
    GStr outcome = compiled ? CompiledOutcome(*compiled) : TextOutcome(expression);
    for (const char* read : kReads) outcome += "\n" + session.Evaluate(read);
    return outcome;
  };
  for (const bool strict : {false, true}) {
    for (const char* expression : kExpressions) {
      SCOPED_TRACE(std::string(expression) + (strict ? " (strict)" : ""));
      const std::shared_ptr<const ZenCompiled> compiled = ZenCompiled::Compile(expression);
      ASSERT_NE(compiled, nullptr);
      EXPECT_EQ(run(strict, expression, compiled.get()), run(strict, expression, nullptr));
    }
  }
}

// An engine error or a std::exception that a built-in raises leaves the
// compiled evaluation as it leaves the text evaluator, with the expression
// in its details.
TEST_F(ZenCallTreeTest, ExceptionsLeaveAsFromTheTextEvaluator) {
  ZEvalSession session;
  session.Evaluate(kCallTreeVariables);
  for (const char* expression : {"engine('why')", "n + engine(s)", "f(1, std())"}) {
    SCOPED_TRACE(expression);
    const std::shared_ptr<const ZenCompiled> compiled = ZenCompiled::Compile(expression);
    ASSERT_NE(compiled, nullptr);
    const GStr text_thrown = Thrown([&] { TextOutcome(expression); });
    EXPECT_NE(text_thrown, "nothing");
    EXPECT_EQ(Thrown([&] { CompiledOutcome(*compiled); }), text_thrown);
  }
}

// The engine object, made before the evaluation host of the call tree's
// tests so that the host keeps the roles the two share.
struct ZenCallTreeEngine {
  refptr<GGlobal> engine = new GGlobal(nullptr, "test");
};

// The call tree's tests with the library's built-ins, whose documents are
// COM objects.
class ZenCallTreeComTest : public ZenCallTreeEngine, public ZenCallTreeTest {
 protected:
  void SetUp() override {
    ZenCallTreeTest::SetUp();
    RegisterLibraryFunctions(*host_.ZenFuncPtr());
  }
};

// Method calls on a document: each expression compiles and gives the text
// evaluator's value or error (an unknown method, a failing call, wrong
// counts of arguments, errors of the arguments, with their positions and
// marked text), chained and with members read after them, in a scope that
// is strict and one that is not.
TEST_F(ZenCallTreeComTest, MethodCallsOnObjectsAgreeWithTheTextEvaluator) {
  static constexpr const char* kVariables =
      "n = 1, d = msxml::parse_xml('<r><a uid=\"u1\">x</a><a uid=\"u2\">y</a><b/></r>')";
  static constexpr const char* kExpressions[] = {
      "d.selectNodes('//a').length",
      "d.SelectNodes('//a').Length + n",
      "d.selectNodes('//a').item(n).getAttribute('uid')",
      "d.selectNodes('//a').item(n - 1).getAttribute('uid') + ','",
      "d.selectSingleNode('//a').text",
      "d.documentElement.getAttribute('nosuch')",
      "d.documentElement.childNodes.item(2).nodeName",
      "msxml::parse_xml('<q/>').documentElement.nodeName",
      "(string) d.selectNodes('//a').length",
      "d.selectNodes('//a').item(0).getAttribute('uid') == 'u1' ? 'one' : 'other'",
      "d.nosuchmethod(1)",
      "d.selectNodes()",
      "d.selectNodes('//a', 2)",
      "d.selectNodes('[[').length",
      "d.selectNodes(nosuch).length",
      "(strict) d.selectNodes(nosuch)",
      "(nostrict) d.selectNodes(nosuch)",
      "d.selectSingleNode('//z').text",
      "d.selectNodes('//a').item(n + 5).getAttribute('uid')",
      "d.selectNodes('//a').length + 'x' - 1",
      "d\n.selectNodes(\n'//a').item(nosuch)",
  };
  ExpectAgreement(kVariables, kExpressions);
}

// Regular expressions in the built-ins that match them: matches, groups
// that took no part, pieces, replacements, and the errors of a pattern made
// at run time that does not compile and of arguments of the wrong types,
// in a scope that is strict and one that is not.
TEST_F(ZenCallTreeComTest, RegularExpressionMatchesAgreeWithTheTextEvaluator) {
  host_.ZenFuncPtr()->RegisterScope(nullptr, kRegexpFunctions);
  static constexpr const char* kExpressions[] = {
      "match('abc', ~/b(c)/)",
      "match(~/B/i, s)",
      "match(s, ~/x/)",
      "match('a1b22', ~/[0-9]+/g)",
      "match(s, ~/(a)|(z)/)[2]",
      "split('a1b2c', ~/[0-9]/g)",
      "replace(s, ~/b/, 'B')",
      "contains(s, ~/^a/) and index(s, ~/c/) == 2",
      "match(s, (regexp) 'b.')",
      "[match(s, ~/b/), match(s, ~/q/)]",
      "match(s, ~/a/ + '(')",
      "match(1, ~/a/)",
      "match(s, s)",
      "match(s, ~/a/) + 1",
  };
  ExpectAgreement(kCallTreeVariables, kExpressions);
}

// A call's argument list is the thread's own for that count, used again
// by the next call, unless the built-in kept it (f answers its argument
// list): the kept value stays as it was.
TEST_F(ZenCallTreeTest, ArgumentListsAreUsedAgainUnlessKept) {
  ZEvalSession session;
  const std::shared_ptr<const ZenCompiled> keep = ZenCompiled::Compile("keep(n)");
  const std::shared_ptr<const ZenCompiled> answer = ZenCompiled::Compile("f(n)");
  session.Evaluate("n = 1");
  EXPECT_EQ(CompiledOutcome(*keep), "bool: true");
  const ZenItemData* first = g_kept_arguments;
  session.Evaluate("n = 2");
  EXPECT_EQ(CompiledOutcome(*keep), "bool: true");
  EXPECT_EQ(g_kept_arguments, first);
  ZenCompiledValue kept;
  ASSERT_EQ(answer->Evaluate(kept), ZenCompiledOutcome::kValue);
  EXPECT_EQ(kept.stored->GetData(), first);
  session.Evaluate("n = 3");
  EXPECT_EQ(CompiledOutcome(*keep), "bool: true");
  EXPECT_NE(g_kept_arguments, first);
  EXPECT_EQ(kept.stored->GetListItem(0)->GetCStr(), "2");
  // The variable read as an argument is not held once the call is done.
  EXPECT_EQ(session.Top().GetVar("n")->GetData()->RefCount(), 1);
}

// A run described with everything that tells two apart.
std::string DescribeRun(const testing_support::PageRun& run) {
  std::string text = run.output + "|" + run.Code() + "|" + run.Param("errmsg") + "|" + run.Param("func") + "|" +
                     run.Param("badfunc") + "|" + run.Param("location");
  if (run.exception) text += std::string("|") + run.exception->GetMessage()->GetDetails().c_str();
  for (const std::string& error : run.errors) text += "|" + error;
  return text;
}

// The table's expressions and some conditions, before a loop of three
// passes and in it, first prepared while the registry does not know the
// test built-ins yet (so that the text evaluator evaluates them, in the
// general walk), then prepared again
// with them known (compiled, in the lean walk): the same output, counts,
// errors, messages, details and positions, also when the request accepts
// the errors and the passes go on.
TEST(ZenCallTreePageTest, LeanLoopsAgreeWithTheTextEvaluator) {
  testing_support::PageRunner runner;
  int& counted = testing_support::TestPageHost::Counted();
  // A position text, so that errors name their position with the loop's
  // pass frames.
  GThread* const thread = GThread::Current(true);
  const GStr status = thread->SetStatusText("the calls page");
  // The variables are the page's and, for the loop's passes (whose own
  // scope is on top), the members of each item of the list the loop walks.
  const std::string setup = std::string("${") + kCallTreeVariables +
                            "}${v = [n => n, f => f, s => s, t => t, word => word, l => l, h => h], m = [v, v, v]}";
  // Each expression written before the loop (the general walk) and in it;
  // conditions that call built-ins, with and without zelse, likewise.
  std::vector<std::string> texts;
  for (const char* expression : kCallExpressions) {
    texts.push_back(setup + "(${" + expression + "})<zrepeat array='m'>[${" + expression +
                    "}]<zif cond='count() % 2 == 0'>even</zif>;</zrepeat>");
  }
  for (const char* condition : {"1 < count()", "count()", "count() + s", "fail(count())", "exists(nosuch) or 99 < count()"}) {
    const std::string zif = std::string("<zif cond='") + condition + "'>y<zelse>n</zelse></zif>";
    texts.push_back(setup + zif + "<zrepeat array='m'>" + zif + "<zif cond='" + condition + "'>!</zif>;</zrepeat>");
  }
  std::vector<std::pair<std::string, std::string>> pages;
  for (const std::string& text : texts) {
    const std::string path = "/calls" + std::to_string(pages.size()) + ".zml";
    pages.emplace_back(path, text);
    runner.WriteFile(path, text, 1'000'000'000);
    EXPECT_FALSE(runner.FirstLoopIsLean(path)) << text;
  }
  runner.Engine().ZenFuncPtr()->RegisterScope(nullptr, testing_support::kTestFunctions);
  runner.Engine().ZenFuncPtr()->RegisterScope(nullptr, kCallTreeFunctions);
  // Each page's runs, refusing and accepting the errors.
  const auto runs = [&](const std::string& path) {
    std::string described;
    for (const bool accept : {false, true}) {
      testing_support::PageInput input;
      input.accept_errors = accept;
      counted = 0;
      const testing_support::PageRun run = runner.Run(path, input);
      described += DescribeRun(run) + "|" + std::to_string(counted) + "\n";
    }
    return described;
  };
  std::vector<std::string> by_text;
  for (const auto& [path, page] : pages) by_text.push_back(runs(path));
  for (const auto& [path, page] : pages) runner.WriteFile(path, page, 1'000'000'001);
  for (size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(pages[i].second);
    // (A run sets the engine clock back: each page's poll is made due.)
    runner.PassPollInterval();
    EXPECT_EQ(runs(pages[i].first), by_text[i]);
    EXPECT_TRUE(runner.FirstLoopIsLean(pages[i].first));
  }
  thread->SetStatusText(status);
}

// Built-ins called in a lean pass write after the text the pass wrote
// before them and before the text after them, and the variables they set
// or remove are read so by the expressions after them, in that pass and
// the next: as the general walk (the same body with an empty zscope).
TEST(ZenCallTreePageTest, BuiltInsInLeanPassesWriteInOrderAndChangeWhatIsRead) {
  testing_support::PageRunner runner;
  runner.Engine().ZenFuncPtr()->RegisterScope(nullptr, kCallTreeFunctions);
  runner.Engine().ZenFuncPtr()->RegisterScope(nullptr, testing_support::kTestFunctions);
  const std::pair<const char*, const char*> cases[] = {
      {"a$iter${out(iter)}b;", "a1<1>b;a2<2>b;a3<3>b;"},
      {"a<zif cond='out(iter) == \"\"'>$iter</zif>;", "a<1>1;a<2>2;a<3>3;"},
      {"[$x]${setvar('x', iter * 10)}[$x];", "[][10];[10][20];[20][30];"},
      {"${setvar('y', iter)}[$y]${unset('y')}[$y]<zif cond='exists(y)'>!</zif>;", "[1][];[2][];[3][];"},
      {"${setvar('iter', iter + 1)}$iter;", "2;4;6;"},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    const std::string lean_page = std::string("<zrepeat count='3'>") + body + "</zrepeat>";
    const testing_support::PageRun lean = runner.RunText(lean_page);
    EXPECT_TRUE(runner.FirstLoopIsLean("/page.zml"));
    EXPECT_EQ(lean.Outcome(), expected);
    const testing_support::PageRun general =
        runner.RunText(std::string("<zrepeat count='3'>") + body + "<zscope/></zrepeat>");
    EXPECT_EQ(lean.Outcome(), general.Outcome());
  }
}

// Stores in lean passes (the loop stays lean): the variables they set are
// read so by the expressions after them, in that pass and the next, also
// where the pass read them before the store, and the text written before
// them stays in order; as the general walk (the same body with an empty
// zscope).
TEST(ZenCallTreePageTest, StoresInLeanPassesChangeWhatIsRead) {
  testing_support::PageRunner runner;
  const std::pair<const char*, const char*> cases[] = {
      {"[$x]${x = iter * 10}[$x];", "[][10];[10][20];[20][30];"},
      {"${x += iter}$x;", "1;3;6;"},
      {"$y${y = iter}${y++}$y${--y}$y;", "1211;12322;23433;"},
      {"${l[0] = iter}${l[0]}${l.a += 2}${l.a};", "12;24;36;"},
      {"${iter = iter + 1}$iter;", "2;4;6;"},
      {"${iter > 1 ? 'm' : 'o'}${page::k = iter}${page::k};", "o1;m2;m3;"},
      {"${m = [iter, {k => iter * 2}]}${m[1]{'k'}}${m[0] = m[0] + 10}${m[0]};", "211;412;613;"},
      {"[${$('x')}]${$('x') = iter * 10}[${$('x')}];", "[][10];[10][20];[20][30];"},
      {"${$('page::k') = iter}${$('page::k')}${$('page::' + 'k') + 1};", "12;23;34;"},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    const std::string before = "${l = [a => 0, 0]}";
    const testing_support::PageRun lean = runner.RunText(before + "<zrepeat count='3'>" + body + "</zrepeat>");
    EXPECT_TRUE(runner.FirstLoopIsLean("/page.zml"));
    EXPECT_EQ(lean.Outcome(), expected);
    const testing_support::PageRun general =
        runner.RunText(before + "<zrepeat count='3'>" + body + "<zscope/></zrepeat>");
    EXPECT_EQ(lean.Outcome(), general.Outcome());
  }
}

}  // namespace
