// The end of a request: the status it lacked, the result of its request-log
// line and its database row, its statistics, its expression timings, the
// count of its error level, the trace of an early error, and its detaching
// from thread and control block.
#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "common/base/datetime.h"
#include "common/base/errorlog.h"
#include "common/base/locks.h"
#include "common/base/tracer.h"
#include "common/cache/profile.h"
#include "common/page/pagepart.h"
#include "common/page/pagethread.h"
#include "common/request/httpreq.h"
#include "common/request/requesthost.h"
#include "platform/sysinfo.h"
#include "platform/winerror.h"

namespace {

// The result column of the request-log line.
constexpr int64_t kLogResultColumn = 62;
// Requests of the engine's first ones whose errors keep their trace.
constexpr uint32_t kEarlyRequests = 10;
constexpr int kUnauthorized = 401;
// Statuses above this count as errors for the early trace: 399 does not, 400 does.
constexpr int kLastGoodStatus = 399;
constexpr int kHighestLevel = 4;

constexpr const char kPageHead[] = "<html><head><title>Application Error</title></head>\n<body><h1>Application "
                                   "Error!</h1>\n<strong>";
constexpr const char kPageTail[] = "</strong>\n</body></html>\n";

}  // namespace

// Runs under the session lock. A missing status is supplied first, because the statistics, the log
// result and the error checks below read the status and byte counts it leaves. Thread and control
// block are dropped last, because the steps before still use them.
void GHttpRequest::Completed() {
  const std::lock_guard<std::recursive_mutex> hold(_sessionlock);
  GTraceScope trace(Tracer(), "GHttpRequest::Completed", nullptr);
  if (_status_code == 0 && _ecb) AnswerWithoutStatus();
  if (_in_main) {
    SupplyStatus("500 Request aborted unexpectedly", "Warning - The request in thread %lX aborted unexpectedly",
                 "The request aborted unexpectedly!");
  }
  // A page may have set the header itself, so either sign counts as compressed; here it affects
  // only the trace text and the log.
  const GStr* encoding = _response_headers.GetValue("Content-Encoding");
  const bool compressed = _gzip || (encoding && *encoding == "gzip");
  const char flag = LogFlag(_chunked, _keepalive, compressed, _bufstate == 5);
  // Without a host of its own the request falls back on the shared one, which may be null too,
  // hence the checks below.
  GRequestHost* host = _host ? _host : GRequestHost::Get();
  if (_bytes_generated > 0) {
    trace.Printf("Request generated %ld bytes, sent %ld bytes%s => %.0lf%%", static_cast<long>(_bytes_generated),
                 static_cast<long>(_bytes_output), compressed ? " (after compression)" : "",
                 static_cast<double>(_bytes_output) * 100 / _bytes_generated);
    if (GProfile* profile = host ? host->GetEngineProfile() : nullptr) {
      profile->AddOutputBytes(_bytes_generated, _bytes_output);
    }
  }
  UpdateThreadTimes();
  const double elapsed = GetElapsedMs();
  ShareThreadTimes(elapsed);
  // Turns milliseconds into a share of the elapsed time: at 250 ms elapsed it is 0.4, so 50 ms of
  // kernel time show as 20%. It stays 0 when no time elapsed, which avoids a division by zero.
  const double percent = elapsed > 0 ? 100 / elapsed : 0;
  trace.Printf("Thread CPU usage - kernel: %.0lf ms (%.1lf%%), user: %.0lf ms (%.1lf%%)", GetKernelMs(),
               GetKernelMs() * percent, GetUserMs(), GetUserMs() * percent);
  // Only time not yet booked is added, so nothing counts twice. A 304 is reported as such and
  // never as parsed.
  if (host) {
    host->AddRequestStats(_status_code == 304, _parsed && _status_code != 304, _elapsed_ms,
                          _kernel_ms - _kernel_booked_ms, _user_ms - _user_booked_ms);
  }
  trace.Printf("Total time waiting for DB statements: %.1lf ms (%.1lf%%)", GetDBWaitTime(), GetDBWaitTime() * percent);
  // Tests the member and not the fallback host, because LogResult dereferences _host.
  if (_ecb && _host) LogResult(compressed, flag);
  HandOverExprLog();
  const int level = GetErrorLevel();
  if (host && level >= 0 && level <= kHighestLevel) host->CountErrorLevel(level);
  GTracer* tracer = Tracer();
  if (tracer && level >= kHighestLevel) tracer->MarkKeep();
  // Request 3 ending with 404 gets a named trace file; with 401 it does not, nor does a request
  // whose id is 10 or more.
  if (tracer && _global_id < kEarlyRequests && _status_code > kLastGoodStatus && _status_code != kUnauthorized) {
    const long thread_id = _thread ? _thread->GetThreadId() : platform::CurrentThreadId();
    GDateTime now;
    now.SetNow(false);
    const GStr name = GStr::Printf("early_error_%s_%lX.err", now.Format("CCYYMMDD_hhmmss_fff", 0).c_str(),
                                   static_cast<unsigned long>(thread_id));
    tracer->SetFileName(name.c_str());
  }
  if (GPageThreadLink* page_thread = PageThread()) page_thread->SetCurrentPart(nullptr);
  // Output is released only once the semaphore is obtained; after a timeout a write may still be
  // using it, so it is left alone.
  if (GMutex::Acquire(_output_semaphore.GetHandle(), _output_wait_ms)) {
    ReleaseOutput();
  } else {
    LogError("CRASH ALERT: Timeout while waiting for callback from asynchronous write!");
    // A completion that still comes writes nothing more.
    _output_error = platform::ERROR_CANCELLED;
  }
  if (host) host->WakeBackground();
  _thread = nullptr;
  _ecb = nullptr;
  _connected_this_tick = false;
}

