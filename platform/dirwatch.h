// Change notification of a directory tree (in place of the system's
// directory-change reads), over inotify.
//
// A watch reports the changes below its root as records of an action and
// the changed name relative to the root ("/" between directories). Watching
// a tree puts a watch on every directory in it, and on every directory that
// appears later, whose files are then reported as added. When the kernel's
// queue overflows, changes were lost: the handler gets no records and the
// overflow flag, and should rescan. The handler runs on the thread given at
// the start, inside its alertable waits (platform/iosource). A directory
// below the root that cannot be watched (the watch limit, no access) is
// kept for TakeUnwatched; the rest of the tree is watched on. Other threads
// learn whether the tree changed since a moment through the watch's epoch
// (platform/watchepoch).
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/apc.h"
#include "platform/iosource.h"
#include "platform/watchepoch.h"

namespace platform {

// The actions of a change record.
enum DirectoryAction : unsigned {
  kFileAdded = 1,
  kFileRemoved = 2,
  kFileModified = 3,
  kFileRenamedOldName = 4,
  kFileRenamedNewName = 5,
};

struct DirectoryChange {
  DirectoryAction action;
  std::string name;  // relative to the root
};

class DirectoryWatch {
 public:
  // error is 0, or the Windows error that ended the watch (no further calls
  // follow then); size is the number of bytes of change records read, 0
  // (with no records) when changes were lost and the tree must be rescanned.
  using Handler = std::function<void(unsigned error, size_t size, const std::vector<DirectoryChange>& changes)>;

  // Starts watching root (and, with recursive, every directory below it).
  // Null with the last error set when root cannot be watched.
  static std::unique_ptr<DirectoryWatch> Start(const std::string& root, bool recursive, ApcThread thread,
                                               Handler handler);
  ~DirectoryWatch();

  // A directory below the root that could not be watched and why.
  struct Unwatched {
    std::string name;  // relative to the root
    unsigned error;    // the Windows error
  };
  // The directories that could not be watched since the last call.
  std::vector<Unwatched> TakeUnwatched();
  // The watch's epoch; it ends with the watch, or once a directory of the
  // tree could not be watched.
  std::shared_ptr<const WatchEpoch> Epoch() const { return epoch_; }

  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

 private:
  DirectoryWatch(std::shared_ptr<WatchEpoch> epoch, const std::string& root, bool recursive, Handler handler);

  // Watches a directory (relative name, "" for the root) and, with
  // recursive, those below it; with report, files found there become added
  // records.
  bool AddTree(const std::string& relative, bool report, std::vector<DirectoryChange>* found);
  // Reads and reports what the kernel queued.
  void OnReadable();
  // Keeps a directory that could not be watched for TakeUnwatched; the
  // epoch ends.
  void Unwatch(const std::string& name);
  void Fail(unsigned error);

  std::shared_ptr<WatchEpoch> epoch_;  // holds the inotify descriptor
  int fd_;
  std::string root_;
  bool recursive_;
  Handler handler_;
  std::unordered_map<int, std::string> directories_;  // watch descriptor -> relative name
  std::vector<Unwatched> unwatched_;
  std::unique_ptr<IoSource> source_;
};

}  // namespace platform
