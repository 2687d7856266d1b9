// The engine's housekeeping thread: its wait loop, the passes it runs on
// change notifications and time-outs, and the reload of changed files.
#include "common/host/bgthread.h"

#include <chrono>
#include <cstring>

#include "common/base/errmsg.h"
#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/sha256.h"
#include "common/base/tracer.h"
#include "common/cache/cache.h"
#include "common/cache/cacheobj.h"
#include "common/host/changerecords.h"
#include "common/host/excreport.h"
#include "common/host/global.h"
#include "common/host/rrdstats.h"
#include "common/host/thread.h"
#include "platform/apc.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/registry.h"
#include "platform/sysinfo.h"
#include "platform/threadpriority.h"

namespace {

// How much lower than the request threads the thread runs.
constexpr int kNicenessIncrement = 10;
// Wait times of the loop (milliseconds): idle, while requests are active,
// while changed files wait for their retry.
constexpr uint32_t kIdleWaitMs = 60000;
constexpr uint32_t kActiveWaitMs = 5000;
constexpr uint32_t kRetryWaitMs = 1000;
// How often the engine's restart flag is looked at (milliseconds).
constexpr int64_t kRestartCheckMs = 30000;
// The poll of Start and Stop.
constexpr int64_t kPollMs = 100;
// A pass that has run this long skips the collection step.
constexpr int64_t kSlowPassMs = 10000;
// Collection intervals (seconds): idle, while requests are active; the
// first one comes this long after the start.
constexpr int64_t kIdleGCSeconds = 120;
constexpr int64_t kActiveGCSeconds = 5;
constexpr int64_t kFirstGCSeconds = 60;
// The request log file is closed at least once an hour.
constexpr int64_t kHourSeconds = 3600;
// A thread whose collection is this late is stuck.
constexpr int64_t kStuckSeconds = 300;
// Shared-directory markers older than this are deleted at the start.
constexpr int64_t kMarkerAgeSeconds = 604800;
// Marker lengths carry the change count modulo this.
constexpr uint64_t kChangeCountModulus = 32768;

// Whether path is dir or lies below it.
bool IsWithin(const std::string& path, const std::string& dir) {
  if (dir.empty() || path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
  return path.size() == dir.size() || path[dir.size()] == '/' || dir.back() == '/';
}

// The directory of a setting as an absolute path without a trailing "/".
std::string Canonical(const GStr& setting) {
  if (setting.IsEmpty()) return std::string();
  std::string path = platform::AbsolutePath(platform::NativePath(setting.c_str()));
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The wait set's indexes of the registry and hand-over events.
constexpr uint32_t kRegistryIndex = 1;
constexpr uint32_t kExitIndex = 2;
// The hand-over event's name before the module's name, and how many hex
// digits of the registry path's hash follow it.
constexpr char kExitEventPrefix[] = "morvance_";
constexpr size_t kInstallationHashDigits = 16;

// A module's name after its last backslash (or slash).
std::string ModuleBaseName(const GStr& path) {
  const std::string text(path.c_str());
  const size_t slash = text.find_last_of("\\/");
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// The local date and time for the trace.
GStr LocalTimeNow() {
  struct tm fields = {};
  char text[32] = "";
  if (platform::LocalTime(platform::NowSeconds(), &fields)) {
    platform::FormatTime(text, sizeof text, "%Y-%m-%d %H:%M:%S", fields);
  }
  return GStr(text);
}

}  // namespace

std::string BackgroundThread::HandOverEventName(const GStr& module) {
  const std::string registry = platform::AbsolutePath(platform::RegistryPath());
  SHA256 hash;
  const std::string digest(hash.Hash(registry.data(), static_cast<long>(registry.size())).HexDigest());
  return kExitEventPrefix + ModuleBaseName(module) + "_" + digest.substr(0, kInstallationHashDigits);
}

BackgroundThread::BackgroundThread(GGlobal* engine)
    : engine_(engine), next_gc_(platform::NowSeconds() + kFirstGCSeconds) {}

BackgroundThread::~BackgroundThread() {
  if (thread_.joinable()) {
    exit_.store(true);
    if (wake_event_) platform::SetEvent(wake_event_.get());
    thread_.join();
  }
}

void BackgroundThread::Start() {
  wake_event_.reset(platform::CreateEvent(false, false));
  thread_ = std::thread([this] { ThreadProc(); });
  for (;;) {
    GThread* context = context_.load();
    if ((context && context->IsAlive()) || ended_.load()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

void BackgroundThread::Stop() {
  RequestExit();
  if (thread_.joinable()) thread_.join();
}

void BackgroundThread::RequestExit() {
  exit_.store(true);
  Wake();
}

void BackgroundThread::Wake() {
  if (wake_event_) platform::SetEvent(wake_event_.get());
}

bool BackgroundThread::WakeForRequestLog() {
  // A request that finds the flag set leaves its bytes to the pass that
  // was woken: the flag is cleared before the pass writes the log out.
  if (!engine_->GetRequestLogWriter().HasPending() || log_wake_sent_.exchange(true)) return false;
  Wake();
  return true;
}

void BackgroundThread::RequestTableReinit() {
  table_reinit_.store(true);
  Wake();
}

void BackgroundThread::EnterRequest() {
  std::lock_guard<std::mutex> hold(lock_);
  ++active_requests_;
}

void BackgroundThread::LeaveRequest() {
  std::lock_guard<std::mutex> hold(lock_);
  --active_requests_;
}

int64_t BackgroundThread::GetRunTime() const {
  const int64_t start = run_start_.load();
  return start == 0 ? 0 : platform::clock_ms() - start;
}

bool BackgroundThread::IsRunning() const {
  GThread* context = context_.load();
  return context && context->IsAlive() && !ended_.load();
}

bool BackgroundThread::IsStuck() {
  if (next_gc_.load() + kStuckSeconds > engine_->GetNow()) return false;
  GThread* context = context_.load();
  if (GTracer* tracer = context ? context->GetTracer() : nullptr) {
    tracer->MarkKeep();
    tracer->Flush();
    tracer->SetFileName(GStr::Printf("stuck_%lX.err", context->GetThreadId()).c_str());
  }
  return true;
}

bool BackgroundThread::IsCallingThread() const { return thread_id_.load() == platform::CurrentThreadId(); }

bool BackgroundThread::IsCurrent() const {
  return GGlobal::Instance() == engine_ && engine_->GetBackgroundThread(false) == this;
}

void BackgroundThread::ThreadProc() {
  thread_id_.store(platform::CurrentThreadId());
  // Housekeeping must not slow down requests.
  platform::LowerThreadPriority(kNicenessIncrement);
  niceness_.store(platform::ThreadNiceness());
  GThread* context = engine_->GetThread(true);
  // The thread counts as busy except while it waits.
  engine_->ChangeBusyThreads(1);
  InitMonitoring();
  // Start returns once the context is published: by then every watch is
  // in place, so a change made after Start is seen.
  context_.store(context);
  Run();
  CloseLogfiles();
  if (DBRequestLog* log = engine_->GetRequestLog()) log->Flush(true);
  if (DBQueryLog* log = engine_->GetQueryLog()) log->Flush(true);
  engine_->ChangeBusyThreads(-1);
  // The watches' handlers run on this thread: they end with it.
  source_.watch.reset();
  shared_.watch.reset();
  if (registry_input_ != 0) platform::ApcQueue::Current()->UnwatchInput(registry_input_);
  notification_.reset();
  if (exit_input_ != 0) platform::ApcQueue::Current()->UnwatchInput(exit_input_);
  exit_named_.reset();
  if (settings_key_) platform::RegCloseKey(settings_key_);
  settings_key_ = nullptr;
  ended_.store(true);
}

void BackgroundThread::InitMonitoring() {
  // The engine key and the hand-over event are taken as the process's own
  // user: the key's file is the service's alone, and the older process
  // takes signals from its own user only. Both keep working afterwards.
  ArmRegistry();
  exit_event_.reset(platform::CreateEvent(false, false));
  // An engine that handed over to a newer process leaves the event to it.
  if (engine_->GetModule() && !engine_->IsHandedOver()) {
    exit_name_ = HandOverEventName(engine_->GetAppName());
  }
  TakeExitEvent(true);
  Impersonate();
  source_.path = Canonical(engine_->GetSourceDir());
  source_.recursive = true;
  source_.label = "source";
  shared_.path = Canonical(engine_->GetSharedDir());
  shared_.label = "shared";
  for (Watch* watch : {&source_, &shared_}) {
    if (watch->path.empty()) continue;
    watch->event.reset(platform::CreateEvent(false, false));
    OpenWatch(watch);
  }
  if (shared_.watch) PurgeSharedDirectory();
  int64_t mtime = 0;
  if (!engine_->GetDataFile().IsEmpty() &&
      platform::GetModificationTime(engine_->GetDataFile().c_str(), &mtime) == 0) {
    datafile_ = engine_->GetDataFile();
    datafile_time_ = mtime;
  }
}

void BackgroundThread::Impersonate() {
  if (!engine_->HasRunAsToken() || engine_->ImpersonateRunAs()) return;
  LogError(GStr::Printf("Background thread: cannot run as the \"run as\" account:\n\tReason: %s",
                        platform::ErrorText(platform::GetLastError()).c_str()));
}

void BackgroundThread::TakeExitEvent(bool first) {
  if (exit_name_.empty() || exit_named_) return;
  exit_named_ = platform::NamedEvent::Create(exit_name_);
  if (!exit_named_) {
    if (platform::GetLastError() != platform::ERROR_ALREADY_EXISTS) {
      // A name that cannot be had now cannot be had later either.
      exit_name_.clear();
    } else if (first) {
      LogError(GStr::Printf("Signalling previous process (%s) to exit", ModuleBaseName(engine_->GetAppName()).c_str()));
      platform::SignalNamedEvent(exit_name_);
    }
    return;
  }
  if (!first) LogError("Previous process no longer active");
  exit_input_ = platform::ApcQueue::Current()->WatchInput(exit_named_->fd(), [this] {
    if (exit_named_->Check()) {
      newer_process_.store(exit_named_->LastSignaller());
      platform::SetEvent(exit_event_.get());
    }
    platform::ApcQueue::Current()->RearmInput(exit_input_);
  });
}

void BackgroundThread::ArmRegistry() {
  registry_event_.reset(platform::CreateEvent(false, false));
  if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, engine_->GetRegKey().c_str(), 0,
                             platform::KEY_NOTIFY, &settings_key_) != 0) {
    settings_key_ = nullptr;
    return;
  }
  constexpr unsigned kFilter = platform::REG_NOTIFY_CHANGE_NAME | platform::REG_NOTIFY_CHANGE_ATTRIBUTES |
                               platform::REG_NOTIFY_CHANGE_LAST_SET;
  if (platform::RegNotifyChangeKeyValue(settings_key_, true, kFilter, &notification_) != 0) return;
  // The notification signals once; after that no further one is armed.
  registry_input_ = platform::ApcQueue::Current()->WatchInput(notification_->fd(), [this] {
    if (notification_->Check()) {
      platform::SetEvent(registry_event_.get());
    } else {
      platform::ApcQueue::Current()->RearmInput(registry_input_);
    }
  });
}

void BackgroundThread::OpenWatch(Watch* watch) {
  // A directory that is not there is looked for again at the next pass.
  if (!platform::IsDirectory(watch->path)) return;
  watch->failed = false;
  watch->watch = platform::DirectoryWatch::Start(
      watch->path, watch->recursive, platform::ApcQueue::Current(),
      [watch](unsigned error, size_t size, const std::vector<platform::DirectoryChange>& changes) {
        if (error != 0) {
          watch->failed = true;
        } else if (size == 0) {
          watch->overflow = true;
        } else {
          watch->changes.insert(watch->changes.end(), changes.begin(), changes.end());
        }
        platform::SetEvent(watch->event.get());
      });
  if (!watch->watch) {
    LogError(GStr::Printf("Background thread: Cannot monitor %s directory %s for changes:\n\tReason: %s",
                          watch->label, watch->path.c_str(),
                          platform::ErrorText(platform::GetLastError()).c_str()));
    return;
  }
  // Requests keep their lookups of source paths while this watch sees no
  // change.
  if (watch == &source_) {
    engine_->GetCache()->SourcePaths().Watch(std::string(engine_->GetSourceDir().view()), watch->watch->Epoch());
  }
}

void BackgroundThread::PurgeSharedDirectory() {
  const std::string source = Canonical(engine_->GetSourceDir());
  const std::string logs = Canonical(engine_->GetLogDirectory());
  for (const std::string& other : {source, logs}) {
    if (IsWithin(shared_.path, other) || IsWithin(other, shared_.path)) {
      LogError(GStr::Printf("Background thread: shared directory %s overlaps %s - old files are not deleted",
                            shared_.path.c_str(), other.c_str()));
      return;
    }
  }
  const int64_t limit = platform::NowSeconds() - kMarkerAgeSeconds;
  platform::VisitDirectory(shared_.path, [&](const platform::DirectoryEntry& entry) {
    if (entry.is_regular && entry.mtime < limit) platform::DeleteFile(shared_.path + "/" + entry.name);
  });
}

void BackgroundThread::Run() {
  // The hand-over event is in the set from the start: a holder found at the
  // start may go later, and the name then becomes this process's.
  std::vector<platform::Waitable*> waits = {wake_event_.get(), registry_event_.get(), exit_event_.get()};
  for (Watch* watch : {&source_, &shared_}) {
    if (!watch->event) continue;
    watch->index = static_cast<uint32_t>(waits.size());
    waits.push_back(watch->event.get());
  }
  while (!exit_.load()) {
    uint32_t wait_ms = kIdleWaitMs;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (active_requests_ > 0) wait_ms = kActiveWaitMs;
    }
    if (engine_->GetRequestLogWriter().HasPending()) wait_ms = kActiveWaitMs;
    if (!changed_source_.empty() || restart_pending_.load()) wait_ms = kRetryWaitMs;
    engine_->ChangeBusyThreads(-1);
    const uint32_t reason =
        platform::WaitForMultipleObjectsEx(static_cast<uint32_t>(waits.size()), waits.data(), wait_ms, true);
    engine_->ChangeBusyThreads(1);
    log_wake_sent_.store(false);
    if (exit_.load() || reason == platform::kWaitFailed) break;
    // A thread that was replaced (stuck, a newer generation, the teardown)
    // ends here rather than run a pass beside its successor.
    if (!IsCurrent()) break;
    if (platform::clock_ms() - restart_checked_ms_ >= kRestartCheckMs) {
      restart_checked_ms_ = platform::clock_ms();
      if (engine_->IsRestartPending()) restart_pending_.store(true);
    }
    if (reason == platform::kWaitIoCompletion) continue;
    run_start_.store(std::max<int64_t>(platform::clock_ms(), 1));
    GThread* context = context_.load();
    GTraceScope trace(context->GetTracer(), "BackgroundThread::Run", "started at %s", LocalTimeNow().c_str());
    // A restart that succeeds ends the thread; one that cannot run yet
    // (requests still running) is tried again after the short wait.
    bool restarted = false;
    RunAndReport([&] { restarted = restart_pending_.load() && !exit_.load() && engine_->Restart(); });
    if (restarted) break;
    RunAndReport([&] {
      if (table_reinit_.exchange(false)) engine_->InitAllTables(true);
    });
    if (reason == kExitIndex) {
      LogError("Background thread: a new process has asked us to exit");
      engine_->HandOver(newer_process_.load());
      restart_pending_.store(true);
    } else {
      RunAndReport([&] { Process(reason); });
      WriteOrCloseLogfiles(reason);
    }
    run_start_.store(0);
    TakeExitEvent(false);
  }
}

void BackgroundThread::Process(uint32_t reason) {
  GThread* context = context_.load();
  GTraceScope trace(context->GetTracer(), "BackgroundThread::Process", "reason=0x%X", reason);
  const int64_t now = platform::NowSeconds();
  engine_->SetNow(now);
  context->SetGenerator(nullptr);
  if (reason == kRegistryIndex) {
    LogError("Background thread: detected changes in registry settings");
    engine_->SetSettingsChanged(true);
    if (engine_->GetAutoReload()) engine_->RequestRestart();
    return;
  }
  if (reason == source_.index) TakeChanges(&source_, &changed_source_, true);
  if (reason == shared_.index) TakeChanges(&shared_, &changed_shared_, false);
  if (!changed_source_.empty()) ReloadChangedFiles();
  if (!changed_shared_.empty()) ProcessSharedFiles();
  if (GetRunTime() > kSlowPassMs) {
    trace.Printf("Running too slowly (server under high load) - aborting background run");
    return;
  }
  if (next_gc_.load() > now) {
    if (next_gc_.load() > now + kIdleGCSeconds) next_gc_.store(now + kIdleGCSeconds);
    trace.Printf("Next GC in %d seconds", static_cast<int>(next_gc_.load() - now));
  } else {
    FlushRRD();
    int64_t mtime = 0;
    GStr digest;
    if (!datafile_.IsEmpty() && platform::GetModificationTime(datafile_.c_str(), &mtime) == 0 &&
        mtime != datafile_time_ && engine_->CheckAppData(&digest)) {
      LogError("Background thread: detected updated .WAD file");
      datafile_time_ = mtime;
      engine_->SetDataFileChanged(true);
      if (engine_->GetAutoReload()) engine_->RequestRestart();
    }
    bool active = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      active = active_requests_ > 0;
    }
    // The next collection is due whatever this one meets: a failing pass
    // must not run again at every wake.
    next_gc_.store(now + (active ? kActiveGCSeconds : kIdleGCSeconds));
    engine_->GC(!active);
  }
  for (Watch* watch : {&source_, &shared_}) {
    if (!watch->path.empty() && !watch->watch) OpenWatch(watch);
  }
}

void BackgroundThread::TakeChanges(Watch* watch, std::vector<std::string>* pending, bool source) {
  GThread* context = context_.load();
  GTraceScope trace(context->GetTracer(),
                    source ? "BackgroundThread::SrcDirChanged" : "BackgroundThread::SharedDirChanged");
  if (watch->failed) {
    // Reopened at the end of the pass, or once the directory is back.
    watch->watch.reset();
    watch->failed = false;
    watch->changes.clear();
    return;
  }
  if (watch->overflow) {
    watch->overflow = false;
    if (source) engine_->GetCache()->SetFilesDirty();
  }
  std::string path;
  for (const platform::DirectoryChange& change : watch->changes) {
    if (!ChangedFilePath(change, source, &path)) continue;
    if (source) trace.Printf("Detected change in file '%s'", path.c_str());
    pending->push_back(path);
  }
  watch->changes.clear();
}

void BackgroundThread::ReloadChangedFiles() {
  GThread* context = context_.load();
  GTraceScope trace(context->GetTracer(), "BackgroundThread::ReloadChangedFiles");
  GCache* cache = engine_->GetCache();
  std::string previous;
  std::vector<std::string> names;
  names.swap(changed_source_);
  for (const std::string& name : names) {
    if (name == previous) continue;
    previous = name;
    refptr<GCacheObj> obj = cache->GetObj(name.c_str(), nullptr, nullptr, true);
    if (!obj || obj->GetFile().IsEmpty()) continue;
    int64_t mtime = 0;
    // A file that is gone counts as settled: its object must not stay as it was.
    if (platform::GetModificationTime(obj->GetFile().c_str(), &mtime) == 0 &&
        engine_->GetNow() - mtime <= kSettleSeconds) {
      trace.Printf("File '%s' is still active - retrying later", name.c_str());
      changed_source_.push_back(name);
      continue;
    }
    obj->SetDirty(true, false);
    obj->Refresh();
  }
}

void BackgroundThread::ProcessSharedFiles() {
  GThread* context = context_.load();
  GTraceScope trace(context->GetTracer(), "BackgroundThread::ProcessSharedFiles");
  GCache* cache = engine_->GetCache();
  std::vector<std::string> paths;
  paths.swap(changed_shared_);
  std::string name;
  for (const std::string& path : paths) {
    platform::FileFacts facts;
    if (path.size() < 2 || platform::GetFileFacts(shared_.path + path, &facts) != 0 ||
        facts.kind != platform::FileKind::kRegular || !MarkerObjectName(path, &name)) {
      continue;
    }
    refptr<GCacheObj> obj = cache->GetObj(name.c_str(), nullptr, nullptr, true);
    if (!obj) continue;
    obj->SetDirty(true, false);
    obj->SetChangeCount(static_cast<int>(facts.size % kChangeCountModulus));
  }
}

void BackgroundThread::RequestRestart() {
  restart_pending_.store(true);
  Wake();
}

int64_t BackgroundThread::WriteRequestLog(const GStr& text, int64_t offset) {
  return engine_->GetRequestLogWriter().Write(text, offset);
}

void BackgroundThread::WriteOrCloseLogfiles(uint32_t reason) {
  bool idle = false;
  {
    std::lock_guard<std::mutex> hold(lock_);
    idle = active_requests_ == 0;
  }
  const int64_t now = platform::NowSeconds();
  if (idle && (reason == platform::kWaitTimeout || now >= next_hour_)) {
    CloseLogfiles();
    next_hour_ = now - now % kHourSeconds + kHourSeconds;
    return;
  }
  GThread* context = context_.load();
  engine_->GetRequestLogWriter().WriteOut(context ? context->GetTracer() : nullptr);
}

void BackgroundThread::CloseLogfiles() {
  GThread* context = context_.load();
  GTracer* tracer = context ? context->GetTracer() : nullptr;
  {
    GTraceScope trace(tracer, "BackgroundThread::CloseLogfiles");
    engine_->GetRequestLogWriter().Close(tracer);
  }
  FlushRRD();
}

void BackgroundThread::FlushRRD() {
  GThread* context = context_.load();
  ::FlushRRD(engine_, context ? context->GetTracer() : nullptr);
}
