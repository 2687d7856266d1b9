// Directory-change watches over inotify.
#include "platform/dirwatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace platform {
namespace {

// What a watch asks to hear about: names appearing, going, written and
// their attributes changing, and the watched directory itself going.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

// Room for many events a read.
constexpr size_t kReadBuffer = 64 * (sizeof(inotify_event) + NAME_MAX + 1);

// The watched root has the empty relative name, so its entries get no leading slash.
std::string Join(const std::string& directory, const char* name) {
  return directory.empty() ? std::string(name) : directory + "/" + name;
}

}  // namespace

std::unique_ptr<DirectoryWatch> DirectoryWatch::Start(const std::string& root, bool recursive, ApcThread thread,
                                                      Handler handler) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  std::unique_ptr<DirectoryWatch> watch(
      new DirectoryWatch(std::make_shared<WatchEpoch>(fd), root, recursive, std::move(handler)));
  // Only a failure on the root itself ends the start; subdirectories that cannot be watched are
  // noted by Unwatch and can be fetched with TakeUnwatched. Events that arrive before the source
  // exists wait in the inotify queue.
  if (!watch->AddTree("", false, nullptr)) return nullptr;
  DirectoryWatch* self = watch.get();
  // The callback holds a bare pointer to the watch, which is why the destructor drops the source
  // before anything else.
  watch->source_ = IoSource::Watch(fd, std::move(thread), [self] { self->OnReadable(); });
  if (!watch->source_) return nullptr;
  return watch;
}

DirectoryWatch::DirectoryWatch(std::shared_ptr<WatchEpoch> epoch, const std::string& root, bool recursive,
                               Handler handler)
    : epoch_(std::move(epoch)), fd_(epoch_->fd()), root_(root), recursive_(recursive), handler_(std::move(handler)) {}

DirectoryWatch::~DirectoryWatch() {
  source_.reset();
  epoch_->End();
}

bool DirectoryWatch::AddTree(const std::string& relative, bool report, std::vector<DirectoryChange>* found) {
  const std::string path = relative.empty() ? root_ : root_ + "/" + relative;
  // The watch is placed before the directory is listed. A file created in between is then seen by
  // the listing, the queue or both, so it may be reported twice but is not missed; the other order
  // would leave a gap.
  const int wd = ::inotify_add_watch(fd_, path.c_str(), kWatchMask);
  if (wd < 0) {
    // ENOSPC here is the user's limit of watches, not a full disk.
    if (errno == ENOSPC) {
      SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    } else {
      SetLastErrorFromErrno();
    }
    return false;
  }
  // inotify returns the same number for a directory it already watches, so a directory renamed
  // inside the tree simply gets its new name here.
  directories_[wd] = relative;
  if (!recursive_ && !report) return true;
  std::vector<DirectoryEntry> entries;
  // A directory that cannot be listed still counts as added, as its own watch is in place.
  if (ListDirectory(path, &entries) != ERROR_SUCCESS) return true;
  for (const DirectoryEntry& entry : entries) {
    const std::string name = Join(relative, entry.name.c_str());
    if (entry.is_directory) {
      if (recursive_ && !AddTree(name, report, found)) Unwatch(name);
    } else if (report) {
      found->push_back({kFileAdded, name});
    }
  }
  return true;
}

void DirectoryWatch::OnReadable() {
  // The epoch is odd from before the first read until the records are
  // handled; the handler may end the watch, the epoch is held apart.
  struct ReadBracket {
    const std::shared_ptr<WatchEpoch> epoch;
    explicit ReadBracket(std::shared_ptr<WatchEpoch> held) : epoch(std::move(held)) { epoch->BeginRead(); }
    ~ReadBracket() { epoch->EndRead(); }
    ReadBracket(const ReadBracket&) = delete;
    ReadBracket& operator=(const ReadBracket&) = delete;
  } bracket(epoch_);
  // The records are read in place through a cast, so the buffer needs their alignment.
  alignas(inotify_event) char buffer[kReadBuffer];
  std::vector<DirectoryChange> changes;
  bool overflow = false;
  size_t size = 0;
  for (;;) {
    const ssize_t length = ::read(fd_, buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    // The descriptor does not block, so an emptied queue ends the loop with an error from read,
    // not with a wait.
    if (length <= 0) break;
    size += static_cast<size_t>(length);
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      // Steps on before any continue below can skip it. The name length includes its padding: a
      // 16-byte header with a 16-byte name field moves on by 32.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // An overflow record belongs to no directory, so it must be tested before the lookup, which
      // would drop it.
      if (event->mask & IN_Q_OVERFLOW) {
        overflow = true;
        continue;
      }
      const auto directory = directories_.find(event->wd);
      if (directory == directories_.end()) continue;
      // The kernel sends this as the last record of a watch, so the entry can go. An empty name
      // means the root, without which nothing is left to watch.
      if (event->mask & IN_IGNORED) {
        const bool root_gone = directory->second.empty();
        directories_.erase(directory);
        // Fail calls the handler, which may destroy this object, so no member may be touched
        // afterwards; changes collected so far are dropped.
        if (root_gone) return Fail(ERROR_ACCESS_DENIED);
        continue;
      }
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
        if (directory->second.empty()) return Fail(ERROR_ACCESS_DENIED);
        // A subdirectory's going is reported by name through its parent's watch, so its own record
        // adds nothing.
        continue;
      }
      if (event->len == 0) continue;
      const std::string name = Join(directory->second, event->name);
      const bool is_directory = event->mask & IN_ISDIR;
      // A new directory may already have files in it before its watch exists, so AddTree lists and
      // reports them. They come before the directory's own record in the changes.
      if (is_directory && recursive_ && (event->mask & (IN_CREATE | IN_MOVED_TO)) &&
          !AddTree(name, true, &changes)) {
        Unwatch(name);
      }
      if (event->mask & IN_CREATE) changes.push_back({kFileAdded, name});
      if (event->mask & (IN_CLOSE_WRITE | IN_ATTRIB)) changes.push_back({kFileModified, name});
      if (event->mask & IN_DELETE) changes.push_back({kFileRemoved, name});
      if (event->mask & IN_MOVED_FROM) changes.push_back({kFileRenamedOldName, name});
      if (event->mask & IN_MOVED_TO) changes.push_back({kFileRenamedNewName, name});
    }
  }
  // Once records are lost the rest would be an incomplete picture, so the handler gets error 0,
  // size 0 and an empty list.
  if (overflow) {
    changes.clear();
    size = 0;
  }
  if (overflow || !changes.empty()) handler_(0, size, changes);
}

std::vector<DirectoryWatch::Unwatched> DirectoryWatch::TakeUnwatched() { return std::exchange(unwatched_, {}); }

void DirectoryWatch::Unwatch(const std::string& name) {
  // The error is the one AddTree has just left, so it is read before any other call can replace
  // it. The source stays, and directories already watched go on reporting.
  unwatched_.push_back({name, GetLastError()});
  epoch_->End();
}

void DirectoryWatch::Fail(unsigned error) {
  source_.reset();
  epoch_->End();
  // The handler comes last because it may destroy the watch.
  handler_(error, 0, {});
}

}  // namespace platform
