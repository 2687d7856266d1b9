// GThreadState: the foundation's part of a thread's context, found through a
// thread-local slot: the exceptions still live on the thread, the last one's
// name, the thread's tracer and, through the engine's own context (which
// derives from this class), the script call stack and the current request.
//
// The slot is tagged with a generation: renewing the slots (a new engine, a
// reset) makes every thread's slot read empty at once, so each thread looks
// its context up in the engine again. A context knows whether its thread
// still runs: a thread-local sentinel marks the thread's contexts dead when
// the thread ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/base/gstr.h"
#include "common/base/refptr.h"

class GRequestLink;
class GTracer;

class GThreadState : public RefBase_TS {
 public:
  GThreadState();
  ~GThreadState() override;

  // The calling thread's context; with create false null when it has none.
  // The slot answers first; when it is empty an engine that is registered
  // (see GEngineLink) looks the thread up (and makes its context when
  // create is set); without an engine a foundation-only context is made.
  static GThreadState* Current(bool create);
  // The context in the calling thread's slot when the slot belongs to the
  // current generation, else null. Takes no lock.
  static GThreadState* FromSlot();
  // Makes context the calling thread's context. A different context it
  // replaces hands over its live-exception count, last exception and
  // tracer, and is kept alive with the thread, since callers may still hold
  // it.
  static void Install(GThreadState* context);
  // Empties the calling thread's slot (the end of a request): the next
  // lookup asks the engine again.
  static void ClearSlot();
  // Starts a new slot generation: every thread's slot reads empty.
  static void RenewSlots();

  // The context's own number (NewObjectSerial).
  uint64_t Serial() const { return serial_; }
  // Whether the thread that made this context still runs.
  bool IsAlive() const { return alive_->load(std::memory_order_acquire); }

  // Live exceptions of this thread: raised by logged exceptions and clones,
  // lowered when a counted exception is handled or destroyed. Never below 0.
  // Other threads read them for the threads page.
  int GetExceptionCount() const { return exception_count_.load(std::memory_order_relaxed); }
  void AddException() { exception_count_.fetch_add(1, std::memory_order_relaxed); }
  void RemoveException() {
    if (exception_count_.load(std::memory_order_relaxed) > 0) exception_count_.fetch_sub(1, std::memory_order_relaxed);
  }
  // Forgets the live exceptions (the start and end of a request).
  void ClearExceptions() { exception_count_.store(0, std::memory_order_relaxed); }
  GStr GetLastException() const {
    std::lock_guard<std::mutex> hold(last_exception_lock_);
    return last_exception_;
  }
  void SetLastException(const GStr& text) {
    std::lock_guard<std::mutex> hold(last_exception_lock_);
    last_exception_ = text;
  }

  // The user the thread's request runs for, shown on the threads page: the
  // login, or "???" without one. A foundation-only context keeps none.
  virtual void SetUserText(const GStr&) {}

  // The thread's tracer, made with the context and released with it; it
  // writes nothing while the engine has no log directory or trace options.
  GTracer* GetTracer() const { return tracer_.get(); }

  // Adds milliseconds of database waiting to the thread's total and shows
  // the total to the request the thread serves.
  void AddDBWaitTime(double milliseconds);
  double GetDBWaitTime() const { return db_wait_; }
  void ResetDBWaitTime() { db_wait_ = 0; }

  // The system's thread id.
  long GetThreadId() const { return thread_id_; }
  // Tests: records another thread id, as a context of an ended thread whose
  // id the system has given to a new thread would hold it.
  void SetThreadIdForTest(long thread_id) { thread_id_ = thread_id; }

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

  std::atomic<int> exception_count_{0};
  mutable std::mutex last_exception_lock_;  // guards last_exception_
  GStr last_exception_;
  std::unique_ptr<GTracer, TracerRelease> tracer_;
  long thread_id_;
  uint64_t serial_;
  // The liveness flag of the thread that made the context, shared with the
  // thread's sentinel.
  std::shared_ptr<const std::atomic<bool>> alive_;
  double db_wait_ = 0;
  refptr<GThreadState> previous_;
};
