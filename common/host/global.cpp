// The engine process object.
#include "common/host/global.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/base/datetime.h"
#include "common/base/errorlog.h"
#include "common/base/errtables.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/regkey.h"
#include "common/base/strutil.h"
#include "common/base/sysutil.h"
#include "common/base/tracer.h"
#include "common/cache/c_ident.h"
#include "common/cache/cache.h"
#include "common/com/comentity.h"
#include "common/com/zscript.h"
#include "common/db/dbcontext.h"
#include "common/db/dbtable.h"
#include "common/host/librarytables.h"
#include "common/host/bgthread.h"
#include "common/host/dnscache.h"
#include "common/host/excreport.h"
#include "common/host/hostlist.h"
#include "common/host/requesthandler.h"
#include "common/host/settings.h"
#include "common/host/thread.h"
#include "common/page/interpolate.h"
#include "common/page/pagestreamkinds.h"
#include "common/page/zenfuncs.h"
#include "common/request/action.h"
#include "common/request/httpreq.h"
#include "common/request/session.h"
#include "platform/adsi.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/perfcounter.h"
#include "platform/svcmgr.h"
#include "platform/sysinfo.h"

namespace {

// Builds, configures and tears down the process-wide engine object, and hands requests its shared
// services. The constructor publishes the object here and registers it with the host interfaces;
// LoadSettings fills in the settings, and services such as the cache and the session manager are
// made at first use. ProcessRequest runs requests under the shared side of the restart lock. The
// engine mutex, taken with a time limit, guards the serial number and the making of database
// contexts, while small locks guard single values. Teardown withdraws the registrations in two
// groups, so that the services closing in between still reach the database and the cache.
std::atomic<GGlobal*> g_global{nullptr};
// The engine objects the process made.
std::atomic<uint64_t> g_engines_made{0};

// Host lists of at most this many bytes are kept parsed, per thread, by
// their text; a thread keeps at most kParsedHostListsKept of them (all are
// dropped when one more comes), so a page that tests the same list on
// every request does not parse it again.
constexpr size_t kParsedHostListBytes = 4096;
constexpr size_t kParsedHostListsKept = 32;

// How long the lock time-out report and the unhealthy flush try for the
// thread map.
constexpr uint32_t kThreadInfoTryMs = 5000;
constexpr uint32_t kUnhealthyFlushTryMs = 1000;

constexpr const char* kGlobalSource = GGlobal::kSourceName;

// The module name when there is neither a name nor a module.
constexpr const char kUnnamedModule[] = "unnamed.dll";
// The longest module file name kept.
constexpr size_t kModuleFileNameMax = 512;

constexpr uint32_t kUnbufferedTraceWrites = 0x1000;
constexpr int kSourceDirProbeSeconds = 5;

// The trace names of the teardown: while it runs, and once it is complete.
constexpr char kUnloadTrace[] = "unload.trc";
constexpr char kUnloadOld[] = "unload.old";

// The local time as the teardown's trace shows it.
GStr LocalTimeText() { return GTime().Format("%Y-%m-%d %H:%M:%S"); }

// The default context is made with short tries of the engine mutex.
constexpr uint32_t kDefaultContextTryMs = 1000;

// Whether two contexts name the same data source (without regard to case);
// a context without one matches none.
bool SameSource(GDBContext* a, GDBContext* b) {
  return a->GetSource() && b->GetSource() && GStr(a->GetSource()).EqualsNoCase(b->GetSource());
}

// Brings obj (null: none) up to date after a full flush. Its failure is
// kept in failure when that is still empty, else dropped.
void RefreshAfterFlush(GCacheObj* obj, GExcHolder& failure) {
  if (!obj) return;
  try {
    obj->Refresh();
  } catch (GFatalExc* e) {
    GExcHolder caught(e);
    e->Handled();
    // The first failure wins: when A fails and then B, failure keeps A and B goes with its own
    // holder.
    if (!failure) failure = std::move(caught);
  }
}

}  // namespace

