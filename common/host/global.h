// GGlobal: the engine's one process object, reached through a process-wide
// pointer that is null before the engine exists and after its teardown.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "common/base/datetime.h"
#include "common/base/enginelink.h"
#include "common/base/gstr.h"
#include "common/base/hashmap.h"
#include "common/base/locks.h"
#include "common/base/refptr.h"
#include "common/base/zendata.h"
#include "common/base/zenregexp.h"
#include "common/cache/appdatatarget.h"
#include "common/cache/c_ident.h"
#include "common/cache/c_errors.h"
#include "common/cache/c_param.h"
#include "common/cache/c_translation.h"
#include "common/cache/cachehost.h"
#include "common/cache/profile.h"
#include "common/com/comclassfinder.h"
#include "common/com/scripthost.h"
#include "common/db/dbenv.h"
#include "common/db/dbhost.h"
#include "common/funcs/funcshost.h"
#include "common/host/componentsource.h"
#include "common/host/querylog.h"
#include "common/page/c_components.h"
#include "common/page/exprlog.h"
#include "common/host/reqlog.h"
#include "common/host/rrdstats.h"
#include "common/host/threadmap.h"
#include "common/page/pagehost.h"
#include "common/page/tsscope.h"
#include "common/request/rates.h"
#include "common/request/requesthost.h"
#include "platform/clock.h"
#include "platform/isapi.h"
#include "platform/logon.h"

class BackgroundThread;
class GAction;
class DNSCache;
class GHostList;
class GCache;
class ZenFuncs;
class GComClass;
class GComEntity;
class GComTypeLib;
class GDBContext;
class GDBTable;
class GErrTextOverride;
class GRequestHandler;
class GSession;
class GSessionManager;
class GHttpRequest;
class GTraceScope;
class GTracer;
class GThread;

