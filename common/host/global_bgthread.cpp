// The engine's housekeeping thread: made per restart generation, replaced
// when stuck, stopped at the teardown.
#include <chrono>
#include <thread>

#include "common/base/errorlog.h"
#include "common/host/bgthread.h"
#include "common/host/global.h"

namespace {
// The pause between requests to exit of an older generation's thread.
constexpr int kExitPollMs = 200;
}  // namespace

BackgroundThread* GGlobal::GetBackgroundThread(bool create) {
  if (_unloading.load() && !create) return nullptr;
  BackgroundThread* current = _bgthread.load();
  if (current && current->IsRunning() && _bgthread_generation == _restart_count && !current->IsStuck()) {
    return current;
  }
  if (!create) return nullptr;
  // The thread hands its watch of the source directory to the cache as it
  // starts, while this thread holds the engine mutex: the cache is made
  // before, so that the thread never waits for the mutex to make it.
  GetCache();
  GMutex::GLock hold(*this, kMutexTimeoutMs);
  if (!hold.GetHandle()) ThrowMutexTimeout(kSourceName, __LINE__);
  current = _bgthread.load();
  if (current && _bgthread_generation != _restart_count) {
    while (current->IsRunning()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kExitPollMs));
      current->RequestExit();
    }
  }
  if (current && !current->IsRunning()) {
    _bgthread.store(nullptr);
    delete current;
    current = nullptr;
  }
  if (current && current->IsStuck()) {
    LogError("!!! Background thread is stuck - abandoning thread and spawning new..");
    _bgthread.store(nullptr);
    _abandoned_bgthreads.push_back(current);
    current = nullptr;
  }
  if (!current) {
    current = new BackgroundThread(this);
    _bgthread_generation = _restart_count;
    _bgthread.store(current);
    current->Start();
  }
  return current;
}

void GGlobal::StopBackgroundThread() {
  // The thread's pass may need the engine mutex: it is not held while
  // waiting for the thread's end.
  BackgroundThread* current = nullptr;
  std::vector<BackgroundThread*> abandoned;
  {
    GMutex::GLock hold(*this, kMutexTimeoutMs);
    current = _bgthread.exchange(nullptr);
    abandoned.swap(_abandoned_bgthreads);
  }
  if (current) {
    current->Stop();
    delete current;
  }
  // Threads still stuck are never waited for: their objects stay, and they
  // end without a pass if they ever wake.
  for (BackgroundThread* thread : abandoned) {
    if (thread->HasEnded()) delete thread;
  }
}

void GGlobal::RequestTableReinit() {
  if (BackgroundThread* current = GetBackgroundThread(false)) current->RequestTableReinit();
}

bool GGlobal::HasTableReader() {
  // The thread itself waiting for a table would wait for its own pass.
  BackgroundThread* current = GetBackgroundThread(false);
  return current && !current->IsCallingThread();
}

int64_t GGlobal::GetTableReaderRunTime() {
  BackgroundThread* current = GetBackgroundThread(false);
  return current ? current->GetRunTime() : 0;
}

void GGlobal::EnterRequest() {
  if (BackgroundThread* thread = GetBackgroundThread(true)) thread->EnterRequest();
}

void GGlobal::WakeBackground() {
  if (BackgroundThread* thread = GetBackgroundThread(false)) thread->WakeForRequestLog();
}

int64_t GGlobal::WriteRequestLog(const GStr& text, int64_t offset) {
  BackgroundThread* thread = GetBackgroundThread(true);
  return thread ? thread->WriteRequestLog(text, offset) : -1;
}
