// Restarting the engine: the request for it, the restart itself on the
// background thread (which leaves an engine that handed over to a newer
// process halted), the reset that empties the engine for the next Init,
// the sleep of requests, which a pending restart cuts short, and the
// request that the hosting program stop.
#include <chrono>
#include <thread>
#include <vector>

#include "common/base/errorlog.h"
#include "common/base/gassert.h"
#include "common/base/tracer.h"
#include "common/cache/cache.h"
#include "common/db/dbcontext.h"
#include "common/host/bgthread.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "common/page/zenfuncs.h"
#include "platform/namedevent.h"

namespace {

// How long a restart waits for the restart lock and the engine mutex.
constexpr uint32_t kRestartLockMs = 5000;
constexpr uint32_t kRestartMutexMs = 500;
// The trace name of the thread that restarts.
constexpr char kRestartTrace[] = "restart.old";
// What requests are told while the engine restarts.
constexpr char kRestartingText[] =
    "The application is currently being restarted.\nPlease wait a moment and then try again!";
// What requests are told by an engine that handed over to a newer process,
// and the error-log line that says so once.
constexpr char kHandedOverText[] =
    "The application has been handed over to a newer process and stays halted in this one.";
constexpr char kHandedOverLine[] =
    "The engine stays halted: a newer process of the application has taken over";
// The longest slice of a sleep.
constexpr int kSleepSliceMs = 1000;
// The output error of a cancelled request.
constexpr unsigned kCancelledError = 1223;

// Whether a sleeping request may sleep on: there is none, or it was not
// aborted or cancelled, is open or internal, and its client is connected.
bool RequestGoesOn(GRequestLink* request) {
  if (!request) return true;
  return !request->IsAborted() && request->GetOutputError() != kCancelledError &&
         (request->IsConnected() || request->HasNoClient()) && request->IsClientConnected(false);
}

}  // namespace

void GGlobal::RequestRestart() {
  _restart_pending.store(true);
  BackgroundThread* thread = _bgthread.load();
  if (!thread) ThrowAssertFailure("_bgthread!=NULL", kSourceName, __LINE__);
  thread->RequestRestart();
}

void GGlobal::SetStopCallback(StopCallback stop) {
  std::lock_guard<std::mutex> hold(_stop_lock);
  _stop_callback = std::move(stop);
}

void GGlobal::RequestStop() {
  StopCallback stop;
  {
    std::lock_guard<std::mutex> hold(_stop_lock);
    stop = _stop_callback;
  }
  if (!stop) {
    LogError("An exit was asked for, but the program that hosts the engine cannot be stopped from here");
    return;
  }
  stop();
}

bool GGlobal::Restart() {
  GTracer* tracer = GThread::CurrentTracer();
  GTraceScope trace(tracer, "GGlobal::Restart");
  int long_running = 0;
  int normal = 0;
  {
    std::lock_guard<std::recursive_mutex> hold(_threadcs);
    _threads.ForEach([&](uint32_t, const refptr<GThread>& context) {
      if (!context || !context->HasRequest()) return;
      ++(context->IsRestartAware() ? long_running : normal);
    });
  }
  trace.Printf("Found %d long-running and %d normal requests", long_running, normal);
  if (long_running > 0 || normal > 0) return false;
  trace.Printf("Obtaining restart writelock");
  GRWLock::GWriteLock write_hold(_restart_lock, kRestartLockMs);
  if (!write_hold.GetLock()) {
    trace.Printf("Timeout while waiting - retry later..");
    return false;
  }
  if (_unloading.load()) return true;
  if (tracer) tracer->SetFileName(kRestartTrace);
  trace.Printf("Restart writelock obtained");
  GMutex::GLock hold(*this, kRestartMutexMs);
  if (!hold.GetHandle()) {
    trace.Printf("Failed to get mutex - retry later..");
    return false;
  }
  {
    std::lock_guard<std::mutex> failure_hold(_failure_lock);
    _failure_text = kRestartingText;
    _failed.store(true);
  }
  if (BackgroundThread* thread = _bgthread.load()) thread->CloseLogfiles();
  Reset();
  if (_hand_over.load() != kHandOverNone) {
    // Started again here, the engine would signal the newer process in
    // turn: it stays halted, and its requests get the halted engine's answer.
    {
      std::lock_guard<std::mutex> failure_hold(_failure_lock);
      _failure_text = kHandedOverText;
      _failed.store(true);
    }
    if (_hand_over.exchange(kHandOverDone) == kHandOverAsked) LogError(kHandedOverLine);
  }
  ++_restart_count;
  _restart_pending.store(false);
  _restarted.SetNow(false);
  return true;
}

