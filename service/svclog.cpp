// The service log: levels, the log file with time fields in its name, the
// console copy, the log copy of the "copylog" action, directory creation,
// and the memory, process and Windows version diagnostics.
#include "service/svclog.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/base/datetime.h"
#include "common/base/regkey.h"
#include "common/base/strutil_escape.h"
#include "common/base/sysutil.h"
#include "platform/clock.h"
#include "platform/descriptors.h"
#include "platform/fileaccess.h"
#include "platform/eventlog.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/procinfo.h"

namespace {

// Turns log calls from many threads into stamped lines in a log file and, in interactive mode, on
// standard output. A line passes the level test, is stamped and formatted without the lock, and
// then opens the file if needed and is written under one lock shared by the whole log state. That
// lock is not recursive, so the clock is read before taking it and code that holds it must not
// log. The same clock and pattern expansion name the log file, its copy and the directories made
// for other paths. Memory, process and Windows version texts are built here too.
constexpr size_t kCopyBlock = 1024;
constexpr size_t kMaxProcessIds = 16384;
constexpr double kMegabyte = 1048576.0;
constexpr const char kVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The event identifiers of the system-log reports, by event type.
struct SystemEvent {
  unsigned type;
  unsigned event_id;
};
// A type without a row here is reported with event id 0.
constexpr SystemEvent kSystemEvents[] = {
    {platform::EVENTLOG_ERROR_TYPE, 1},
    {platform::EVENTLOG_WARNING_TYPE, 2},
};

// The log's state; the mutex is the log lock.
struct LogState {
  // Guards every other field except level, which is atomic so that a line above the level is
  // dropped without waiting for a thread that is writing.
  std::mutex lock;
  std::atomic<int> level{0};
  GStr pattern;
  bool console = false;
  platform::UniqueFile file;
  // An empty function means the system clock.
  std::function<int64_t()> clock;
  GStr source = "Fennor";  // the system log's name for the service
  GStr unwritable;         // the log-file failure last reported, empty while the file opens
};

LogState& State() {
  // Built on first use, so a line logged while other static objects are being initialised finds a
  // ready state.
  static LogState state;
  return state;
}

// The log clock's time in milliseconds since 1970.
int64_t LogClockMs() {
  LogState& state = State();
  std::function<int64_t()> clock;
  {
    // The clock is copied under the lock but called after its release, so a clock function that
    // itself logs or replaces the clock cannot deadlock.
    std::lock_guard<std::mutex> hold(state.lock);
    clock = state.clock;
  }
  return clock ? clock() : platform::NowMs();
}

// True when text (just after a "%") starts a strftime conversion: optional
// flags, an optional width, an optional E or O modifier and a conversion
// character.
bool StartsConversion(const char* text) {
  // A letter missing from this list makes its "%" literal: "%s" is no time field here, while "-5Y"
  // passes as flag, width and conversion.
  static const char kConversions[] = "aAbBcCdDeFgGhHIjmMnprRStTuUVwWxXyYzZ";
  while (*text && std::strchr("_-0^#", *text)) ++text;
  while (*text >= '0' && *text <= '9') ++text;
  if (*text == 'E' || *text == 'O') ++text;
  // The null test comes first because strchr also finds the terminating null, which would make a
  // "%" at the end of the name count as a field.
  return *text && std::strchr(kConversions, *text);
}

// Closes the log file; the caller holds the log lock.
void CloseLocked(LogState& state) { state.file.reset(); }

// Sends one line to the system log under the source name and, unless
// on_console says the console copy of the log already showed it there, to
// standard error.
void ReportLocked(const LogState& state, unsigned type, const GStr& message, bool on_console = false) {
  unsigned event_id = 0;
  for (const SystemEvent& row : kSystemEvents) {
    if (row.type == type) event_id = row.event_id;
  }
  if (!on_console) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
  }
  const platform::UniqueEventSource source(platform::RegisterEventSource(state.source.c_str()));
  if (source) platform::ReportEvent(source.get(), type, 0, event_id, message.c_str());
}