GGlobal::GGlobal(void* module, const GStr& module_name) : _object_number(++g_engines_made) {
  RegisterBuiltinMessageTables();
  _started.SetNow(false);
  _cache_flushed = _started;
  // The replaced hook is kept so that TearDown can put it back; the new-handler below is treated
  // the same way.
  _previous_invalid_parameter_hook = SetInvalidParameterHook(InvalidParameterHandler);
  GMutex::GLock hold(*this, kMutexTimeoutMs);
  if (!hold.GetHandle()) ThrowMutexTimeout(kGlobalSource, __LINE__);
  g_global.store(this);
  // The engine clock has a value from the start; ProcessRequest refreshes it with each request.
  _now.store(platform::NowSeconds());
  // A given name wins over the module's own file name, which is cut to 511 characters; with
  // neither, the fixed name is used.
  if (!module_name.IsEmpty()) {
    _module_path = module_name;
  } else if (module) {
    _module_path = GStr(platform::ModuleFileName().substr(0, kModuleFileNameMax - 1));
  } else {
    _module_path = kUnnamedModule;
  }
  _module = module;
  _previous_new_handler = std::set_new_handler(OutOfMemoryHandler);
  // Made here and not at first use, so that LoadSettings can set its limit; the lookups below
  // still test for null because TearDown resets it.
  _dnscache = std::make_unique<DNSCache>(platform::SystemResolver(), EngineDNSCacheHost());
  _qpc_frequency.store(platform::QueryPerformanceFrequency());
  hold.Release();
  // The engine's own thread-local slot: contexts of an earlier engine are
  // not handed out.
  GThreadState::RenewSlots();
  // From here on, code that knows only these interfaces reaches this engine. Each registration
  // needs its Withdraw in TearDown, or the interface would keep a pointer to a destroyed engine.
  GEngineLink::Register(this);
  GCacheHost::Register(this);
  GDBEnvSource::Register(this);
  GDBHost::Register(this);
  GPageHost::Register(this);
  GRequestHost::Register(this);
  GFuncsHost::Register(this);
  GComClassFinder::Register(this);
  GScriptHost::Register(this);
  RegisterScripting();
  RegisterPageStreamKinds();
}

GGlobal::~GGlobal() {
  GThreadState* thread = GThreadState::Current(false);
  GTracer* tracer = thread ? thread->GetTracer() : nullptr;
  // The teardown is a method of its own so that its trace scope has ended before the file name is
  // reset below.
  TearDown(tracer);
  // A trace name the teardown set stays with the thread only while its
  // trace is open.
  if (tracer) tracer->SetFileName(nullptr);
}

// The order follows the dependencies: the interfaces that requests use go first, then the
// background thread, then the sessions, which are written while the cache and the database
// contexts still exist. The services come next, and the database and cache interfaces are
// withdrawn last.
void GGlobal::TearDown(GTracer* tracer) {
  GTraceScope trace(tracer, "GGlobal::~GGlobal", "started at %s", LocalTimeText().c_str());
  if (tracer) tracer->SetFileName(kUnloadTrace);
  _unloading.store(true);
  // The withdrawals run in the reverse order of the constructor's registrations; the second group
  // is at the end of this method.
  GScriptHost::Withdraw(this);
  GComClassFinder::Withdraw(this);
  GFuncsHost::Withdraw(this);
  GRequestHost::Withdraw(this);
  GPageHost::Withdraw(this);
  if (_module) GLog::AppendErrorLog(GStr::Printf("unloading %s, pid %d", _module_path.c_str(), platform::ProcessId()));
  _winsock_state = 0;
  StopBackgroundThread();
  // The background thread is gone before its sessions: every changed
  // session is written, used recently or not.
  if (GSessionManager* sessions = _sessionmanager.exchange(nullptr)) {
    trace.Printf("Flushing sessions prior to deinitialization");
    // An engine exception from the last write must not leave the destructor; it is reported here
    // and the deletion still follows.
    RunAndReport([sessions] { sessions->GC(false, true); });
    trace.Printf("Deleting session manager");
    delete sessions;
  }
  // This waits until the background thread has stopped, because housekeeping walks this cache.
  _dnscache.reset();
  trace.Printf("Flushing COM entities");
  {
    // No request runs any more: a mutex that stays busy is reported, and the
    // entities are cleared all the same (a destructor cannot raise).
    GMutex::GLock hold(*this, kMutexTimeoutMs);
    if (!hold.GetHandle()) LogError(GStr::Printf("Teardown: the engine mutex was not had within %u ms", kMutexTimeoutMs));
    // Each entity is cleared before the map lets go of it, so one that is still referenced
    // elsewhere is emptied as well.
    _com_entities.ForEach([](const GStr&, const refptr<GComEntity>& entity) { entity->Clear(); });
    _com_entities.Clear();
    _com_classes_by_guid.clear();
  }
  // The directory connections kept for reuse close with the engine.
  platform::CloseIdleAdsConnections(true);
  {
    // Contexts close their connections while the environment still lives.
    std::lock_guard<std::mutex> hold(_db_contexts_lock);
    _default_dbcontext = nullptr;
    _dbcontexts.reset();
  }
  // Each exchange leaves null behind, and delete accepts null, so a service that was never made
  // needs no check.
  delete _cache.exchange(nullptr);
  delete _zenfuncs.exchange(nullptr);
  delete _action.exchange(nullptr);
  {
    std::lock_guard<std::mutex> hold(_statscs);
    delete _current_stats;
    _current_stats = nullptr;
    // The head of the finished chain is a member of the engine, so only the nodes behind it are
    // freed.
    FreeChain(_finished_stats.next);
    _finished_stats.next = nullptr;
  }
  // Reverting comes before the token is dropped, since HasRunAsToken answers from the token.
  if (HasRunAsToken()) platform::RevertToSelf();
  SetRunAsToken(nullptr);
  if (tracer) tracer->SetFileName(kUnloadOld);
  trace.Printf("Completed at %s", LocalTimeText().c_str());
  GDBHost::Withdraw(this);
  GDBEnvSource::Withdraw(this);
  GCacheHost::Withdraw(this);
  GEngineLink::Withdraw(this);
  // The engine's handlers go with it: the ones it replaced come back.
  std::set_new_handler(_previous_new_handler);
  SetInvalidParameterHook(_previous_invalid_parameter_hook);
  GGlobal* self = this;
  // The global pointer is cleared only if it still names this engine; one published by a later
  // engine stays.
  g_global.compare_exchange_strong(self, nullptr);
}