// The engine object is the engine the foundation sees (GEngineLink), the one
// the object cache serves (GCacheHost), the owner of the database
// environment (GDBEnvSource) and the engine the database layer serves
// (GDBHost): it registers itself in each role when made and withdraws when
// it ends. It also keeps what its application data file brings
// (GAppDataTarget). Its own mutex (GSync) guards the lazily made services and
// the database contexts.
class GGlobal : public RefBase_TS,
                public GSync,
                public GProfile,
                public GEngineLink,
                public GCacheHost,
                public GDBEnvSource,
                public GDBHost,
                public GPageHost,
                public GRequestHost,
                public GFuncsHost,
                public GComClassFinder,
                public GScriptHost,
                public GAppDataTarget {
 public:
  // Creates the engine object for the module (null: none) and makes it the
  // process's engine. The built-in message tables are registered first;
  // the engine's invalid-parameter hook and new-handler replace those in
  // place until the teardown puts them back. The module name (the service
  // passes the application name) names the engine key; without one it is
  // the module's file name, else "unnamed.dll".
  GGlobal(void* module, const GStr& module_name);
  ~GGlobal() override;

  // The engine object, or null.
  static GGlobal* Instance();

  // Makes the engine serve requests: reads the settings, logs the start
  // (once per process also recovers crashed traces and measures bcrypt),
  // loads the application data file and builds the common application
  // objects from the tables of the default database context. Returns
  // whether the engine is initialised; never throws. A failure is kept as
  // the failure text (replacing the previous one) and logged; what the
  // steps before it made stays. When the engine mutex is not had within
  // the initialisation time-out, returns at once without any text.
  bool Init();
  // Called as the last step of a successful Init.
  virtual void OnInitialized() {}
  bool IsInitialized() const { return _initialized.load(); }
  // The engine mutex time-out of Init (tests shorten it).
  void SetInitTimeoutForTest(uint32_t milliseconds) { _init_timeout_ms = milliseconds; }

  // The operating system's name: the registry's Windows product name, when
  // present, else the os-release name; " x64" on x86-64 and the service
  // pack text, when there is one, follow.
  void GetProductName();
  const GStr& GetOSName() const { return _os_name; }
  // Registers the module as the event-log message source (quiet registry
  // writes).
  void RegisterEventSource();
  // Reports in the error log the traces that a crashed predecessor left in
  // the log directory and deletes them; traces a live process holds locked
  // are left alone, and other "tmp_" files older than a week are deleted.
  void RecoverCrashTraces();

  // Bcrypt iterations per second measured at the first start (0 before).
  double GetBcryptRate() const { return _bcrypt_rate.load(); }
  double GetBcryptSpeed() const override { return GetBcryptRate(); }
  void RaiseBcryptSpeed(double achieved) override;
  // Tests: sets the measured speed as the first start would.
  void SetBcryptRateForTest(double rate) { _bcrypt_rate.store(rate); }
  // The identities object, null without one.
  refptr<GCIdentity> GetIdentities() const;
  // 0 without the table "session", 1 with it, 2 when it also has the
  // column "servername".
  int GetSessionTable() const override { return _session_table.load(); }
  void SetSessionTable(int level) { _session_table.store(level); }
  bool HasQueryLogTable() const { return _have_querylog.load(); }
  bool HasExprlogTable() const { return _have_exprlog.load(); }

  // Restarts performed since the process started.
  int GetRestartCount() const { return _restart_count; }
  // Which engine object of the process this is (the first made is 1), so
  // that a host tells a new object from an earlier one freed at the same
  // address.
  uint64_t GetObjectNumber() const { return _object_number; }

  // The one action object, made by CreateAction on first use and deleted by
  // the teardown.
  GAction* GetAction() override;
  virtual GAction* CreateAction();
  // The sysinfo pages' access by the host list of "sysinfo acl" (every host
  // before the settings were read).
  int MatchSysinfoHosts(const GStr& host) override;
  GProfile* GetEngineProfile() override { return this; }
  // The component definitions for actions; null while the engine keeps
  // no registry.
  GComponentSource* GetComponentSource() override { return GetComponents() ? &component_source_ : nullptr; }
  // A finished request: its row of the database request log (when there is
  // that log), and its leaving, told to the housekeeping thread.
  void AddRequestLogRow(GHttpRequest& request, bool compressed) override;
  void LeaveRequest() override;

  // The housekeeping thread of the current restart generation. Without
  // create: null while unloading or when it is missing, ended, stuck or of
  // an older generation. With create, under the engine mutex, an older
  // generation's thread is asked to exit and freed, a stuck one is
  // abandoned (kept until it ends) and a new one is started.
  BackgroundThread* GetBackgroundThread(bool create);
  // A request entered: counted by the housekeeping thread (made when
  // missing), which a request wakes after writing its log line.
  void EnterRequest() override;
  void WakeBackground() override;
  // Request-log lines go through the housekeeping thread's writer (made
  // when missing).
  int64_t WriteRequestLog(const GStr& text, int64_t offset) override;
  // A client's host name from the DNS cache, looked up in the background:
  // empty until the cache knows it.
  GStr FindHostName(const GStr& address) override;
  // Matches host against the host list text through the DNS cache.
  int MatchHostList(const GStr& list, const GStr& host) override;
  // The built-ins' names and addresses: the DNS cache's entry of text.
  void FindHost(const GStr& text, bool background, GStr& host_name, GStr& address) override;
  // Requests count their times with the system's elapsed-time clock.
  int64_t ClockMs() const override { return platform::clock_ms(); }
  bool ClockMoved(int64_t* tick) const override { return platform::CoarseClockMoved(tick); }

  // Writes the main sysinfo page to the request; the short form (the
  // error page) shows only why the engine does not serve requests. Writes
  // the body only: the caller sets the status.
  void Display(GRequestLink* request, bool short_form) override;

  // Flags the main page shows: a restart is asked for, the registry key or
  // the data file changed since they were read.
  void SetRestartPending(bool pending) { _restart_pending.store(pending); }
  bool IsRestartPending() const override { return _restart_pending.load(); }
  void SetSettingsChanged(bool changed) { _settings_changed.store(changed); }
  bool HasSettingsChanged() const { return _settings_changed.load(); }
  void SetDataFileChanged(bool changed) { _datafile_changed.store(changed); }
  // GFuncsHost: the file area. Bytes used in it (0: unknown); its root and
  // quota as LoadSettings copied them, or as a test sets them.
  void SetRFSUsage(uint32_t bytes) override { _rfs_usage.store(bytes); }
  uint32_t GetRFSUsage() const override { return _rfs_usage.load(); }
  void LowerRFSUsage(uint32_t bytes) override;
  void SetRFSArea(const GStr& root, uint32_t quota) {
    _rfs_dir = root;
    _rfs_quota = quota;
  }
  // Counts a new request and returns its id.
  uint32_t CountRequest() override { return _request_counter.fetch_add(1) + 1; }
  uint32_t GetRequestCount() const override { return _request_counter.load(); }
  // Counts a completed request of the final error level (0 to 4) at the
  // engine time.
  void CountErrorLevel(int level) override;

  // Minute statistics. Every operation holds _statscs.
  // The record of the current minute: the first call after the minute's
  // end moves the old record to the finished chain and begins a new one.
  RRDStatsRecord* GetCurrentStats();
  // The current record with its holder count raised; the holder lets go
  // with an atomic decrement of the holders.
  RRDStatsRecord* HoldCurrentStats() override;
  // Lets go of a held record.
  void ReleaseStats(RRDStatsRecord* record) override { record->holders.fetch_sub(1); }
  int64_t GetStatsEnd(const RRDStatsRecord* record) const override { return record->end; }
  // Adds kernel and user milliseconds to a held record.
  void AddStatsTimes(RRDStatsRecord* record, double kernel, double user) override;
  // Adds one request (cache hit and parsed are 0 or 1) with its times in
  // milliseconds to the current record.
  void AddRequestStats(int cache_hit, int parsed, double wall, double kernel, double user) override;
  // A new request-queue length, time-weighted into the current record.
  void SetQueueLength(int32_t length);
  // The busy-thread count: the minute's peak, and the load averages
  // ("sys::load"/"requests" over 60, 300 and 1800 seconds).
  void SetBusyThreads(int32_t count);
  // Adds delta to the busy-thread count and records the new count.
  void ChangeBusyThreads(int32_t delta);
  // The finished records no request holds any more, oldest first, cut off
  // the chain (null: none, also while the oldest is held); the caller frees
  // them with FreeChain.
  RRDStatsRecord* TakeFinishedStats();
  // The processor clock of the statistics (milliseconds); tests replace it.
  using StatsClock = int64_t (*)();
  void SetStatsClockForTest(StatsClock clock) { _stats_clock = clock; }

  const GStr& GetAppName() const override { return _module_path; }
  void* GetModule() const { return _module; }

  // Reads the engine key (GSettings: checked, and with the "run as" logon,
  // when the engine has a module) and only then copies the settings into
  // the engine, so a failed load keeps the previous ones. Without a module a
  // source directory that is not a directory is dropped. Gives the DNS
  // cache its limit. Warns in the error log when a data file is set and
  // tracing writes unbuffered.
  virtual void LoadSettings();

  // Settings copied by LoadSettings that no setter above covers.
  bool GetAutoReload() const { return _auto_reload; }
  const GStr& GetRRDTool() const { return _rrdtool; }
  const GStr& GetRFSDir() const override { return _rfs_dir; }
  // Bytes; 0 read-only, 0xFFFFFFFF no limit.
  uint32_t GetRFSQuota() const override { return _rfs_quota; }
  const GStr& GetSysinfoACL() const { return _sysinfo_acl; }
  // The hosts that may see the sysinfo pages: "sysinfo acl" as parsed by
  // the last settings load (null before one).
  std::shared_ptr<const GHostList> GetSysinfoHosts() const;
  // The process's DNS cache, made with the engine and deleted by its
  // teardown (null afterwards).
  DNSCache* GetDNSCache() const { return _dnscache.get(); }
  const GStr& GetZivavIdent() const { return _zivav_ident; }
  bool GetStripWhitespace() const override { return _strip_whitespace; }
  void SetStripWhitespace(bool strip) { _strip_whitespace = strip; }

  // Keeps the token of the "run as" account that the settings loader
  // logged on; the teardown reverts the tearing-down thread and drops it.
  void SetRunAsToken(std::unique_ptr<platform::LogonToken> token);
  bool HasRunAsToken() const;
  // Makes the calling thread run as that account; false (last error set)
  // when there is none or the system refuses.
  bool ImpersonateRunAs() const;

  // Whether requests are served: initialised and not halted.
  bool IsReady() const override { return _initialized.load() && !_failed.load(); }
  // The local time the engine was made.
  const GDateTime& GetStarted() const override { return _started; }
  // The destructor has begun.
  bool IsUnloading() const { return _unloading.load(); }

  // The next process-wide serial number (the first is 1), under the engine
  // mutex.
  uint32_t NextSerial() override;
  void RaiseSerial(uint32_t next) override;
  // The session manager, made on first use (LazyService) and deleted by
  // the teardown.
  GSessionManager* GetSessionManager() override;
  // Starts the sockets once per engine; whether they work. Sockets need no
  // start-up here, so this only records the state.
  bool InitWinsock() override;

  // Keeps the first reason the engine is unhealthy (text, or for null
  // "Application has been marked as unhealthy!"); every call flushes (and
  // makes write-through) the trace of every thread context, unless the
  // thread map stays locked for a second.
  void MarkUnhealthy(const char* text) override;
  // The first reason kept, empty while healthy.
  GStr GetUnhealthyMessage() const;

  // The engine's invalid-parameter hook: raises a counted W030 with "expr",
  // "func", "file" ("(unknown)" for null texts) and "line".
  [[noreturn]] static void InvalidParameterHandler(const char* expression, const char* function,
                                                   const char* source_file, unsigned line);
  // The engine's new-handler: throws GOutOfMemory (W004 at the request
  // boundary).
  [[noreturn]] static void OutOfMemoryHandler();

  // A lazily made service: returns the published object without locking;
  // otherwise takes the engine mutex (W002 at line of this file when it is
  // not had in kMutexTimeoutMs), looks again, makes it and publishes it.
  template <class Service, class Make>
  Service* LazyService(std::atomic<Service*>& slot, Make make, int line) {
    if (Service* service = slot.load(std::memory_order_acquire)) return service;
    GMutex::GLock hold(*this, kMutexTimeoutMs);
    if (!hold.GetHandle()) ThrowMutexTimeout(kSourceName, line);
    if (Service* service = slot.load(std::memory_order_relaxed)) return service;
    Service* made = make();
    slot.store(made, std::memory_order_release);
    return made;
  }
  // The source name that this file's lock time-outs report.
  static constexpr const char kSourceName[] = "global";

  // The only way a request enters the engine: runs the request of the
  // control block synchronously on the calling thread's context, through
  // the block's callbacks, holding the restart lock shared, and returns its
  // extension status (2 with keep-alive, else 1). The engine time is
  // stamped first; while the engine is unhealthy every request tells the
  // server so afterwards. A request handler, when one is set, takes the
  // request instead. body, when given, holds the block's bytes (lpbData) as
  // the server keeps them: the request shares it rather than copying them.
  uint32_t ProcessRequest(platform::EXTENSION_CONTROL_BLOCK* block, const GStr& body = GStr());

  // The handler that takes the requests of ProcessRequest in place of the
  // engine (not owned; null: none); the bridge's tests set one. It must
  // outlive its use.
  void SetRequestHandler(GRequestHandler* handler) { request_handler_.store(handler); }
  bool HasRequestHandler() const { return request_handler_.load() != nullptr; }

  // The error-log file setting (may hold strftime fields; empty: no file).
  const GStr& GetErrorLogSetting() const override { return _error_log; }
  void SetErrorLogSetting(const GStr& path) { _error_log = path; }

  // The request-log file setting (may hold strftime fields; empty: no file).
  const GStr& GetRequestLogSetting() const override { return _request_log; }
  void SetRequestLogSetting(const GStr& path) { _request_log = path; }

  // The engine time (seconds since 1970): set when the engine is made, at
  // every request entry, by commits, connection use and every error-log
  // line; idle and age checks and cached objects compare against it.
  int64_t GetNow() const override { return _now.load(std::memory_order_relaxed); }
  void SetNow(int64_t seconds) override { _now.store(seconds, std::memory_order_relaxed); }

  // The local time of the last full flush of the cache; the engine's start
  // until then.
  GDateTime GetCacheFlushed() const override;

  // The time-out of the engine mutex.
  static constexpr uint32_t kMutexTimeoutMs = 30000;
  // The process-wide object cache, made on first use under the engine mutex.
  GCache* GetCache() override;
  // The registry of built-in functions, made and filled on first use under
  // the engine mutex; only read afterwards.
  ZenFuncs* ZenFuncPtr() override;
  // GFuncsHost: the database built-ins.
  refptr<ZenItem> AnalyzeSQLStatement(const GStr& sql) override;
  // GFuncsHost: the compression built-ins' limits, from the settings.
  uint32_t GetGunzipMaxBytes() const override { return _gunzip_max_bytes.load(); }
  uint32_t GetUnzipMaxBytes() const override { return _unzip_max_bytes.load(); }
  // GScriptHost: the script blocks' limits, from the settings, and their
  // stop on a restart, a failure or the engine's unloading.
  uint32_t GetScriptTimeLimit() const override { return _script_time_limit.load(); }
  uint32_t GetScriptMemoryLimit() const override { return _script_memory_limit.load(); }
  bool ShouldScriptsStop() const override {
    return _restart_pending.load() || _failed.load() || _unloading.load();
  }
  // GFuncsHost: mail and SMS, from the settings.
  uint32_t GetSMTPTimeout() const override { return _smtp_timeout.load(); }
  GStr GetSMSMailslot() const override;
  // The engine keeps no expression log of its own yet: timings of
  // expressions are not recorded.
  bool HasExprLog() const override { return false; }

  // The source and shared directories and the application data file
  // setting ("datafile"); empty when not set.
  const GStr& GetSourceDir() const override { return _source_dir; }
  void SetSourceDir(const GStr& path) { _source_dir = path; }
  const GStr& GetSharedDir() const override { return _shared_dir; }
  void SetSharedDir(const GStr& path) { _shared_dir = path; }
  const GStr& GetDataFile() const override { return _datafile; }
  void SetDataFile(const GStr& path) { _datafile = path; }

  // The engine key's path below HKEY_LOCAL_MACHINE ("SOFTWARE\...").
  const GStr& GetRegKey() const override { return _regkey; }
  void SetRegKey(const GStr& path) { _regkey = path; }

  // Whether the application has an identity table and translations (set
  // during start-up when their objects are made).
  bool HasIdentities() const override { return _have_ident.load(std::memory_order_relaxed); }
  void SetHaveIdentities(bool have) { _have_ident.store(have, std::memory_order_relaxed); }
  bool HasTranslations() const override { return _have_translation.load(std::memory_order_relaxed); }
  void SetHaveTranslations(bool have) { _have_translation.store(have, std::memory_order_relaxed); }
  // Whether the application has access rights and group memberships (set
  // during start-up when their objects are made).
  bool HasRights() const override { return _have_rights.load(std::memory_order_relaxed); }
  void SetHaveRights(bool have) { _have_rights.store(have, std::memory_order_relaxed); }
  bool HasGroupMembers() const override { return _have_group_members.load(std::memory_order_relaxed); }
  void SetHaveGroupMembers(bool have) { _have_group_members.store(have, std::memory_order_relaxed); }
  // The default database context (GetDBContext of none), without the
  // engine's mutex once it is made.
  refptr<GDBContext> GetDefaultDBContext() override;

  // Counts per second of the performance counter (0: none, and profiling
  // shows no run times).
  int64_t GetQpcFrequency() const override { return _qpc_frequency.load(std::memory_order_relaxed); }
  void SetQpcFrequency(int64_t frequency) { _qpc_frequency.store(frequency, std::memory_order_relaxed); }

  // Re-reads the definition of the named table of the default database
  // context; there is none to re-read before database contexts exist.
  void ReinitTable(const GStr& name) override;
  // Identities by id and by rights label, through the cache's "ident"
  // object; none without it.
  refptr<IdentityNode> FindIdentity(int32_t id) override;
  refptr<IdentityNode> FindEquivalentIdentity(const GStr& label) override;

  // The directory of the trace files (empty: no tracing to files).
  const GStr& GetLogDirectory() const override { return _log_directory; }
  void SetLogDirectory(const GStr& path) { _log_directory = path; }

  // The trace options (GTracer option bits): the override when it is not
  // negative, else the setting. Read by every thread's tracer.
  uint32_t GetTraceOptions() const override {
    const long override_options = _trace_options_override.load();
    return override_options >= 0 ? static_cast<uint32_t>(override_options) : _trace_options.load();
  }
  void SetTraceOptions(uint32_t options) { _trace_options.store(options); }
  // A negative override gives the setting back its effect.
  void SetTraceOptionsOverride(long options) override { _trace_options_override.store(options); }

  Rates& GetRates() override { return _rates; }
  double CountRate(const char* context, const GStr& name, int period) override;

  // The application's own error texts, or null when it has none.
  GErrTextOverride* GetErrorTexts() const override { return _error_texts; }
  void SetErrorTexts(GErrTextOverride* texts) { _error_texts = texts; }

  // Thread contexts (global_threads.cpp). The calling thread's context: the
  // thread-local slot first, without a lock; else, under _threadcs, the
  // living context the map holds for the thread id, which the slot then
  // keeps; else with create AddThread(), without it null. A slot holding a
  // foundation-only context gives null without create and is taken over
  // with it.
  GThread* GetThread(bool create);
  GThreadState* GetThreadContext(bool create) override;
  // Under _threadcs: the map's living context for the calling thread, or a
  // new one (CreateThread) entered under the thread id and put into the
  // slot. A dead context under the id (a recycled id) is replaced and let
  // go. The overload enters the new context under another id, as a
  // recycled one would come.
  GThread* AddThread();
  GThread* AddThread(uint32_t thread_id);
  // Makes the context of a thread that enters the engine.
  virtual GThread* CreateThread();
  // Calls visit(context) for every context of the map under _threadcs when
  // it can be had within timeout_ms; false (nothing visited) otherwise.
  bool ForEachThread(uint32_t timeout_ms, const std::function<void(GThread*)>& visit);
  // The number of entries of the map and its buckets.
  size_t GetThreadCount();
  size_t GetThreadBuckets();

  // The requests of the thread contexts, under _threadcs. By id: the
  // first context whose request (running or stand-alone) has that engine
  // request id, null when none. The descriptions (GetInfo) of every request
  // still open or internal, with an id of at least 1 and, when session is
  // given, bound to that session.
  refptr<GHttpRequest> FindRequestById(uint32_t request_id) override;
  refptr<ZenItem> FindRequests(GSession* session) override;

  // The housekeeping pass (global_gc.cpp), run by the background thread:
  // quick while requests are active, thorough otherwise. Every pass
  // advances the stagger counter (the first pass sees 1), collects the
  // sessions (thorough on a thorough pass or at counter 0), the DNS cache,
  // flushes the request log while the default database context has fewer
  // than 2 connections out, and looks at every thread context (a dead
  // one's context is deleted; _threadcs busy for 100 ms ends the pass).
  // After 30 s of the background run the pass ends; else the query-log
  // flush (counter 2, same condition), the rates (4), the object cache (6)
  // and the database contexts (8) follow, each every pass when thorough.
  void GC(bool thorough);
  // The steps GC runs on the engine's services; each does nothing while
  // its service is missing.
  enum class GCStep { kSessions, kDNS, kRequestLog, kQueryLog, kRates, kCache, kDBContexts };
  // Runs one step (thorough: the sessions' thorough sweep). Tests record
  // the steps run.
  virtual void RunGCStep(GCStep step, bool thorough);
  // The stagger counter the last pass saw.
  int GetGCCounter() const { return _gc_counter; }

  // The engine's sysinfo pages (global_pages.cpp). Their actions are
  // carried out only for a POST with the form's token (actionguard.h);
  // otherwise the page is shown. The threads page: one row per context,
  // with a cancel form for each other thread's request; with
  // "input::cancel" (a thread id) that thread's request is aborted and the
  // page redirects to itself. The database contexts page, with the form of
  // its flush ("input::flush" true: every context is dropped first). The
  // COM entities page.
  void DisplayThreads(GHttpRequest& request) override;
  void DisplayDatabases(GHttpRequest& request) override;
  void DisplayCOMCache(GHttpRequest& request) override;
  // The DNS cache's page and the statistics graphs' pages (rrdstats.h).
  void DisplayDNSCache(GHttpRequest& request) override;
  void DisplayRRD(GHttpRequest& request, const GStr& sub_path) override;
  // Files an entity under a further key (upper-cased) unless the key is
  // taken, under the engine mutex.
  void AddCOMEntity(const GStr& key, const refptr<GComEntity>& entity) override;

  // Unless the engine is halted already: appends "Unrecoverable error at
  // <local time> {thread <id>}", " while processing <path>" when the
  // thread's request has a path, a line feed and the text to the failure
  // text, halts the engine and keeps the text as the unhealthy reason when
  // there is none yet.
  void ReportUnrecoverableError(const GStr& text) override;
  bool HasFailed() const override { return _failed.load(); }
  GStr GetFailureText() const;
  // The failure in one line for a log line or a status text: the code,
  // title and first line of the text of the error that failed the last
  // start ("D020 Cannot connect to database: Cannot connect to datasource
  // 'app': connect failed"), else the first line of the failure text.
  GStr GetFailureReason() const;
  // Marks the engine failed with the text, unless it has failed already.
  void SetFailed(const GStr& text) override;

  // The process's ODBC environment, made on first use.
  GDBEnv& GetDBEnv() override;

  // The registry path of the database contexts (below HKEY_LOCAL_MACHINE).
  const GStr& GetDBContextsPath() const override { return _db_contexts_path; }
  void SetDBContextsPath(const GStr& path) { _db_contexts_path = path; }
  // The default database context's name (empty: none).
  const GStr& GetDefaultContextName() const override { return _default_context; }
  void SetDefaultContextName(const GStr& name) { _default_context = name; }
  // Reads where the database contexts are: the "Database Contexts" subkey
  // of the engine key (HKEY_LOCAL_MACHINE\engine_key) and its value
  // "Default Context". Without that value a single subkey (names starting
  // "_", "#" or ";" left out) is the default; with check, several give C016
  // and a subkey that cannot be opened C001.
  void ReadDBContextSettings(const GStr& engine_key, bool check);

  // The database context of the name (null or "default", without regard
  // to case: the default one, none when no default is named), made on
  // first use with the connection string (empty: from the registry) and,
  // unless raw, initialised, sharing the schema of the first context with
  // the same source. A context that is not configured raises D015 unless
  // raw.
  refptr<GDBContext> GetDBContext(const char* name, const GStr& connection_string, bool raw) override;
  // The table of the context of that name (null: the default one), or
  // null when there is no such context.
  refptr<GDBTable> GetTable(const GStr& table_name, const char* context_name, bool wait = false);
  // Lists the tables of the default context and then of every named one;
  // with details, reads the columns of every listed table not read yet.
  void InitAllTables(bool details = false);
  // Marks every cached object dirty, rebuilds at once the error texts, the
  // parameters, the translations and the identities, and drops the
  // database contexts, which are made anew on their next use; stamps the
  // time of the full flush and asks the housekeeping thread to read the
  // tables' details anew. A failed rebuild keeps what the object had; the
  // first such failure is thrown once the flush is complete.
  void SetAllDirty() override;

  // Raises W002 at source_file:line with "threadinfo": the open trace
  // scopes of every other thread context; every context's trace is kept.
  // When the thread map stays locked for 5 seconds the info stays empty.
  [[noreturn]] void ThrowMutexTimeout(const char* source_file, int line) override;

  // The object cache holds an object of each table's name.
  void AddTablePlaceholder(const GStr& name) override;
  // Hooks are expanded for the calling thread's request.
  GStr ExpandHook(const GStr& text) override;
  // A commit's written tables go to the object cache at once; a table whose
  // structure changed has its cached object notified.
  void SetTablesDirty(const std::vector<GStr>& names) override;
  void NotifyTableChanged(const GStr& name) override;
  // The database layer's wake-ups reach the current background thread.
  void RequestTableReinit() override;
  bool HasTableReader() override;
  int64_t GetTableReaderRunTime() override;

  // The query log, when the default context has the table "querylog"
  // (null: none; statements then log nothing). Kept until the teardown.
  DBQueryLog* GetQueryLog() const { return _query_log.get(); }
  void SetQueryLog(std::unique_ptr<DBQueryLog> log) { _query_log = std::move(log); }
  // The expression log, when the default context has the table "exprlog"
  // (null: none). Kept until the teardown.
  Exprlog* GetExprlog() const override { return _exprlog.get(); }

  // The request-log file writer: one per engine, so that a background
  // thread that replaces another carries on with its bytes and file.
  RequestLogWriter& GetRequestLogWriter() { return _request_log_writer; }
  // The database request log, when the default context has the tables
  // "reqlog_string" and "reqlog_row" (null: none).
  DBRequestLog* GetRequestLog() const { return _db_request_log.get(); }
  void SetRequestLog(std::unique_ptr<DBRequestLog> log) { _db_request_log = std::move(log); }

  // Restarts. RequestRestart marks a restart pending and wakes the
  // background thread, which must exist (else a failed assertion).
  // Restart (on the background thread) succeeds only when no request runs
  // and the restart lock (5000 ms) and then the engine mutex (500 ms) are
  // had: it closes the log files, resets the engine and counts the
  // restart. Reset (nothing unless initialised) drops what Init built but
  // the default database context; every thread context but the
  // background thread's and the caller's goes. ProcessRequest holds the
  // restart lock shared.
  void RequestRestart() override;
  bool Restart();
  void Reset();
  // A newer process of the application asked this one to exit (the
  // background thread's hand-over event): the restart it asks for leaves the
  // engine halted in this process while that process lives, so that no
  // start here takes the application back from it, and the background
  // threads made meanwhile neither take nor signal the hand-over event.
  // newer_process: the process id of the newer process (0: unknown).
  void HandOver(int newer_process = 0) {
    _newer_process.store(newer_process);
    _hand_over.store(kHandOverAsked);
  }
  bool IsHandedOver() const { return _hand_over.load() != kHandOverNone; }
  // For an engine halted by a hand-over: when the newer process has ended
  // and nobody holds the hand-over event, ends the halt, so that the next
  // request starts the engine again, and says so in the error log; true
  // then. False while the newer process lives, and for any other engine.
  bool ResumeAfterHandOver();
  // The local time of the last restart.
  const GDateTime& GetRestarted() const { return _restarted; }

  // The host's orderly stop: the program that hosts the engine registers
  // how it stops (null: it cannot be stopped from here), and RequestStop
  // asks it, from any thread; the host tears the engine down itself. Without
  // a registered stop the request is logged and refused.
  using StopCallback = std::function<void()>;
  void SetStopCallback(StopCallback stop);
  void RequestStop() override;

  // Waits up to milliseconds (a negative time once for 0) in slices of at
  // most one second, outside the busy-thread count; ends early when a
  // restart is pending, the engine has failed, or the request (null: none)
  // was aborted, cancelled (output error 1223), closed or lost its client.
  // The waiting function can be replaced for tests.
  void Sleep(int milliseconds, GRequestLink* request) override;
  using SleepFunction = std::function<void(int milliseconds)>;
  void SetSleepFunction(SleepFunction sleeper) { _sleeper = std::move(sleeper); }
  // The calling thread's context is marked restart-aware (made when
  // missing).
  void MarkThreadLongRunning() override;

  // PCRE's character tables: the process's, which outlive every engine
  // object (common/base/zenregexp.h).
  const unsigned char* GetRegexTables() const { return ::GetRegexTables(); }

  // The COM class of a ProgID (filed under the upper-cased name, and under
  // its ProgID when that differs), made and resolved on first use; S009
  // when no class answers to the name.
  refptr<GComClass> FindCOMClass(const GStr& name);
  // The COM cache as the automation bridge reaches it: the class of an
  // object's type information, by its GUID text. A new entry given type
  // information loads its members from it (outside the engine mutex) and is
  // also filed under its entity name.
  refptr<GComClass> FindCOMClass(const GStr& name, platform::ITypeInfo* info,
                                 const platform::TYPEATTR* attributes) override;
  // The same for the GUID of the attributes; a class filed under a GUID's
  // text is remembered by the GUID, so the next object of that type finds it
  // without the text.
  refptr<GComClass> FindCOMClassOfType(platform::ITypeInfo* info, const platform::TYPEATTR* attributes) override;
  // The entry of a type library, filed under its GUID text in upper case;
  // a new one reads the library (outside the engine mutex), filing its
  // interfaces also as "<alias>::<interface name>" when an alias is given.
  refptr<GComTypeLib> FindCOMLibrary(platform::ITypeLib* library, const char* alias) override;
  // The class "Msxml2.<short name>.<version>" of the newest MSXML. The first
  // call probes "Msxml2.DOMDocument.%d.0" from 6 down to 3 and logs a
  // warning below 4 (and below 3 that version 3.0 is required, keeping that
  // text as the version, so the lookup then fails with S009).
  refptr<GComClass> FindMSXMLClass(const GStr& short_name);
  // The MSXML major version found by the probe (0 before it ran).
  int GetMSXMLVersion() const override { return _msxml_version; }
  // An instance of FindMSXMLClass(short_name) made in process, and its
  // interface iid in *object (null when it has none).
  refptr<ZenObj> CreateMSXMLObject(const GStr& short_name, const platform::Guid& iid, void** object) override;
  // ThrowMsxmlParseError of the XML built-ins.
  [[noreturn]] void ThrowMSXMLParseError(platform::IXMLDOMDocument* document, platform::HRESULT result,
                                         const char* method, const char* file) override;
  const GStr& GetMSXMLVersionText() const { return _msxml_version_text; }

  // Raises C005 naming the application data file ("datafile"), with the
  // detail text; does not return.
  [[noreturn]] void ThrowFileError(const GStr& detail) override;

  // Loads the application data file ("datafile"; nothing when not set)
  // into the cache once its checksum matches, then appends "Checksum: "
  // and the digest to the header text and adds "hash" to "wadinfo". A file
  // that cannot be opened raises C006, a wrong checksum C005 "MD5 checksum
  // failed!", a malformed file the reader's C005.
  void LoadAppData();
  // Whether the application data file's checksum matches: the MD5, salted,
  // of every byte but the last 32, in lower-case hexadecimal, equals the
  // last 32. False when the file cannot be read. With digest given, it
  // receives the digest on success and an empty text otherwise.
  bool CheckAppData(GStr* digest) const;

  // What the application data file brought: its header text (with the
  // checksum line once loaded), version and "wadinfo" value (null before
  // a load).
  const GStr& GetWadInfo() const { return _wad_info; }
  int GetWadVersion() const { return _wad_version; }
  const refptr<ZenItem>& GetWadValues() const override { return _wad_values; }
  void SetWadInfo(const GStr& text) override { _wad_info = text; }
  void SetWadVersion(int version) override { _wad_version = version; }
  void SetWadValues(const refptr<ZenItem>& values) override { _wad_values = values; }

  // The application's error-text object and whether it has one; set by
  // the application data file or at start-up. The object is also the
  // source of the coded messages' application texts.
  const refptr<GCErrors>& GetErrorObject() const { return _errors; }
  bool HasErrorObject() const { return _have_errors.load(std::memory_order_relaxed); }
  void SetErrorObject(const refptr<GCErrors>& errors) override;

  // Start-up: the application parameters. With identities and the tables
  // "param_name", "param_value" and "param_selection" the parameters are
  // chosen per identity (and use those tables and "ident"); else they read
  // the table "param" when it exists. The object "param" replaces what the
  // cache held under that name, and its values are read at once.
  void InitParameters();
  // Start-up: when the table "errors" exists, the error texts: the object
  // "errors" of the application data file, else a new one, entered into the
  // cache and loaded.
  void InitErrorTexts();
  // The parameters, null before InitParameters.
  refptr<GCParam> GetParams() const override;
  // The scope "application" every request shares; null before Init.
  refptr<GTSScope> GetAppScope() const override { return _appscope; }
  bool HasParamTables() const override { return _param_tables.load(std::memory_order_relaxed); }
  // The engine's translation object, refreshed first when it is dirty;
  // null when the application has no translations.
  refptr<GCTranslation> GetTranslations() override;
  // Makes translations the engine's translation object and switches the
  // language support on (off for null).
  void SetTranslationObject(const refptr<GCTranslation>& translations) override;
  // The component registry the engine keeps (null: none).
  refptr<GCComponents> GetComponents() const override;
  void SetComponents(const refptr<GCComponents>& components);

 private:
  // Whether the default database context has the table (its listing is
  // waited for).
  bool TableExists(const char* name);
  // The teardown's steps; tracer is the calling thread's (null: none).
  void TearDown(GTracer* tracer);
  // The steps of Init after the settings, under the engine mutex.
  void InitSteps();
  // The identities, group members, rights, translations, query log and
  // session table steps of Init.
  void InitIdentities();
  void InitGroupMembersAndRights();
  void InitTranslations();
  // The component registry "/_components.xml": the cached one (from the
  // data file), else one built from the source directory's file; none when
  // that fails.
  void InitComponents();
  void InitLogsAndSessions();
  // Makes the application scope when there is none yet: strict when the
  // parameter "strict_varscopes" is a non-zero integer.
  void InitAppScope();
  // Sets the bcrypt speed from a timed hash, made once per process.
  void MeasureBcrypt(GTraceScope& trace);
  // Keeps text as the failure text and reason as the failure reason
  // (replacing both) and logs the text.
  void SetInitFailure(const GStr& text, const GStr& reason);
  // Recovers one crashed trace into the open error log.
  void RecoverTrace(std::FILE* log, const GStr& path, const GStr& name, int64_t mtime);
  // The main page's settings block.
  void DisplaySettings(GRequestLink* request);

  GStr _error_log;
  GStr _request_log;
  std::atomic<int64_t> _now{0};
  std::atomic<int64_t> _qpc_frequency{0};
  GStr _source_dir;
  GStr _shared_dir;
  GStr _datafile;
  std::atomic<bool> _have_ident{false};
  std::atomic<bool> _have_translation{false};
  std::atomic<bool> _have_rights{false};
  std::atomic<bool> _have_group_members{false};
  std::atomic<GCache*> _cache{nullptr};
  std::atomic<ZenFuncs*> _zenfuncs{nullptr};
  GStr _log_directory;
  std::atomic<uint32_t> _trace_options{0};
  std::atomic<long> _trace_options_override{-1};
  Rates _rates;
  GErrTextOverride* _error_texts = nullptr;
  std::atomic<bool> _failed{false};
  mutable std::mutex _failure_lock;
  GStr _failure_text;
  GStr _failure_reason;  // of the last failed start, empty otherwise
  std::mutex _db_env_lock;
  std::unique_ptr<GDBEnv> _db_env;
  GStr _db_contexts_path;
  GStr _default_context;
  // The contexts; changed under the engine mutex and _db_contexts_lock,
  // read under either.
  mutable std::mutex _db_contexts_lock;
  refptr<GDBContext> _default_dbcontext;
  std::unique_ptr<StringHashMap<refptr<GDBContext>>> _dbcontexts;
  GDateTime _cache_flushed;
  SleepFunction _sleeper;
  StringHashMap<refptr<GComEntity>> _com_entities;
  // The classes _com_entities holds under GUID texts, by GUID; emptied with
  // it (it never files a key again nor drops one while the engine lives).
  // Under the engine mutex, as the map.
  struct GuidBytesHash {
    size_t operator()(const platform::Guid& guid) const;
  };
  std::unordered_map<platform::Guid, refptr<GComClass>, GuidBytesHash> _com_classes_by_guid;
  GStr _msxml_version_text;
  int _msxml_version = 0;
  GStr _wad_info;
  int _wad_version = 0;
  refptr<ZenItem> _wad_values;
  GStr _regkey;
  refptr<GCErrors> _errors;
  std::atomic<bool> _have_errors{false};
  // Set once at start-up, read by every request.
  mutable std::mutex _params_lock;
  refptr<GCParam> _params;
  refptr<GTSScope> _appscope;
  std::atomic<bool> _param_tables{false};
  // Guards _translations.
  mutable std::mutex translations_lock_;
  refptr<GCTranslation> _translations;
  // Guards components_.
  mutable std::mutex components_lock_;
  refptr<GCComponents> components_;
  EngineComponentSource component_source_{*this};
  std::atomic<GRequestHandler*> request_handler_{nullptr};
  std::atomic<GAction*> _action{nullptr};
  std::unique_ptr<DBQueryLog> _query_log;
  std::unique_ptr<Exprlog> _exprlog;
  RequestLogWriter _request_log_writer;
  std::unique_ptr<DBRequestLog> _db_request_log;
  // Held shared by every request, exclusively by a restart.
  GRWLock _restart_lock;

  // The module and its name, and the settings that have no setter above.
  void* _module = nullptr;
  GStr _module_path;
  bool _strip_whitespace = false;
  bool _auto_reload = false;
  GStr _rrdtool;
  GStr _rfs_dir;
  uint32_t _rfs_quota = 0;
  GStr _sysinfo_acl;
  mutable std::mutex _sysinfo_hosts_lock;  // guards _sysinfo_hosts
  std::shared_ptr<const GHostList> _sysinfo_hosts;
  std::unique_ptr<DNSCache> _dnscache;
  GStr _zivav_ident;
  std::atomic<uint32_t> _smtp_timeout{kDefaultSMTPTimeout};
  mutable std::mutex _sms_mailslot_lock;  // guards _sms_mailslot
  GStr _sms_mailslot;
  // Guards _runas_token.
  mutable std::mutex _runas_lock;
  std::unique_ptr<platform::LogonToken> _runas_token;
  // State flags, read without a lock.
  std::atomic<bool> _initialized{false};
  std::atomic<bool> _unloading{false};
  // The first unhealthy reason; guarded by _failure_lock.
  GStr _unhealthy_message;
  bool _unhealthy = false;
  GDateTime _started;
  // Guarded by the engine mutex.
  uint32_t _serial = 1;
  int _winsock_state = 0;
  // Start-up state.
  uint32_t _init_timeout_ms = kInitMutexTimeoutMs;
  static constexpr uint32_t kInitMutexTimeoutMs = 20000;
  GStr _os_name;
  std::atomic<int> _restart_count{0};
  const uint64_t _object_number;
  std::atomic<BackgroundThread*> _bgthread{nullptr};
  std::atomic<GSessionManager*> _sessionmanager{nullptr};
  // Held while the session manager is made and its sessions reloaded.
  GTimedMutex _sessionmanager_lock;
  int _bgthread_generation = 0;
  // Stuck threads given up; each is freed once it has ended.
  std::vector<BackgroundThread*> _abandoned_bgthreads;
  // Stops and frees the background thread and the abandoned ones that ended.
  void StopBackgroundThread();
  GDateTime _restarted;
  // Guards _stop_callback.
  std::mutex _stop_lock;
  StopCallback _stop_callback;
  // Raised without a lock by compare-and-swap (RaiseBcryptSpeed).
  std::atomic<double> _bcrypt_rate{0};
  std::atomic<uint32_t> _gunzip_max_bytes{kDefaultInflateMaxBytes};
  std::atomic<uint32_t> _unzip_max_bytes{kDefaultInflateMaxBytes};
  std::atomic<uint32_t> _script_time_limit{kDefaultScriptTimeLimit};
  std::atomic<uint32_t> _script_memory_limit{kDefaultScriptMemoryLimit};
  std::atomic<bool> _restart_pending{false};
  // Where the hand-over to a newer process stands: none, asked for, or done
  // (the engine halted and said so in the error log).
  enum HandOverState : int { kHandOverNone, kHandOverAsked, kHandOverDone };
  std::atomic<int> _hand_over{kHandOverNone};
  std::atomic<int> _newer_process{0};  // the process id that asked for the hand-over
  std::atomic<bool> _settings_changed{false};
  std::atomic<bool> _datafile_changed{false};
  std::atomic<bool> _have_querylog{false};
  std::atomic<bool> _have_exprlog{false};
  std::atomic<int> _session_table{0};
  mutable std::mutex _identities_lock;
  refptr<GCIdentity> _identities;
  std::atomic<uint32_t> _rfs_usage{0};
  std::atomic<uint32_t> _request_counter{0};
  static constexpr int kErrorLevels = 5;
  std::atomic<uint32_t> _errlevel_count[kErrorLevels] = {};
  std::atomic<int64_t> _errlevel_last[kErrorLevels] = {};
  // The minute statistics, guarded by _statscs.
  std::mutex _statscs;
  RRDStatsRecord* _current_stats = nullptr;
  RRDStatsRecord _finished_stats;
  std::atomic<int32_t> _busy_threads{0};
  int32_t _queue_length = 0;
  int32_t _last_busy_count = 0;
  int64_t _last_busy_clock = 0;
  StatsClock _stats_clock = platform::clock_ms;
  // The housekeeping pass's stagger counter; only the background thread
  // runs passes.
  int _gc_counter = 0;
  // The thread contexts by thread id, guarded by _threadcs.
  std::recursive_mutex _threadcs;
  GThreadMap _threads;
  // What the constructor replaced, put back by the teardown.
  std::new_handler _previous_new_handler = nullptr;
  InvalidParameterHook _previous_invalid_parameter_hook = nullptr;
};
