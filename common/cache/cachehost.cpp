// Registration of the engine the cache serves.
#include "common/cache/cachehost.h"

#include <atomic>

#include "common/base/enginelink.h"
#include "common/base/threadstate.h"

namespace {

std::atomic<GCacheHost*> g_host{nullptr};

}  // namespace

GCacheHost* GCacheHost::Get() { return g_host.load(std::memory_order_acquire); }

// The release store pairs with the acquire load in Get: a thread that sees the pointer also sees
// what was written to the host before.
void GCacheHost::Register(GCacheHost* host) { g_host.store(host, std::memory_order_release); }

// Clears the pointer only while it still equals host; a failed exchange changes just the local
// parameter.
void GCacheHost::Withdraw(GCacheHost* host) { g_host.compare_exchange_strong(host, nullptr); }

int64_t EngineNow() {
  const GEngineLink* engine = GEngineLink::Get();
  return engine ? engine->GetNow() : 0;
}

GTracer* ThreadTracer() {
  GThreadState* thread = GThreadState::Current(false);
  return thread ? thread->GetTracer() : nullptr;
}

GCacheThreadLink* GCacheThreadLink::Current() {
  // The cast also gives null for a thread state that has no engine context.
  return dynamic_cast<GCacheThreadLink*>(GThreadState::Current(false));
}