// Copies the values of one local GSettings object into the engine. The atomics, and the two values
// stored under their own locks, can be replaced while other threads read them; the plain members
// need that nobody reads them meanwhile.
void GGlobal::LoadSettings() {
  const bool has_module = _module != nullptr;
  const GSettings settings(_module_path, has_module, has_module);
  _regkey = settings.GetKeyPath();
  _source_dir = settings.GetSourceDir();
  _datafile = settings.GetDataFile();
  _auto_reload = settings.GetAutoReload();
  _rrdtool = settings.GetRRDTool();
  _log_directory = settings.GetLogDir();
  _request_log = settings.GetRequestLog();
  _error_log = settings.GetErrorLog();
  _trace_options.store(settings.GetTraceOptions());
  _rfs_dir = settings.GetRFSDir();
  _rfs_quota = settings.GetRFSQuota();
  _shared_dir = settings.GetSharedDir();
  _sysinfo_acl = settings.GetSysinfoACL();
  _db_contexts_path = settings.GetDBContextsKey();
  _default_context = settings.GetDefaultContext();
  _zivav_ident = settings.GetZivavIdent();
  _smtp_timeout.store(settings.GetSMTPTimeout());
  platform::SetAdsOptions(settings.GetADSIOptions());
  {
    std::lock_guard<std::mutex> hold(_sms_mailslot_lock);
    _sms_mailslot = settings.GetSMSMailslot();
  }
  _strip_whitespace = settings.GetStripWhitespace();
  if (_dnscache) _dnscache->SetLimit(settings.GetDNSCacheSize());
  // Zero means the built-in limit and not "unlimited": 0 becomes kDefaultInflateMaxBytes, while
  // 5000 stays 5000.
  const auto limit = [](uint32_t value) { return value != 0 ? value : kDefaultInflateMaxBytes; };
  _gunzip_max_bytes.store(limit(settings.GetGunzipMaxBytes()));
  _unzip_max_bytes.store(limit(settings.GetUnzipMaxBytes()));
  const uint32_t script_time_limit = settings.GetScriptTimeLimit();
  _script_time_limit.store(script_time_limit != 0 ? script_time_limit : kDefaultScriptTimeLimit);
  // Stored as read: unlike the time limit, a zero is not replaced here.
  _script_memory_limit.store(settings.GetScriptMemoryLimit());
  // Without a module, a source directory that the timed probe does not confirm counts as not set.
  // With a module the configured path is kept unprobed.
  if (!has_module && !_source_dir.IsEmpty() && !IsDirectoryTimed(_source_dir.c_str(), kSourceDirProbeSeconds)) {
    _source_dir.Empty();
  }
  // The list is parsed outside the lock and swapped in whole. A caller that got the earlier list
  // from GetSysinfoHosts keeps it alive through its shared pointer.
  auto sysinfo_hosts = std::make_shared<GHostList>();
  sysinfo_hosts->Parse(_sysinfo_acl.view());
  {
    std::lock_guard<std::mutex> hold(_sysinfo_hosts_lock);
    _sysinfo_hosts = std::move(sysinfo_hosts);
  }
  if (!_datafile.IsEmpty() && (_trace_options.load() & kUnbufferedTraceWrites)) {
    LogError("Warning: tracing is using unbuffered writes - this can affect performance!");
  }
}

std::shared_ptr<const GHostList> GGlobal::GetSysinfoHosts() const {
  std::lock_guard<std::mutex> hold(_sysinfo_hosts_lock);
  return _sysinfo_hosts;
}

