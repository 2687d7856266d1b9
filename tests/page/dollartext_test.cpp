// The prepared split of texts with "$"-expressions against the text
// evaluator's expansion of the same texts: literals, escaped dollars, every
// form of expression (a name, a bracketed expression, a variable in square
// brackets), an unclosed bracket and a dollar that starts nothing, in every
// escape mode; the same for random texts made of such pieces.
#include "common/page/dollartext.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/page/interpolate.h"
#include "common/page/scope.h"
#include "tests/page/random_expressions.h"
#include "tests/page/zeval_fixture.h"

namespace {

using testing_support::ZEvalTest;

// The expansion, or the error's code, message and detail.
template <class Expand>
std::string Outcome(Expand&& expand) {
  try {
    return expand().c_str();
  } catch (GFatalExc* error) {
    GExcHolder hold(error);
    error->Handled();
    const GErrMsg& message = *error->GetMessage();
    const refptr<ZenItem> text = message.GetParam("errmsg");
    return std::string("error ") + message.GetCode().c_str() + "|" + (text ? text->GetCStr().c_str() : "") + "|" +
           message.GetDetails().c_str();
  }
}

class DollarTextTest : public ZEvalTest {
 protected:
  void SetUp() override {
    for (const char* assignment : {"n = 7", "f = 2.5", "s = 'a<b'", "t = true", "l = [1, 2]"}) {
      session_.Evaluate(assignment);
    }
  }

  // The text evaluator's expansion of text against the prepared split's.
  void ExpectSameExpansion(const std::string& text) {
    GScopeStack& scopes = *GScopeStack::Current();
    const GStr source(text.c_str());
    const std::unique_ptr<const DollarText> split = DollarText::Split(source);
    ASSERT_EQ(split != nullptr, text.find('$') != std::string::npos);
    if (!split) return;
    for (int mode = 0; mode <= ZEN_ESCAPE_RTF; ++mode) {
      SCOPED_TRACE(mode);
      const std::string expected = Outcome([&] {
        return ExpandDollars(source, [&](GStr& output, const char* expression, int) {
          return EvalDollar(scopes, output, expression, mode, -1, false, DollarErrors::kFatal);
        });
      });
      EXPECT_EQ(Outcome([&] { return split->Expand(scopes, mode, false); }), expected);
    }
  }
};

TEST_F(DollarTextTest, ExpandsAsTheTextEvaluator) {
  const char* const texts[] = {
      "no dollar",
      "$n",
      "a $n b",
      "${n * 2}|${f}|${s}|${t}|${l}",
      "$[s] and $[n]",
      "\\$n costs \\${n}",
      "x\\$",
      "${n}${n}$n$n",
      "$n.$f",
      "trailing $",
      "$ alone",
      "${n + }",
      "${missing + 1}",
      "$missing",
      "$[missing]",
      "before ${n unclosed",
      "$[unclosed",
      "${'}'}",
      "${f(n, s)} ${substr(s, 1, 2)}",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    ExpectSameExpansion(text);
  }
}

TEST_F(DollarTextTest, RandomTextsExpandAsTheTextEvaluator) {
  testing_support::RandomExpressions expressions(9, {"n", "f", "s", "t", "missing"});
  std::mt19937 random(10);
  const auto pick = [&](size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random); };
  static constexpr const char* kLiterals[] = {"", "a", " - ", "\\$", "<p>", "\n", "$", "\\"};
  for (int i = 0; i < 300; ++i) {
    std::string text;
    for (size_t piece = pick(5); piece > 0; --piece) {
      text += kLiterals[pick(std::size(kLiterals))];
      switch (pick(4)) {
        case 0: text += "${" + expressions.Next() + "}"; break;
        case 1: text += "$n"; break;
        case 2: text += "$[s]"; break;
        default: break;
      }
    }
    SCOPED_TRACE(text);
    ExpectSameExpansion(text);
  }
}

}  // namespace
