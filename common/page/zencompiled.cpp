// The compiled form of common expressions: the compiler (the text's tokens,
// read by the expression scanner itself, parsed by recursive descent with
// the precedence of the grammar into a program for a value stack) and the
// evaluation of that program, which follows the value operations' rules for
// numbers and bools.
#include "common/page/zencompiled.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <exception>
#include <iterator>
#include <type_traits>

#include "common/base/exceptions.h"
#include "common/page/scope.h"
#include "common/page/zencalltree.h"
#include "common/page/zenlexer.h"
#include "common/page/zenops_numbers.h"
#include "platform/saturate.h"

namespace {

// The most values a program keeps on its stack, and the deepest nesting of
// parentheses and unary operators it is compiled with; beyond them the text
// evaluator answers (it also knows when its own stack overflows).
constexpr int kMaxStack = 16;
constexpr int kMaxNesting = 32;

// The TextOnly holds there are.
std::atomic<int> g_text_only_holds{0};

// The kinds of steps of a program. Each operator has a kind of its own, so
// that an evaluation switches once per step.
enum StepKind : int {
  kPushNumber,  // the constant
  kPushBool,    // the constant
  kLoad,        // the variable name
  kNegate,
  kNot,
  // The operators on two values: the right operand is the top of the stack,
  // or the step's number constant when the push of a constant was folded
  // into the operation.
  kAdd,
  kSubtract,
  kMultiply,
  kDivide,
  kModulo,
  kAnd,
  kOr,
  kEqual,
  kNotEqual,
  kLess,
  kGreater,
  kLessEqual,
  kGreaterEqual,
  // A remainder by a constant compared with a whole constant ("iter % 4 ==
  // 0"): the steps of both operators in one, comparing the remainder as the
  // integer it is.
  kRemainderCompare,
};

// The step kind of each operator token.
struct OperatorRow {
  int token;
  StepKind kind;
};

constexpr OperatorRow kOperators[] = {
    {'+', kAdd},           {'-', kSubtract},          {'*', kMultiply},      {'/', kDivide},
    {'%', kModulo},        {ZenToken::AND, kAnd},     {ZenToken::OR, kOr},   {ZenToken::EQ, kEqual},
    {ZenToken::NE, kNotEqual}, {ZenToken::LT, kLess}, {ZenToken::GT, kGreater},
    {ZenToken::LE, kLessEqual}, {ZenToken::GE, kGreaterEqual},
};

StepKind OperatorKind(int token) {
  return std::find_if(std::begin(kOperators), std::end(kOperators), [token](const OperatorRow& row) {
           return row.token == token;
         })->kind;
}

// One token of the text as the scanner reads it.
struct Token {
  int kind;
  int type;  // of a constant
  double number;
  int precision;
  GStr name;  // of an identifier
};

bool IsComparison(int token) { return token >= ZenToken::EQ && token <= ZenToken::GE; }

using Slot = ZenCompiledOperand;

// The number a value computes to, with precision clamped as a number value
// clamps it.
void SetNumber(Slot& value, double number, int precision) {
  value.type = ZEN_NUMBER;
  value.number = number;
  value.precision = precision < 0 ? ZenItemData::kDefaultPrecision
                                  : std::min(precision, static_cast<int>(ZenItemData::kMaxPrecision));
}

void SetNumber(Slot& value, ZenNumberResult result) { SetNumber(value, result.number, result.precision); }

void SetBool(Slot& value, bool truth) {
  value.type = ZEN_BOOL;
  value.number = truth ? 1 : 0;
  value.precision = 0;
}

// The number left % divisor (converted already) into left; false for a
// zero divisor.
inline bool ModuloBy(Slot& left, int divisor) {
  int remainder = 0;
  if (!ZenNumberOps::Remainder(ZenNumberOps::ModuloOperand(left.number), divisor, &remainder)) return false;
  SetNumber(left, remainder, 0);
  return true;
}

// The comparison token op of two numbers or two bools (comparable).
inline bool Compare(Slot& left, const Slot& right, bool comparable, int op) {
  if (!comparable) return false;
  SetBool(left, ZenNumberOps::CompareNumbers(op, left.number, right.number));
  return true;
}

// left KIND right into left, for the operand types the operator's first
// row takes (numbers; bools for and/or; two numbers or two bools for a
// comparison); false for any other pair and for the operations that fail.
// (Always inlined: each step's case calls it with its own kind, and an
// operator left out of line would keep the evaluation's value in memory.)
[[gnu::always_inline]] inline bool ApplyOperator(int kind, Slot& left, const Slot& right) {
  const bool numbers = left.type == ZEN_NUMBER && right.type == ZEN_NUMBER;
  const bool bools = left.type == ZEN_BOOL && right.type == ZEN_BOOL;
  switch (kind) {
    case kAdd:
      if (!numbers) return false;
      SetNumber(left, ZenNumberOps::Add(left.number, left.precision, right.number, right.precision));
      return true;
    case kSubtract:
      if (!numbers) return false;
      SetNumber(left, ZenNumberOps::Subtract(left.number, left.precision, right.number, right.precision));
      return true;
    case kMultiply:
      if (!numbers) return false;
      SetNumber(left, ZenNumberOps::Multiply(left.number, left.precision, right.number, right.precision));
      return true;
    case kDivide: {
      ZenNumberResult quotient;
      if (!numbers || !ZenNumberOps::Divide(left.number, right.number, &quotient)) return false;
      SetNumber(left, quotient);
      return true;
    }
    case kModulo: return numbers && ModuloBy(left, ZenNumberOps::ModuloOperand(right.number));
    case kAnd:
      if (!bools) return false;
      SetBool(left, ZenNumberOps::And(left.number != 0, right.number != 0));
      return true;
    case kOr:
      if (!bools) return false;
      SetBool(left, ZenNumberOps::Or(left.number != 0, right.number != 0));
      return true;
    case kEqual: return Compare(left, right, numbers || bools, ZenToken::EQ);
    case kNotEqual: return Compare(left, right, numbers || bools, ZenToken::NE);
    case kLess: return Compare(left, right, numbers || bools, ZenToken::LT);
    case kGreater: return Compare(left, right, numbers || bools, ZenToken::GT);
    case kLessEqual: return Compare(left, right, numbers || bools, ZenToken::LE);
    case kGreaterEqual: return Compare(left, right, numbers || bools, ZenToken::GE);
    default: return false;
  }
}

// The variable's value through the request's scopes (and a loop's lookups,
// when given), by the stack's own routing (a malformed name, a missing
// scope or variable raise nothing here): a number or bool into value, any
// other type into *other (when it is given: the value is the program's
// whole result). False when it is missing, of another type without other,
// or the lookup raised, which the text evaluator then reports.
[[gnu::always_inline]] inline bool Load(const GScopeStack& scopes, GLoopLookups* lookups,
                                        const GScopeStack::Address& address, Slot& value, ZenCompiledValue* other) {
  refptr<ZenItem> keep;
  ZenItem* found = nullptr;
  try {
    found = lookups ? scopes.PeekAddressed(address, keep, *lookups) : scopes.PeekAddressed(address, keep);
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    return false;
  } catch (const std::exception&) {
    return false;
  }
  if (!found) return false;
  const ZenItemData* data = found->GetData();
  const int type = data ? data->Type() : ZEN_UNDEF;
  if (type == ZEN_NUMBER) {
    SetNumber(value, data->AsNumber(), data->Precision());
  } else if (type == ZEN_BOOL) {
    SetBool(value, data->AsBool());
  } else {
    // No operator takes another type: only a program that is a lone load
    // has such a result.
    if (!other) return false;
    other->type = type;
    other->stored = found;
    value.type = type;
  }
  return true;
}

// The value stack of an evaluation (only numbers and bools, so a stack of
// many needs no setting up). A stack of one value is that value, without an
// index.
template <int kSize>
class ValueStack {
 public:
  ValueStack() {
    // Every program pushes first, which the compiler cannot tell.
    if constexpr (kSize == 1) slots_[0] = Slot{};
  }