// Never waits for the network: the first call for a new address usually gives an empty name, and a
// later one the name that housekeeping has found. Unlike FindHost, it also returns a name that is
// not confirmed.
GStr GGlobal::FindHostName(const GStr& address) {
  if (!_dnscache) return GStr();
  const refptr<DNSEntry> entry = _dnscache->Find(address, true);
  return entry ? entry->host_name : GStr();
}

// Both outputs are assigned on every path, so earlier text in them does not survive. The address
// can come back without a name, when the name is unknown or only claimed by the reverse lookup.
// With background false the caller may wait for the network.
void GGlobal::FindHost(const GStr& text, bool background, GStr& host_name, GStr& address) {
  const refptr<DNSEntry> entry = _dnscache ? _dnscache->Find(text, background) : nullptr;
  host_name = entry ? entry->TrustedName() : GStr();
  address = entry ? entry->address : GStr();
}

int GGlobal::MatchHostList(const GStr& list, const GStr& host) {
  if (!_dnscache) return GHostList::kNoMatch;
  // A list of 4097 bytes already takes this path and is parsed on each call, so long texts do not
  // fill the per-thread map.
  if (list.GetLength() > kParsedHostListBytes) {
    GHostList hosts;
    hosts.Parse(list.view());
    return hosts.Match(*_dnscache, host);
  }
  // Being per thread, the map needs no lock. Its key is the whole text, so an edited list is
  // simply a new key and cannot meet an outdated parse.
  thread_local std::unordered_map<std::string, GHostList> parsed;
  auto found = parsed.find(std::string(list.view()));
  if (found == parsed.end()) {
    // Clearing comes before the insertion, so found does not refer to an erased element: with 32
    // lists held, the 33rd leaves a map of one.
    if (parsed.size() >= kParsedHostListsKept) parsed.clear();
    found = parsed.emplace(std::string(list.view()), GHostList()).first;
    found->second.Parse(list.view());
  }
  return found->second.Match(*_dnscache, host);
}

void GGlobal::SetRunAsToken(std::unique_ptr<platform::LogonToken> token) {
  // The replaced token is destroyed under the lock too, and so not while ImpersonateRunAs is using
  // it. A null token clears the setting.
  std::lock_guard<std::mutex> hold(_runas_lock);
  _runas_token = std::move(token);
}

bool GGlobal::HasRunAsToken() const {
  std::lock_guard<std::mutex> hold(_runas_lock);
  return _runas_token != nullptr;
}

bool GGlobal::ImpersonateRunAs() const {
  std::lock_guard<std::mutex> hold(_runas_lock);
  if (!_runas_token) {
    // Sets the last error as a failing system call would, so the caller asks in one place for the
    // reason of either failure.
    platform::SetLastError(platform::ERROR_NO_TOKEN);
    return false;
  }
  return platform::ImpersonateLoggedOnUser(*_runas_token);
}

uint32_t GGlobal::NextSerial() {
  GMutex::GLock hold(*this, kMutexTimeoutMs);
  if (!hold.GetHandle()) ThrowMutexTimeout(kGlobalSource, __LINE__);
  // Hands out the current value and then advances: at 7 it returns 7 and leaves 8 for the next
  // caller.
  return _serial++;
}

void GGlobal::RaiseSerial(uint32_t next) {
  GMutex::GLock hold(*this, kMutexTimeoutMs);
  if (!hold.GetHandle()) ThrowMutexTimeout(kGlobalSource, __LINE__);
  // The counter is only ever raised here, so numbers already handed out do not come again: at 10,
  // a call with 8 changes nothing, and one with 15 makes 15 the next number.
  if (next > _serial) _serial = next;
}

bool GGlobal::InitWinsock() {
  GMutex::GLock hold(*this, kMutexTimeoutMs);
  if (!hold.GetHandle()) ThrowMutexTimeout(kGlobalSource, __LINE__);
  // The first call moves the state from 0 to 1 and later calls find it there; a state other than
  // these two gives false.
  if (_winsock_state == 0) _winsock_state = 1;
  return _winsock_state == 1;
}

void GGlobal::MarkUnhealthy(const char* text) {
  {
    std::lock_guard<std::mutex> hold(_failure_lock);
    // The first mark keeps its text; repeated calls only flush the traces again.
    if (!_unhealthy) {
      _unhealthy_message = text ? text : "Application has been marked as unhealthy!";
      _unhealthy = true;
    }
  }
  // The failure lock is already released here, so threads asking for the unhealthy message do not
  // wait for the trace files.
  ForEachThread(kUnhealthyFlushTryMs, [](GThread* thread) {
    if (GTracer* tracer = thread->GetTracer()) tracer->FlushTimed();
  });
}

