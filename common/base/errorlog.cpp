// The engine's error log with duplicate suppression and the event-log
// fallback, and the use-counted error-log and request-log streams.
#include "common/base/errorlog.h"

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "common/base/datetime.h"
#include "common/base/regkey.h"
#include "common/base/strutil_escape.h"
#include "common/base/sysutil.h"
#include "common/base/enginelink.h"
#include "common/base/threadstate.h"
#include "platform/clock.h"
#include "platform/eventlog.h"
#include "platform/faultsignal.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/sysinfo.h"

namespace {

constexpr const char* kEventSource = "Morvance";
constexpr unsigned kEventId = 1073742824;  // 0x400003E8
// Repeats are recognised by this many leading characters, for this long.
constexpr size_t kCompareLength = 256;
constexpr int64_t kRepeatSeconds = 5;
// A line's header shows this much of the request's query.
constexpr size_t kHeaderQueryBytes = 256;

// One kept-open log file: the stream and how many users hold it.
struct SharedStream {
  std::FILE* stream = nullptr;
  uint16_t uses = 0;
};

// The log lock and what it guards.
std::mutex g_log_lock;
SharedStream g_error_log;
SharedStream g_request_log;

// The text logged last and when. Guarded by a lock of its own so that the
// check and the update are one step: two threads logging the same text at
// the same moment write it once.
std::mutex g_last_logged_lock;
GStr g_last_logged;
int64_t g_last_logged_time = 0;

// True when the text repeats the last logged one within the repeat time;
// otherwise it becomes the last logged text.
bool IsRepeat(const GStr& text, int64_t now) {
  const std::string_view head = text.view().substr(0, kCompareLength);
  std::lock_guard<std::mutex> hold(g_last_logged_lock);
  if (head == g_last_logged.view().substr(0, kCompareLength) && now - g_last_logged_time < kRepeatSeconds) {
    return true;
  }
  g_last_logged = text;
  g_last_logged_time = now;
  return false;
}

// Adds one use of the error log, opening it on first use; null (the use
// taken back, the open's error in *error) when it cannot be opened.
std::FILE* UseErrorLog(const GStr& setting, unsigned* error) {
  std::lock_guard<std::mutex> hold(g_log_lock);
  if (g_error_log.uses++ == 0) {
    const std::string name = ExpandLogName(setting);
    platform::SetFaultLogPath(name.c_str());
    g_error_log.stream = FOpenRetry(name.c_str(), "a");
    if (g_error_log.stream == nullptr) {
      *error = platform::GetLastError();
      g_error_log.uses = 0;
    }
  }
  return g_error_log.stream;
}

void DropUse(SharedStream* shared) {
  std::lock_guard<std::mutex> hold(g_log_lock);
  if (shared->uses == 0) return;
  if (--shared->uses == 0 && shared->stream != nullptr) {
    std::fclose(shared->stream);
    shared->stream = nullptr;
  }
}

}  // namespace

std::string ExpandLogName(const GStr& setting) {
  return platform::NativePath(GTime().Format(setting.c_str()).view());
}

void LogError(const GStr& text) {
  GEngineLink* global = GEngineLink::Get();
  if (global == nullptr) return;
  const int64_t now = platform::NowSeconds();
  global->SetNow(now);
  if (IsRepeat(text, now)) return;

  const GStr setting = global->GetErrorLogSetting();
  unsigned open_error = 0;
  if (!setting.IsEmpty()) {
    if (std::FILE* stream = UseErrorLog(setting, &open_error)) {
      GLog::FormatLine(stream, text);
      DropUse(&g_error_log);
      return;
    }
    ReportEventFallback(GStr::Printf("Unable to open logfile '%s': %s", setting.c_str(),
                                     Win32ErrorText(open_error).c_str()),
                        platform::EVENTLOG_ERROR_TYPE);
  }
  ReportEventFallback(text, platform::EVENTLOG_ERROR_TYPE);
  std::fprintf(stderr, "%s\n", text.c_str());
}