void GHttpRequest::AnswerWithoutStatus() {
  SupplyStatus("500 Unexpected statuscode", "Warning - The request in thread %lX did not give a valid status",
               "The request did not give a valid status");
}

// The log text is a printf format and must hold exactly one %lX, for the thread id. Headers are
// reset before the new status is set, so none of the failed page's headers go out with the error
// page.
void GHttpRequest::SupplyStatus(const char* status, const char* log_text, const char* page_text) {
  if (GTracer* tracer = Tracer()) tracer->MarkKeep();
  ResetResponseHeaders();
  HttpOK(status);
  const long thread_id = _thread ? _thread->GetThreadId() : platform::CurrentThreadId();
  LogError(GStr::Printf(log_text, static_cast<unsigned long>(thread_id)));
  WriteString(GStr(kPageHead) + page_text + kPageTail, true);
  Close(false, false);
}

void GHttpRequest::LogResult(bool compressed, char flag) {
  // Cleared after the release, so that the statistics are not given back twice.
  if (_stats) {
    _host->ReleaseStats(_stats);
    _stats = nullptr;
  }
  const GStr result = FormatLogResult(_status_code, GetErrorLevel(), _bytes_output, flag, _elapsed_ms / 1000);
  _host->AddRequestLogRow(*this, compressed);
  // The result overwrites its column within the line already logged: a line at offset 1000 is
  // patched at 1062. A negative offset means there is no line to patch.
  if (_logoffset >= 0) _host->WriteRequestLog(result, _logoffset + kLogResultColumn);
  _host->LeaveRequest();
}

void GHttpRequest::AddExprLogEntry(const GStr& expression, double milliseconds) {
  // Only requests of a client end with Completed, which hands the chain on.
  if (!_ecb) return;
  if (!_exprhead) {
    GRequestHost* host = _host ? _host : GRequestHost::Get();
    Exprlog* log = host ? host->GetExprlog() : nullptr;
    if (!log) return;
    // The first element is an empty head, so appending needs no special case for an empty chain;
    // it is never handed over itself.
    _exprhead = std::make_unique<ExprLogEntry>();
    _exprtail = _exprhead.get();
    _exprlog = log;
    // This use is held until HandOverExprLog drops it, after the entries are appended.
    log->AddUse();
  }
  auto* entry = new ExprLogEntry;
  entry->request_id = static_cast<int32_t>(_global_id);
  if (GPageThreadLink* page_thread = PageThread()) {
    if (const GPagePart* part = page_thread->GetCurrentPart()) entry->source = part->GetLocation();
    entry->line = page_thread->GetLine();
  }
  entry->expression = expression;
  entry->duration = milliseconds;
  _exprtail->next = entry;
  _exprtail = entry;
}

// Cuts the entries off the empty head before freeing it, so the log receives only real ones. Both
// pointers end up null, so a second call does nothing and a later entry would start a new chain.
void GHttpRequest::HandOverExprLog() {
  if (!_exprlog || !_exprhead) return;
  if (ExprLogEntry* first = std::exchange(_exprhead->next, nullptr)) _exprlog->Append(first);
  _exprhead.reset();
  _exprtail = nullptr;
  std::exchange(_exprlog, nullptr)->DropUse();
}
