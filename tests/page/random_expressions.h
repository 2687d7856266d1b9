// Random expressions for the differential checks of the compiled form
// against the text evaluator: numbers (whole, with decimals, beyond 32
// bits), true and false, string constants in the given quote (none without
// one), the given variable names, the arithmetic, bit, shift, comparison
// and logical operators, not, unary minus and plus, casts, and parentheses, nested
// a few levels. Most are of a kind the compiled form takes; some are not
// (chained comparisons) or fail (division by zero, a string or undef
// meeting an operator). With a list and a variable to store into
// (RandomStores), also: hexadecimal constants, members and elements of the
// list and of the other variables, "?:", assignments of every kind to the
// variable and to the list's elements, "++" and "--" before and after, ","
// and line feeds between operands, list and hash literals (nested, with
// named elements, read by element and member), regular expression
// constants, and these under strict and lenient casts; among them their
// errors (a test that is no bool, a member of a number, a missing element
// read strictly, an assignment's undef meeting an operator, an assignment
// to a value, a list or a regular expression meeting an operator that does
// not take it). Also: "$" reads of computed names (a name in the given
// quote, a variable's value, an expression), stores through them and their
// errors (an undefined name read strictly, a name that is no string); with
// the name of a built-in that answers its arguments, its calls with named
// arguments (a name, a keyword, a constant, an indirection) and reads of
// them by name; and values nested 33 to 90 levels deep in parentheses or
// signs, some deeper than the parser's stack holds.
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

// What a page run gives, for comparing a run with its reference (the same
// page run while a ZenCompiled::TextOnly is held, so that the text evaluator
// answers): the output, or the error's code, its message and its detail
// (the marked expression).
inline std::string ComparableOutcome(const PageRun& run) {
  std::string outcome = run.CodeOrOutput();
  if (run.exception) {
    outcome += "|" + run.Param("errmsg") + "|" + run.exception->GetMessage()->GetDetails().c_str();
  }
  return outcome;
}

// The variables expressions of the stores' kinds use: one they store into
// (and read), and a list with members "a" and "b" and three elements in
// all. Empty: no expressions of those kinds. call names a built-in that
// answers the list of its arguments (empty: no calls).
struct RandomStores {
  std::string variable;
  std::string list;
  std::string call;
};

