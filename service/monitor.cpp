// Section monitoring: rescans of the section directory, its change watch,
// and the filters a found file passes.
#include <algorithm>
#include <string>
#include <vector>

#include "common/base/strutil_escape.h"
#include "common/base/sysutil.h"
#include "platform/beneath.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/replacement.h"
#include "platform/winerror.h"
#include "service/config.h"
#include "service/replaced_files.h"
#include "service/svclog.h"

namespace {

GStr JoinPath(const GStr& directory, const GStr& name) {
  return name.IsEmpty() ? directory : directory + GStr::Printf("%c", kNameSeparator) + name;
}

}  // namespace

bool Section::ReplacesFiles() const {
  return std::any_of(rules.begin(), rules.end(),
                     [](const ResponseRule& rule) { return rule.action == ResponseAction::kReplaceFile; });
}

const NameFilters& Section::Filters() {
  if (filters_) return *filters_;
  // The backups and kept answers that "replacefile" leaves are the
  // service's own: a section that replaces files never sends them.
  filters_.emplace(exclude_prefix,
                   ReplacesFiles() ? exclude_ext + "," + kReplaceBackupExtension + "," + kReplaceAnswerExtension
                                   : exclude_ext,
                   include_prefix, include_ext);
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
  // directory is closed. The temporary files of replacements that a run
  // which ended without a goodbye left are removed by the first full scan
  // of a section that replaces files: each one's original still has its
  // name.
  const bool clearing = !temporaries_cleared_ && ReplacesFiles();
  std::vector<GStr> subdirectories;
  std::vector<GStr> temporaries;
  const unsigned error =
      platform::VisitDirectory(scan_directory.c_str(), [&](const platform::DirectoryEntry& entry) {
        const GStr entry_name(entry.name);
        const GStr entry_relative = relative.IsEmpty() ? entry_name : JoinPath(relative, entry_name);
        if (entry.is_directory) {
          if (recursive && PassesFilters(entry_name)) subdirectories.push_back(entry_relative);
        } else if (entry.is_regular && platform::FileReplacement::IsTemporaryName(entry.name)) {
          if (clearing) temporaries.push_back(entry_relative);
        } else if (entry.is_regular) {
          QueueFile(entry_relative, entry.mtime, false, static_cast<int64_t>(entry.size), entry.mtime_nsec);
        }
      });
  if (!temporaries.empty()) RemoveTemporaries(temporaries);
  if (!subdirectory) directory_missing_ = IsMissing(error);
  if (error) {
    log_message(kLogDetails, "_findfirst returned error: %s", Win32ErrorText(error).c_str());
    return;
  }
  for (const GStr& deeper : subdirectories) Scan(deeper.c_str());
  if (!subdirectory && clearing) temporaries_cleared_ = true;
}

void Section::RemoveTemporaries(const std::vector<GStr>& temporaries) {
  const platform::BeneathBase folder(directory.c_str());
  for (const GStr& temporary : temporaries) {
    const unsigned error = platform::DeleteBeneath(folder, std::string(temporary.view()));
    if (error) {
      log_message(kLogMain, "In %s: the temporary file '%s' of an interrupted replacement cannot be removed: %s",
                  name.c_str(), PrintableLogText(temporary.view()).c_str(), Win32ErrorText(error).c_str());
    } else {
      log_message(kLogFileActions, "In %s: removed the temporary file '%s' of an interrupted replacement",
                  name.c_str(), PrintableLogText(temporary.view()).c_str());
    }
  }
}

void Section::StartMonitoring() {
  watch_ = platform::DirectoryWatch::Start(
      directory.c_str(), recursive, platform::ApcQueue::Current(),
      [this](unsigned error, size_t size, const std::vector<platform::DirectoryChange>& changes) {
        OnDirectoryChanges(error, size, changes);
      });
  if (!watch_) {
    const unsigned error = platform::GetLastError();
    if (IsMissing(error)) WatchForDirectory();
    if (!watch_error_logged_) {
      log_message(kLogMain, "In %s: error opening directory '%s': %s", name.c_str(),
                  PrintableLogText(directory.view()).c_str(), Win32ErrorText(error).c_str());
      watch_error_logged_ = true;
    }
    return;
  }
  parent_watch_.reset();
  watched_parent_.Empty();
  watch_error_logged_ = false;
  log_message(kLogDetails, "In %s: monitoring directory %s", name.c_str(), PrintableLogText(directory.view()).c_str());
  LogUnwatchedDirectories();
}

bool Section::IsMissing(unsigned error) {
  return error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND;
}

void Section::WatchForDirectory() {
  // The nearest directory above the missing one that exists, and the name
  // in it that leads to the missing one.
  GStr parent = directory;
  GStr awaited;
  do {
    const long slash = parent.ReverseFind('/');
    awaited = parent.Mid(static_cast<size_t>(slash + 1));
    parent = slash > 0 ? parent.Left(static_cast<size_t>(slash)) : GStr(slash == 0 ? "/" : ".");
  } while (parent != "/" && parent != "." && !platform::IsDirectory(parent.c_str()));
  if (parent_watch_ && parent == watched_parent_) return;
  // That name appearing there (or changes lost) rescans the section at
  // once, which watches the directory once it is there; other changes
  // there (a log file written beside it) do not.
  parent_watch_ = platform::DirectoryWatch::Start(
      parent.c_str(), false, platform::ApcQueue::Current(),
      [this, awaited](unsigned error, size_t size, const std::vector<platform::DirectoryChange>& changes) {
        const bool appeared = std::any_of(changes.begin(), changes.end(), [&](const platform::DirectoryChange& change) {
          return change.name == awaited.view() &&
                 (change.action == platform::kFileAdded || change.action == platform::kFileRenamedNewName);
        });
        if (error || size == 0 || appeared) next_scan_time = 0;
      });
  watched_parent_ = parent_watch_ ? parent : GStr();
  if (!parent_watch_) return;
  log_message(kLogDetails, "In %s: watching %s until the directory %s appears", name.c_str(),
              PrintableLogText(parent.view()).c_str(), PrintableLogText(directory.view()).c_str());
  // A directory made while the watch started was not seen by it: look
  // again, one level deeper.
  if (platform::PathExists((JoinPath(parent, awaited)).c_str())) StartMonitoring();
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
    // The watch ends when the directory itself goes (deleted or moved
    // away): said once, and the rescan that follows at once watches it
    // again, or while it is missing the nearest directory above it, until
    // it is made again.
    if (!watch_error_logged_) {
      log_message(kLogMain, "In %s: the directory '%s' was removed; watching for it until it is there again",
                  name.c_str(), PrintableLogText(directory.view()).c_str());
      watch_error_logged_ = true;
    }
    next_scan_time = 0;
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
        int64_t size = 0;
        int32_t mtime_nsec = 0;
        if (platform::IsRegularFile(JoinPath(directory, changed).c_str(), &mtime, &size, &mtime_nsec)) {
          QueueFile(changed, mtime, true, size, mtime_nsec);
        }
        break;
      }
      case platform::kFileRemoved:
      case platform::kFileRenamedOldName: {
        // A file of that name there again took the place of the one that
        // went (as a replaced file takes its original's): it was not
        // removed; the notice of its coming decides about it.
        int64_t mtime = 0;
        if (platform::IsRegularFile(JoinPath(directory, changed).c_str(), &mtime)) break;
        if (QueuedFile* entry = queue.Find(changed)) {
          // The record of a replaced file goes with the file.
          if (entry->written) replaced_files().Forget(std::string(LocalPath(*entry).view()));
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
}
