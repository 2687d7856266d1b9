// ZEvalSession: expressions evaluated as a page evaluates them, for the
// developer command zeval and the tests of the expression language. The
// session makes a request the calling thread serves, with one top scope
// ("page") that holds the variables, and evaluates each text with a lexer of
// the thread's pool.
#pragma once

#include "common/base/gstr.h"
#include "common/base/refptr.h"

class GHttpRequest;
class GScope;
class GThread;
class ZenLexer;

class ZEvalSession {
 public:
  // The request becomes the thread's current one for the session's life;
  // strict makes the top scope strict.
  explicit ZEvalSession(bool strict = false);
  ~ZEvalSession();
  ZEvalSession(const ZEvalSession&) = delete;
  ZEvalSession& operator=(const ZEvalSession&) = delete;

  // Evaluates text and describes the outcome: "<type>: <text form>" for a
  // value; for an error "<code>: <message>" (an expression error's own
  // message, else the error's title) and its details on the lines after.
  GStr Evaluate(const GStr& text);
  // Whether the last evaluation failed.
  bool Failed() const { return failed_; }

  GHttpRequest& Request() { return *request_; }
  GScope& Top() { return *top_; }

 private:
  GThread* thread_;
  refptr<GHttpRequest> request_;
  refptr<GScope> top_;
  bool failed_ = false;
};
