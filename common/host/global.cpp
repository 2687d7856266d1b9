// The engine process object.
#include "common/host/global.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/base/datetime.h"
#include "common/base/errtables.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/regkey.h"
#include "common/base/sysutil.h"
#include "common/base/tracer.h"
#include "common/cache/c_ident.h"
#include "common/cache/cache.h"
#include "common/com/comentity.h"
#include "common/db/dbcontext.h"
#include "common/db/dbtable.h"
#include "common/host/requesthandler.h"
#include "common/host/thread.h"
#include "common/page/interpolate.h"
#include "common/page/zenfuncs.h"
#include "common/request/httpreq.h"
#include "platform/clock.h"
#include "platform/perfcounter.h"

namespace {

std::atomic<GGlobal*> g_global{nullptr};

constexpr int kSleepSliceMs = 1000;

// The source name that lock time-outs of this file report.
constexpr const char kSource[] = "global";

// The default context is made with short tries of the engine mutex.
constexpr uint32_t kDefaultContextTryMs = 1000;

// Subkey names starting with these characters are comments.
constexpr char kSkippedFirst[] = "_#;";

[[noreturn]] void ThrowConfigurationError(int number, const GStr& name, const char* type) {
  refptr<GErrMsg> message = new GErrMsg('C', number);
  message->SetParam("name", name);
  if (type) message->SetParam("type", type);
  throw new GFatalExc(message.get(), true);
}

// Whether two contexts name the same data source (without regard to case);
// a context without one matches none.
bool SameSource(GDBContext* a, GDBContext* b) {
  return a->GetSource() && b->GetSource() && GStr(a->GetSource()).EqualsNoCase(b->GetSource());
}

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
  GDBHost::Register(this);
}

GGlobal::~GGlobal() {
  {
    // Contexts close their connections while the environment still lives.
    std::lock_guard<std::mutex> hold(_db_contexts_lock);
    _default_dbcontext = nullptr;
    _dbcontexts.reset();
  }
  delete _cache.exchange(nullptr);
  delete _zenfuncs.exchange(nullptr);
  _com_entities.ForEach([](const GStr&, const refptr<GComEntity>& entity) { entity->Clear(); });
  _com_entities.Clear();
  GDBHost::Withdraw(this);
  GDBEnvSource::Withdraw(this);
  GCacheHost::Withdraw(this);
  GEngineLink::Withdraw(this);
  GGlobal* self = this;
  g_global.compare_exchange_strong(self, nullptr);
}

GThreadState* GGlobal::NewThreadContext() { return new GThread; }

double GGlobal::CountRate(const char* context, const GStr& name, int period) {
  return _rates.Update(context, name, period, 1.0, true)->GetRate();
}

GGlobal* GGlobal::Instance() { return g_global.load(); }

uint32_t GGlobal::ProcessRequest(platform::EXTENSION_CONTROL_BLOCK* block) {
  SetNow(platform::NowSeconds());
  GRequestHandler* handler = request_handler_.load();
  if (!handler) return platform::HSE_STATUS_ERROR;
  return handler->HandleRequest(block);
}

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
  if (!hold.GetHandle()) ThrowMutexTimeout(kSource, __LINE__);
  if (!_cache.load(std::memory_order_relaxed)) _cache.store(new GCache, std::memory_order_release);
  return _cache.load(std::memory_order_relaxed);
}

ZenFuncs* GGlobal::ZenFuncPtr() {
  if (ZenFuncs* funcs = _zenfuncs.load(std::memory_order_acquire)) return funcs;
  GMutex::GLock hold(*this, kMutexTimeoutMs);
  if (!hold.GetHandle()) ThrowMutexTimeout(kSource, __LINE__);
  if (!_zenfuncs.load(std::memory_order_relaxed)) _zenfuncs.store(new ZenFuncs(nullptr), std::memory_order_release);
  return _zenfuncs.load(std::memory_order_relaxed);
}

void GGlobal::ThrowMutexTimeout(const char* source_file, int line) {
  GThreadState* thread = GThreadState::Current(false);
  GTraceScope trace(thread ? thread->GetTracer() : nullptr, "GGlobal::ThrowMutexTimeout", "file='%s', line=%d",
                    source_file, line);
  refptr<GErrMsg> message = new GErrMsg('W', 2, nullptr, GStr::Printf("%s:%d", source_file, line).c_str());
  // The engine keeps no map of its threads: the calling thread is the one it
  // knows, and its own stack is not part of the report.
  if (thread) {
    trace.Printf("Getting info for thread %lX", thread->GetThreadId());
    if (GTracer* tracer = thread->GetTracer()) tracer->MarkKeep();
  }
  message->SetParam("threadinfo", GStr());
  throw new GFatalExc(message.get(), true);
}

