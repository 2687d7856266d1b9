// What the page language needs of the layers above it, asked through roles
// their own classes play:
// - GPageHost: the engine object (the registry of built-in functions,
//   whether it keeps an expression log, whether page sources are parsed
//   without their white space). The engine object registers itself
//   when it starts and withdraws when it ends.
// - GExprLogTarget: a request that collects the timings of the expressions
//   evaluated for it.
#pragma once

#include <cstdint>

#include "common/base/gstr.h"
#include "common/base/refptr.h"

class GCComponents;
class GDateTime;
class ZenFuncs;
class ZenItem;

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

  // The facts global:: shows: the engine's module path (empty for none), its
  // start, the requests it served, the file-area root (empty for none) and
  // the application data file's "wadinfo" value (null before a load).
  virtual const GStr& GetAppName() const = 0;
  virtual const GDateTime& GetStarted() const = 0;
  virtual uint32_t GetRequestCount() const = 0;
  virtual const GStr& GetRFSDir() const = 0;
  virtual const refptr<ZenItem>& GetWadValues() const = 0;
  // The application's component definitions, or null when the engine has
  // none (no source directory, none in the application data file).
  virtual refptr<GCComponents> GetComponents() const = 0;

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