// Opens the log file for appending, denying other writers. A failure is
// reported once to the system log and standard error (again only after the
// file opened or for another reason); the service goes on without the file.
void OpenLocked(LogState& state, int64_t seconds) {
  const GStr name = expand_time_pattern(state.pattern, seconds);
  // Preset for the case where the expanded name is too long and no open is tried; otherwise the
  // open supplies the reason.
  unsigned error = platform::ERROR_FILENAME_EXCED_RANGE;
  if (name.GetLength() <= kLongestLogFileName) state.file = platform::OpenFileLockedForAppend(name.c_str(), &error);
  if (state.file) {
    // Forgetting the old failure lets the same one be reported again if it returns after a
    // successful opening.
    state.unwritable.Empty();
    return;
  }
  const GStr failure =
      GStr::Printf("The log file '%s' cannot be written: %s", name.c_str(), Win32ErrorText(error).c_str());
  // The text holds the expanded name as well as the reason, so with an hourly field in the pattern
  // a lasting failure is reported again when the hour changes the name.
  if (failure == state.unwritable.view()) return;
  state.unwritable = failure;
  ReportLocked(state, platform::EVENTLOG_WARNING_TYPE, failure);
}

void AppendMegabytes(GStr& text, const char* label, uint64_t available, uint64_t total) {
  text.AppendFormat("\t%-20s %5.0lf/%.0lf MB\n", label, static_cast<double>(available) / kMegabyte,
                    static_cast<double>(total) / kMegabyte);
}

// Logs its own failure, so it must be called without the log lock.
bool MakeDirectory(const GStr& path) {
  const unsigned error = platform::CreateDirectory(path.c_str());
  if (error == 0) return true;
  log_message(kLogMain, "Cannot create directory %s: %s", PrintableLogText(path.view()).c_str(),
              Win32ErrorText(error).c_str());
  return false;
}

}  // namespace

// The floor of -1 keeps the test in log_message true for lines of level -1: a level of -5 is
// stored as -1.
void set_log_level(int level) { State().level.store(std::max(level, static_cast<int>(kLogAlways))); }

int get_log_level() { return State().level.load(); }

void set_log_file_name(const GStr& pattern) {
  LogState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.pattern = pattern;
}

void set_log_source(const GStr& name) {
  LogState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.source = name;
}

void report_to_system(unsigned event_type, const char* format, ...) {
  GStr message;
  va_list args;
  va_start(args, format);
  message.FormatV(format, args);
  va_end(args);
  LogState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  // Empties buffered standard output first, so that earlier lines appear before this report when
  // both streams lead to one terminal.
  std::fflush(stdout);
  ReportLocked(state, event_type, message,
               state.console && platform::SameOpenFile(fileno(stdout), fileno(stderr)));
}

void set_log_console(bool interactive) {
  LogState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.console = interactive;
}

void set_log_clock(std::function<int64_t()> now_ms) {
  LogState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  state.clock = std::move(now_ms);
}

int log_message(int level, const char* format, ...) {
  LogState& state = State();
  const int log_level = state.level.load();
  // Dropped lines cost only this comparison: with log level 1, a level 2 line is neither formatted
  // nor stamped.
  if (level > log_level) return log_level;

  // Must stay ahead of the lock below, because LogClockMs takes the same lock.
  const int64_t now_ms = LogClockMs();
  const int64_t seconds = now_ms / 1000;
  GDateTime stamp;
  stamp.SetUnixTime(seconds, false);
  // The milliseconds left over become microseconds: 1700000000123 gives 1700000000 seconds and
  // 123000 microseconds.
  stamp.SetMicroseconds(static_cast<int32_t>(now_ms - seconds * 1000) * 1000);
  const GStr when = stamp.Format(nullptr, 3);
  GStr message;
  va_list args;
  va_start(args, format);
  message.FormatV(format, args);
  va_end(args);

  std::lock_guard<std::mutex> hold(state.lock);
  if (state.console) {
    std::printf("[%s] %s\n", when.c_str(), message.c_str());
    std::fflush(stdout);
  }
  if (state.pattern.IsEmpty()) return log_level;
  // The name is expanded only here, with the time of the line that opens the file; later lines go
  // to that file until it is closed, even if the hour or day in its name has passed.
  if (!state.file) OpenLocked(state, seconds);
  if (!state.file) {
    std::fflush(nullptr);
    return log_level;
  }
  std::fprintf(state.file.get(), "[%s] %s\n", when.c_str(), message.c_str());
  // Flushing after each line hands it to the system at once, so a crash of the process does not
  // lose it.
  std::fflush(state.file.get());
  return log_level;
}

