// ZenCompiled: the compiled form of an expression of the common kind
// (numbers, true and false, variables, arithmetic, comparisons, and, or,
// not, unary minus and plus, parentheses), made once when a page is
// prepared and then evaluated by any number of requests on any threads
// without scanning, parsing or heap allocation.
//
// The compiled form only ever answers for the text evaluator: it computes
// what the text evaluator would, and wherever the text evaluator would do
// anything else (a value that is neither number nor bool meeting an
// operator, a division by zero, a missing variable, a failed lookup, an
// expression log that times evaluations) its program declines: the tree
// below answers, or without one the caller evaluates the text as before.
// Results, errors and their positions are therefore those of the text
// evaluator.
//
// Every expression the grammar's operators, constants, variables, list and
// hash literals, member and element access, conditionals, assignments,
// increments and calls of built-ins the registry knows when it is compiled
// make up also gets the second kind of compiled form, ZenCallTree: it
// answers where the program declines or where there is no program (strings,
// regular expressions, lists, bit operators, calls, stores), so that the
// text is scanned and parsed once per prepared page, not per run.
// It declines only before anything ran, and once it runs it answers itself,
// with the value or with the error the text evaluator would give, since a
// built-in may have effects that must not happen twice.
#pragma once

#include <array>
#include <cmath>
#include <memory>
#include <string_view>
#include <vector>

#include "common/base/errmsg.h"
#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/page/scope.h"

class ZenCallTree;

// What a compiled evaluation gives: a number (with its decimals) or a bool
// (number 1 or 0) computed on the way, or the value a variable holds, as
// its scope holds it, for any other type. An evaluation of calls gives its
// value in stored as well (its type, and number and precision when it is a
// number or bool), or its error.
struct ZenCompiledValue {
  int type = ZEN_UNDEF;
  double number = 0;
  int precision = 0;
  refptr<ZenItem> stored;
  refptr<GErrMsg> error;
};

// How a compiled evaluation ended: declined (nothing ran; the text
// evaluator answers), with a value, or with the error the text evaluator
// would have recorded (the caller raises it where the text evaluator's
// error is raised).
enum class ZenCompiledOutcome { kDeclined, kValue, kError };

// What the caller of a compiled evaluation does before the evaluation runs a
// built-in, which may write output and change, add or remove variables (a
// loop's pass hands on the text it kept and forgets its lookups), and before
// it stores a variable itself, which writes nothing (a loop's pass forgets
// its lookups only).
class ZenCallGate {
 public:
  virtual void BeforeCall() = 0;
  virtual void BeforeStore() = 0;

 protected:
  ~ZenCallGate() = default;
};

// A number or bool as a compiled evaluation computes with it: a constant of
// the program or a value on its stack (the only types its operators take).
struct ZenCompiledOperand {
  int type;
  double number;
  int precision;
};

class ZenCompiled {
 public:
  ZenCompiled();
  ~ZenCompiled();
  ZenCompiled(const ZenCompiled&) = delete;
  ZenCompiled& operator=(const ZenCompiled&) = delete;

  // The compiled form of text, or null when text is neither of the common
  // kind nor a tree of the grammar's operators, constants, variables and
  // calls of built-ins the registry knows now (then only the text evaluator
  // evaluates it).
  static std::shared_ptr<const ZenCompiled> Compile(std::string_view text);

  // While one is held (on any thread), Compile compiles nothing: pages and
  // expressions prepared meanwhile leave every text to the text evaluator,
  // the reference the compiled forms are checked against.
  class TextOnly {
   public:
    TextOnly();
    ~TextOnly();
    TextOnly(const TextOnly&) = delete;
    TextOnly& operator=(const TextOnly&) = delete;
  };

