// The engine's thread contexts: the lookup through the thread-local slot and
// the map of contexts by thread id.
#include <mutex>

#include "common/base/locks.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "platform/sysinfo.h"

// Finds or makes the calling thread's context. The thread-local slot is tried first, without a
// lock; on a miss the map is searched under _threadcs and a live context goes back into the slot.
// AddThread fills the map and the caller's slot together, so later lookups end at the slot.
GThread* GGlobal::GetThread(bool create) {
  if (GThreadState* slot = GThreadState::FromSlot()) {
    if (auto* thread = dynamic_cast<GThread*>(slot)) return thread;
    return create ? AddThread() : nullptr;
  }
  std::lock_guard<std::recursive_mutex> hold(_threadcs);
  if (refptr<GThread>* found = _threads.Find(static_cast<uint32_t>(platform::CurrentThreadId()))) {
    if (*found && (*found)->IsAlive()) {
      GThreadState::Install(found->get());
      return found->get();
    }
  }
  // AddThread locks _threadcs again while it is still held here, which only a recursive mutex
  // allows.
  return create ? AddThread() : nullptr;
}

GThreadState* GGlobal::GetThreadContext(bool create) { return GetThread(create); }

GThread* GGlobal::AddThread() { return AddThread(static_cast<uint32_t>(platform::CurrentThreadId())); }

GThread* GGlobal::AddThread(uint32_t thread_id) {
  // A dead context replaced here is let go after _threadcs: its teardown
  // may take other locks.
  refptr<GThread> dead;
  std::lock_guard<std::recursive_mutex> hold(_threadcs);
  if (refptr<GThread>* found = _threads.Find(thread_id)) {
    // A live context under this key is reused only when it carries the caller's own thread id;
    // otherwise a new one replaces it.
    if (*found && (*found)->IsAlive() && (*found)->GetThreadId() == platform::CurrentThreadId()) {
      GThreadState::Install(found->get());
      return found->get();
    }
  }
  refptr<GThread> made = CreateThread();
  dead = _threads.Set(thread_id, made);
  GThreadState::Install(made.get());
  return made.get();
}

GThread* GGlobal::CreateThread() { return new GThread; }

bool GGlobal::ForEachThread(uint32_t timeout_ms, const std::function<void(GThread*)>& visit) {
  // The visitor runs with _threadcs held; if the lock is not obtained within timeout_ms, no
  // context is visited.
  GCritLock hold(_threadcs, timeout_ms);
  if (!hold.IsLocked()) return false;
  _threads.ForEach([&](uint32_t, const refptr<GThread>& context) {
    if (context) visit(context.get());
  });
  return true;
}

size_t GGlobal::GetThreadCount() {
  std::lock_guard<std::recursive_mutex> hold(_threadcs);
  return _threads.Count();
}

size_t GGlobal::GetThreadBuckets() {
  std::lock_guard<std::recursive_mutex> hold(_threadcs);
  return _threads.BucketCount();
}