void close_log_file() {
  LogState& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  CloseLocked(state);
}

void copy_log_file(const char* directory) {
  const int64_t seconds = LogClockMs() / 1000;
  LogState& state = State();
  // Held until the copy ends, so no line can reopen or extend the file midway; threads that log
  // wait meanwhile.
  std::lock_guard<std::mutex> hold(state.lock);
  CloseLocked(state);
  // Expanded for the present time, so the file copied is the one that a line logged now would go
  // to, which can differ from the one just closed.
  const GStr source = expand_time_pattern(state.pattern, seconds);
  const long slash = source.ReverseFind('/');
  // With "/var/log/a.txt" the last slash is at 8, so Mid(9) gives "a.txt" and the directory
  // "/tmp/" makes "/tmp/a.txt". A null directory leaves the bare file name, relative to the
  // working directory.
  const GStr destination = GStr(platform::NativePath(directory ? directory : "")) + source.Mid(slash + 1);
  unsigned error = 0;
  const platform::UniqueFile in = platform::OpenFile(source.c_str(), "rb", &error);
  if (!in) return;
  const platform::UniqueFile out = platform::OpenFile(destination.c_str(), "wb", &error);
  if (!out) return;
  char block[kCopyBlock];
  size_t got;
  while ((got = std::fread(block, 1, sizeof block, in.get())) > 0) {
    if (std::fwrite(block, 1, got, out.get()) != got) break;
  }
}

// Doubles each "%" that starts no field, then lets the time formatting turn the pair back into
// one: "100%/log_%Y.txt" becomes "100%%/log_%Y.txt" before formatting. A "%" that happens to
// precede a conversion letter is still a field, so "50%done" gets the day of the month.
GStr expand_time_pattern(const GStr& pattern, int64_t unix_time) {
  GStr escaped;
  const char* text = pattern.c_str();
  for (size_t i = 0; i < pattern.GetLength(); ++i) {
    const char c = text[i] == '\\' ? '/' : text[i];
    escaped += c;
    if (c != '%') continue;
    // An existing "%%" is copied whole and stepped over, so its second "%" is not taken for the
    // start of a field.
    if (text[i + 1] == '%') {
      escaped += '%';
      ++i;
    } else if (!StartsConversion(text + i + 1)) {
      escaped += '%';
    }
  }
  return GTime(unix_time).Format(escaped.c_str());
}

bool create_directories(GStr& path) {
  // Callers should go on with the stored path: expanding the pattern again later could give
  // another name, whose directory was not made here.
  path = expand_time_pattern(path, LogClockMs() / 1000);
  return create_parent_directories(path);
}

bool create_parent_directories(const GStr& path) {
  const long last = path.ReverseFind('/');
  // Without a slash, or with only the leading one, there is no directory to make.
  if (last <= 0) return true;
  const GStr directory = path.Left(static_cast<size_t>(last));

  // The part that is never created: "/", or "//server/share".
  size_t start = 0;
  if (directory.view().substr(0, 2) == "//") {
    const long server_end = directory.Find('/', 2);
    const long share_end = server_end < 0 ? -1 : directory.Find('/', static_cast<size_t>(server_end) + 1);
    if (share_end < 0) return true;
    // For "//server/share/a/f.txt" the slashes after server and share are at 8 and 14, so creation
    // starts at 15 with "a". A path that ends at the share has returned already.
    start = static_cast<size_t>(share_end) + 1;
  } else if (directory[0] == '/') {
    start = 1;
  }

  // Works from the outermost directory inwards, since a parent must exist before its child.
  // "/var/data/x.txt" checks "/var", then "/var/data", and stops at the first failure, leaving the
  // directories already made.
  while (start < directory.GetLength()) {
    const long slash = directory.Find('/', start);
    const size_t end = slash < 0 ? directory.GetLength() : static_cast<size_t>(slash);
    // Skips the empty part between doubled slashes, as in "/a//b".
    if (end > start) {
      const GStr part = directory.Left(end);
      const uint32_t attributes = platform::GetFileAttributes(part.c_str());
      if (attributes == platform::kInvalidFileAttributes) {
        if (!MakeDirectory(part)) return false;
      } else if (!(attributes & platform::kAttributeDirectory)) {
        log_message(kLogMain, "Destination directory %s is not a directory!", PrintableLogText(part.view()).c_str());
        return false;
      }
    }
    start = end + 1;
  }
  return true;
}