GStr GGlobal::GetUnhealthyMessage() const {
  std::lock_guard<std::mutex> hold(_failure_lock);
  return _unhealthy_message;
}

// Leaves by a throw, so the call that was given the bad argument is not resumed. Null texts are
// replaced by a placeholder before they go into the message.
void GGlobal::InvalidParameterHandler(const char* expression, const char* function, const char* source_file,
                                      unsigned line) {
  constexpr const char kUnknown[] = "(unknown)";
  refptr<GErrMsg> message = new GErrMsg('W', 30);
  message->SetParam("expr", expression ? expression : kUnknown);
  message->SetParam("func", function ? function : kUnknown);
  message->SetParam("file", source_file ? source_file : kUnknown);
  message->SetParamInt("line", static_cast<long>(line));
  throw new GFatalExc(message.get(), true);
}

// Operator new calls its handler again and again until memory is found, so a handler that frees
// none has to throw.
void GGlobal::OutOfMemoryHandler() { throw GOutOfMemory(); }

double GGlobal::CountRate(const char* context, const GStr& name, int period) {
  return _rates.Update(context, name, period, 1.0, true)->GetRate();
}

GGlobal* GGlobal::Instance() { return g_global.load(); }

uint32_t GGlobal::ProcessRequest(platform::EXTENSION_CONTROL_BLOCK* block, const GStr& body) {
  // A restart holds the lock exclusively: requests wait until it is done.
  GRWLock::GReadLock restart_hold(_restart_lock, platform::kInfinite);
  // The clock is read after the lock is had, so a request that waited for a restart does not start
  // with an old time.
  SetNow(platform::NowSeconds());
  // The next request of the thread looks its context up in the map again.
  struct SlotClearer {
    // Runs on every way out, exceptions included, and before the restart lock is released, since
    // locals are destroyed in reverse order.
    ~SlotClearer() { GThreadState::ClearSlot(); }
  } clear_slot;
  // A handler that is set takes over the whole request: it gets the block without the body, and
  // the unhealthy report below is skipped.
  if (GRequestHandler* handler = request_handler_.load()) return handler->HandleRequest(block);
  const uint32_t status = GetThread(true)->RunRequest(block, body);
  // Asked after the request has run, so the very request that marks the application unhealthy is
  // followed by the report.
  if (const GStr unhealthy = GetUnhealthyMessage(); !unhealthy.IsEmpty()) {
    GHttpRequest::ReportUnhealthy(block, unhealthy);
  }
  return status;
}

void GGlobal::ReportUnrecoverableError(const GStr& text) {
  // A quick exit without the lock. The test is repeated under the lock below, because another
  // thread may have recorded its failure while this report was being built.
  if (_failed.load()) return;
  GStr report = GStr::Printf("Unrecoverable error at %s {thread %lX}", GTime().Format("%d.%m.%Y %H:%M:%S").c_str(),
                             platform::CurrentThreadId());
  GThreadState* thread = GThreadState::Current(false);
  if (GRequestLink* request = thread ? thread->GetRequestLink() : nullptr) {
    if (!request->GetPath().IsEmpty()) report += " while processing " + request->GetPath();
  }
  report += "\n" + text;
  std::lock_guard<std::mutex> hold(_failure_lock);
  if (_failed.load()) return;
  _failure_text += report;
  // The flag is set after the text, so whoever sees it can fetch a finished report.
  _failed.store(true);
  if (!_unhealthy) {
    // The health message gets the bare text without the line of time and thread; a text set
    // earlier by MarkUnhealthy stays.
    _unhealthy_message = text;
    _unhealthy = true;
  }
}

void GGlobal::SetFailed(const GStr& text) {
  std::lock_guard<std::mutex> hold(_failure_lock);
  // The first failure stays here too. Unlike ReportUnrecoverableError, this stores the text as
  // given and leaves the health message alone.
  if (_failed.load()) return;
  _failure_text = text;
  _failed.store(true);
}

GDBEnv& GGlobal::GetDBEnv() {
  std::lock_guard<std::mutex> hold(_db_env_lock);
  // The lock covers the making of the environment only; the caller uses the returned reference
  // without it.
  if (!_db_env) _db_env = std::make_unique<GDBEnv>();
  return *_db_env;
}

GStr GGlobal::GetFailureText() const {
  std::lock_guard<std::mutex> hold(_failure_lock);
  return _failure_text;
}

