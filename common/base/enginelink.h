// The seam between the foundation and the running engine.
//
// The foundation (this folder) knows no other engine folder. What it needs of
// the engine above it, it asks through the roles declared here, which the
// engine's own classes play:
// - GEngineLink: the engine object (its settings, failure state, error texts,
//   rates, regular-expression tables and the contexts of threads that enter
//   it). The engine object registers itself when it starts and withdraws
//   when it ends.
// - GRequestLink: a request being served (its path, query, parameters,
//   headers, variables, error list and output). The calling thread's context
//   (GThreadState) names its current request.
// - GVariableSource: where a message template finds its variable names.
//
// With no engine registered (the service before the engine exists, tests,
// fuzz targets) the foundation works alone: coded errors format from their
// own parameters, log to standard error and the event log, and throw.
#pragma once

#include <cstdint>

#include "common/base/gstr.h"
#include "common/base/refptr.h"

class GDataBuffer;
class GErrTextOverride;
class GThreadState;
class ZenItem;

// Variables by name, as message templates and expressions look them up.
class GVariableSource {
 public:
  // The variable: missing with positive strictness (or 0 where the source is
  // strict) raises S027; a negative strictness never raises.
  virtual refptr<ZenItem> GetVariable(const GStr& name, int strictness) const = 0;
  // Whether a lookup of the name reaches a place to look in (a source of
  // scopes answers false for a scope it does not have).
  virtual bool HasScope(const GStr&) const { return true; }
  // The variable when its scope is there and it is set, else null; never
  // raises (the sysinfo pages' optional "input::" values).
  refptr<ZenItem> FindVariable(const GStr& name) const;

 protected:
  ~GVariableSource() = default;
};

// A number that no other object of the process asking for one gets: it
// tells apart objects that may take one another's address in turn (the
// casts that higher layers keep per thread are keyed by it).
uint64_t NewObjectSerial();

// dynamic_cast<To*>(object) for an object that has a Serial(), made once
// per object on each thread (for casts asked on every step of a hot walk).
template <class To, class From>
To* CastOncePerObject(From* object) {
  thread_local const From* t_object = nullptr;
  thread_local uint64_t t_serial = 0;
  thread_local To* t_cast = nullptr;
  if (object != t_object || object->Serial() != t_serial) {
    t_cast = dynamic_cast<To*>(object);
    t_object = object;
    t_serial = object->Serial();
  }
  return t_cast;
}

// A request as the foundation sees it.
class GRequestLink {
 public:
  // The request's own number (NewObjectSerial).
  uint64_t Serial() const { return serial_; }

  // The request path and the query string; empty when absent.
  virtual const GStr& GetPath() const = 0;
  virtual const GStr& GetQueryString() const = 0;
  // An application parameter of the request, or null.
  virtual refptr<ZenItem> GetParam(const GStr& name) const = 0;
  // The raw value of a request header, or null.
  virtual const GStr* GetRequestHeader(const GStr& name) const = 0;
  // The client, for the exception rates.
  virtual const GStr& GetLoginName() const = 0;
  virtual const GStr& GetRemoteHost() const = 0;
  virtual int GetAbusePeriod() const = 0;
  // The variables of the request's scope stack.
  virtual const GVariableSource& Variables() const = 0;
  // Adds a coded error, in its value form, to the request's error list.
  virtual void AddError(ZenItem* error) = 0;
  // Appends output (length -1: up to the terminating NUL).
  virtual bool Write(const char* bytes, long length) = 0;
  // Appends the whole text.
  bool WriteText(const GStr& text) { return Write(text.c_str(), static_cast<long>(text.GetLength())); }
  // Appends the indentation of a page line whose expression writes text:
  // kept also at the start of the response, where Write drops blanks.
  virtual bool WriteIndentation(const GStr& blanks) = 0;
  // The application's base URL for the request.
  virtual GStr GetScriptName() const = 0;
  // The script name followed by the path info, and with with_query also by
  // "?" and the query string when there is one.
  virtual GStr GetURL(bool with_query) const = 0;
  // The path info alone.
  virtual const GStr& GetUrl() const = 0;
  // Sends later output to target (null: the request's own output again) and
  // returns the previous target.
  virtual refptr<GDataBuffer> SwapOutput(GDataBuffer* target) = 0;
  // Replaces the response with an error page: status line and body.
  virtual void SendErrorPage(const GStr& status, const GStr& page) = 0;
  // Adds a response header or replaces its value.
  virtual void SetResponseHeader(const GStr& name, const GStr& value) = 0;
  // Sets the response status once, with the default headers not yet set.
  virtual void HttpOK(const GStr& status, const GStr& extra_headers, bool flag) = 0;
  // Refreshes the engine clock; called between pieces of long output.
  virtual void UpdateClock() = 0;
  // The output-compression switch: 0 undecided, positive on, -1 off.
  virtual int16_t GetOutputCompression() const = 0;
  virtual void SetOutputCompression(int16_t value) = 0;
  // Counts bytes as generated without their being output (what compression
  // saved).
  virtual void AddBytesGenerated(uint32_t bytes) = 0;
  // Milliseconds spent waiting for the database, and the bytes generated
  // and output (after compression), as profiles measure them.
  virtual double GetDBWaitTime() const = 0;
  virtual uint32_t GetBytesGenerated() const = 0;
  virtual uint32_t GetBytesOutput() const = 0;

