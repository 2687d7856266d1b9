// The engine process object.
#include "common/host/global.h"

#include <chrono>
#include <thread>

#include "common/base/datetime.h"
#include "common/base/errtables.h"
#include "common/host/thread.h"
#include "platform/clock.h"

namespace {

std::atomic<GGlobal*> g_global{nullptr};

constexpr int kSleepSliceMs = 1000;

}  // namespace

GGlobal::GGlobal(void*, const GStr& app_name) : _app_name(app_name) {
  RegisterBuiltinMessageTables();
  g_global.store(this);
  GEngineLink::Register(this);
  GDBEnvSource::Register(this);
}

GGlobal::~GGlobal() {
  GDBEnvSource::Withdraw(this);
  GEngineLink::Withdraw(this);
  GGlobal* self = this;
  g_global.compare_exchange_strong(self, nullptr);
}

GThreadState* GGlobal::NewThreadContext() { return new GThread; }

double GGlobal::CountRate(const char* context, const GStr& name, int period) {
  return _rates.Update(context, name, period, 1.0, true)->GetRate();
}

GGlobal* GGlobal::Instance() { return g_global.load(); }

void GGlobal::ReportUnrecoverableError(const GStr& text) {
  const GStr stamp = GTime(platform::NowSeconds()).Format("%Y-%m-%d %H:%M:%S");
  GThreadState* thread = GThreadState::Current(false);
  std::lock_guard<std::mutex> hold(_failure_lock);
  _failure_text.AppendFormat("Unrecoverable error at %s {thread %lX}", stamp.c_str(),
                             thread ? thread->GetThreadId() : 0L);
  _failure_text += "\n" + text;
  _failed.store(true);
}

void GGlobal::SetFailed(const GStr& text) {
  std::lock_guard<std::mutex> hold(_failure_lock);
  if (_failed.load()) return;
  _failure_text = text;
  _failed.store(true);
}

GDBEnv& GGlobal::GetDBEnv() {
  std::lock_guard<std::mutex> hold(_db_env_lock);
  if (!_db_env) _db_env = std::make_unique<GDBEnv>();
  return *_db_env;
}

GStr GGlobal::GetFailureText() const {
  std::lock_guard<std::mutex> hold(_failure_lock);
  return _failure_text;
}

void GGlobal::Sleep(int milliseconds, GRequestLink*) {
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
