// Section monitoring: rescans of the section directory, its change watch,
// and the filters a found file passes.
#include <vector>

#include "common/base/strutil_escape.h"
#include "common/base/sysutil.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"
#include "service/config.h"
#include "service/svclog.h"

namespace {

GStr JoinPath(const GStr& directory, const GStr& name) {
  return name.IsEmpty() ? directory : directory + GStr::Printf("%c", kNameSeparator) + name;
}

}  // namespace

const NameFilters& Section::Filters() {
  if (!filters_) filters_.emplace(exclude_prefix, exclude_ext, include_prefix, include_ext);
  return *filters_;
}

bool Section::PassesFilters(const GStr& name) { return Filters().PassesDirectory(name.view()); }

void Section::Scan(const char* subdirectory) {
  if (!subdirectory && IsListening()) ExpireUdpDevices();
  if (ftp_source) {
    PollFtpDirectory(subdirectory);
    return;
  }
  const GStr relative = subdirectory ? GStr(subdirectory) : GStr();
  const GStr scan_directory = JoinPath(directory, relative);
  if (!subdirectory && !disable_events && !watch_) StartMonitoring();

  log_message(kLogDetails, "In %s: enumerating directory %s", name.c_str(),
              PrintableLogText(scan_directory.view()).c_str());
  // Files are queued as they are read; subdirectories are scanned once the
  // directory is closed.
  std::vector<GStr> subdirectories;
  const unsigned error =
      platform::VisitDirectory(scan_directory.c_str(), [&](const platform::DirectoryEntry& entry) {
        const GStr entry_name(entry.name);
        const GStr entry_relative = relative.IsEmpty() ? entry_name : JoinPath(relative, entry_name);
        if (entry.is_directory) {
          if (recursive && PassesFilters(entry_name)) subdirectories.push_back(entry_relative);
        } else if (entry.is_regular) {
          QueueFile(entry_relative, entry.mtime, false);
        }
      });
  if (error) {
    log_message(kLogDetails, "_findfirst returned error: %s", Win32ErrorText(error).c_str());
    return;
  }
  for (const GStr& deeper : subdirectories) Scan(deeper.c_str());
}

void Section::StartMonitoring() {
  watch_ = platform::DirectoryWatch::Start(
      directory.c_str(), recursive, platform::ApcQueue::Current(),
      [this](unsigned error, size_t size, const std::vector<platform::DirectoryChange>& changes) {
        OnDirectoryChanges(error, size, changes);
      });
  if (!watch_) {
    if (!watch_error_logged_) {
      log_message(kLogMain, "In %s: error opening directory '%s': %s", name.c_str(),
                  PrintableLogText(directory.view()).c_str(),
                  Win32ErrorText(platform::GetLastError()).c_str());
      watch_error_logged_ = true;
    }
    return;
  }
  watch_error_logged_ = false;
  log_message(kLogDetails, "In %s: monitoring directory %s", name.c_str(), PrintableLogText(directory.view()).c_str());
  LogUnwatchedDirectories();
}

void Section::LogUnwatchedDirectories() {
  const std::vector<platform::DirectoryWatch::Unwatched> unwatched = watch_->TakeUnwatched();
  if (unwatched.empty() || unwatched_logged_) return;
  unwatched_logged_ = true;
  const unsigned error = unwatched.front().error;
  log_message(kLogMain, "In %s: the subdirectory '%s' cannot be watched: %s%s; new files there are found by rescans only",
              name.c_str(), PrintableLogText(unwatched.front().name).c_str(), Win32ErrorText(error).c_str(),
              error == platform::ERROR_NOT_ENOUGH_QUOTA ? " (the limit of change watches, fs.inotify.max_user_watches)"
                                                        : "");
}

void Section::OnDirectoryChanges(unsigned error, size_t size, const std::vector<platform::DirectoryChange>& changes) {
  log_message(kLogWaits, "In %s: Parsing %ld bytes of callback information", name.c_str(), static_cast<long>(size));
  if (error) {
    log_message(kLogDetails, "In %s: monitoring error: %s", name.c_str(), Win32ErrorText(error).c_str());
    watch_.reset();
    return;
  }
  LogUnwatchedDirectories();
  if (size == 0) {
    Scan(nullptr);
    return;
  }
  for (const platform::DirectoryChange& change : changes) {
    const GStr changed(change.name);
    switch (change.action) {
      case platform::kFileAdded:
      case platform::kFileModified:
      case platform::kFileRenamedNewName: {
        int64_t mtime = 0;
        if (platform::IsRegularFile(JoinPath(directory, changed).c_str(), &mtime)) QueueFile(changed, mtime, true);
        break;
      }
      case platform::kFileRemoved:
      case platform::kFileRenamedOldName:
        if (QueuedFile* entry = queue.Find(changed)) {
          entry->active = false;
          entry->remove = true;
          queue.Touch(*entry);
          log_message(kLogConnectivity, "In %s: removed file '%s'", name.c_str(),
                      PrintableLogText(changed.view()).c_str());
        }
        break;
    }
  }
}
