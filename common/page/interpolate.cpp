// Evaluation of "$"-expressions through a request's scope stack.
#include "common/page/interpolate.h"

#include <cstring>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/strutil.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/page/pagethread.h"
#include "common/page/scope.h"

namespace {

// The thread's current position for error locations and warnings.
GStr CurrentPosition() {
  GThreadState* thread = GThreadState::Current(false);
  return thread ? thread->GetCallStack(true) : GStr();
}

// Sets the current position as the error's location when there is one.
void Locate(GErrMsg& message) {
  const GStr position = CurrentPosition();
  if (!position.IsEmpty()) message.SetParam("location", position);
}

// Whether values of type have a text form worth writing.
bool IsWritableType(int type) {
  return type == ZEN_UNDEF || type == ZEN_NUMBER || type == ZEN_STRING || type == ZEN_DATETIME || type == ZEN_BINARY;
}

// Does nothing without a thread state or tracer, so the call stack text is built only when it will
// be written.
void WarnOfType(int type) {
  GThreadState* thread = GThreadState::Current(false);
  GTracer* tracer = thread ? thread->GetTracer() : nullptr;
  if (!tracer) return;
  tracer->PrintLine(
      GStr::Printf("WARNING: Expression evaluated to %s at %s", ZenTypeName(type), CurrentPosition().c_str()).c_str());
}

}  // namespace

int EvalDollar(GScopeStack& scopes, GStr& output, const char* text, int mode, int length, bool warn,
               DollarErrors errors) {
  if (!*text) return 0;
  refptr<ZenItem> value;
  if (*text == '[' || *text == '{') {
    if (length < 0) {
      const int close = MatchBracket(text);
      // The opening bracket is at index 0, so a valid match is greater than 0. For "{a+b}" close
      // is 4 and length becomes 5.
      if (close <= 0) {
        refptr<GErrMsg> message = new GErrMsg('S', 3);
        Locate(*message);
        message->SetParam("pair", GStr(text, 1));
        RaiseDollarError(message.get(), errors);
      }
      length = close + 1;
    }
    // Drops both brackets: "{a+b}" with length 5 gives the 3 characters "a+b". A length passed in
    // by the caller must therefore count the brackets too.
    const GStr inner(text + 1, length - 2);
    if (*text == '[') {
      refptr<ZenItem> variable = scopes.GetVariable(inner, -1);
      if (!variable) {
        refptr<GErrMsg> message = new GErrMsg('S', 27);
        message->SetParam("var", inner);
        Locate(*message);
        RaiseDollarError(message.get(), errors);
      }
      // Escaping works on a copy, not on the variable's own item. Unlike AppendDollarValue, this
      // form escapes whenever mode is not 0, without asking whether the value is escaped already.
      value = variable->Copy();
      if (mode != 0) value->Escape(mode);
      if (warn && !IsWritableType(value->Type())) WarnOfType(value->Type());
      output += value->GetCStr();
      return length;
    }
    refptr<GErrMsg> error;
    // EvaluateOnThread gets only the text, so scopes plays no part here; of the three forms,
    // "$[name]" alone reads it. The error must be tested before value is dereferenced below.
    value = EvaluateOnThread(inner.c_str(), error);
    if (error) RaiseDollarError(error.get(), errors);
  } else {
    if (length < 0) length = VarRefLength(text);
    // No variable reference begins here: output stays untouched and the caller is told that
    // nothing was consumed.
    if (length <= 0) return 0;
    refptr<GErrMsg> error;
    value = EvaluateOnThread(GStr(text, length).c_str(), error);
    if (error) RaiseDollarError(error.get(), errors);
  }
  AppendDollarValue(*value, output, mode, warn);
  return length;
}

void RaiseDollarError(GErrMsg* message, DollarErrors errors) {
  // Exceptions are thrown as pointers, so a handler has to catch GFuncExc* or GFatalExc*, not a
  // reference.
  if (errors == DollarErrors::kFunction) throw new GFuncExc(message);
  throw new GFatalExc(message, true);
}

void AppendDollarValue(const ZenItem& value, GStr& output, int mode, bool warn) {
  if (warn && !IsWritableType(value.Type())) WarnOfType(value.Type());
  const refptr<ZenItem> copy = value.Copy();
  // The mark on the payload prevents a second escaping, which would alter the escape sequences
  // already in the text.
  const bool escaped = copy->GetData() && copy->GetData()->Escaped();
  if (!escaped && mode != 0) copy->Escape(mode);
  output += copy->GetCStr();
}

int EvalDollarExpr(GScopeStack* request, GStr& output, const char* text) {
  return EvalDollar(*request, output, text, 0, -1, false, DollarErrors::kFunction);
}

GStr ExpandDollars(const GStr& text, const std::function<int(GStr& output, const char* text, int line)>& evaluate) {
  GStr output;
  const char* rest = text.c_str();
  const char* counted = rest;
  int line = 1;
  while (const char* dollar = std::strchr(rest, '$')) {
    // The test against rest keeps dollar[-1] inside the text and ignores a backslash that belongs
    // to the expression just consumed. For "a\$b" one character, "a", is copied, then "$", and the
    // scan goes on at "b".
    if (dollar > rest && dollar[-1] == '\\') {
      output += GStr(rest, dollar - 1 - rest);
      output += "$";
      rest = dollar + 1;
      continue;
    }
    output += GStr(rest, dollar - rest);
    // counted moves separately from rest, so line breaks inside consumed expressions or before
    // escaped dollars are still counted, each once. With a line break between "a" and "$x", line
    // is 2 when evaluate receives "x".
    for (; counted < dollar; ++counted) line += *counted == '\n';
    rest = dollar + 1 + evaluate(output, dollar + 1, line);
  }
  output += rest;
  return output;
}

GStr InterpolateString(GScopeStack* request, const GStr& text) {
  GPageThreadLink* thread = GPageThreadLink::Current(true);
  struct RestoreLine {
    GPageThreadLink* thread;
    int line;
    // Being a destructor, this puts the line back even when an evaluation throws. Without a page
    // thread there is nothing to restore, and the -1 is never used.
    ~RestoreLine() {
      if (thread) thread->SetLine(line);
    }
  } restore{thread, thread ? thread->GetLine() : -1};
  return ExpandDollars(text, [&](GStr& output, const char* expression, int line) {
    if (thread) thread->SetLine(line);
    return EvalDollarExpr(request, output, expression);
  });
}
