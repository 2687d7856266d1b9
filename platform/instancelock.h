// The lock that lets one process at a time run a service on its
// configuration: an exclusive flock on a file in the runtime folder, held
// for the life of its owner and released by the kernel when the process
// ends, however it ends (a kill, a crash), so a stale file never blocks a
// new start.
#pragma once

#include <string>

#include "platform/unique_fd.h"

namespace platform {

// The folder of the service's runtime files: /run/fennor for root, else
// $XDG_RUNTIME_DIR/fennor when that is set, else /tmp/fennor-<uid>.
std::string RuntimeDirectory();

// One held lock file; the lock goes with the object.
class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock of the file of that name in the runtime folder (the
  // folder made, private to the user, when missing) without waiting: 0, and
  // the file then holds this process's id; ERROR_SHARING_VIOLATION (32)
  // while another process holds it, with that process's id in *holder (0
  // when the holder has not written it yet); another Windows error when the
  // folder or the file cannot be made or locked.
  unsigned Take(const std::string& file_name, long* holder);

  // The lock file's path (set by Take).
  const std::string& path() const { return path_; }

 private:
  UniqueFd fd_{-1};
  std::string path_;
};

}  // namespace platform