class RandomExpressions {
 public:
  RandomExpressions(uint32_t seed, std::vector<std::string> names, char quote = 0, RandomStores stores = {})
      : random_(seed), names_(std::move(names)), quote_(quote), stores_(std::move(stores)) {}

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
    if (!stores_.variable.empty() && Pick(3) == 0) return Stored(depth);
    if (depth == 0 || Pick(4) == 0) return Leaf();
    static constexpr const char* kUnary[] = {"- ", "+", "!", "not ", "(string) ", "(int) ", "(none) "};
    static constexpr const char* kBinary[] = {"+",  "-",  "*",   "/",  "%",  "==", "!=", "<",  ">", "<=",
                                              ">=", "and", "or", "&&", "||", "&",  "|",  "^", "<<", ">>"};
    switch (Pick(4)) {
      case 0: return OneOf(kUnary) + Expression(depth - 1);
      case 1: return "(" + Expression(depth - 1) + ")";
      default: return Expression(depth - 1) + Gap() + OneOf(kBinary) + " " + Expression(depth - 1);
    }
  }

  // Between an operand and its operator: a blank, or with stores a line
  // feed now and then.
  std::string Gap() { return !stores_.variable.empty() && Pick(6) == 0 ? "\n" : " "; }

  // A value of the stores' kinds: a hexadecimal constant, an element or
  // member, a conditional, an assignment (in parentheses, its undef then
  // meets what is around it), a step, a pair with ",", a list or hash
  // literal (now and then with an element or member read of it), a regular
  // expression, or one of these in a cast that makes its reads strict or
  // lenient.
  std::string Stored(int depth) {
    static constexpr const char* kHex[] = {"0x1F", "0x0", "0xFFFFFFFF", "0X10"};
    static constexpr const char* kPlainMembers[] = {".a", ".b", ".zz", "[0]", "[2]", "[5]", "[-1]"};
    static constexpr const char* kKeys[] = {"b", "q"};
    // An element by name takes the quote, when there is one.
    const auto member = [&]() -> std::string {
      if (quote_ == 0 || Pick(3) != 0) return OneOf(kPlainMembers);
      return "[" + (quote_ + std::string(OneOf(kKeys)) + quote_) + "]";
    };
    static constexpr const char* kAssignments[] = {"=", "+=", "-=", "*=", "/=", "%=", "<<=", ">>=",
                                                   "&=", "|=", "^=", "&&=", "||="};
    static constexpr const char* kSteps[] = {"++", "--"};
    static constexpr const char* kStrictness[] = {"(strict) ", "(nostrict) "};
    static constexpr const char* kRegexps[] = {"~/a/", "~/b+c/i", "~/[0-9]/g"};
    static constexpr const char* kEntryNames[] = {"a", "b", "list", "7"};
    const auto read = [&]() -> std::string { return Pick(2) == 0 ? member() : ""; };
    const std::string next = depth > 0 ? Expression(depth - 1) : Leaf();
    // What is stored into: the variable, an element or member of the list,
    // now and then a constant (which cannot take it).
    const auto target = [&]() -> std::string {
      switch (Pick(5)) {
        case 0: return stores_.list + member();
        case 1: return "1";
        default: return stores_.variable;
      }
    };
    switch (Pick(15)) {
      case 0: return OneOf(kHex);
      case 1: return (Pick(2) == 0 ? stores_.list : names_[Pick(names_.size())]) + member();
      case 2: return stores_.list + "[" + next + "]";
      case 3: return "(" + next + " ? " + Leaf() + " :" + Gap() + Leaf() + ")";
      case 4: return "(" + target() + " " + OneOf(kAssignments) + " " + next + ")";
      case 5: return Pick(2) == 0 ? target() + OneOf(kSteps) : OneOf(kSteps) + target();
      case 6: return "(" + next + ", " + Leaf() + ")";
      case 7: return OneOf(kStrictness) + ("(" + (depth > 0 ? Stored(depth - 1) : Leaf()) + ")");
      case 8: return "[" + next + ", " + OneOf(kEntryNames) + " => " + Leaf() + ", [" + Leaf() + "]]" + read();
      case 9: return "{a => " + next + ", " + OneOf(kEntryNames) + " => " + Leaf() + "}" + read();
      case 10: return OneOf(kRegexps);
      case 11: return Indirect(next);
      case 12: return stores_.call.empty() ? Indirect(next) : NamedCall(next);
      case 13: return Deep(next);
      default: return "(" + Leaf() + " < " + Leaf() + " ? " + next + " : " + Leaf() + ")";
    }
  }

  // A quoted text, or without a quote a variable (whose value may or may not
  // be a string).
  std::string Quoted(const char* text) {
    if (quote_ == 0) return names_[Pick(names_.size())];
    return quote_ + std::string(text) + quote_;
  }

  // "$" and a variable, "$(...)" of an expression or of a name, read, or
  // of the variable stores go to, stored into or stepped.
  std::string Indirect(const std::string& next) {
    static constexpr const char* kNames[] = {"missing", "n", "l"};
    const std::string stored = "$(" + Quoted(stores_.variable.c_str()) + ")";
    switch (Pick(8)) {
      case 0: return "$" + names_[Pick(names_.size())];
      case 1: return "$(" + next + ")";
      case 2: return "$(" + Quoted(OneOf(kNames)) + ")";
      case 3: return "$(" + Quoted(stores_.list.c_str()) + ")[0]";
      case 4: return "(" + stored + " = " + next + ")";
      case 5: return "(" + stored + " += " + next + ")";
      case 6: return stored + "++";
      default: return stored;
    }
  }

  // A call with named arguments, read by name or by position.
  std::string NamedCall(const std::string& next) {
    static constexpr const char* kReads[] = {"", ".a", ".string", "[0]", "[1]", ".zz", ".k"};
    std::string name;
    switch (Pick(5)) {
      case 0: name = "string"; break;
      case 1: name = quote_ == 0 ? "2" : quote_ + std::string("K") + quote_; break;
      case 2: name = "$(" + Quoted("k") + ")"; break;
      default: name = "a"; break;
    }
    const std::string more = Pick(2) == 0 ? ", " + Leaf() : ", b => " + Leaf();
    return stores_.call + "(" + name + " => " + next + (Pick(2) == 0 ? more : "") + ")" + OneOf(kReads);
  }

  // next 33 to 90 levels deep in parentheses or signs.
  std::string Deep(const std::string& next) {
    const size_t levels = 33 + Pick(58);
    if (Pick(2) == 0) return std::string(levels, '(') + next + std::string(levels, ')');
    std::string signs;
    for (size_t i = 0; i < levels; ++i) signs += Pick(2) == 0 ? "- " : "+ ";
    return "(" + signs + next + ")";
  }

  std::mt19937 random_;
  std::vector<std::string> names_;
  char quote_;
  RandomStores stores_;
};

}  // namespace testing_support