GStr GGlobal::GetFailureReason() const {
  std::lock_guard<std::mutex> hold(_failure_lock);
  // An explicit reason wins. Otherwise the first line stands in, which for a text from
  // ReportUnrecoverableError is the line with the time, the thread and the path.
  return _failure_reason.IsEmpty() ? FirstLine(_failure_text) : _failure_reason;
}

GCache* GGlobal::GetCache() {
  return LazyService(_cache, [] { return new GCache; }, __LINE__);
}

GSessionManager* GGlobal::GetSessionManager() {
  // The stored sessions are loaded before the manager is published, so that
  // no request meets a manager without them; the engine mutex stays free
  // meanwhile (the reload may wait for tables and identities).
  if (GSessionManager* manager = _sessionmanager.load(std::memory_order_acquire)) return manager;
  GTimedMutex::GLock creating(_sessionmanager_lock, kMutexTimeoutMs);
  if (!creating.IsHeld()) ThrowMutexTimeout(kGlobalSource, __LINE__);
  // Another thread may have published a manager while this one waited for the lock; without this
  // second look there would be two.
  if (GSessionManager* manager = _sessionmanager.load(std::memory_order_acquire)) return manager;
  const GInternalWork internal;
  auto manager = std::make_unique<GSessionManager>();
  try {
    manager->Reload();
  } catch (GFatalExc* failure) {
    // The sessions that could not be read are lost; the manager serves on.
    GExcHolder hold(failure);
    failure->Handled();
  }
  // The release store pairs with the acquire loads above: a thread that gets the pointer also sees
  // the reloaded sessions.
  _sessionmanager.store(manager.get(), std::memory_order_release);
  // Ownership passes from the local pointer to the member only now; TearDown deletes the manager.
  return manager.release();
}

ZenFuncs* GGlobal::ZenFuncPtr() {
  return LazyService(_zenfuncs, [] {
    // The local pointer owns the registry until it is filled, so a throw during the registration
    // does not leak it.
    auto registry = std::make_unique<ZenFuncs>(nullptr);
    RegisterEngineFunctions(*registry);
    return registry.release();
  }, __LINE__);
}

GStr GGlobal::GetSMSMailslot() const {
  std::lock_guard<std::mutex> hold(_sms_mailslot_lock);
  return _sms_mailslot;
}

refptr<ZenItem> GGlobal::AnalyzeSQLStatement(const GStr& sql) { return GThread::Current(true)->AnalyzeSQLStatement(sql); }

// Does not return. The file and line are the caller's and name the wait that failed; the other
// threads' stacks go along because one of them may be holding the lock.
void GGlobal::ThrowMutexTimeout(const char* source_file, int line) {
  GThreadState* thread = GThreadState::Current(false);
  GTraceScope trace(thread ? thread->GetTracer() : nullptr, "GGlobal::ThrowMutexTimeout", "file='%s', line=%d",
                    source_file, line);
  refptr<GErrMsg> message = new GErrMsg('W', 2, nullptr, GStr::Printf("%s:%d", source_file, line).c_str());
  // Every thread's trace is kept; the stacks of the others go into the
  // report.
  GStr threadinfo;
  // The thread map is itself tried for a limited time, since it may be busy as well; if it is not
  // had, the exception is thrown without the stacks.
  const bool listed = ForEachThread(kThreadInfoTryMs, [&](GThread* other) {
    trace.Printf("Getting info for thread %lX", other->GetThreadId());
    GTracer* tracer = other->GetTracer();
    if (!tracer) return;
    tracer->MarkKeep();
    if (other == thread) return;
    const GStr stack = tracer->DumpStack();
    if (stack.IsEmpty()) return;
    threadinfo.AppendFormat("Stack dump of thread %4lX:\n", other->GetThreadId());
    threadinfo += stack + "\n";
  });
  if (!listed) trace.Printf("_threadcs locked, unable to fetch info about other threads!");
  message->SetParam("threadinfo", threadinfo);
  throw new GFatalExc(message.get(), true);
}

void GGlobal::ReadDBContextSettings(const GStr& engine_key, bool check) {
  // The leading :: selects the free function; without it the name would mean this method.
  const DBContextSettings settings = ::ReadDBContextSettings(engine_key, check);
  _db_contexts_path = settings.path;
  _default_context = settings.default_context;
}

