// The engine process object.
#include "common/host/global.h"

#include <chrono>
#include <ctime>
#include <thread>

#include "common/base/errtables.h"
#include "common/host/thread.h"

namespace {

std::atomic<GGlobal*> g_global{nullptr};

constexpr int kSleepSliceMs = 1000;

}  // namespace

GGlobal::GGlobal(void*, const GStr& app_name) : _app_name(app_name) {
  RegisterBuiltinMessageTables();
  g_global.store(this);
}

GGlobal::~GGlobal() {
  GGlobal* self = this;
  g_global.compare_exchange_strong(self, nullptr);
}

GGlobal* GGlobal::Instance() { return g_global.load(); }

void GGlobal::ReportUnrecoverableError(const GStr& text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  GThread* thread = GThread::Current(false);
  std::lock_guard<std::mutex> hold(_failure_lock);
  _failure_text.AppendFormat("Unrecoverable error at %s {thread %lX}", stamp, thread ? thread->GetThreadId() : 0L);
  _failure_text += "\n" + text;
  _failed.store(true);
}

GStr GGlobal::GetFailureText() const {
  std::lock_guard<std::mutex> hold(_failure_lock);
  return _failure_text;
}

void GGlobal::Sleep(int milliseconds, GHttpRequest*) {
  while (milliseconds > 0 && !HasFailed()) {
    const int slice = milliseconds < kSleepSliceMs ? milliseconds : kSleepSliceMs;
    if (_sleeper) {
      _sleeper(slice);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    }
    milliseconds -= slice;
  }
}
