// Random expressions for the differential checks of the compiled form
// against the text evaluator: numbers (whole, with decimals, beyond 32
// bits), true and false, string constants in the given quote (none without
// one), the given variable names, the arithmetic, bit, shift, comparison
// and logical operators, not, unary minus and plus, casts, and parentheses, nested
// a few levels. Most are of a kind the compiled form takes; some are not
// (chained comparisons) or fail (division by zero, a string or undef
// meeting an operator).
// A fixed seed gives the same expressions on every run. And what the
// differential checks of pages compare.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/page/page_runner.h"

namespace testing_support {

// What a reference run puts before each expression: a comment naming a
// hexadecimal prefix, which keeps the text from being compiled (the text
// evaluator answers) and changes nothing else.
inline constexpr char kTextOnlyPrefix[] = "/*0x*/ ";

// What a page run gives, for comparing a run with its reference: the output,
// or the error's code, its message and its detail (the marked expression),
// with the reference's prefix taken out.
inline std::string ComparableOutcome(const PageRun& run) {
  std::string outcome = run.CodeOrOutput();
  if (run.exception) {
    outcome += "|" + run.Param("errmsg") + "|" + run.exception->GetMessage()->GetDetails().c_str();
  }
  const std::string prefix = kTextOnlyPrefix;
  for (size_t at = outcome.find(prefix); at != std::string::npos; at = outcome.find(prefix)) {
    outcome.erase(at, prefix.size());
  }
  return outcome;
}

class RandomExpressions {
 public:
  RandomExpressions(uint32_t seed, std::vector<std::string> names, char quote = 0)
      : random_(seed), names_(std::move(names)), quote_(quote) {}

  std::string Next() { return Expression(3); }

 private:
  size_t Pick(size_t count) { return std::uniform_int_distribution<size_t>(0, count - 1)(random_); }

  template <size_t N>
  const char* OneOf(const char* const (&choices)[N]) {
    return choices[Pick(N)];
  }

  std::string Leaf() {
    static constexpr const char* kConstants[] = {"0", "1", "2", "7", "2.5", "0.125", "3000000000", "4",
                                                 "1.123456789", "true", "false"};
    static constexpr const char* kStrings[] = {"abc", "", "12", "x y"};
    if (quote_ != 0 && Pick(4) == 0) return quote_ + std::string(OneOf(kStrings)) + quote_;
    if (Pick(2) == 0) return OneOf(kConstants);
    return names_[Pick(names_.size())];
  }

  std::string Expression(int depth) {
    if (depth == 0 || Pick(4) == 0) return Leaf();
    static constexpr const char* kUnary[] = {"- ", "+", "!", "not ", "(string) ", "(int) ", "(none) "};
    static constexpr const char* kBinary[] = {"+",  "-",  "*",   "/",  "%",  "==", "!=", "<",  ">", "<=",
                                              ">=", "and", "or", "&&", "||", "&",  "|",  "^", "<<", ">>"};
    switch (Pick(4)) {
      case 0: return OneOf(kUnary) + Expression(depth - 1);
      case 1: return "(" + Expression(depth - 1) + ")";
      default: return Expression(depth - 1) + " " + OneOf(kBinary) + " " + Expression(depth - 1);
    }
  }

  std::mt19937 random_;
  std::vector<std::string> names_;
  char quote_;
};

}  // namespace testing_support
