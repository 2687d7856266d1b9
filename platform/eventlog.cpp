// Event sources over syslog.
#include "platform/eventlog.h"

#include <syslog.h>

#include <mutex>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace platform {

// An open event source: the ident its reports carry.
struct EventSource {
  std::string name;
};

namespace {

// syslog keeps one ident per process: a report opens it with the source's
// name and closes it again, one report at a time.
std::mutex g_syslog_lock;
EventLogSink* g_sink = nullptr;

int PriorityOf(unsigned type) {
  if (type == EVENTLOG_ERROR_TYPE) return LOG_ERR;
  if (type == EVENTLOG_WARNING_TYPE) return LOG_WARNING;
  return LOG_INFO;
}

}  // namespace

EventSource* RegisterEventSource(const char* source_name) {
  if (source_name == nullptr || *source_name == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return new EventSource{source_name};
}

bool ReportEvent(EventSource* source, unsigned type, unsigned, unsigned event_id, const char* text) {
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  const std::string message = text != nullptr ? text : "";
  std::lock_guard<std::mutex> hold(g_syslog_lock);
  if (g_sink != nullptr) {
    (*g_sink)(source->name, type, event_id, message);
    return true;
  }
  ::openlog(source->name.c_str(), LOG_PID, LOG_DAEMON);
  ::syslog(PriorityOf(type), "event %u: %s", event_id, message.c_str());
  ::closelog();
  return true;
}

bool DeregisterEventSource(EventSource* source) {
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  delete source;
  return true;
}

void SetEventLogSinkForTest(EventLogSink sink) {
  std::lock_guard<std::mutex> hold(g_syslog_lock);
  delete g_sink;
  g_sink = sink ? new EventLogSink(std::move(sink)) : nullptr;
}

}  // namespace platform