  // Evaluates through the variables of the request the calling thread
  // serves. Declined when the text evaluator must answer instead; nothing
  // has then changed (only variables were read).
  ZenCompiledOutcome Evaluate(ZenCompiledValue& result) const;
  // The same through scopes, the stack of the request being generated
  // (a page's walk has it at hand); within a loop's pass, through the
  // loop's lookups too (see GLoopLookups), with gate told before each
  // built-in runs.
  ZenCompiledOutcome Evaluate(const GScopeStack& scopes, ZenCompiledValue& result, GLoopLookups* lookups = nullptr,
                              ZenCallGate* gate = nullptr) const {
    // (Inline: a loop's pass evaluates a few of them, where each call level
    // counts.)
    if (GTracer::AnyTracesExpressions() && TimesEvaluations()) return ZenCompiledOutcome::kDeclined;
    if (!steps_.empty() &&
        (one_value_ ? Run<true>(scopes, lookups, result) : Run<false>(scopes, lookups, result))) {
      return ZenCompiledOutcome::kValue;
    }
    return tree_ ? EvaluateTree(result, gate) : ZenCompiledOutcome::kDeclined;
  }

  // Whether every variable the expression reads is named without a scope,
  // so that it is read from the scope on top of the stack.
  bool ReadsOnlyTopScope() const;
  // Whether an evaluation may run built-ins (see ZenCallGate).
  bool CallsBuiltIns() const;

  // The text of a value as a "$"-expression writes it in escape mode
  // (0..5): the text of a number, a string, a date or bytes, or nothing for
  // an undefined variable, when escaping leaves it as it is (mode 0, an
  // escaped value, or a text of characters the mode keeps). False when the
  // value must be written as the text evaluator writes any value (other
  // types, texts that escaping changes;
  // see AppendDollarValue). buffer holds kTextRoom bytes for a number's
  // text; *text may point into it or into the variable's value.
  static constexpr size_t kTextRoom = kZenNumberTextRoom;
  // A compiled evaluation's value as a value handle to read: the variable's
  // own handle, or a new one of the number or bool computed.
  static refptr<ZenItem> ValueItem(const ZenCompiledValue& value);
  static bool OutputText(const ZenCompiledValue& value, int mode, char* buffer, std::string_view* text) {
    // (Inline for a finite number in a mode that keeps every such number's
    // text, a loop's counter written: its digits go straight into buffer.)
    if (value.type == ZEN_NUMBER && mode >= 0 && mode <= ZEN_ESCAPE_RTF && std::isfinite(value.number)) {
      static const NumberTextModes kKeptModes = ModesKeepingNumberTexts();
      if (kKeptModes[mode]) {
        *text = std::string_view(buffer, ZenNumberText(buffer, value.number, value.precision));
        return true;
      }
    }
    return OutputAnyText(value, mode, buffer, text);
  }

 private:
  class Parser;

  // One operation of the program, on a stack of values.
  struct Step {
    int kind;
    // An operator's right operand is number and precision, not the stack's
    // top.
    bool constant_right;
    // A pushed constant or a constant right operand (a number's precision
    // clamped as a number value clamps it).
    ZenCompiledOperand constant;
    // Of a constant right operand: the constant as "%" converts it.
    int divisor;
    // Of a remainder compared with a constant: the constant, and the orders
    // of remainder and constant for which the comparison holds (bit 0:
    // equal, bit 1: above, bit 2: below), so that it is read, not branched
    // on.
    int whole;
    unsigned orders_holding;
    // A variable's name, split once as the scope stack routes it.
    GScopeStack::Address address;
  };

  // For each escape mode (0..5): whether escaping leaves the text of every
  // finite number as it is.
  using NumberTextModes = std::array<bool, ZEN_ESCAPE_RTF + 1>;
  static NumberTextModes ModesKeepingNumberTexts();
  // OutputText for any value.
  static bool OutputAnyText(const ZenCompiledValue& value, int mode, char* buffer, std::string_view* text);
  // Whether an expression log times evaluations now (then the text
  // evaluator answers, which times them).
  static bool TimesEvaluations();
  // The evaluation of tree_.
  ZenCompiledOutcome EvaluateTree(ZenCompiledValue& result, ZenCallGate* gate) const;
  // The evaluation of the program, on a stack of one value when every
  // operator takes a constant, or of many.
  template <bool kOneValue>
  bool Run(const GScopeStack& scopes, GLoopLookups* lookups, ZenCompiledValue& result) const;

  std::vector<Step> steps_;
  // No operator takes its right operand from the stack: the program holds
  // one value throughout.
  bool one_value_ = false;
  // The tree of the expression: what answers when the program declines or
  // there is none (steps_ is empty for an expression of another kind).
  std::unique_ptr<const ZenCallTree> tree_;
};
