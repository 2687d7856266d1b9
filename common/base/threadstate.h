// GThreadState: the foundation's part of a thread's context, found through a
// thread-local slot: the exceptions still live on the thread, the last one's
// name, the thread's tracer and, through the engine's own context (which
// derives from this class), the script call stack and the current request.
#pragma once

#include <memory>

#include "common/base/gstr.h"
#include "common/base/refptr.h"

class GRequestLink;
class GTracer;

class GThreadState : public RefBase_TS {
 public:
  GThreadState();
  ~GThreadState() override;

  // The calling thread's context; with create false null when it has none.
  // A new context is the engine's own when an engine is registered (see
  // GEngineLink), else a foundation-only one.
  static GThreadState* Current(bool create);
  // Makes context the calling thread's context. A context it replaces hands
  // over its live-exception count, last exception and tracer, and is kept
  // alive with the thread, since callers may still hold it.
  static void Install(GThreadState* context);

  // Live exceptions of this thread: raised by logged exceptions and clones,
  // lowered when a counted exception is handled or destroyed. Never below 0.
  int GetExceptionCount() const { return exception_count_; }
  void AddException() { ++exception_count_; }
  void RemoveException() {
    if (exception_count_ > 0) --exception_count_;
  }
  const GStr& GetLastException() const { return last_exception_; }
  void SetLastException(const GStr& text) { last_exception_ = text; }

  // The thread's tracer, made with the context and released with it; it
  // writes nothing while the engine has no log directory or trace options.
  GTracer* GetTracer() const { return tracer_.get(); }

  // Adds milliseconds of database waiting to the thread's total and shows
  // the total to the request the thread serves.
  void AddDBWaitTime(double milliseconds);
  double GetDBWaitTime() const { return db_wait_; }

  // The system's thread id.
  long GetThreadId() const { return thread_id_; }

  // The current script position with the call-stack frames; empty while no
  // script runs on the thread.
  virtual GStr GetCallStack(bool with_frames) const;
  // The request the thread serves, or null for a foundation-only context.
  virtual GRequestLink* GetRequestLink();

 private:
  // Lets go of the tracer: it deletes itself once its last scope closes.
  struct TracerRelease {
    void operator()(GTracer* tracer) const;
  };

  void TakeOver(GThreadState& previous);

  int exception_count_ = 0;
  GStr last_exception_;
  std::unique_ptr<GTracer, TracerRelease> tracer_;
  long thread_id_;
  double db_wait_ = 0;
  refptr<GThreadState> previous_;
};
