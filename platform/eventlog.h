// The event log: reports of an event source go to syslog, with the source
// as the ident and the event identifier in the text ("event 1073742824:
// <text>"). Error events are logged at LOG_ERR, warnings at LOG_WARNING,
// the others at LOG_INFO, all in the daemon facility.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

// Event types.
constexpr unsigned EVENTLOG_ERROR_TYPE = 0x0001;
constexpr unsigned EVENTLOG_WARNING_TYPE = 0x0002;
constexpr unsigned EVENTLOG_INFORMATION_TYPE = 0x0004;

struct EventSource;

// Opens the event source of that name; null (last error set) on failure.
// The caller ends it with DeregisterEventSource.
EventSource* RegisterEventSource(const char* source_name);

// Reports one text with its type, category and event identifier; false (last
// error set) on failure.
bool ReportEvent(EventSource* source, unsigned type, unsigned category, unsigned event_id, const char* text);

// Ends an event source; false (last error 6) for a null source.
bool DeregisterEventSource(EventSource* source);

// An event source ended with DeregisterEventSource when its owner goes.
struct EventSourceCloser {
  void operator()(EventSource* source) const { DeregisterEventSource(source); }
};
using UniqueEventSource = std::unique_ptr<EventSource, EventSourceCloser>;

// Receives every report in place of syslog while set (empty: syslog again).
// Only for tests.
using EventLogSink =
    std::function<void(const std::string& source, unsigned type, unsigned event_id, const std::string& text)>;
void SetEventLogSinkForTest(EventLogSink sink);

}  // namespace platform
