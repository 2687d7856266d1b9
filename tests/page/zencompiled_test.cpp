// The compiled form of common expressions against the text evaluator: each
// expression of a table either compiles and evaluates to what the text
// evaluator gives, or is left to the text evaluator (which then gives the
// errors, with their positions); the texts written for "$"-expressions in
// every escape mode; and pages whose loops and conditions run compiled.
#include "common/page/zencompiled.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <utility>

#include "tests/page/page_runner.h"
#include "tests/page/zeval_fixture.h"

namespace {

using testing_support::ZEvalTest;

// What the compiled form does with an expression.
enum class Compiled {
  kAnswers,   // compiles and evaluates
  kDeclines,  // compiles, but the text evaluator answers (an error, or a type it leaves alone)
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
      // One value throughout (each operator takes a constant), and operators
      // taking constants between those taking values.
      {"-n % 4 == 1", Compiled::kAnswers},
      {"!(n % 7)", Compiled::kAnswers},
      {"n * 2 + n % 3", Compiled::kAnswers},
      {"(n + 1) * (n - 1) >= 48", Compiled::kAnswers},
      {"-s % 2", Compiled::kDeclines},
      {"n % 2 + t", Compiled::kDeclines},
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
      // Errors and types that the text evaluator answers.
      {"n / 0", Compiled::kDeclines},
      {"n % 0", Compiled::kDeclines},
      {"n % 0.5", Compiled::kDeclines},
      {"s + 1", Compiled::kDeclines},
      {"s == s", Compiled::kDeclines},
      {"t == 1", Compiled::kDeclines},
      {"t + t", Compiled::kDeclines},
      {"n and t", Compiled::kDeclines},
      {"-t", Compiled::kDeclines},
      {"!s", Compiled::kDeclines},
      {"u == 1", Compiled::kDeclines},
      {"missing + 1", Compiled::kDeclines},
      {"missing", Compiled::kDeclines},
      {"nosuch::n", Compiled::kDeclines},
      // Not of the common kind.
      {"", Compiled::kNo},
      {"n == n == n", Compiled::kNo},
      {"1 +", Compiled::kNo},
      {"(1 + 2", Compiled::kNo},
      {"1 + 2)", Compiled::kNo},
      {"n = 3", Compiled::kNo},
      {"n += 1", Compiled::kNo},
      {"n++", Compiled::kNo},
      {"--n", Compiled::kNo},
      {"count()", Compiled::kNo},
      {"n.x", Compiled::kNo},
      {"n[0]", Compiled::kNo},
      {"'x'", Compiled::kNo},
      {"0x10 + 1", Compiled::kNo},
      {"~/a/", Compiled::kNo},
      {"(string) n", Compiled::kNo},
      {"num", Compiled::kNo},
      {"n ? 1 : 2", Compiled::kNo},
      {"n | 1", Compiled::kNo},
      {"n << 1", Compiled::kNo},
      {"1, 2", Compiled::kNo},
      {"$n", Compiled::kNo},
      {"undef", Compiled::kNo},
  };
  for (const CompiledCase& c : cases) {
    SCOPED_TRACE(c.expression);
    const GStr text_outcome = session_.Evaluate(c.expression);
    const std::shared_ptr<const ZenCompiled> compiled = ZenCompiled::Compile(c.expression);
    ASSERT_EQ(compiled != nullptr, c.compiled != Compiled::kNo);
    if (!compiled) continue;
    ZenCompiledValue value;
    const bool answered = compiled->Evaluate(value);
    ASSERT_EQ(answered, c.compiled == Compiled::kAnswers) << text_outcome.c_str();
    if (answered) {
      EXPECT_FALSE(session_.Failed());
      EXPECT_EQ(Describe(value), text_outcome);
    } else {
      // The evaluation read variables only.
      EXPECT_EQ(session_.Evaluate(c.expression), text_outcome);
    }
  }
}

TEST_F(ZenCompiledTest, TooDeepForTheCompiledStackIsLeftToTheText) {
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "(";
  deep += "n";
  for (int i = 0; i < 40; ++i) deep += ")";
  EXPECT_EQ(ZenCompiled::Compile(deep), nullptr);
  std::string wide = "1";
  for (int i = 0; i < 20; ++i) wide += " + (1";
  for (int i = 0; i < 20; ++i) wide += ")";
  EXPECT_EQ(ZenCompiled::Compile(wide), nullptr);
  // "1 + (1 + (... + 1))" with k ones keeps k values on the stack: 16 fit
  // the compiled stack, 17 do not.
  const auto nested_sum = [](int values) {
    std::string text = "1";
    for (int i = 1; i < values; ++i) text += " + (1";
    return text + std::string(static_cast<size_t>(values - 1), ')');
  };
  const std::shared_ptr<const ZenCompiled> sixteen = ZenCompiled::Compile(nested_sum(16));
  ASSERT_NE(sixteen, nullptr);
  ZenCompiledValue sum;
  ASSERT_TRUE(sixteen->Evaluate(sum));
  EXPECT_EQ(Describe(sum), session_.Evaluate(GStr(nested_sum(16))));
  EXPECT_EQ(Describe(sum), "number: 16");
  EXPECT_EQ(ZenCompiled::Compile(nested_sum(17)), nullptr);
  std::string long_sum = "n";
  for (int i = 0; i < 100; ++i) long_sum += " + n";
  const std::shared_ptr<const ZenCompiled> compiled = ZenCompiled::Compile(long_sum);
  ASSERT_NE(compiled, nullptr);
  ZenCompiledValue value;
  ASSERT_TRUE(compiled->Evaluate(value));
  EXPECT_EQ(Describe(value), session_.Evaluate(GStr(long_sum)));
}

TEST_F(ZenCompiledTest, WithoutARequestTheTextAnswers) {
  const std::shared_ptr<const ZenCompiled> compiled = ZenCompiled::Compile("1 + 1");
  ASSERT_NE(compiled, nullptr);
  ZenCompiledValue value;
  bool answered = true;
  std::thread([&] { answered = compiled->Evaluate(value); }).join();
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

}  // namespace