void ReportEventFallback(const GStr& text, unsigned type) {
  if (type == platform::EVENTLOG_ERROR_TYPE) std::fprintf(stderr, "%s\n", text.c_str());
  platform::EventSource* source = platform::RegisterEventSource(kEventSource);
  if (source == nullptr) {
    std::fprintf(stderr, "Could not register event source %s, error %ld\n", kEventSource,
                 static_cast<long>(platform::GetLastError()));
    return;
  }
  if (!platform::ReportEvent(source, type, 0, kEventId, text.c_str())) {
    std::fprintf(stderr, "ReportEvent() failed, error %ld\n", static_cast<long>(platform::GetLastError()));
  }
  if (!platform::DeregisterEventSource(source)) {
    std::fprintf(stderr, "DeregisterEventSource() failed, error %ld\n", static_cast<long>(platform::GetLastError()));
  }
}

std::FILE* GLog::OpenErrorLog() {
  GEngineLink* global = GEngineLink::Get();
  if (global == nullptr || global->GetErrorLogSetting().IsEmpty()) return nullptr;
  unsigned open_error = 0;
  return UseErrorLog(global->GetErrorLogSetting(), &open_error);
}

void GLog::CloseErrorLog() { DropUse(&g_error_log); }

std::FILE* GLog::AppendRequest() {
  GEngineLink* global = GEngineLink::Get();
  if (global == nullptr || global->GetRequestLogSetting().IsEmpty()) return nullptr;
  GStr failure;
  {
    std::lock_guard<std::mutex> hold(g_log_lock);
    if (g_request_log.uses++ > 0) return g_request_log.stream;
    const std::string name = ExpandLogName(global->GetRequestLogSetting());
    g_request_log.stream = platform::OpenForUpdate(name);
    if (g_request_log.stream != nullptr) return g_request_log.stream;
    g_request_log.uses = 0;
    failure = GStr::Printf("GLog::AppendRequest: Cannot write to '%s': %s", name.c_str(),
                           Win32ErrorText(platform::GetLastError()).c_str());
  }
  // Logged outside the log lock, which LogError takes itself.
  LogError(failure);
  return nullptr;
}

void GLog::CloseRequestLog() { DropUse(&g_request_log); }

void GLog::AppendErrorLog(const GStr& text) {
  GEngineLink* global = GEngineLink::Get();
  if (global == nullptr || global->GetErrorLogSetting().IsEmpty()) return;
  std::FILE* stream = std::fopen(ExpandLogName(global->GetErrorLogSetting()).c_str(), "a");
  if (stream == nullptr) return;
  FormatLine(stream, text);
  std::fclose(stream);
}

void GLog::PrepareFaultLog() {
  GEngineLink* global = GEngineLink::Get();
  const GStr setting = global ? global->GetErrorLogSetting() : GStr();
  platform::SetFaultLogPath(setting.IsEmpty() ? "" : ExpandLogName(setting).c_str());
}

void GLog::ResetCounts() {
  std::lock_guard<std::mutex> hold(g_log_lock);
  g_error_log.uses = 0;
  g_request_log.uses = 0;
}

void GLog::ForgetLastLoggedForTest() {
  std::lock_guard<std::mutex> hold(g_last_logged_lock);
  g_last_logged = GStr();
  g_last_logged_time = 0;
}

void GLog::FormatLine(std::FILE* stream, const GStr& text) {
  GDateTime now;
  now.SetNow(false);
  GStr bracket = now.Format(nullptr, 3);
  bracket.AppendFormat(" {%lX}", platform::CurrentThreadId());
  bool has_path = false;
  if (GThreadState* thread = GThreadState::Current(false)) {
    GRequestLink* request = thread->GetRequestLink();
    if (request && !request->GetPath().IsEmpty()) {
      has_path = true;
      bracket += " " + PrintableLogText(request->GetPath().view());
      if (!request->GetQueryString().IsEmpty()) {
        bracket += "?" + PrintableLogText(request->GetQueryString().view(), kHeaderQueryBytes);
      }
    }
    const GStr stack = thread->GetCallStack(true);
    if (!stack.IsEmpty()) bracket += ", while processing " + stack;
  }
  const GStr line = GStr::Printf("[%s]%c%s\n", bracket.c_str(), has_path ? '\n' : ' ', text.c_str());
  std::fwrite(line.c_str(), 1, line.GetLength(), stream);
  std::fflush(stream);
}
