// The engine's exception family, thrown by pointer: GFatalExc and its
// subclasses GFuncExc, GTransExc, GSQLExc, GHttpExc and GExc. Each carries a
// coded message (GErrMsg) and is normally logged once when it is created:
// the thread's trace stack and a line in the engine's error log.
//
// A handler that catches a GFatalExc* owns it; GExcHolder deletes it.
#pragma once

#include <exception>
#include <memory>
#include <new>

#include "common/base/errmsg.h"
#include "common/base/gstr.h"
#include "common/base/refptr.h"

class GRequestLink;

// The rate context in which exceptions are counted against their code, the
// client ("abuse/hostname=...") and the login ("abuse/login=...").
inline constexpr char kExceptionRateContext[] = "sys::exception";

class GFatalExc {
 public:
  GFatalExc(GErrMsg* message, bool log) : GFatalExc(message, NoLog{}) { Begin(log); }
  GFatalExc(const GFatalExc& other);
  GFatalExc& operator=(const GFatalExc&) = delete;
  virtual ~GFatalExc();

  // A new heap copy of the same class.
  virtual GFatalExc* Clone() const;
  // Throws a clone by pointer, typed as this object's own class.
  [[noreturn]] virtual void Throw() const;
  // The class name used in trace and log texts.
  virtual const char* ClassName() const { return "GFatalExc"; }

  // The message's full text, then the annotation when there is one.
  GStr GetText() const;
  // GetText for a page: the message's text is markup already (its
  // parameters are escaped as they go in), the annotation is escaped here.
  GStr GetHtmlText() const;
  GStr GetStackDump() const { return _stack; }
  GErrMsg* GetMessage() const { return _message.get(); }
  const GStr& GetAnnotation() const { return _annotation; }
  bool IsCounted() const { return _counted != 0; }
  bool IsLogged() const { return _logged != 0; }

  // True only on the first call: one exception enters an error list once.
  bool FirstReport();
  // Takes the exception out of the thread's live count (handlers call it first).
  void Handled();
  // Puts a handled exception back into the live count before a rethrow.
  void Unhandled();
  // The logging step; error_log writes the report to the engine's error log.
  void Log(bool error_log);
  // Counts the exception against its code and the client, and delays the
  // request while the client causes too many.
  void Ratelimit(GRequestLink* request);

 protected:
  struct NoLog {};
  // The root part of a subclass, which calls Begin once its own part is built
  // (so the logging step sees the subclass's name).
  GFatalExc(GErrMsg* message, NoLog);
  // Logs the new exception when asked and counts it as live on its thread.
  void Begin(bool log);
  // A copy of self as a new clone: counted, and named as the thread's last exception.
  template <class T>
  static T* CloneOf(const T& self) {
    T* copy = new T(self);
    copy->NameOnThread();
    return copy;
  }

  void NameOnThread() const;

 private:

  void WriteLog(bool error_log);

  unsigned char _counted = 1;
  GStr _annotation;
  GStr _stack;
  refptr<GErrMsg> _message;
  unsigned char _reported = 0;
  unsigned char _logged = 0;
};

// Failures of built-in functions and utility routines.
class GFuncExc : public GFatalExc {
 public:
  explicit GFuncExc(GErrMsg* message) : GFatalExc(message, NoLog{}) { Begin(true); }
  GFuncExc* Clone() const override { return CloneOf(*this); }
  [[noreturn]] void Throw() const override { throw Clone(); }
  const char* ClassName() const override { return "GFuncExc"; }
};

// Failures that end a database transaction.
class GTransExc : public GFatalExc {
 public:
  GTransExc(GErrMsg* message, bool log) : GFatalExc(message, NoLog{}) { Begin(log); }
  GTransExc* Clone() const override { return CloneOf(*this); }
  [[noreturn]] void Throw() const override { throw Clone(); }
  const char* ClassName() const override { return "GTransExc"; }

 protected:
  GTransExc(GErrMsg* message, NoLog) : GFatalExc(message, NoLog{}) {}
};

// What a database failure reports: the facts of the failed call and the
// database error's own coded message. The database layer's error object
// (GDBError) makes it and is kept alive with it as its origin.
struct GDBErrorInfo {
  GStr operation;     // the ODBC call
  GStr status;        // the SQL state
  GStr last_sql;      // the last statement
  GStr native_error;  // the driver's native error text
  GStr context;       // the database context's name
  GStr message;       // the driver's message
  refptr<GErrMsg> errmsg;
  refptr<RefBase_TS> origin;  // the database error that made it
};

// A driver's message without its leading "[source]" tags
// ("[SQLite]database or disk is full (13)" gives the database's own words).
GStr WithoutSourceTags(const GStr& message);

// Database errors. Logged when made, except D035 (the client went away),
// which is only traced; a coded error that already says its message (the
// engine's own reason) keeps it.
class GSQLExc : public GTransExc {
 public:
  // A null message takes the database error's own.
  GSQLExc(const GDBErrorInfo& error, GErrMsg* message);
  GSQLExc* Clone() const override { return CloneOf(*this); }
  [[noreturn]] void Throw() const override { throw Clone(); }
  const char* ClassName() const override { return "GSQLExc"; }
  const GDBErrorInfo& GetDBError() const { return _error; }

 private:
  GDBErrorInfo _error;
};

// Failures that become an HTTP error page; never logged.
class GHttpExc : public GFatalExc {
 public:
  explicit GHttpExc(GErrMsg* message);
  GHttpExc* Clone() const override { return CloneOf(*this); }
  [[noreturn]] void Throw() const override { throw Clone(); }
  const char* ClassName() const override { return "GHttpExc"; }

  const GStr& GetStatusText() const { return _status; }
  const GStr& GetPage() const { return _page; }
  // Replaces the response headers with the status and writes the page.
  void Send(GRequestLink* request);

 private:
  GStr _status;
  GStr _page;
};

// Engine errors of the host and request layers; adds nothing.
class GExc : public GFatalExc {
 public:
  GExc(GErrMsg* message, bool log) : GFatalExc(message, NoLog{}) { Begin(log); }
  GExc* Clone() const override { return CloneOf(*this); }
  [[noreturn]] void Throw() const override { throw Clone(); }
  const char* ClassName() const override { return "GExc"; }
};

// The allocation failure the engine's new-handler throws. It is a
// std::bad_alloc, so every handler of failed allocations sees it; the
// request boundary turns it into W004 ("Out of memory") with Raise. It
// carries nothing that needs memory while the memory is short.
class GOutOfMemory : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "Out of memory"; }
  // Throws the counted W004 (call it once the failed work has unwound).
  [[noreturn]] void Raise() const;
};

// The readable (demangled) name of a standard exception's class.
GStr StdExceptionClassName(const std::exception& e);

// Owns a caught exception pointer and deletes it: catch (GFatalExc* e) {
// GExcHolder hold(e); ... }.
using GExcHolder = std::unique_ptr<GFatalExc>;

// The delay in seconds for an exception rate (events per 5 minutes): none
// up to 5, then rate - 5 clamped to 0.1 .. 2.5.
double ExceptionRateDelay(double rate);

// Raises the fatal C005 ("Invalid application data") naming the application
// data file, with the detail text; for malformed stored records.
[[noreturn]] void ThrowInvalidDataFile(const GStr& file, const GStr& detail);
// The same for the registered engine's data file, or for an empty file name
// when no engine is registered.
[[noreturn]] void ThrowDataFileError(const GStr& detail);
