// A section's queue: files offered by scans and notifications, and the
// queue runs of the main loop.
#include <string>
#include <vector>

#include "common/base/exceptions.h"
#include "common/base/strutil_escape.h"
#include "common/base/sysutil.h"
#include "platform/clock.h"
#include "platform/fileaccess.h"
#include "platform/files.h"
#include "platform/replacement.h"
#include "platform/winerror.h"
#include "service/config.h"
#include "service/content_types.h"
#include "service/replaced_files.h"
#include "service/sendfile.h"
#include "service/svclog.h"

namespace {

// The rest of a queued file is measured in milliseconds, its due time in
// whole seconds.
constexpr int64_t kQueueMsPerSecond = 1000;

// The whole seconds that ms milliseconds take, rounded up: a due time made
// of them is never before the rest has passed.
int64_t QueueSecondsUp(int64_t ms) { return (ms + kQueueMsPerSecond - 1) / kQueueMsPerSecond; }

}  // namespace

bool Section::HasActiveEntry() const { return queue.HasActive(); }

void Section::QueueFile(const GStr& file, int64_t mtime, bool from_notification, int64_t size, int32_t mtime_nsec) {
  // The temporary file of a replacement is never a file of a section.
  if (!ftp_source && platform::FileReplacement::IsTemporaryName(LastNameComponent(file).view())) return;
  if (!Filters().PassesFile(file.view())) return;
  QueuedFile* entry = queue.Find(file);
  if (!entry && !ftp_source && !IsSendableNewFile(file)) return;
  const auto unchanged = [&] { return entry->mtime == mtime && entry->mtime_nsec == mtime_nsec; };
  // A file the service wrote (a replaced file) is known until it changes;
  // the notifications of its own writing change nothing.
  const bool as_written = entry && entry->written && unchanged() && entry->size == size;
  if (entry && (entry->active || as_written || (unchanged() && !from_notification))) {
    if (as_written && entry->remove) {
      // A replaced file that went and came back unchanged is recorded
      // again, as its going forgot it.
      replaced_files().Remember(std::string(LocalPath(*entry).view()), {mtime, mtime_nsec, size});
      entry->remove = false;
      queue.Touch(*entry);
    }
    log_message(kLogFinest, "In %s: file '%s' already known", name.c_str(), PrintableLogText(file.view()).c_str());
    return;
  }
  if (entry && entry->written) replaced_files().Forget(std::string(LocalPath(*entry).view()));
  if (entry) {
    entry->active = true;
    entry->remove = false;
    entry->written = false;
    entry->mtime = mtime;
    entry->mtime_nsec = mtime_nsec;
    entry->size = size;
    RestEntry(*entry);
    queue.Touch(*entry);
    log_message(kLogQueue, "In %s: reactivated file '%s'", name.c_str(), PrintableLogText(file.view()).c_str());
  } else {
    QueuedFile fresh;
    fresh.name = file;
    fresh.mtime = mtime;
    fresh.mtime_nsec = mtime_nsec;
    fresh.size = size;
    // A file a replacement of an earlier run left as it is stays known as
    // the service's own work.
    if (!ftp_source && replaced_files().IsAsWritten(std::string(LocalPath(fresh).view()), {mtime, mtime_nsec, size})) {
      fresh.active = false;
      fresh.written = true;
      queue.Insert(std::move(fresh));
      log_message(kLogQueue, "In %s: file '%s' is as the service wrote it: not sending it until it changes", name.c_str(),
                  PrintableLogText(file.view()).c_str());
      return;
    }
    RestEntry(fresh);
    entry = &queue.Insert(std::move(fresh));
    log_message(kLogConnectivity, "In %s: detected new file '%s'", name.c_str(),
                PrintableLogText(file.view()).c_str());
  }
  if (next_process_time == 0 || entry->next_try < next_process_time) next_process_time = entry->next_try;
}

