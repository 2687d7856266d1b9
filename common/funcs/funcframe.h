// What every built-in shares: reading its arguments (by position, as text,
// number, whole number or truth value), clearing its result, failing with a
// coded error, and building a text or binary result that stays within the
// size limit of values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/base/errmsg.h"
#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/base/zendata.h"

// Argument i (0-based) of a built-in's argument list. The registry has
// checked the count of a fixed row; a position that is missing all the same
// fails the null-pointer assertion (W001).
ZenItem& FuncArg(const ZenItem& args, int i);

// Argument i as text ("" without a payload), as a number (0 without one), as
// a whole number (as platform::SaturateToInt32 converts it: NaN and numbers
// outside the int range give INT_MIN) and as a truth value.
GStr FuncArgText(const ZenItem& args, int i);
double FuncArgNumber(const ZenItem& args, int i);
int32_t FuncArgInt(const ZenItem& args, int i);
bool FuncArgBool(const ZenItem& args, int i);

// Makes result undef and unnamed: what a built-in that builds its result
// step by step does first.
void ClearResult(ZenItem& result);

// A built-in's failure: a new coded error with named parameters and details,
// raised as a GFuncExc (the registry adds "func" and the argument dump for
// rows of a fixed count).
//   FuncError('S', 2).Raise();
//   FuncError('S', 25).Param("var", name).Raise();
class FuncError {
 public:
  FuncError(char letter, int number);

  FuncError& Param(const char* name, const GStr& value);
  FuncError& ParamInt(const char* name, long value);
  FuncError& ParamItem(const char* name, ZenItem* value);
  FuncError& Detail(const GStr& text);

  [[noreturn]] void Raise();

 private:
  refptr<GErrMsg> message_;
};

// Fails with D001 ("Table not found") naming the built-in (func) and the
// application table or object it needs. The error goes up as the engine's
// own failure rather than as a GFuncExc, so the registry leaves func as
// given (some built-ins name themselves otherwise than their row).
[[noreturn]] void RaiseTableNotFound(const char* func, const char* table);

// The bytes of a text or binary result, built piece by piece. An append
// that would take the value past the limit in force (MaxValueBytes) fails with W037 ("Value too
// large", RaiseValueTooLarge) and leaves the result as it was.
class ResultBytes {
 public:
  ResultBytes& Append(std::string_view bytes);
  ResultBytes& Append(const char* bytes, size_t length) { return Append(std::string_view(bytes, length)); }
  ResultBytes& Append(char c) { return Append(std::string_view(&c, 1)); }

  size_t Size() const { return bytes_.GetLength(); }
  std::string_view View() const { return bytes_.view(); }

  // Makes result a string, or a binary, of the bytes (removing its name).
  void SetString(ZenItem& result) const;
  void SetBinary(ZenItem& result) const;

 private:
  GStr bytes_;
};
