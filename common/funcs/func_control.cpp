// The built-ins that control and observe requests, the engine and the
// trace: ending the caller's own request or cancelling another by its id,
// the client connection, times, call stack, statistics and log tag of a
// request; whether the engine runs, its unhealthy report, load averages,
// memory and free disk space; sleeping; and the calling thread's trace and
// the error log.
#include <algorithm>
#include <array>
#include <cmath>

#include "common/base/enginelink.h"
#include "common/base/errorlog.h"
#include "common/base/strutil_escape.h"
#include "common/base/sysutil.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/funcshost.h"
#include "common/funcs/functables.h"
#include "common/page/scope.h"
#include "common/request/httpreq.h"
#include "common/request/rates.h"
#include "common/request/requesthost.h"
#include "platform/files.h"
#include "platform/winerror.h"

namespace {

// The longest sleep a page may ask for (milliseconds).
constexpr int kMaxSleepMs = 60000;
// The decimals of the load averages.
constexpr int kLoadPrecision = 6;
// The decimals of elapsed milliseconds.
constexpr int kElapsedPrecision = 2;

// The request the calling thread serves, or null.
GHttpRequest* CallerRequest() { return dynamic_cast<GHttpRequest*>(GScopeStack::Current()); }

// The request a built-in with an optional id argument names: the caller's
// without an argument, else the running request whose engine id is the
// argument's whole number (none for ids below 1, NaN and numbers out of
// range included, and without an engine).
refptr<GHttpRequest> NamedRequest(const ZenItem& args) {
  if (args.GetCountOrNone() < 1) return CallerRequest();
  const int32_t id = FuncArgInt(args, 0);
  GFuncsHost* host = GFuncsHost::Get();
  if (id < 1 || !host) return nullptr;
  return host->FindRequestById(static_cast<uint32_t>(id));
}

// The calling thread's tracer, or null.
GTracer* CallerTracer() {
  GThreadState* thread = GThreadState::Current(false);
  return thread ? thread->GetTracer() : nullptr;
}

// request_abort and request_abort_immediately: the caller's own request is
// closed at once (with its errors shown for kShowErrors) and marked ended;
// another request named by id only learns that its output was cancelled,
// which its next connection check reports.
template <bool kShowErrors>
bool FuncRequestAbort(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  if (args.GetCountOrNone() < 1) {
    if (GHttpRequest* request = CallerRequest()) {
      request->Abort(kShowErrors, false);
      request->SetEnded(true);
    }
    return true;
  }
  if (const refptr<GHttpRequest> request = NamedRequest(args)) request->SetOutputError(platform::ERROR_CANCELLED);
  return true;
}

bool FuncRequestIsClientConnected(ZenItem& result, ZenItem& args) {
  const refptr<GHttpRequest> request = NamedRequest(args);
  result.SetBool(request && request->IsClientConnected(false));
  return true;
}

bool FuncRequestElapsedTime(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  const refptr<GHttpRequest> request = NamedRequest(args);
  if (!request) return true;
  result.SetNumber(std::round(request->GetElapsedMs() * 100) / 100, kElapsedPrecision);
  return true;
}

// The script position, followed by the saved call frames unless the
// argument is false.
bool FuncRequestCallstack(ZenItem& result, ZenItem& args) {
  const GThreadState* thread = GThreadState::Current(false);
  const bool with_frames = args.GetCountOrNone() == 0 || FuncArgBool(args, 0);
  const GStr stack = thread ? thread->GetCallStack(with_frames) : GStr();
  result.SetString(stack.c_str(), static_cast<long>(stack.GetLength()));
  return true;
}

// Gives the old flag; with an argument sets the new one.
bool FuncRequestIgnoreClientDisconnect(ZenItem& result, ZenItem& args) {
  GHttpRequest* request = CallerRequest();
  const bool old = request && request->GetIgnoreClientDisconnect();
  if (request && args.GetCountOrNone() > 0) request->SetIgnoreClientDisconnect(FuncArgBool(args, 0));
  result.SetBool(old);
  return true;
}

bool FuncRequestStats(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  if (const refptr<GHttpRequest> request = NamedRequest(args)) result.ShareData(*request->GetInfo());
  return true;
}

// Gives the old tag; with an argument sets the new one.
bool FuncRequestLogtag(ZenItem& result, ZenItem& args) {
  GHttpRequest* request = CallerRequest();
  const GStr old = request ? request->GetLogTag() : GStr();
  if (request && args.GetCountOrNone() > 0) request->SetLogTag(FuncArgText(args, 0));
  result.SetString(old.c_str(), static_cast<long>(old.GetLength()));
  return true;
}

// False once a restart is pending or the engine failed. The question marks
// the thread as running a long-running request, which a restart counts.
bool FuncServerIsRunning(ZenItem& result, ZenItem&) {
  GFuncsHost* host = GFuncsHost::Get();
  if (host) host->MarkThreadLongRunning();
  const GEngineLink* engine = GEngineLink::Get();
  result.SetBool(!(host && host->IsRestartPending()) && !(engine && engine->HasFailed()));
  return true;
}

// Asks the server of the caller's request to replace the worker; a request
// without a control block has no server to ask.
bool FuncServerSetUnhealthy(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  const GHttpRequest* request = CallerRequest();
  if (request && request->GetECB()) GHttpRequest::ReportUnhealthy(request->GetECB(), FuncArgText(args, 0));
  return true;
}

// The load averages decay on the engine clock, which the caller's request
// brings up to now first.
bool FuncServerLoad(ZenItem& result, ZenItem&) {
  if (GHttpRequest* request = CallerRequest()) request->UpdateClock();
  GRequestHost* host = GRequestHost::Get();
  std::array<double, std::size(kLoadRatePeriods)> load{};
  if (host) load = host->GetRates().LoadAverages();
  ClearResult(result);
  result.SetList();
  for (double average : load) result.ListAdd(*ZenItem::Number(average, kLoadPrecision), GStr(), true);
  return true;
}

bool FuncMemoryUsed(ZenItem& result, ZenItem&) {
  result.SetNumber(static_cast<double>(HeapUsageKB()) * 1024, 0);
  return true;
}

bool FuncDiskFree(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  uint64_t bytes = 0;
  if (platform::GetDiskFreeTotalBytes(std::string(FuncArgText(args, 0).view()), &bytes) == 0) {
    result.SetNumber(static_cast<double>(bytes), 0);
  }
  return true;
}

// Sleeps through the engine, which wakes in slices to end early when the
// client goes, the request is cancelled or a restart is asked for.
bool FuncSleep(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  GHttpRequest* request = CallerRequest();
  if (request) request->UpdateClock();
  const int milliseconds = std::clamp(FuncArgInt(args, 0), 0, kMaxSleepMs);
  if (GEngineLink* engine = GEngineLink::Get()) engine->Sleep(milliseconds, request);
  return true;
}

bool FuncTraceWrite(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  if (GTracer* tracer = CallerTracer()) tracer->PrintLine(FuncArgText(args, 0).c_str());
  return true;
}

bool FuncTraceRename(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  if (GTracer* tracer = CallerTracer()) tracer->SetFileName(FuncArgText(args, 0).c_str());
  return true;
}

// trace_options(n, true): the engine-wide default, then n becomes its
// override (negative: none). Otherwise the thread tracer's flags, set to n
// when given (negative: the engine-wide default); undef without a tracer.
bool FuncTraceOptions(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  const int count = args.GetCountOrNone();
  GFuncsHost* host = GFuncsHost::Get();
  if (count == 2 && FuncArgBool(args, 1)) {
    if (!host) return true;
    result.SetNumber(host->GetTraceOptions(), 0);
    const int32_t options = FuncArgInt(args, 0);
    host->SetTraceOptionsOverride(options < 0 ? -1 : options);
    return true;
  }
  GTracer* tracer = CallerTracer();
  if (!tracer) return true;
  result.SetNumber(tracer->GetFlags(), 0);
  if (count < 1) return true;
  const int32_t options = FuncArgInt(args, 0);
  if (options >= 0) {
    tracer->SetFlags(static_cast<uint32_t>(options));
  } else if (const GEngineLink* engine = GEngineLink::Get()) {
    tracer->SetFlags(engine->GetTraceOptions());
  } else {
    tracer->SetFlags(0);
  }
  return true;
}

// log_error(text): one line in the error log, its control bytes written as
// "\xNN" so that a client's text cannot end the line or forge another.
bool FuncLogError(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  LogError(PrintableLogText(FuncArgText(args, 0).view()));
  return true;
}

}  // namespace

