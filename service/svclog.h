// The service log and the service's diagnostics.
//
// Everything the service reports goes through log_message: a line is
// written when its level is not above the configured log level, to the log
// file and, in interactive mode, to the console. Levels: -1 always (errors
// raised to the service routine, memory dumps, smart-card events), 0 errors
// and main events, 1 detections and connectivity, 2 file actions, 3 queue
// events, 4 answer bodies, 5 connections and details, 6 queue listings and
// waits, 9 the finest details.
//
// The log file name may hold local-time fields (strftime patterns). The file
// is opened by the first line after it was closed, and the main loop closes
// it often, so a name with time fields rolls over by itself. One lock (the
// log lock) makes lines from all threads whole and ordered; opening,
// writing, closing and copying all take it.
//
// Beside the log: the memory status and process list written when memory
// runs short, the Windows version text of the start line and the user
// agents, and the directory creation used by moves and card downloads.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "common/base/gstr.h"

// The longest log file name: the configured name is cut to it, and a name
// longer after its time fields are filled in is not opened.
inline constexpr size_t kLongestLogFileName = 255;

// The log levels: a line is written when its level is not above the
// configured log level.
enum LogLevel : int {
  kLogAlways = -1,       // errors raised to the service routine, memory dumps, smart-card events
  kLogMain = 0,          // errors and main events
  kLogConnectivity = 1,  // detections and connectivity
  kLogFileActions = 2,   // file actions
  kLogQueue = 3,         // queue events
  kLogAnswers = 4,       // answer bodies
  kLogDetails = 5,       // connections and details
  kLogWaits = 6,         // queue listings and waits
  kLogFinest = 9,        // the finest details
};

// The log level ("Loglevel"; 0 until set). A level below -1 counts as -1,
// so the lines written always are never hidden.
void set_log_level(int level);
int get_log_level();

// The log file name pattern ("Logfile"; empty: no log file). Takes effect
// at the next opening of the file.
void set_log_file_name(const GStr& pattern);

// The name the service's reports to the system log go under (the service
// name; "Fennor" until set).
void set_log_source(const GStr& name);

// Reports one line to the system log (the event log stand-in) with the event
// type (platform::EVENTLOG_ERROR_TYPE or EVENTLOG_WARNING_TYPE) and to
// standard error, whatever the log level and log file: for what an operator
// must see even when the service log is not written (a failed start, a log
// file that cannot be written). The caller has logged the line at level -1:
// in interactive mode, where that line already went to standard output,
// standard error does not get it again when both lead to one file (one
// terminal).
void report_to_system(unsigned event_type, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Interactive mode: every line is copied to standard output.
void set_log_console(bool interactive);

// The clock the log reads its times from, in milliseconds since 1970; an
// empty function restores the system clock.
void set_log_clock(std::function<int64_t()> now_ms);

// Writes one line "[<local date and time with milliseconds>] <message>"
// when level is not above the log level. A file that cannot be opened (its
// expanded name longer than 255 bytes included) loses the line (the console
// still gets it); the failure is reported once to the system log and
// standard error (report_to_system), again only after the file opened or
// for another reason. Returns the log level.
int log_message(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Closes the log file under the log lock; the next line opens it again.
void close_log_file();

// Closes the log file and copies it into directory (which ends in "/"),
// under its own name. Failures to open either file are silent.
void copy_log_file(const char* directory);

// The local-time expansion of a file name pattern at the given time (seconds
// since 1970): a "%" that starts no strftime field stands for itself, so
// "100%/log_%Y.txt" keeps its "100%". Backslashes read as "/".
GStr expand_time_pattern(const GStr& pattern, int64_t unix_time);

// Expands path as a local-time pattern at the log clock's time, stores the
// expansion back into path, and makes sure the directory part of it exists
// (create_parent_directories).
bool create_directories(GStr& path);

// Makes sure the directory part of path (up to its last "/") exists,
// creating what is missing. The path is taken as it is: no time fields, and
// a backslash is a character of a name. The root is never created: "/" of
// an absolute path, or the server and share of a "//server/share/..." path.
// Failures are logged at level 0 and give false.
bool create_parent_directories(const GStr& path);

// Sounds a tone of the frequency for the duration (the terminal bell in
// interactive mode) and logs it at level 5.
void beep(unsigned frequency, unsigned duration_ms);

// One tone of a beep sequence; frequency 0 is a pause of the duration.
struct Tone {
  unsigned frequency;  // Hz
  unsigned duration_ms;
};

// Sounds the tones one after the other (beep, and pauses).
void play_tones(std::span<const Tone> tones);

// The memory status text: load, physical memory, page file and virtual
// memory, from the proc directory given (the system's by default).
GStr memory_status_text(const char* proc_dir = nullptr);

// The text of the process list: "Current processes in system:" and one
// line per process that can be opened.
GStr log_process_list(const char* proc_dir = nullptr);

// Logs the memory status and the process list at level -1.
void log_memory_status();

// The values the Windows version text is made of; -1 for a number that is
// missing.
struct WindowsVersionValues {
  long major = -1;  // CurrentMajorVersionNumber
  long minor = -1;  // CurrentMinorVersionNumber
  long ubr = -1;    // UBR
  GStr build;       // CurrentBuildNumber
  GStr version;     // CurrentVersion
};

// The version text of those values: "10.0.19045.3803", "6.1.7601", or
// empty when unknown.
GStr windows_version_text(const WindowsVersionValues& values);

// The Windows version text from the registry's
// HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows NT\CurrentVersion values,
// empty when they are not there.
GStr get_windows_version();
