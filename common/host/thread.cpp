// Per-thread engine contexts.
#include "common/host/thread.h"

#include "common/request/httpreq.h"

GThread::GThread() = default;

GThread::~GThread() = default;

GThread* GThread::Current(bool create) {
  if (auto* thread = dynamic_cast<GThread*>(GThreadState::Current(false))) return thread;
  if (!create) return nullptr;
  refptr<GThread> thread = new GThread;
  GThreadState::Install(thread.get());
  return thread.get();
}

GHttpRequest* GThread::GetRequest() {
  if (_request) return _request.get();
  if (!_standalone_request) _standalone_request = new GHttpRequest(this, true);
  return _standalone_request.get();
}

void GThread::SetRequest(GHttpRequest* request) { _request = request; }

GRequestLink* GThread::GetRequestLink() { return GetRequest(); }

GStr GThread::GetCallStack(bool) const { return GStr(); }
