// The request's request-log line with its later patches, and its time and
// processor accounting.
#include <algorithm>

#include "common/base/tracer.h"
#include "common/cache/cachehost.h"
#include "common/cache/profile.h"
#include "common/request/httpreq.h"
#include "common/request/requesthost.h"
#include "platform/clock.h"
#include "platform/perfcounter.h"
#include "platform/sysinfo.h"
#include "platform/threadtimes.h"

namespace {

// The line: start time (23 characters), remote host (column 24, 20 wide),
// user (column 45, 16 wide), the result (columns 62 to 80, "-" at 73), "s"
// (column 81) and the thread id (column 83), then method and path info.
constexpr const char kLogLineFormat[] = "%s %-20s %-16s ???        -       s %-6s %s %s";
constexpr size_t kLogHostColumn = 24;
constexpr size_t kLogHostWidth = 20;
// Thread times count 100-ns steps.
constexpr double kTimeUnitsPerMs = 10000;

// The result columns: status, level mark, bytes sent, flag, seconds; 19
// characters. Bytes from a million on are shown in KiB ("%5ldk"), from
// 100000 KiB on in MiB ("%5ldM"); statuses are cut to three digits and
// seconds to six, so the columns after the result stay in place.
constexpr const char kResultFormat[] = "%3d%2s %6s%c%6.*lf";
constexpr uint32_t kMaxExactBytes = 999999;
constexpr uint32_t kMaxKiB = 99999;
constexpr int kMaxStatus = 999;
constexpr double kMaxSeconds = 999999;

// How far a remote host longer than its column pushes the columns after it.
int64_t HostExcess(const GStr& host) {
  return host.GetLength() > kLogHostWidth ? static_cast<int64_t>(host.GetLength() - kLogHostWidth) : 0;
}

}  // namespace

void GHttpRequest::WriteLogLine() {
  if (!_host) return;
  const long thread_id = _thread ? _thread->GetThreadId() : platform::CurrentThreadId();
  const GStr thread_text = GStr::Printf("{%lX}", static_cast<unsigned long>(thread_id));
  GStr line = GStr::Printf(kLogLineFormat, _started.c_str(), _remote_host.c_str(), "?", thread_text.c_str(),
                           _method.c_str(), _url.c_str());
  if (!_query_string.IsEmpty()) line += "?" + _query_string;
  line += "\r\n";
  _logoffset = _host->WriteRequestLog(line, -1);
  if (GTracer* tracer = Tracer()) {
    tracer->PrintLine(GStr::Printf("Logging request at offset %ld", static_cast<long>(_logoffset)).c_str());
  }
  if (_logoffset >= 0) _logoffset += HostExcess(_remote_host);
  _host->WakeBackground();
}

GStr GHttpRequest::FormatLogResult(int status, int errorlevel, uint32_t bytes, char flag, double seconds) {
  const GStr mark = errorlevel > 0 ? GStr::Printf("/%d", std::min(errorlevel, 9)) : GStr();
  GStr sent;
  if (bytes <= kMaxExactBytes) {
    sent = GStr::Printf("%ld", static_cast<long>(bytes));
  } else if (bytes / 1024 <= kMaxKiB) {
    sent = GStr::Printf("%5ldk", static_cast<long>(bytes / 1024));
  } else {
    sent = GStr::Printf("%5ldM", static_cast<long>(bytes / (1024 * 1024)));
  }
  seconds = std::clamp(seconds, 0.0, kMaxSeconds);
  const int decimals = seconds < 10 ? 3 : seconds < 100 ? 2 : seconds < 1000 ? 1 : 0;
  return GStr::Printf(kResultFormat, std::clamp(status, 0, kMaxStatus), mark.c_str(), sent.c_str(), flag, decimals,
                      seconds);
}

char GHttpRequest::LogFlag(bool chunked, bool keepalive, bool compressed, bool failed) {
  if (failed) return '.';
  if (chunked) return keepalive ? (compressed ? '%' : '+') : (compressed ? '/' : '-');
  if (compressed) return keepalive ? 'z' : 'c';
  return keepalive ? '=' : ' ';
}

void GHttpRequest::PatchLogHost(const GStr& old_host) {
  if (_logoffset < 0 || !_host) return;
  if (_remote_host.GetLength() > std::max(old_host.GetLength(), kLogHostWidth)) return;
  const GStr text = GStr::Printf("%-*s", static_cast<int>(old_host.GetLength()), _remote_host.c_str());
  _host->WriteRequestLog(text, _logoffset - HostExcess(old_host) + static_cast<int64_t>(kLogHostColumn));
}

void GHttpRequest::PatchLogUser(const GStr& login) {
  if (_logoffset < 0 || !_host) return;
  _host->WriteRequestLog(GStr::Printf("%-16.16s", login.c_str()), _logoffset + kLogUserColumn);
}

double GHttpRequest::GetElapsedMs() {
  if (!_thread) return _elapsed_ms;
  const GCacheHost* cache_host = GCacheHost::Get();
  const int64_t frequency = cache_host ? cache_host->GetQpcFrequency() : 0;
  if (frequency > 0 && _qpc_start != 0) {
    _elapsed_ms = static_cast<double>(platform::QueryPerformanceCounter() - _qpc_start) * 1000 / frequency;
  } else {
    _elapsed_ms = static_cast<double>(Clock() - _start);
  }
  return _elapsed_ms;
}

void GHttpRequest::UpdateThreadTimes() {
  if (!_thread) return;
  const platform::ThreadTimes times = platform::GetThreadTimes();
  _kernel_ms = static_cast<double>(times.kernel - _kernel_start) / kTimeUnitsPerMs;
  _user_ms = static_cast<double>(times.user - _user_start) / kTimeUnitsPerMs;
}

void GHttpRequest::ShareThreadTimes(double elapsed_ms) {
  if (!_thread || elapsed_ms <= 0) return;
  // Readings in steps of a scheduler tick may sum above the clock's span.
  const double kernel_ms = std::max(GetKernelMs(), 0.0);
  const double user_ms = std::max(GetUserMs(), 0.0);
  const double span_ms = std::max(kernel_ms + user_ms, elapsed_ms);
  GProfileTimer::SetThreadCpuShares(kernel_ms / span_ms, user_ms / span_ms);
}

void GHttpRequest::UpdateClock() {
  const int64_t now = platform::NowSeconds();
  if (GEngineLink* engine = GEngineLink::Get()) engine->SetNow(now);
  if (!_stats || !_host || _host->GetStatsEnd(_stats) > now) return;
  UpdateThreadTimes();
  _host->AddStatsTimes(_stats, _kernel_ms - _kernel_booked_ms, _user_ms - _user_booked_ms);
  _kernel_booked_ms = _kernel_ms;
  _user_booked_ms = _user_ms;
  _host->ReleaseStats(_stats);
  _stats = _host->HoldCurrentStats();
}