// The default context lives in a member of its own, the others in a map by name. A null name or
// "default" means the configured default, and so does that context's own name in any case: with
// "Main" configured, "MAIN" gives the same object. Null comes back only when the default is asked
// for and none is configured. A context that is not configured raises an error unless raw is set.
refptr<GDBContext> GGlobal::GetDBContext(const char* name, const GStr& connection_string, bool raw) {
  GTraceScope trace(ThreadTracer(), "GGlobal::GetDBContext", "context='%s'", name ? name : "(null)");
  GStr key = name ? name : "";
  const bool default_asked = !name || key.EqualsNoCase("default");
  if (default_asked) {
    if (_default_context.IsEmpty()) return nullptr;
    trace.Printf("Using the default context '%.128s'", _default_context.c_str());
    key = _default_context;
  }
  // Lower case makes the map's keys independent of spelling: "Sales" and "SALES" share one
  // context.
  key.MakeLower();
  refptr<GDBContext> context;
  if (!default_asked && (_default_context.IsEmpty() || !key.EqualsNoCase(_default_context.view()))) {
    GMutex::GLock hold(*this, kMutexTimeoutMs);
    if (!hold.GetHandle()) ThrowMutexTimeout(kGlobalSource, __LINE__);
    if (!_dbcontexts) {
      // In this method the map is changed under both the engine mutex and this lock, so a reader
      // holding either one sees it whole.
      std::lock_guard<std::mutex> guard(_db_contexts_lock);
      _dbcontexts = std::make_unique<StringHashMap<refptr<GDBContext>>>();
    }
    if (refptr<GDBContext>* found = _dbcontexts->Find(key.view())) {
      context = *found;
    } else {
      context = new GDBContext(key, connection_string, !raw);
      if (!raw && context->IsConfigured()) {
        GDBContext* shared = nullptr;
        // The default context is preferred as the one to share with, then the first match of the
        // walk; shared stays null when no context has the same source.
        if (_default_dbcontext && SameSource(_default_dbcontext.get(), context.get())) shared = _default_dbcontext.get();
        _dbcontexts->ForEach([&](const GStr&, const refptr<GDBContext>& other) {
          if (!shared && SameSource(other.get(), context.get())) shared = other.get();
        });
        context->Init(shared);
      }
      trace.Printf("adding DBContext '%s' to hash ", context->GetDisplayName().c_str());
      {
        std::lock_guard<std::mutex> guard(_db_contexts_lock);
        // Filed even when it is not configured: a later call finds it instead of building it
        // again, and the test at the end refuses it each time.
        _dbcontexts->Set(key, context);
      }
      context->SaveSanityCopy();
    }
  } else {
    while (!context) {
      // The mutex is tried for one second at a time for as long as it takes; unlike the branch
      // above, this one raises no time-out.
      GMutex::GLock hold(*this, kDefaultContextTryMs);
      if (!hold.GetHandle()) continue;
      // The first thread to get the mutex makes the context, and those that waited behind it find
      // it here.
      if (!_default_dbcontext) {
        refptr<GDBContext> made = new GDBContext(key, connection_string, !raw);
        if (!raw && made->IsConfigured()) made->Init(nullptr);
        made->SaveSanityCopy();
        std::lock_guard<std::mutex> guard(_db_contexts_lock);
        _default_dbcontext = made;
      }
      context = _default_dbcontext;
    }
  }
  context->CheckSanity();
  if (context->IsConfigured() || raw) return context;
  refptr<GErrMsg> message = new GErrMsg('D', 15);
  message->SetParam("context", key);
  throw new GFatalExc(message.get(), true);
}

refptr<GDBTable> GGlobal::GetTable(const GStr& table_name, const char* context_name, bool wait) {
  refptr<GDBContext> context = GetDBContext(context_name, GStr(), false);
  // Null here means that no default context is configured; a named context without a configuration
  // has already raised an error.
  return context ? context->DBTable(table_name, wait, false) : nullptr;
}

void GGlobal::InitAllTables(bool details) {
  if (refptr<GDBContext> context = GetDBContext(nullptr, GStr(), false)) context->InitAllTables(details);
  // The contexts are copied out so that this method does not hold the mutex while tables are read.
  // The counted pointers keep each context alive even if a flush clears the map meanwhile.
  std::vector<refptr<GDBContext>> named;
  {
    GMutex::GLock hold(*this, kMutexTimeoutMs);
    if (!hold.GetHandle()) ThrowMutexTimeout(kGlobalSource, __LINE__);
    if (_dbcontexts) {
      _dbcontexts->ForEach([&](const GStr&, const refptr<GDBContext>& context) { named.push_back(context); });
    }
  }
  for (const refptr<GDBContext>& context : named) context->InitAllTables(details);
}

