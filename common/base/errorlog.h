// The engine's error log and request log.
//
// LogError is the one entry for writing to the error log: it appends one
// line, drops a text repeated within 5 seconds, and when the file cannot be
// written reports the text to the event log and standard error. GLog opens
// and closes the two log files that users keep open for longer stretches;
// each stream is shared through a use count under one log lock: the use
// that finds the count at 0 opens the file, the one that brings it back to
// 0 closes it. The file names come from the engine object's settings and may
// hold strftime fields of the local time (a new file each month, say).
// Nothing here throws.
#pragma once

#include <cstdio>
#include <string>

#include "common/base/gstr.h"

// Logs one message (any length, any number of lines). Without an engine
// object nothing is logged. Stamps the engine time. A text
// whose first 256 characters equal those of the text logged last is dropped
// while fewer than 5 seconds passed since that one was logged (a clock that
// went backwards counts as fewer); a dropped text does not renew the time.
// Without an error-log setting, or when the file cannot be opened, the text
// goes to the event log and standard error, after a report naming the file
// that could not be opened.
void LogError(const GStr& text);

// The file a log setting names now: its strftime fields filled with the
// local time (a new name each month, say), every "\" read as "/".
std::string ExpandLogName(const GStr& setting);

// Reports a text to the event log under the source "Morvance" with the
// event identifier 1073742824; an error (type 1) is first printed to
// standard error. Failures of the event log are printed to standard error.
void ReportEventFallback(const GStr& text, unsigned type);

// The kept-open log files.
class GLog {
 public:
  // Adds one use of the error log and returns its stream, opening the file
  // for appending on first use; null (and no use) without an engine object,
  // without an error-log setting, or when the file cannot be opened.
  static std::FILE* OpenErrorLog();

  // Drops one use of the error log; the last use closes the stream.
  static void CloseErrorLog();

  // Adds one use of the request log and returns its stream for reading and
  // writing, opening the file on first use (created when missing, never
  // truncated; the caller positions the stream). Null without an engine
  // object or a request-log setting; when the file cannot be opened the
  // failure is logged with LogError and the result is null.
  static std::FILE* AppendRequest();

  // Drops one use of the request log; the last use closes the stream.
  static void CloseRequestLog();

  // Writes one line to the error log file directly: opened, written and
  // closed at once, without the kept-open stream, the use count or the
  // duplicate check. Failures are silent.
  static void AppendErrorLog(const GStr& text);

  // Names the current error-log file (the setting with the local time's
  // fields filled in) to the processor-fault report, which cannot work the
  // name out itself; no file without an engine or a setting.
  static void PrepareFaultLog();

  // Sets both use counts to 0 (the engine's reset, once it has closed its
  // streams).
  static void ResetCounts();

  // Forgets the text logged last, so that the next text is logged whatever
  // came before: tests start each engine object of a process afresh.
  static void ForgetLastLoggedForTest();

  // Writes one log line: "[" local date and time with milliseconds, the
  // thread id in braces, and when the thread serves a request its path,
  // "?" and query (its first 256 bytes, then "…"; both with control bytes
  // as "\xNN"), and ", while processing " with the script position and
  // call stack, then "]", a line feed when the request has a path (else a
  // blank), the text and a line feed. The line is written and flushed in
  // one piece.
  static void FormatLine(std::FILE* stream, const GStr& text);
};
