// The engine object's crash recovery: the trace files that a process left
// open when it ended are copied into the error log and deleted.
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/base/errorlog.h"
#include "common/base/sysutil.h"
#include "common/host/global.h"
#include "platform/clock.h"
#include "platform/filelock.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

constexpr char kTempPrefix[] = "tmp_";
constexpr char kTraceSuffix[] = ".trc";
// Other temporary files are deleted once they are a week old.
constexpr int64_t kTempFileAgeSeconds = 604800;

// A trace larger than this is copied as its first lines and its tail.
constexpr int64_t kLargeTraceBytes = 153600;
constexpr int kLargeTraceHeadLines = 50;
constexpr long kLargeTraceTailBytes = 102400;
// Lines are copied in pieces of at most this many bytes.
constexpr int kCopyPieceBytes = 256;

// Opening a trace is retried while the process has too many files open.
constexpr int kOpenTries = 31;
constexpr int kOpenRetryMs = 1000;

constexpr char kBanner[] = "\n=========== Previous Program Crash Detected ===========\n";
constexpr char kEndBanner[] = "============== End of crash recovery log ==============\n\n";

// Whether name begins with prefix, without regard to case.
bool HasPrefixNoCase(const std::string& name, const char* prefix) {
  const size_t length = std::strlen(prefix);
  return name.size() >= length && GStr(name.substr(0, length)).EqualsNoCase(prefix);
}

bool HasSuffixNoCase(const std::string& name, const char* suffix) {
  const size_t length = std::strlen(suffix);
  return name.size() >= length && GStr(name.substr(name.size() - length)).EqualsNoCase(suffix);
}

// Copies one line of in to out, in pieces; false at the end of in.
bool CopyLine(std::FILE* in, std::FILE* out) {
  char piece[kCopyPieceBytes];
  bool copied = false;
  while (std::fgets(piece, sizeof piece, in)) {
    copied = true;
    std::fputs(piece, out);
    const size_t length = std::strlen(piece);
    if (length > 0 && piece[length - 1] == '\n') break;
  }
  return copied;
}

// Skips the rest of the line in is in.
void SkipLine(std::FILE* in) {
  char piece[kCopyPieceBytes];
  while (std::fgets(piece, sizeof piece, in)) {
    const size_t length = std::strlen(piece);
    if (length > 0 && piece[length - 1] == '\n') break;
  }
}

}  // namespace

void GGlobal::RecoverCrashTraces() {
  if (_log_directory.IsEmpty()) return;
  const int64_t cut_off = platform::NowSeconds() - kTempFileAgeSeconds;
  std::vector<platform::DirectoryEntry> entries;
  if (platform::ListDirectory(_log_directory.c_str(), &entries) != 0) return;
  std::FILE* log = nullptr;
  bool log_opened = false;
  for (const platform::DirectoryEntry& entry : entries) {
    if (entry.is_directory || !HasPrefixNoCase(entry.name, kTempPrefix)) continue;
    const GStr path = _log_directory + "/" + GStr(entry.name);
    if (!HasSuffixNoCase(entry.name, kTraceSuffix)) {
      if (entry.mtime < cut_off) platform::DeleteFile(path.c_str());
      continue;
    }
    {
      // A live process holds its trace locked; a link is never followed.
      platform::UniqueFd owned(-1);
      if (platform::OpenExclusive(path.c_str(), &owned) != 0) continue;
    }
    if (!log_opened) {
      log_opened = true;
      log = GLog::OpenErrorLog();
      if (log) std::fputs(kBanner, log);
    }
    // Without an error log the trace stays for a later start to report.
    if (log) RecoverTrace(log, path, GStr(entry.name), entry.mtime);
  }
  if (log) {
    std::fputs(kEndBanner, log);
    std::fflush(log);
    GLog::CloseErrorLog();
  }
}

void GGlobal::RecoverTrace(std::FILE* log, const GStr& path, const GStr& name, int64_t mtime) {
  unsigned error = 0;
  platform::UniqueFile trace;
  for (int attempt = 1; attempt <= kOpenTries; ++attempt) {
    trace = platform::OpenForReadingNoFollow(path.c_str(), &error);
    if (trace || error != platform::ERROR_TOO_MANY_OPEN_FILES || attempt == kOpenTries) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kOpenRetryMs));
  }
  if (!trace) {
    std::fprintf(log, "--- Cannot read tracefile %s: %s ---\n", name.c_str(), platform::ErrorText(error).c_str());
    return;
  }
  std::fprintf(log, "--- Tracefile %s dated %s: ---\n", name.c_str(), GTime(mtime).Format("%Y-%m-%d %H:%M:%S").c_str());
  int64_t length = 0;
  int64_t ignored = 0;
  platform::GetOpenFileFacts(trace.get(), &length, &ignored);
  if (length > kLargeTraceBytes) {
    for (int line = 0; line < kLargeTraceHeadLines && CopyLine(trace.get(), log); ++line) {
    }
    std::fputs("\n... large tracefile!! Skipping to last 100kB:\n", log);
    std::fseek(trace.get(), -kLargeTraceTailBytes, SEEK_END);
    SkipLine(trace.get());
  }
  while (CopyLine(trace.get(), log)) {
  }
  trace.reset();
  platform::DeleteFile(path.c_str());
}