void Section::RestEntry(QueuedFile& entry) const {
  entry.quiet_since_ms = platform::clock_ms();
  // The main loop's due times are whole seconds of the wall clock: the
  // first one after the rest, never the one before it; without a rest the
  // file is due at once.
  entry.next_try = initial_delay > 0 ? QueueSecondsUp(platform::NowMs() + RestMs()) : platform::NowSeconds();
}

bool Section::IsSendableNewFile(const GStr& file) {
  const uint32_t attributes = platform::GetFileAttributesWithSystem((directory + "/" + file).c_str());
  // A file that is gone again is left to the queue run.
  if (attributes == platform::kInvalidFileAttributes) return true;
  const char* reason = (attributes & platform::kAttributeHidden)   ? "it is hidden"
                       : (attributes & platform::kAttributeSystem) ? "it is a system file"
                                                                   : nullptr;
  if (!reason) return true;
  if (skipped_files_.insert(std::string(file.view())).second) {
    log_message(kLogConnectivity, "In %s: not sending file '%s': %s", name.c_str(),
                PrintableLogText(file.view()).c_str(), reason);
  }
  return false;
}

namespace {

// The content types of the files of every section.
ContentTypes& FileContentTypes() {
  static ContentTypes types;
  return types;
}

}  // namespace

bool Section::ProcessQueue() {
  const int64_t now = platform::NowSeconds();
  // The entries in order up to the first that is due, listed only when the
  // log level shows them.
  if (get_log_level() >= kLogWaits) {
    int number = 0;
    for (const QueuedFile& entry : queue) {
      log_message(kLogWaits, "In %s: file #%d: '%s', active=%d, next try in %d secs", name.c_str(), ++number,
                  PrintableLogText(entry.name.view()).c_str(), entry.active ? 1 : 0,
                  entry.active ? static_cast<int>(entry.next_try - now) : -1);
      if (entry.active && entry.next_try <= now) break;
    }
  }
  bool tried = false;
  sent_in_last_run = false;
  for (QueuedFile* entry = queue.NextDue(now); entry && !tried; entry = queue.NextDue(now, entry)) {
    tried = TryEntry(*entry);
    queue.Touch(*entry);
  }
  queue.DropRemoved();
  next_process_time = queue.EarliestTry();
  if (!tried) return false;
  if (HasActiveEntry()) return true;
  OnQueueDone();
  if (completion_beeps > 0) {
    play_tones(completion_tones(completion_beeps));
  }
  return true;
}