GStr memory_status_text(const char* proc_dir) {
  platform::MemoryStatus status;
  platform::GlobalMemoryStatus(&status, proc_dir ? proc_dir : platform::kProcDirectory);
  GStr text = "System Memory Status:\n";
  text.AppendFormat("\t%-20s %5ld%%\n", "Memory Load:", static_cast<long>(status.memory_load));
  AppendMegabytes(text, "Physical free/total:", status.avail_phys, status.total_phys);
  AppendMegabytes(text, "Pagefile free/total:", status.avail_page_file, status.total_page_file);
  AppendMegabytes(text, "Virtual  free/total:", status.avail_virtual, status.total_virtual);
  text += "\n";
  return text;
}

GStr log_process_list(const char* proc_dir) {
  GStr text = "Current processes in system:\n";
  for (const platform::ProcessInfo& process :
       platform::ListProcesses(kMaxProcessIds, proc_dir ? proc_dir : platform::kProcDirectory)) {
    text.AppendFormat("%6ld: ", process.id);
    text.AppendFormat("%-20s", process.name.empty() ? "[cannot read name]" : process.name.c_str());
    // A process without memory figures still gets its line, with the id and name alone.
    if (process.has_memory) {
      text.AppendFormat("%6.1lf MB %6.1lf MB", static_cast<double>(process.working_set) / kMegabyte,
                        static_cast<double>(process.page_file) / kMegabyte);
    }
    text += "\n";
  }
  return text;
}

void log_memory_status() {
  // The text is complete before log_message is called, so gathering it does not hold the log lock.
  const GStr text = memory_status_text() + log_process_list();
  log_message(kLogAlways, "Dumping system information:\n%s\n", text.c_str());
}

GStr windows_version_text(const WindowsVersionValues& values) {
  // A major number of 0 or -1 falls through to the older version string. So 10, 0, "19045" and
  // 3803 give "10.0.19045.3803", while "6.1" with build "7601" gives "6.1.7601", where ubr plays
  // no part.
  if (values.major >= 1) {
    GStr text = GStr::Printf("%ld.%ld", values.major, values.minor < 0 ? 0L : values.minor);
    if (!values.build.IsEmpty()) text.AppendFormat(".%s", values.build.c_str());
    if (values.ubr >= 0) text.AppendFormat(".%ld", values.ubr);
    return text;
  }
  if (values.version.IsEmpty()) return GStr();
  GStr text = values.version;
  if (!values.build.IsEmpty()) text.AppendFormat(".%s", values.build.c_str());
  return text;
}

GStr get_windows_version() {
  GRegKey key(platform::HKEY_LOCAL_MACHINE, kVersionKey, false);
  WindowsVersionValues values;
  values.major = static_cast<long>(key.GetDWORD("CurrentMajorVersionNumber", 0));
  values.minor = static_cast<long>(key.GetDWORD("CurrentMinorVersionNumber", 0));
  // The type is tested first so that a missing value stays -1 and is left out of the text, while a
  // stored 0 is shown as ".0".
  if (key.GetValueType("UBR") == static_cast<int>(platform::REG_DWORD)) {
    values.ubr = static_cast<long>(key.GetDWORD("UBR", 0));
  }
  values.build = key.GetString("CurrentBuildNumber", "");
  values.version = key.GetString("CurrentVersion", "");
  return windows_version_text(values);
}

void beep(unsigned frequency, unsigned duration_ms) {
  log_message(kLogDetails, "Beep: %u Hz for %u ms", frequency, duration_ms);
  platform::Beep(frequency, duration_ms);
}

void play_tones(std::span<const Tone> tones) {
  for (const Tone& tone : tones) {
    if (tone.frequency == 0) {
      // A pause blocks the calling thread for its whole duration.
      std::this_thread::sleep_for(std::chrono::milliseconds(tone.duration_ms));
    } else {
      beep(tone.frequency, tone.duration_ms);
    }
  }
}