const FuncTableRow kControlFunctions[] = {
    {"request_abort", FuncRequestAbort<true>, 0, {}},
    {"request_abort", FuncRequestAbort<true>, 1, {ZEN_NUMBER}},
    {"request_abort_immediately", FuncRequestAbort<false>, 0, {}},
    {"request_abort_immediately", FuncRequestAbort<false>, 1, {ZEN_NUMBER}},
    {"request_is_client_connected", FuncRequestIsClientConnected, 0, {}},
    {"request_is_client_connected", FuncRequestIsClientConnected, 1, {ZEN_NUMBER}},
    {"request_elapsed_time", FuncRequestElapsedTime, 0, {}},
    {"request_elapsed_time", FuncRequestElapsedTime, 1, {ZEN_NUMBER}},
    {"request_callstack", FuncRequestCallstack, 0, {}},
    {"request_callstack", FuncRequestCallstack, 1, {ZEN_BOOL}},
    {"request_ignore_client_disconnect", FuncRequestIgnoreClientDisconnect, 0, {}},
    {"request_ignore_client_disconnect", FuncRequestIgnoreClientDisconnect, 1, {ZEN_BOOL}},
    {"request_stats", FuncRequestStats, 0, {}},
    {"request_stats", FuncRequestStats, 1, {ZEN_NUMBER}},
    {"request_logtag", FuncRequestLogtag, 0, {}},
    {"request_logtag", FuncRequestLogtag, 1, {ZEN_STRING}},
    {"server_is_running", FuncServerIsRunning, 0, {}},
    {"server_set_unhealthy", FuncServerSetUnhealthy, 1, {ZEN_STRING}},
    {"server_load", FuncServerLoad, 0, {}},
    {"memory_used", FuncMemoryUsed, 0, {}},
    {"disk_free", FuncDiskFree, 1, {ZEN_STRING}},
    {"sleep", FuncSleep, 1, {ZEN_NUMBER}},
    {"trace_write", FuncTraceWrite, 1, {ZEN_STRING}},
    {"trace_rename", FuncTraceRename, 1, {ZEN_STRING}},
    {"trace_options", FuncTraceOptions, 0, {}},
    {"trace_options", FuncTraceOptions, 1, {ZEN_NUMBER}},
    {"trace_options", FuncTraceOptions, 2, {ZEN_NUMBER, ZEN_BOOL}},
    {"log_error", FuncLogError, 1, {ZEN_STRING}},
    {nullptr, nullptr, 0, {}},
};
