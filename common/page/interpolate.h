// The evaluation of "$"-expressions in texts: "$name" (a variable
// reference), "${expression}" and "$[variable]". InterpolateString expands
// every expression of a text for a request; a "$" preceded by a backslash
// stays literal and drops the backslash.
#pragma once

#include <functional>

#include "common/base/gstr.h"

class GErrMsg;
class GScopeStack;
class ZenItem;

// How an expression's failure is thrown: as an engine error of the page
// (GFatalExc*) or of a function (GFuncExc*).
enum class DollarErrors { kFatal, kFunction };

// Evaluates the expression that text (just after a "$") begins, of length
// characters (-1: found here), through scopes into output escaped with mode;
// returns the characters consumed (0: no expression). warn traces values of
// types that have no text form. S003 for a bracket that never closes, S027
// for "$[name]" without such variable, and the expression's own error.
int EvalDollar(GScopeStack& scopes, GStr& output, const char* text, int mode, int length, bool warn,
               DollarErrors errors);

// Throws an expression's error as errors asks.
[[noreturn]] void RaiseDollarError(GErrMsg* message, DollarErrors errors);

// Appends the text of an expression's value as a "$"-expression writes it:
// escaped with mode unless the value is escaped already; warn traces a
// value of a type that has no text form.
void AppendDollarValue(const ZenItem& value, GStr& output, int mode, bool warn);

// The text with each "$"-expression replaced: evaluate appends the value of
// the expression after a "$" (given with the line of the text it lies on,
// counted from 1) and returns the characters it consumed. "\\$" gives "$".
GStr ExpandDollars(const GStr& text, const std::function<int(GStr& output, const char* text, int line)>& evaluate);

// EvalDollar without quoting or warnings, failures thrown as GFuncExc*.
int EvalDollarExpr(GScopeStack* request, GStr& output, const char* text);

// The text with each "$"-expression replaced by its value; the thread's
// line counts the text's lines from 1 during the evaluations and is
// restored afterwards.
GStr InterpolateString(GScopeStack* request, const GStr& text);