  Slot& Push() { return kSize == 1 ? slots_[0] : slots_[top_++]; }
  Slot& Top() { return kSize == 1 ? slots_[0] : slots_[top_ - 1]; }
  // The top value, taken off (a stack of many values only).
  const Slot& Pop() { return slots_[--top_]; }
  // The value an evaluation ends with.
  const Slot& Bottom() const { return slots_[0]; }

 private:
  Slot slots_[kSize];
  int top_ = 0;
};

// What an escape mode (0..5) leaves as it is: which ASCII letters, digits,
// "-" and "." (those a number's text is made of) and which characters of
// plain words, dates and times, asked of the escaping itself, one character
// at a time (each mode escapes character by character); and whether it
// keeps all of "-.0123456789", the characters of a finite number's text.
struct KeptSet {
  std::array<bool, 256> characters;
  bool number_text;
};
using KeptSets = std::array<KeptSet, ZEN_ESCAPE_RTF + 1>;

// The sets of every mode, made on first use: the escaping they ask belongs
// to another file, whose own statics are only known to be ready then. (The
// making is kept out of line, so that a use is a guard's test and a load.)
[[gnu::noinline, gnu::cold]] KeptSets KeptByEscaping() {
  static constexpr std::string_view kNumberCharacters = "-.0123456789";
  static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // The other characters of plain words, dates and times.
  static constexpr std::string_view kPlainCharacters = " ,:/_";
  KeptSets kept{};
  for (int m = 0; m <= ZEN_ESCAPE_RTF; ++m) {
    for (const std::string_view candidates : {kNumberCharacters, kLetters, kPlainCharacters}) {
      for (const char c : candidates) {
        ZenItem item;
        item.SetString(&c, 1);
        item.Escape(m);
        kept[m].characters[static_cast<unsigned char>(c)] = item.GetCStr().view() == std::string_view(&c, 1);
      }
    }
    kept[m].number_text = std::all_of(kNumberCharacters.begin(), kNumberCharacters.end(),
                                      [&](char c) { return kept[m].characters[static_cast<unsigned char>(c)]; });
  }
  return kept;
}

// The sets, made once.
const KeptSets& KeptSetsOfModes() {
  static const KeptSets kKept = KeptByEscaping();
  return kKept;
}

// Whether escaping in mode (0..5) leaves text as it is; number_text tells
// that text is a finite number's.
inline bool EscapesToItself(std::string_view text, int mode, bool number_text) {
  if (mode < 0 || mode > ZEN_ESCAPE_RTF) return false;
  const KeptSet& kept = KeptSetsOfModes()[mode];
  if (number_text && kept.number_text) return true;
  for (const char c : text) {
    if (!kept.characters[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

}  // namespace

// Recursive descent over the tokens, loosest first, as the grammar's
// precedences bind: or, and, one comparison (they do not chain), sums,
// products, the unary operators, then variables, constants and
// parentheses. Anything else, or tokens left over, is no common expression.
class ZenCompiled::Parser {
 public:
  Parser(const std::vector<Token>& tokens, std::vector<Step>& steps) : tokens_(tokens), steps_(steps) {}

  bool Run() { return Either(ZenToken::OR) && at_ == tokens_.size(); }

 private:
  int Peek() const { return at_ < tokens_.size() ? tokens_[at_].kind : 0; }

  void Emit(int kind, int effect) {
    depth_ += effect;
    if (kind >= kAdd && steps_.back().kind == kPushNumber) {
      // The right operand is that constant alone.
      steps_.back().kind = kind;
      steps_.back().constant_right = true;
      steps_.back().divisor = ZenNumberOps::ModuloOperand(steps_.back().constant.number);
      return;
    }
    steps_.push_back(Step{kind, false, {}, 0, 0, 0, {}});
    highest_ = std::max(highest_, depth_);
  }

  void EmitOperator(int token) {
    Emit(OperatorKind(token), -1);
    if (IsComparison(token)) FuseRemainderComparison(token);
  }

  // A comparison token with a whole constant of int range right after a
  // remainder by a constant becomes one step of both: the comparison's
  // left operand is that remainder, a whole number of int range itself, so
  // comparing the two as integers orders them as their numbers would.
  void FuseRemainderComparison(int token) {
    if (steps_.size() < 2) return;
    const Step& comparison = steps_.back();
    Step& remainder = steps_[steps_.size() - 2];
    if (!comparison.constant_right || comparison.constant.type != ZEN_NUMBER || remainder.kind != kModulo ||
        !remainder.constant_right) {
      return;
    }
    const double whole = comparison.constant.number;
    if (whole != static_cast<double>(platform::SaturateToInt32(whole))) return;
    remainder.kind = kRemainderCompare;
    remainder.whole = platform::SaturateToInt32(whole);
    remainder.orders_holding = (ZenNumberOps::Holds(token, false, false) ? 1u : 0u) |
                               (ZenNumberOps::Holds(token, false, true) ? 2u : 0u) |
                               (ZenNumberOps::Holds(token, true, false) ? 4u : 0u);
    steps_.pop_back();
  }

  // OR of ANDs, or AND of comparisons: left-associative.
  bool Either(int op) {
    if (!(op == ZenToken::OR ? Either(ZenToken::AND) : Comparison())) return false;
    while (Peek() == op) {
      ++at_;
      if (!(op == ZenToken::OR ? Either(ZenToken::AND) : Comparison())) return false;
      EmitOperator(op);
    }
    return true;
  }

  bool Comparison() {
    if (!Sum()) return false;
    const int op = Peek();
    if (!IsComparison(op)) return true;
    ++at_;
    if (!Sum()) return false;
    EmitOperator(op);
    return true;
  }

  // next, then (op next)* for the single-character operators ops,
  // left-associative.
  bool Chain(std::string_view ops, bool (Parser::*next)()) {
    if (!(this->*next)()) return false;
    const auto in_ops = [ops](int op) { return op > 0 && op < 128 && ops.find(static_cast<char>(op)) != ops.npos; };
    for (int op = Peek(); in_ops(op); op = Peek()) {
      ++at_;
      if (!(this->*next)()) return false;
      EmitOperator(op);
    }
    return true;
  }

  bool Sum() { return Chain("+-", &Parser::Product); }
  bool Product() { return Chain("*/%", &Parser::Unary); }

  bool Unary() {
    if (++nesting_ > kMaxNesting) return false;
    const int op = Peek();
    bool parsed = false;
    if (op == '-' || op == '+' || op == ZenToken::NOT) {
      ++at_;
      parsed = Unary();
      if (parsed && op == '-') Emit(kNegate, 0);
      if (parsed && op == ZenToken::NOT) Emit(kNot, 0);
    } else {
      parsed = Primary();
    }
    --nesting_;
    return parsed && highest_ <= kMaxStack;
  }

  bool Primary() {
    if (at_ >= tokens_.size()) return false;
    const Token& token = tokens_[at_++];
    if (token.kind == ZenToken::IDENTIFIER) {
      Emit(kLoad, 1);
      steps_.back().address = GScopeStack::Split(token.name);
      steps_.back().address.memo_id = GScopeStack::NewMemoId();
      return true;
    }
    if (token.kind == ZenToken::CONSTANT && (token.type == ZEN_NUMBER || token.type == ZEN_BOOL)) {
      Emit(token.type == ZEN_NUMBER ? kPushNumber : kPushBool, 1);
      Slot& constant = steps_.back().constant;
      if (token.type == ZEN_NUMBER) {
        SetNumber(constant, token.number, token.precision);
      } else {
        SetBool(constant, token.number != 0);
      }
      return true;
    }
    if (token.kind != '(') return false;
    if (!Either(ZenToken::OR) || Peek() != ')') return false;
    ++at_;
    return true;
  }

  const std::vector<Token>& tokens_;
  std::vector<Step>& steps_;
  size_t at_ = 0;
  int depth_ = 0;
  int highest_ = 0;
  int nesting_ = 0;
};

ZenCompiled::TextOnly::TextOnly() { g_text_only_holds.fetch_add(1, std::memory_order_relaxed); }

ZenCompiled::TextOnly::~TextOnly() { g_text_only_holds.fetch_sub(1, std::memory_order_relaxed); }

ZenCompiled::ZenCompiled() = default;

ZenCompiled::~ZenCompiled() = default;

std::shared_ptr<const ZenCompiled> ZenCompiled::Compile(std::string_view text) {
  if (g_text_only_holds.load(std::memory_order_relaxed) > 0) return nullptr;
  const GStr copy(text);
  // A scan that records an error (of a regular expression that does not
  // compile, or a hexadecimal constant too long) leaves the text to the text
  // evaluator, whose evaluation the error belongs to.
  std::vector<ZenScannedToken> scanned;
  if (!ScanExpression(copy, scanned) || scanned.size() < 2) return nullptr;
  std::vector<Token> tokens;
  for (const ZenScannedToken& token : scanned) {
    if (token.kind == 0) break;
    const ZenItem& value = *token.value;
    const ZenItemData* data = value.GetData();
    tokens.push_back(Token{token.kind, value.Type(), data && value.Type() == ZEN_NUMBER ? data->AsNumber() : 0,
                           data ? data->Precision() : 0,
                           token.kind == ZenToken::IDENTIFIER ? value.GetName() : GStr()});
    if (value.Type() == ZEN_BOOL) tokens.back().number = value.AsBool() ? 1 : 0;
  }
  auto compiled = std::make_shared<ZenCompiled>();
  compiled->tree_ = ZenCallTree::Compile(copy, scanned);
  if (!Parser(tokens, compiled->steps_).Run()) {
    compiled->steps_.clear();
    return compiled->tree_ ? compiled : nullptr;
  }
  compiled->one_value_ = std::none_of(compiled->steps_.begin(), compiled->steps_.end(),
                                      [](const Step& step) { return step.kind >= kAdd && !step.constant_right; });
  return compiled;
}

ZenCompiledOutcome ZenCompiled::Evaluate(ZenCompiledValue& result) const {
  if (const GScopeStack* scopes = GScopeStack::Current()) return Evaluate(*scopes, result);
  // Without a request only the tree is evaluated (its reads fail as the
  // text evaluator's reads fail).
  if (!tree_ || (GTracer::AnyTracesExpressions() && TimesEvaluations())) return ZenCompiledOutcome::kDeclined;
  return EvaluateTree(result, nullptr);
}

bool ZenCompiled::TimesEvaluations() { return ZenLexer::TimesEvaluations(); }

ZenCompiledOutcome ZenCompiled::EvaluateTree(ZenCompiledValue& result, ZenCallGate* gate) const {
  return tree_->Evaluate(result, gate);
}

bool ZenCompiled::CallsBuiltIns() const { return tree_ && tree_->CallsBuiltIns(); }

template <bool kOneValue>
bool ZenCompiled::Run(const GScopeStack& scopes, GLoopLookups* lookups, ZenCompiledValue& result) const {
  ValueStack<kOneValue ? 1 : kMaxStack> stack;
  ZenCompiledValue* const other = steps_.size() == 1 ? &result : nullptr;
  for (const Step& step : steps_) {
    // An operator of kind on the top of the stack and its right operand
    // (the step's constant or the value above it, taken off). Each kind
    // has its own case, so that a step is one jump.
    const auto apply = [&step](auto kind, auto& values) {
      const Slot* right = &step.constant;
      if constexpr (!kOneValue) {
        if (!step.constant_right) right = &values.Pop();
      }
      return ApplyOperator(decltype(kind)::value, values.Top(), *right);
    };
    bool done = true;
    switch (step.kind) {
      case kPushNumber:
      case kPushBool: stack.Push() = step.constant; break;
      case kLoad: done = Load(scopes, lookups, step.address, stack.Push(), other); break;
      case kAdd: done = apply(std::integral_constant<int, kAdd>{}, stack); break;
      case kSubtract: done = apply(std::integral_constant<int, kSubtract>{}, stack); break;
      case kMultiply: done = apply(std::integral_constant<int, kMultiply>{}, stack); break;
      case kDivide: done = apply(std::integral_constant<int, kDivide>{}, stack); break;
      case kModulo:
        // A constant divisor was converted when compiled.
        done = step.constant_right ? stack.Top().type == ZEN_NUMBER && ModuloBy(stack.Top(), step.divisor)
                                   : apply(std::integral_constant<int, kModulo>{}, stack);
        break;
      case kAnd: done = apply(std::integral_constant<int, kAnd>{}, stack); break;
      case kOr: done = apply(std::integral_constant<int, kOr>{}, stack); break;
      case kEqual: done = apply(std::integral_constant<int, kEqual>{}, stack); break;
      case kNotEqual: done = apply(std::integral_constant<int, kNotEqual>{}, stack); break;
      case kLess: done = apply(std::integral_constant<int, kLess>{}, stack); break;
      case kGreater: done = apply(std::integral_constant<int, kGreater>{}, stack); break;
      case kLessEqual: done = apply(std::integral_constant<int, kLessEqual>{}, stack); break;
      case kGreaterEqual: done = apply(std::integral_constant<int, kGreaterEqual>{}, stack); break;
      case kRemainderCompare: {
        Slot& left = stack.Top();
        int remainder = 0;
        if (left.type != ZEN_NUMBER ||
            !ZenNumberOps::Remainder(ZenNumberOps::ModuloOperand(left.number), step.divisor, &remainder)) {
          return false;
        }
        const unsigned order = (remainder > step.whole ? 1u : 0u) | (remainder < step.whole ? 2u : 0u);
        SetBool(left, (step.orders_holding >> order) & 1u);
        break;
      }
      case kNegate:
        if (stack.Top().type != ZEN_NUMBER) return false;
        SetNumber(stack.Top(), ZenNumberOps::Negate(stack.Top().number, stack.Top().precision));
        break;
      case kNot: {
        Slot& operand = stack.Top();
        if (operand.type == ZEN_BOOL) {
          SetBool(operand, ZenNumberOps::NotBool(operand.number != 0));
        } else if (operand.type == ZEN_NUMBER) {
          SetNumber(operand, ZenNumberOps::NotNumber(operand.number));
        } else {
          return false;
        }
        break;
      }
      default: return false;
    }
    if (!done) return false;
  }
  const Slot& value = stack.Bottom();
  if (value.type != ZEN_NUMBER && value.type != ZEN_BOOL) return true;  // a lone load set result
  result.type = value.type;
  result.number = value.number;
  result.precision = value.precision;
  result.stored = nullptr;
  return true;
}

// Both forms, for the inline Evaluate.
template bool ZenCompiled::Run<true>(const GScopeStack&, GLoopLookups*, ZenCompiledValue&) const;
template bool ZenCompiled::Run<false>(const GScopeStack&, GLoopLookups*, ZenCompiledValue&) const;

bool ZenCompiled::ReadsOnlyTopScope() const {
  if (steps_.empty()) return tree_->ReadsOnlyTopScope();
  return std::none_of(steps_.begin(), steps_.end(),
                      [](const Step& step) { return step.kind == kLoad && step.address.scoped; });
}

refptr<ZenItem> ZenCompiled::ValueItem(const ZenCompiledValue& value) {
  if (value.stored) return value.stored;
  return value.type == ZEN_NUMBER ? ZenItem::Number(value.number, value.precision) : ZenItem::Bool(value.number != 0);
}

ZenCompiled::NumberTextModes ZenCompiled::ModesKeepingNumberTexts() {
  const KeptSets& kept = KeptSetsOfModes();
  NumberTextModes modes{};
  for (size_t m = 0; m < modes.size(); ++m) modes[m] = kept[m].number_text;
  return modes;
}

bool ZenCompiled::OutputAnyText(const ZenCompiledValue& value, int mode, char* buffer, std::string_view* text) {
  if (value.type == ZEN_NUMBER) {
    *text = std::string_view(buffer, ZenNumberText(buffer, value.number, value.precision));
    // Infinity and NaN are written in letters.
    return mode == ZEN_ESCAPE_NONE || EscapesToItself(*text, mode, std::isfinite(value.number));
  }
  // A variable's text, date or bytes is written as its text; a variable
  // without a payload (a NULL column) writes nothing.
  if (!value.stored || (value.type != ZEN_STRING && value.type != ZEN_DATETIME && value.type != ZEN_BINARY &&
                        value.type != ZEN_UNDEF)) {
    return false;
  }
  const ZenItemData* data = value.stored->GetData();
  if (!data) {
    *text = std::string_view();
    return true;
  }
  *text = data->AsString().view();
  return mode == ZEN_ESCAPE_NONE || data->Escaped() || EscapesToItself(*text, mode, false);
}
