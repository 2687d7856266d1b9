// GThread: the engine context of one thread, found through a thread-local
// slot. It counts the exceptions that are still live on the thread, names
// the last one, holds the thread's tracer and the request it serves.
#pragma once

#include "common/base/gstr.h"
#include "common/base/refptr.h"

class GHttpRequest;
class GTracer;

class GThread : public RefBase_TS {
 public:
  GThread();
  ~GThread() override;

  // The calling thread's context; with create false null when it has none.
  static GThread* Current(bool create);

  // Live exceptions of this thread: raised by logged exceptions and clones,
  // lowered when a counted exception is handled or destroyed. Never below 0.
  int GetExceptionCount() const { return _exception_count; }
  void AddException() { ++_exception_count; }
  void RemoveException() {
    if (_exception_count > 0) --_exception_count;
  }
  const GStr& GetLastException() const { return _last_exception; }
  void SetLastException(const GStr& text) { _last_exception = text; }

  // The thread's tracer, made with the context and released with it; it
  // writes nothing while the engine has no log directory or trace options.
  GTracer* GetTracer() const { return _tracer; }

  // The request the thread serves, or its own stand-alone internal request
  // (made once, without a client) when it serves none.
  GHttpRequest* GetRequest();
  void SetRequest(GHttpRequest* request);

  // The current script position with the call-stack frames; empty while no
  // script runs on the thread.
  GStr GetCallStack(bool with_frames) const;

  // The system's thread id.
  long GetThreadId() const { return _thread_id; }

 private:
  int _exception_count = 0;
  GStr _last_exception;
  GTracer* _tracer = nullptr;
  refptr<GHttpRequest> _request;
  refptr<GHttpRequest> _standalone_request;
  long _thread_id;
};
