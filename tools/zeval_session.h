// ZEvalSession: expressions evaluated as a page evaluates them, for the
// developer command zeval and the tests of the expression language; and
// ZEvalHost, the page host of evaluations without an engine. The
// session makes a request the calling thread serves, with one top scope
// ("page") that holds the variables, and evaluates each text with a lexer of
// the thread's pool.
#pragma once

#include "common/base/datetime.h"
#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/page/c_components.h"
#include "common/page/pagehost.h"
#include "common/page/zenfuncs.h"

class GHttpRequest;
class GScope;
class GThread;
class ZenLexer;

// A page host registered for its own life, whose registry holds the general
// built-ins, or one table of its own: the engine of evaluations in zeval,
// tests, fuzz targets and benchmarks that run without an engine object.
// Timings go to the expression log only when asked for.
class ZEvalHost : public GPageHost {
 public:
  // The general built-ins.
  ZEvalHost();
  explicit ZEvalHost(const FuncTableRow* table) : funcs_(table) { Register(this); }
  ~ZEvalHost() { Withdraw(this); }
  ZEvalHost(const ZEvalHost&) = delete;
  ZEvalHost& operator=(const ZEvalHost&) = delete;

  ZenFuncs* ZenFuncPtr() override { return &funcs_; }
  bool HasExprLog() const override { return expr_log_; }
  bool GetStripWhitespace() const override { return false; }
  void SetExprLog(bool on) { expr_log_ = on; }
  // No engine: no module, start, requests, file area or data file.
  const GStr& GetAppName() const override { return none_; }
  const GDateTime& GetStarted() const override { return started_; }
  uint32_t GetRequestCount() const override { return 0; }
  const GStr& GetRFSDir() const override { return none_; }
  const refptr<ZenItem>& GetWadValues() const override { return wad_values_; }
  refptr<GCComponents> GetComponents() const override { return nullptr; }

 private:
  ZenFuncs funcs_;
  bool expr_log_ = false;
  const GStr none_;
  const GDateTime started_;
  const refptr<ZenItem> wad_values_;
};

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
