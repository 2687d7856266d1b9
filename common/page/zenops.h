// ZenOps: the operations of the expression evaluator on a single value and
// the variable behind it: resolving a variable name, indirection, element
// access with [], member access with ".", hash access with {}, assignment,
// ++ and --, unary minus and logical NOT; and the operators on two values,
// the casts, function calls and method calls, and the elements of argument
// lists and of list and hash literals.
//
// Each works in place on the handle that holds the left operand (or the
// target) and returns it. A bad value or name is reported by attaching an
// expression error (S004, ZenItem::SetErrorText) to that handle, never by
// throwing; engine exceptions raised by variable lookups, property reads and
// variable stores are caught and attached the same way. The source span of
// the value (start column, end column, line feeds) is kept so that an error
// can be shown under the right part of the expression. A handle that results
// from a variable or member access is named by its path (total, order.#3,
// order.customer) so that a following assignment knows which variable to
// set.
//
// Variables are those of the request the calling thread serves; the lexer
// is the one evaluating the expression, on the same thread.
#pragma once

#include "common/base/refptr.h"
#include "common/page/scope.h"

class GStr;
class ZenItem;
class ZenFuncKey;
class ZenLexer;

class ZenOps {
 public:
  // The token value that asks NextIsAssign to look at the expression text
  // itself (the parser has no look-ahead token).
  static constexpr int kEndMarker = -2;

  // What follows the current token: 1 for an assignment "=", 2 for "+=" or
  // "-=", else 0. A look-ahead token gives 1 when it is "="; kEndMarker
  // scans the text after the current token, skipping blanks, tabs, CR and
  // LF, where an "=" must not be followed by another "=".
  static int NextIsAssign(int token, const ZenLexer& lexer);

  // Replaces an identifier by the value of the variable it names (left as
  // it is when an assignment follows). The handle keeps the name.
  static ZenItem& Resolve(ZenItem& item, int token, const ZenLexer& lexer);
  // The same for a read whose strictness is decided already (see
  // ZenLexer::GetLookupStrictness; -1 before "+=" and "-="): what the
  // compiled form of an expression reads a variable with.
  // With address, the handle's name as Split reads it, kept by a caller
  // that reads the same name over and over (an address of another name is
  // not used).
  static ZenItem& ResolveWith(ZenItem& item, int strictness, const GScopeStack::Address* address = nullptr);
  // Resolves the variable whose name is the handle's string value (an
  // identifier is resolved first to get that string).
  static ZenItem& Indirect(ZenItem& item, int token, const ZenLexer& lexer);

  // item[index]: a list element by position (a number, truncated) or by
  // name (a string, without regard to case).
  static ZenItem& Index(ZenItem& item, const ZenItem& index, int token, const ZenLexer& lexer);
  // item.member: a list element by name (without regard to case), a hash
  // entry by key (exactly) or an object's property; member is an identifier
  // handle named by the member.
  static ZenItem& Property(ZenItem& item, const ZenItem& member, int token, const ZenLexer& lexer);
  // item{key}: the hash entry of the lower-cased string key. A named
  // undefined variable first becomes an empty hash, stored at once.
  static ZenItem& HashAccess(ZenItem& item, const ZenItem& key, int token, const ZenLexer& lexer);

  // Stores value into the variable the handle names; the handle shares
  // value's payload. address as for ResolveWith.
  static ZenItem& Assign(ZenItem& item, const ZenItem& value, const GScopeStack::Address* address = nullptr);
  // ++ (delta 1) or -- (delta -1) of a number, a datetime (by days) or an
  // undefined variable (which becomes delta), stored into the variable.
  static ZenItem& IncDec(ZenItem& item, int delta, const GScopeStack::Address* address = nullptr);
  // The handle receives -operand (numbers only).
  static ZenItem& Negate(ZenItem& item, const ZenItem& operand);
  // The handle receives the logical NOT of a bool, or of a number truncated
  // to an integer (1 for 0, else 0).
  static ZenItem& Not(ZenItem& item, const ZenItem& operand);

