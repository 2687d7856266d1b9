// Per-thread engine contexts.
#include "common/host/thread.h"

#include "common/base/tracer.h"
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

refptr<IdentityNode> GThread::GetRequestIdentity() { return GetRequest()->GetIdentity(); }

GStr GThread::GetCallStack(bool) const { return GStr(); }

refptr<GCacheObj> GThread::SetGenerator(GCacheObj* object) {
  GTraceScope trace(GetTracer(), "GThread::SetGenerator", "generator='%s'",
                    object ? object->GetName().c_str() : "(null)");
  GStr early;
  refptr<GCacheObj> previous;
  {
    std::lock_guard<std::mutex> hold(_cs);
    previous = _generator;
    _generator = object;
    if (!previous) _generator_since = EngineNow();
    if (object) std::swap(early, _early_deps);
  }
  // The uses are declared outside _cs: they take the cache's mutex.
  size_t start = 0;
  while (start < early.GetLength()) {
    const long end = early.Find('\n', start);
    const GStr name = early.Mid(start, static_cast<size_t>(end) - start);
    trace.Printf("Adding early dependency: '%s'", name.c_str());
    object->Uses(name.c_str(), nullptr, nullptr);
    start = static_cast<size_t>(end) + 1;
  }
  return previous;
}

GCacheObj* GThread::GetGenerator() const {
  std::lock_guard<std::mutex> hold(_cs);
  return _generator.get();
}

int64_t GThread::GetGeneratorSince() const {
  std::lock_guard<std::mutex> hold(_cs);
  return _generator_since;
}

bool GThread::AddDependency(const char* name, const char* extra, GCacheObj::Factory factory) {
  refptr<GCacheObj> generator;
  {
    std::lock_guard<std::mutex> hold(_cs);
    generator = _generator;
    if (!generator) {
      _early_deps += name;
      _early_deps += '\n';
      return false;
    }
  }
  generator->Uses(name, extra, factory);
  return true;
}

GStr GThread::GetEarlyDependencies() const {
  std::lock_guard<std::mutex> hold(_cs);
  return _early_deps;
}

void GThread::SetGeneratorExpires(const GDateTime& expires) {
  if (refptr<GCacheObj> generator = GetGenerator()) generator->SetExpires(expires);
}

void GThread::SetGeneratorOption(int32_t mode) {
  if (refptr<GCacheObj> generator = GetGenerator()) generator->SetCacheable(mode);
}

GCacheObj* GThread::NewCacheObj(const char* name, const char*) { return new GCacheObj(name, nullptr); }
