// Per-thread engine contexts, kept in a thread-local slot.
#include "common/host/thread.h"

#include <unistd.h>

#include "common/base/tracer.h"
#include "common/request/httpreq.h"

namespace {

// The slot owns the context; it is released when the thread ends.
thread_local refptr<GThread> t_thread;

}  // namespace

GThread::GThread() : _thread_id(static_cast<long>(::gettid())) { _tracer = new GTracer(this); }

GThread::~GThread() { _tracer->Release(); }

GThread* GThread::Current(bool create) {
  if (!t_thread && create) t_thread = new GThread;
  return t_thread.get();
}

GHttpRequest* GThread::GetRequest() {
  if (_request) return _request.get();
  if (!_standalone_request) _standalone_request = new GHttpRequest(this, true);
  return _standalone_request.get();
}

void GThread::SetRequest(GHttpRequest* request) { _request = request; }

GStr GThread::GetCallStack(bool) const { return GStr(); }