  // The operators: result (a fresh handle, neither operand) receives left
  // OP right without a name. Operators never convert between types: a pair
  // of types the operator's table does not list fails with its message
  // ("Cannot add number and string"). A failure is attached to result; so
  // is W037 "Value too large" when the value would exceed the size limit,
  // and W004 "Out of memory" when memory runs out. Whether or not it succeeded, result spans from the
  // left operand's start to the right operand's end. Integer operations
  // truncate numbers toward zero to 32 bits, saturating.
  //
  // Add and Subtract with in_place (the forms += and -=) first give an
  // undefined left operand the neutral value of the right one's type.
  static ZenItem& Add(ZenItem& result, const ZenItem& left, const ZenItem& right, bool in_place);
  static ZenItem& Subtract(ZenItem& result, const ZenItem& left, const ZenItem& right, bool in_place);
  static ZenItem& Multiply(ZenItem& result, const ZenItem& left, const ZenItem& right);
  static ZenItem& Divide(ZenItem& result, const ZenItem& left, const ZenItem& right);
  static ZenItem& Modulo(ZenItem& result, const ZenItem& left, const ZenItem& right);
  static ZenItem& ShiftLeft(ZenItem& result, const ZenItem& left, const ZenItem& right);
  static ZenItem& ShiftRight(ZenItem& result, const ZenItem& left, const ZenItem& right);
  static ZenItem& BitAnd(ZenItem& result, const ZenItem& left, const ZenItem& right);
  static ZenItem& BitOr(ZenItem& result, const ZenItem& left, const ZenItem& right);
  static ZenItem& BitXor(ZenItem& result, const ZenItem& left, const ZenItem& right);
  static ZenItem& LogicalAnd(ZenItem& result, const ZenItem& left, const ZenItem& right);
  static ZenItem& LogicalOr(ZenItem& result, const ZenItem& left, const ZenItem& right);
  // result receives the bool of left OP right, op one of the comparison
  // tokens EQ to GE (ZenToken); a failed comparison leaves false.
  static ZenItem& Compare(ZenItem& result, const ZenItem& left, int op, const ZenItem& right);

  // result takes value's name and data, then the conversion, escape or
  // strictness check the cast keyword (any case) names.
  static ZenItem& Cast(ZenItem& result, const ZenItem& value, const GStr& keyword);
  // The name item of a call in text naming the function as the page spelled
  // it (names are kept lower-cased), so that the call's errors name it that
  // way: the text under the name's span while the span still covers it
  // (spans stop at 32767), else the name as it is.
  static refptr<ZenItem> SpelledName(const GStr& text, const ZenItem& name);
  // Calls the built-in named by name's text with the argument list; result
  // receives its value, or the error: S005 when no overload fits, the
  // built-in's own error when it raised a GFuncExc. Other exceptions pass.
  // key: name's registry key when the caller made it beforehand (a
  // compiled call), else it is made for the call.
  static ZenItem& CallFunction(ZenItem& result, const ZenItem& name, ZenItem& arguments,
                               const ZenFuncKey* key = nullptr);
  // name(arguments) on an object value calls the object's method; on any
  // other value calls the built-in name with the value as first argument
  // (key as for CallFunction).
  static ZenItem& CallMethod(ZenItem& result, const ZenItem& name, const ZenItem& object, ZenItem& arguments,
                             const ZenFuncKey* key = nullptr);

  // The elements of a call's argument list and of the literals "[...]" and
  // "{...}". AddElement appends element to a list value, a new handle
  // sharing its payload under its name; AddEntry sets it as an entry of a
  // hash value under its name (the empty key without one), sharing its
  // payload (a new undef one when it has none).
  static void AddElement(ZenItem& list, const ZenItem& element);
  static void AddEntry(ZenItem& hash, const ZenItem& element);
};