void GGlobal::ReadDBContextSettings(const GStr& engine_key, bool check) {
  const GStr path = engine_key + "\\Database Contexts";
  GRegKey key(platform::HKEY_LOCAL_MACHINE, path, false);
  if (!key.IsOpen() && check) {
    refptr<GErrMsg> message = new GErrMsg('C', 1);
    message->SetParam("name", GStr::Printf("HKEY_LOCAL_MACHINE\\%s", path.c_str()));
    message->SetParam("reason", key.ErrorText());
    message->SetParam("user", GetTokenUserName(false, false));
    throw new GFatalExc(message.get(), true);
  }
  _db_contexts_path = path;
  _default_context = key.GetString("Default Context", "");
  if (!_default_context.IsEmpty()) return;
  std::vector<GStr> names;
  const int count = key.GetSubKeyCount();
  for (int index = 0; index < count; ++index) {
    const char* name = key.EnumKey(index);
    if (!name) break;
    if (*name && !std::strchr(kSkippedFirst, *name)) names.push_back(name);
  }
  if (names.size() == 1) {
    _default_context = names[0];
  } else if (names.size() > 1 && check) {
    ThrowConfigurationError(16, GStr::Printf("HKEY_LOCAL_MACHINE\\%s\\Default Context", path.c_str()), "REG_SZ");
  }
}

refptr<GDBContext> GGlobal::GetDBContext(const char* name, const GStr& connection_string, bool raw) {
  GTraceScope trace(ThreadTracer(), "GGlobal::GetDBContext", "context='%s'", name ? name : "(null)");
  GStr key = name ? name : "";
  const bool default_asked = !name || key.EqualsNoCase("default");
  if (default_asked) {
    if (_default_context.IsEmpty()) return nullptr;
    trace.Printf("Using the default context '%.128s'", _default_context.c_str());
    key = _default_context;
  }
  key.MakeLower();
  refptr<GDBContext> context;
  if (!default_asked && (_default_context.IsEmpty() || !key.EqualsNoCase(_default_context.view()))) {
    GMutex::GLock hold(*this, kMutexTimeoutMs);
    if (!hold.GetHandle()) ThrowMutexTimeout(kSource, __LINE__);
    if (!_dbcontexts) {
      std::lock_guard<std::mutex> guard(_db_contexts_lock);
      _dbcontexts = std::make_unique<StringHashMap<refptr<GDBContext>>>();
    }
    if (refptr<GDBContext>* found = _dbcontexts->Find(key.view())) {
      context = *found;
    } else {
      context = new GDBContext(key, connection_string, !raw);
      if (!raw && context->IsConfigured()) {
        GDBContext* shared = nullptr;
        if (_default_dbcontext && SameSource(_default_dbcontext.get(), context.get())) shared = _default_dbcontext.get();
        _dbcontexts->ForEach([&](const GStr&, const refptr<GDBContext>& other) {
          if (!shared && SameSource(other.get(), context.get())) shared = other.get();
        });
        context->Init(shared);
      }
      trace.Printf("adding DBContext '%s' to hash ", context->GetDisplayName().c_str());
      {
        std::lock_guard<std::mutex> guard(_db_contexts_lock);
        _dbcontexts->Set(key, context);
      }
      context->SaveSanityCopy();
    }
  } else {
    while (!context) {
      GMutex::GLock hold(*this, kDefaultContextTryMs);
      if (!hold.GetHandle()) continue;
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
  return context ? context->DBTable(table_name, wait, false) : nullptr;
}

void GGlobal::InitAllTables() {
  if (refptr<GDBContext> context = GetDBContext(nullptr, GStr(), false)) context->InitAllTables();
  std::vector<refptr<GDBContext>> named;
  {
    GMutex::GLock hold(*this, kMutexTimeoutMs);
    if (!hold.GetHandle()) ThrowMutexTimeout(kSource, __LINE__);
    if (_dbcontexts) {
      _dbcontexts->ForEach([&](const GStr&, const refptr<GDBContext>& context) { named.push_back(context); });
    }
  }
  for (const refptr<GDBContext>& context : named) context->InitAllTables();
}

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
  if (!hold.GetHandle()) ThrowMutexTimeout(kSource, __LINE__);
  if (!_dbcontexts) return;
  _dbcontexts->ForEach([&](const GStr&, const refptr<GDBContext>& context) {
    if (context->IsConfigured()) context->DBTable(name, true);
  });
}

void GGlobal::SetAllDirty() {
  GTraceScope trace(ThreadTracer(), "GGlobal::SetAllDirty");
  GMutex::GLock hold(*this, kMutexTimeoutMs);
  if (!hold.GetHandle()) ThrowMutexTimeout(kSource, __LINE__);
  GetCache()->SetAllDirty();
  trace.Printf("Flushing all database contexts");
  {
    std::lock_guard<std::mutex> guard(_db_contexts_lock);
    _default_dbcontext = nullptr;
    if (_dbcontexts) _dbcontexts->Clear();
    _cache_flushed.SetNow(false);
  }
  InitAllTables();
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
  if (!made || !made->IsConfigured()) return GetDBContext(nullptr, GStr(), false);
  made->CheckSanity();
  return made;
}

refptr<IdentityNode> GGlobal::FindIdentity(int32_t id) {
  refptr<GCIdentity> ident = IdentityObject();
  return ident ? ident->Find(id) : nullptr;
}

refptr<IdentityNode> GGlobal::FindEquivalentIdentity(const GStr& label) {
  refptr<GCIdentity> ident = IdentityObject();
  return ident ? ident->FindEquivalent(label) : nullptr;
}

void GGlobal::ThrowFileError(const GStr& detail) { ThrowInvalidDataFile(_datafile, detail); }
