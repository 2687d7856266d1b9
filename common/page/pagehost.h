// What the page language needs of the layers above it, asked through roles
// their own classes play:
// - GPageHost: the engine object (the registry of built-in functions,
//   whether it keeps an expression log, whether page sources are parsed
//   without their white space). The engine object registers itself
//   when it starts and withdraws when it ends.
// - GExprLogTarget: a request that collects the timings of the expressions
//   evaluated for it.
#pragma once

#include "common/base/gstr.h"

class ZenFuncs;

class GPageHost {
 public:
  // The registered engine, or null.
  static GPageHost* Get();
  static void Register(GPageHost* host);
  // Ends the registration of host (a different host stays registered).
  static void Withdraw(GPageHost* host);

  // The registry of built-in functions, made on first use.
  virtual ZenFuncs* ZenFuncPtr() = 0;
  // Whether expression timings are written to the expression log.
  virtual bool HasExprLog() const = 0;
  // Whether page sources lose the indentation and trailing white space of
  // their text lines when they are parsed (the "strip whitespace" setting).
  virtual bool GetStripWhitespace() const = 0;

 protected:
  ~GPageHost() = default;
};

class GExprLogTarget {
 public:
  // Records that expression took milliseconds to evaluate.
  virtual void AddExprLogEntry(const GStr& expression, double milliseconds) = 0;

 protected:
  ~GExprLogTarget() = default;
};