  // What the database layer checks while a statement runs: the aborted
  // flag, the connected flag, a request without a client, the Windows error
  // of the last output failure (0 none) and whether the client is still
  // connected (force: ask afresh).
  virtual bool IsAborted() const = 0;
  virtual bool IsConnected() const = 0;
  virtual bool HasNoClient() const = 0;
  virtual unsigned GetOutputError() const = 0;
  virtual bool IsClientConnected(bool force) = 0;
  // The thread's total database wait (milliseconds), shown by the request.
  virtual void SetDBWaitTime(double milliseconds) = 0;
  // The request's current language (decided once per request; empty when
  // none is known).
  virtual GStr GetLanguage() = 0;
  // The internal-work flag: set while the engine loads its own data from the
  // database on the request's behalf (GInternalWork keeps it).
  virtual uint8_t GetInternalWork() const = 0;
  virtual void SetInternalWork(uint8_t value) = 0;

 protected:
  ~GRequestLink() = default;

 private:
  uint64_t serial_ = NewObjectSerial();
};

// Sets the internal-work flag of the calling thread's request for its
// lifetime and restores the previous value afterwards, also when an
// exception passes. Nothing happens on a thread without a request.
class GInternalWork {
 public:
  GInternalWork();
  ~GInternalWork();
  GInternalWork(const GInternalWork&) = delete;
  GInternalWork& operator=(const GInternalWork&) = delete;

 private:
  GRequestLink* request_;
  uint8_t previous_ = 0;
};

// The running engine as the foundation sees it.
class GEngineLink {
 public:
  // The registered engine, or null.
  static GEngineLink* Get();
  // Makes link the registered engine; Withdraw(link) ends that again (a
  // different link stays registered).
  static void Register(GEngineLink* link);
  static void Withdraw(GEngineLink* link);

  // The calling thread's context as the engine knows it (made when create
  // is set and the engine has none for the thread); null otherwise.
  virtual GThreadState* GetThreadContext(bool create) = 0;

  // The error-log and request-log file settings (may hold strftime fields;
  // empty: no file) and the directory of the trace files (empty: none).
  virtual const GStr& GetErrorLogSetting() const = 0;
  virtual const GStr& GetRequestLogSetting() const = 0;
  virtual const GStr& GetLogDirectory() const = 0;
  // The trace option bits every thread's tracer follows.
  virtual uint32_t GetTraceOptions() const = 0;
  // The engine time (seconds since 1970): stamped when the engine starts,
  // at every request entry, by commits, connection use and every error-log
  // line; idle and age checks compare against it, cached objects stamp and
  // poll with it.
  virtual int64_t GetNow() const = 0;
  virtual void SetNow(int64_t seconds) = 0;
  // The registry path (below HKEY_LOCAL_MACHINE) of the database contexts.
  virtual const GStr& GetDBContextsPath() const = 0;

  // Marks the engine failed with a report; whether it has failed.
  virtual void ReportUnrecoverableError(const GStr& text) = 0;
  // Puts the engine into the failed state with a message for the clients;
  // once failed, later messages are ignored.
  virtual void SetFailed(const GStr& text) = 0;
  virtual bool HasFailed() const = 0;
  // Keeps the first reason the engine is unhealthy (null: a standard
  // text); the engine goes on serving.
  virtual void MarkUnhealthy(const char* text) = 0;

  // The application's own error texts, or null.
  virtual GErrTextOverride* GetErrorTexts() const = 0;

  // Counts one event in the named rate entry (averaged over period seconds)
  // and returns the entry's rate.
  virtual double CountRate(const char* context, const GStr& name, int period) = 0;
  // Delays the request by milliseconds (ends early when the engine fails).
  virtual void Sleep(int milliseconds, GRequestLink* request) = 0;

  // Raises W002 for a lock wait that timed out at source_file:line, with
  // the stacks of the engine's threads as far as it knows them.
  [[noreturn]] virtual void ThrowMutexTimeout(const char* source_file, int line) = 0;

  // Raises C005 for the engine's application data file with the detail
  // text; for malformed stored records.
  [[noreturn]] virtual void ThrowFileError(const GStr& detail) = 0;

 protected:
  ~GEngineLink() = default;
};
