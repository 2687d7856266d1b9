// The engine process object.
#include "common/host/global.h"

#include <chrono>
#include <thread>

#include "common/base/datetime.h"
#include "common/base/errtables.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/cache/c_ident.h"
#include "common/cache/cache.h"
#include "common/host/thread.h"
#include "platform/clock.h"
#include "platform/perfcounter.h"

namespace {

std::atomic<GGlobal*> g_global{nullptr};

constexpr int kSleepSliceMs = 1000;

// The source name that lock time-outs of this file report.
constexpr const char kSource[] = "global";

}  // namespace

GGlobal::GGlobal(void*, const GStr& app_name) : _app_name(app_name) {
  RegisterBuiltinMessageTables();
  _now.store(platform::NowSeconds());
  _qpc_frequency.store(platform::QueryPerformanceFrequency());
  _cache_flushed.SetNow(false);
  g_global.store(this);
  GEngineLink::Register(this);
  GCacheHost::Register(this);
  GDBEnvSource::Register(this);
}

GGlobal::~GGlobal() {
  delete _cache.exchange(nullptr);
  GDBEnvSource::Withdraw(this);
  GCacheHost::Withdraw(this);
  GEngineLink::Withdraw(this);
  GGlobal* self = this;
  g_global.compare_exchange_strong(self, nullptr);
}

GDateTime GGlobal::GetCacheFlushed() const {
  std::lock_guard<std::mutex> hold(_cache_flushed_lock);
  return _cache_flushed;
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

const unsigned char* GGlobal::GetRegexTables() {
  std::call_once(_regex_once, [this] { _regex_tables = MakeRegexTables(); });
  return _regex_tables.get();
}

GCache* GGlobal::GetCache() {
  if (GCache* cache = _cache.load(std::memory_order_acquire)) return cache;
  GMutex::GLock hold(*this, kMutexTimeoutMs);
  if (!hold.GetHandle()) ThrowLockTimeout(kSource, __LINE__);
  if (!_cache.load(std::memory_order_relaxed)) _cache.store(new GCache, std::memory_order_release);
  return _cache.load(std::memory_order_relaxed);
}

void GGlobal::ReinitTable(const GStr&) {}

refptr<IdentityNode> GGlobal::FindIdentity(int32_t) { return nullptr; }

refptr<IdentityNode> GGlobal::FindEquivalentIdentity(const GStr&) { return nullptr; }

void GGlobal::ThrowFileError(const GStr& detail) { ThrowInvalidDataFile(_datafile, detail); }