bool GGlobal::ResumeAfterHandOver() {
  if (_hand_over.load() != kHandOverDone) return false;
  // The newer process keeps the application while it lives, also before it
  // holds the event (a process newer still may hold it then).
  if (platform::ProcessIsAlive(_newer_process.load())) return false;
  if (!platform::NamedEvent::Create(BackgroundThread::HandOverEventName(GetAppName()))) return false;
  {
    std::lock_guard<std::mutex> failure_hold(_failure_lock);
    _failure_text.Empty();
    _failed.store(false);
  }
  _hand_over.store(kHandOverNone);
  // A new generation: its background thread takes the event, and the
  // engine is started at once.
  ++_restart_count;
  LogError("The newer process of the application has ended: the engine starts again");
  return true;
}

void GGlobal::Reset() {
  if (!_initialized.load()) return;
  GTracer* tracer = GThread::CurrentTracer();
  GTraceScope trace(tracer, "GGlobal::Reset");
  // Queued rows are written before their log goes, not lost.
  if (_db_request_log) _db_request_log->Flush(true);
  if (_query_log) _query_log->Flush(true);
  _db_request_log.reset();
  _query_log.reset();
  _have_querylog.store(false);
  _exprlog.reset();
  _have_exprlog.store(false);
  {
    // Init reads the settings again, and with them the list.
    std::lock_guard<std::mutex> hold(_sysinfo_hosts_lock);
    _sysinfo_hosts.reset();
  }
  trace.Printf("Dropping database contexts");
  {
    // The default context stays, and with it the ODBC environment its
    // connections were made in.
    std::lock_guard<std::mutex> hold(_db_contexts_lock);
    _dbcontexts.reset();
  }
  trace.Printf("Deleting global cache");
  delete _cache.exchange(nullptr);
  _errors = nullptr;
  _have_errors.store(false);
  {
    std::lock_guard<std::mutex> hold(_params_lock);
    _params = nullptr;
  }
  {
    std::lock_guard<std::mutex> hold(translations_lock_);
    _translations = nullptr;
  }
  SetComponents(nullptr);
  _have_translation.store(false);
  {
    std::lock_guard<std::mutex> hold(_identities_lock);
    _identities = nullptr;
  }
  _have_ident.store(false);
  delete _zenfuncs.exchange(nullptr);
  // The contexts are let go after _threadcs: their teardown may take other
  // locks.
  std::vector<refptr<GThread>> dropped;
  {
    trace.Printf("Deleting threads");
    BackgroundThread* background = _bgthread.load();
    GThread* kept = background ? background->GetContext() : nullptr;
    std::lock_guard<std::recursive_mutex> hold(_threadcs);
    dropped = _threads.TakeAll();
    for (refptr<GThread>& context : dropped) {
      if (context && context.get() == kept) {
        _threads.Set(static_cast<uint32_t>(context->GetThreadId()), context);
        context = nullptr;
      }
    }
  }
  dropped.clear();
  // Contexts that were dropped are no longer reached through stale slots.
  GThreadState::RenewSlots();
  _request_log_writer.Close(tracer);
  GLog::ResetCounts();
  _initialized.store(false);
  _failed.store(false);
}

void GGlobal::Sleep(int milliseconds, GRequestLink* request) {
  SetBusyThreads(--_busy_threads);
  int left = milliseconds > 0 ? milliseconds : 0;
  do {
    const int slice = left < kSleepSliceMs ? left : kSleepSliceMs;
    if (_sleeper) {
      _sleeper(slice);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    }
    left -= slice;
  } while (left > 0 && !_restart_pending.load() && !_failed.load() && RequestGoesOn(request));
  SetBusyThreads(++_busy_threads);
}

void GGlobal::MarkThreadLongRunning() {
  if (GThread* thread = GetThread(true)) thread->SetRestartAware();
}