bool Section::TryEntry(QueuedFile& entry) {
  if (entry.content_type.IsEmpty()) {
    entry.content_type = content_type.IsEmpty() ? FileContentTypes().Of(entry.name) : content_type;
  }
  GStr path;
  if (ftp_source) {
    entry.temp_file = FtpFetch(entry.name, entry.mtime);
    if (entry.temp_file.IsEmpty()) {
      log_message(kLogQueue, "In %s: FTP downloading of '%s' failed.", name.c_str(),
                  PrintableLogText(entry.name.view()).c_str());
      ApplyResponse(entry, kFtpFetchFailedStatus, nullptr);
      return true;
    }
    path = entry.temp_file;
  } else {
    path = LocalPath(entry);
  }
  // The temporary file of an FTP source's download goes whatever becomes
  // of it (a move action may have taken it already).
  struct TempFileRemover {
    QueuedFile& entry;
    ~TempFileRemover() {
      if (entry.temp_file.IsEmpty()) return;
      platform::DeleteFile(entry.temp_file.c_str());
      entry.temp_file = GStr();
    }
  } remover{entry};

  // One open serves the checks and the send: the attributes, the time and
  // the size are those of the file that is then read.
  platform::UnsharedFile file;
  const bool opened = platform::OpenFileToSend(path.c_str(), &file) == platform::ERROR_SUCCESS;
  const uint32_t attributes = opened ? file.attributes() : platform::kInvalidFileAttributes;
  if (attributes == platform::kInvalidFileAttributes ||
      (attributes & (platform::kAttributeHidden | platform::kAttributeSystem | platform::kAttributeDirectory)) ||
      (archive_attr && !(attributes & platform::kAttributeArchive))) {
    if (!ftp_source) {
      entry.active = false;
      entry.next_try = 0;
      if (!archive_attr) entry.remove = true;
    }
    return false;
  }
  if (!ftp_source) {
    // A file that changed since it was last looked at is still being
    // written, perhaps by a writer that holds it open only while it
    // writes: it rests again, so that a file goes only once it has been
    // quiet for the initial delay. The rest is measured on the monotonic
    // clock, which no setting of the wall clock shortens.
    const bool changed = entry.mtime != file.mtime() || entry.mtime_nsec != file.mtime_nsec() ||
                         entry.size != static_cast<int64_t>(file.size());
    entry.mtime = file.mtime();
    entry.mtime_nsec = file.mtime_nsec();
    entry.size = static_cast<int64_t>(file.size());
    entry.device = file.device();
    entry.inode = file.inode();
    if (changed && initial_delay > 0) {
      log_message(kLogQueue, "In %s: file '%s' has changed. Sending it once it has rested %d seconds..", name.c_str(),
                  PrintableLogText(entry.name.view()).c_str(), initial_delay);
      RestEntry(entry);
      return true;
    }
    const int64_t rested_ms = platform::clock_ms() - entry.quiet_since_ms;
    if (rested_ms < RestMs()) {
      log_message(kLogQueue, "In %s: file '%s' has rested only %.1f seconds. Sending it once it has rested %d seconds..",
                  name.c_str(), PrintableLogText(entry.name.view()).c_str(), rested_ms / 1000.0, initial_delay);
      entry.next_try = platform::NowSeconds() + QueueSecondsUp(RestMs() - rested_ms);
      return true;
    }
  }
  // A UDP device and the engine take the file as one piece in memory: a
  // file over the limit is not read; it is answered 413, for the rules to
  // act on.
  if ((udp || internal) && file.size() > kLargestInMemoryFile) {
    ++entry.attempts;
    log_send_result(*this, entry, kTooLargeStatus, too_large_text(LastNameComponent(entry.name), udp));
    ApplyResponse(entry, kTooLargeStatus, nullptr);
    return true;
  }
  unsigned error = platform::TestUnshared(file, initial_delay);
  // FTP and HTTP(S) read the open file in pieces as they send it; for the
  // others it is read once, into the string the engine's request shares.
  GStr data;
  if (!error && (udp || internal) && file.size() > 0) {
    size_t length = 0;
    error = file.ReadInto(data.GetBuffer(static_cast<size_t>(file.size())), static_cast<size_t>(file.size()), &length);
    data.ReleaseBuffer(length);
  }
  if (error == platform::ERROR_SHARING_VIOLATION || error == platform::ERROR_LOCK_VIOLATION) {
    log_message(kLogQueue, "In %s: file '%s' is busy. Retrying in a while..", name.c_str(),
                PrintableLogText(entry.name.view()).c_str());
    entry.next_try = platform::NowSeconds() + initial_delay;
  } else if (error) {
    log_message(kLogMain, "In %s: giving up file '%s'\n\t%s", name.c_str(), PrintableLogText(entry.name.view()).c_str(),
                Win32ErrorText(error).c_str());
    entry.active = false;
    entry.next_try = 0;
  } else {
    // A coded error of a send or an action is this file's failure, never
    // the end of the service.
    try {
      sent_in_last_run = true;
      SendFile(entry, file.Body(), data);
    } catch (GFatalExc* failure) {
      GExcHolder hold(failure);
      failure->Handled();
      log_message(kLogMain, "In %s: giving up file '%s'\n\t%s", name.c_str(),
                  PrintableLogText(entry.name.view()).c_str(), failure->GetText().c_str());
      entry.active = false;
      entry.next_try = 0;
    }
  }
  return true;
}
