// ZenCallTree: the compiled form of an expression that calls built-ins,
// stores variables, or that the program of ZenCompiled does not take or
// cannot answer (strings, the bit operators, member and element access,
// conditionals, values of other types meeting an operator). Its constants
// (regular expressions among them), variable reads, indirect reads, calls
// (with named arguments), method calls, casts, parentheses, list and hash
// literals, accesses, assignments, increments and operators become nodes
// in the order the
// parser reduces them, and an evaluation runs them through the operations
// the parser's actions use (ZenOps: the variable read with the strictness
// its enclosing calls give, the accesses with the look-ahead the parser
// would hold, CallFunction, CallMethod, Assign, IncDec, the operators,
// AddElement and AddEntry) on a
// lexer of the thread's pool that holds the text. Values, errors, their
// marked positions and lines, and the exceptions that leave are therefore
// the text evaluator's; like the parser, an evaluation stops at the first
// error.
//
// Also here: the scan of an expression's text into the tokens that both
// compiled forms are made from.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/base/zendata.h"
#include "common/page/zencompiled.h"
#include "common/page/zenfuncs.h"

class ZenLexer;

// One token of an expression's text as the parser receives it: its kind,
// the value the scanner gave it (a fresh item, with its columns), and the
// columns the lexer holds as its current token once it has read it (which
// mark an error of a value without columns).
struct ZenScannedToken {
  int kind;
  refptr<ZenItem> value;
  int current_start;
  int current_end;
};

// The tokens of text, ended by one of kind 0 that holds the columns after
// the last match; false when the scan recorded an error (a hexadecimal
// constant too long, a regular expression that does not compile).
bool ScanExpression(const GStr& text, std::vector<ZenScannedToken>& tokens);

class ZenCallTree {
 public:
  // The tree of text from its tokens; null unless they are an expression of
  // constants, variables, "$name" and "$(expression)", calls of names that
  // the page host's registry knows now, parentheses, casts, unary minus,
  // plus and not, the operators on two values, member access "x.y", method
  // calls "x.y(arguments)", element access "x[i]" and "x{k}", "?:", the
  // assignments, "++" and "--" before and after, ",", and list and hash
  // literals "[...]" and "{...}"; the arguments of calls and the elements of
  // literals may be named ("name => value"). Null too when the parser's
  // stack could not hold the text's nesting.
  static std::unique_ptr<const ZenCallTree> Compile(const GStr& text, const std::vector<ZenScannedToken>& tokens);

  // Evaluates with a lexer of the calling thread's pool, telling gate (when
  // given) before each built-in runs: a value, or the text evaluator's
  // error. Declined, before anything ran, when the thread has no page
  // context.
  ZenCompiledOutcome Evaluate(ZenCompiledValue& result, ZenCallGate* gate) const;

  // Whether every variable the expression reads is named without a scope.
  bool ReadsOnlyTopScope() const { return reads_only_top_; }
  // Whether the expression calls a built-in or a method.
  bool CallsBuiltIns() const { return calls_; }

 private:
  class Builder;
  class Runner;

  // The operation of an operator or a compound assignment on two values.
  using Operation = ZenItem& (*)(ZenItem& result, const ZenItem& left, const ZenItem& right);

  // What each kind of node does; every node also holds the token the
  // parser holds as its current one when it reduces the node's rule
  // (current_start, current_end, and the lines passed up to it), where an
  // error of a value without data is marked.
  enum class Kind : uint8_t {
    kConstant,  // token: the constant's value
    kArgument,  // token: a number, bool or text, a call's whole argument,
                // handed to the call as the tree's own item, which it only reads
    kLoad,      // token: the identifier, read with strictness
    kTarget,    // token: the identifier an "=" follows, left unread
    kCall,      // token: the name; count arguments below it; close: ")"
    kMethod,    // as kCall, on the value below the arguments
    kBrackets,  // open and close: the brackets whose span the value takes
    kCast,      // token: the cast's name; open: the "(" the value's span starts at
    kNegate,
    kNot,
    kBinary,    // op: the operator's token; apply: its operation (none for a comparison)
    kIndex,     // "[i]" on the value below the index; strictness
    kHash,      // "{k}" as kIndex
    kMember,    // token: the member's identifier; op: the token after it; strictness
    kStepBefore,  // "++x" and "--x": op the step, 1 or -1
    kStepAfter,   // "x++" and "x--": as kStepBefore
    kAssign,    // op: the assignment's token; apply: a compound one's operation
    kTest,      // the value before "?" must be a bool
    kChoose,    // of the test, the value when true and when false, one
    kComma,     // the right of two values
    kLiteral,   // op: "[" for a new list, "{" for a new hash
    kElement,   // the value on top added to the literal below it; op: as
                // kLiteral; count: its place
    kIndirect,  // "$": token: the identifier (null: the value below, of "$(...)"); strictness
    kName,      // "=>": the value takes token's name (null: the name of the value below, taken off)
  };

  struct Node {
    Kind kind = Kind::kConstant;
    int op = 0;
    int count = 0;
    int16_t strictness = 0;
    int current_start = 0;
    int current_end = 0;
    int lines = 0;
    Operation apply = nullptr;
    refptr<ZenItem> token;
    refptr<ZenItem> open;
    refptr<ZenItem> close;
    // Of kLoad and kTarget: the token's name as the scope stack splits it,
    // once for every evaluation.
    GScopeStack::Address address;
    // Of kCall and kMethod: the function's registry key, made once.
    ZenFuncKey function;
  };

  GStr text_;
  std::vector<Node> nodes_;
  // The most values an evaluation keeps at once.
  size_t values_ = 0;
  bool reads_only_top_ = true;
  bool calls_ = false;
};