// Reaches only contexts that already exist and makes none. The default one is copied out under the
// small lock and handled before the engine mutex is taken; the named ones are walked under the
// mutex.
void GGlobal::ReinitTable(const GStr& name) {
  GTraceScope trace(ThreadTracer(), "GGlobal::ReinitTable", "tablename = '%s'", name.c_str());
  refptr<GDBContext> default_context;
  {
    std::lock_guard<std::mutex> guard(_db_contexts_lock);
    default_context = _default_dbcontext;
  }
  // Contexts that are not configured have no tables.
  if (default_context && default_context->IsConfigured()) default_context->DBTable(name, true);
  GMutex::GLock hold(*this, kMutexTimeoutMs);
  if (!hold.GetHandle()) ThrowMutexTimeout(kGlobalSource, __LINE__);
  if (!_dbcontexts) return;
  _dbcontexts->ForEach([&](const GStr&, const refptr<GDBContext>& context) {
    if (context->IsConfigured()) context->DBTable(name, true);
  });
}

// The cache is marked first, so that the refreshes below read anew, and the contexts are dropped
// last and initialized again. The engine mutex is held throughout while InitAllTables takes it
// once more, so it has to let its owner in again.
void GGlobal::SetAllDirty() {
  GTraceScope trace(ThreadTracer(), "GGlobal::SetAllDirty");
  GMutex::GLock hold(*this, kMutexTimeoutMs);
  if (!hold.GetHandle()) ThrowMutexTimeout(kGlobalSource, __LINE__);
  GetCache()->SetAllDirty();
  // The objects every request reads are rebuilt at once, not at their next
  // use; one that fails keeps what it had (and tries again later), and the
  // first failure is thrown once the flush is complete.
  refptr<GCTranslation> translations;
  {
    std::lock_guard<std::mutex> guard(translations_lock_);
    translations = _translations;
  }
  GExcHolder failure;
  RefreshAfterFlush(_errors.get(), failure);
  RefreshAfterFlush(GetParams().get(), failure);
  RefreshAfterFlush(translations.get(), failure);
  RefreshAfterFlush(IdentityObject().get(), failure);
  trace.Printf("Flushing all database contexts");
  {
    std::lock_guard<std::mutex> guard(_db_contexts_lock);
    // A request that still holds a context keeps it through its counted pointer; later calls of
    // GetDBContext build new ones.
    _default_dbcontext = nullptr;
    if (_dbcontexts) _dbcontexts->Clear();
    // The time is set under the same lock that GetCacheFlushed takes, so a reader does not get a
    // half-written value.
    _cache_flushed.SetNow(false);
  }
  InitAllTables();
  // The housekeeping thread reads the tables' details anew, off this thread.
  if (BackgroundThread* thread = GetBackgroundThread(false)) thread->RequestTableReinit();
  if (failure) {
    failure->Unhandled();
    // The holder gives the exception up here, as it goes out of scope while the throw leaves the
    // method.
    throw failure.release();
  }
}

GDateTime GGlobal::GetCacheFlushed() const {
  std::lock_guard<std::mutex> guard(_db_contexts_lock);
  return _cache_flushed;
}

void GGlobal::AddTablePlaceholder(const GStr& name) { GetCache()->GetObj(name.c_str(), nullptr, GThread::NewCacheObj, true); }

void GGlobal::SetTablesDirty(const std::vector<GStr>& names) { GetCache()->SetDirty(names); }

void GGlobal::NotifyTableChanged(const GStr& name) {
  GetCache()->GetObj(name.c_str(), nullptr, GThread::NewCacheObj, true)->NotifyChanged();
}

GStr GGlobal::ExpandHook(const GStr& text) { return InterpolateString(GThread::Current(true)->GetRequest(), text); }

refptr<GDBContext> GGlobal::GetDefaultDBContext() {
  // The identity and rights loads ask for the context under the cache's
  // mutex, which a full flush takes while it holds the engine's mutex: a
  // context already made is therefore handed out without the engine's mutex.
  refptr<GDBContext> made;
  {
    std::lock_guard<std::mutex> guard(_db_contexts_lock);
    made = _default_dbcontext;
  }
  // With no context made yet, or one that is not configured, the long way through GetDBContext
  // makes it, returns null or raises the error.
  if (!made || !made->IsConfigured()) return GetDBContext(nullptr, GStr(), false);
  made->CheckSanity();
  return made;
}

refptr<IdentityNode> GGlobal::FindIdentity(int32_t id) {
  // The counted pointer keeps the identity object alive for the whole lookup; having none counts
  // as not found.
  refptr<GCIdentity> ident = IdentityObject();
  return ident ? ident->Find(id) : nullptr;
}

refptr<IdentityNode> GGlobal::FindEquivalentIdentity(const GStr& label) {
  refptr<GCIdentity> ident = IdentityObject();
  return ident ? ident->FindEquivalent(label) : nullptr;
}

void GGlobal::ThrowFileError(const GStr& detail) { ThrowInvalidDataFile(_datafile, detail); }
