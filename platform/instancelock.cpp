// The single-instance lock over flock(2) in the runtime folder.
#include "platform/instancelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace platform {

namespace {

// How long a refused start waits for the holder to write its process id
// (it writes it right after taking the lock), and how often it looks.
constexpr int kHolderIdWaitMs = 500;
constexpr int kHolderIdPollMs = 10;

// The process id a lock file holds: its leading digits; 0 when none.
long HolderId(int fd) {
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  return std::strtol(text, nullptr, 10);
}

}  // namespace

std::string RuntimeDirectory() {
  const uid_t user = ::geteuid();
  if (user == 0) return "/run/fennor";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/fennor";
  return "/tmp/fennor-" + std::to_string(user);
}

unsigned InstanceLock::Take(const std::string& file_name, long* holder) {
  *holder = 0;
  const std::string directory = RuntimeDirectory();
  if (const unsigned error = MakePrivateDirectory(directory)) return error;
  path_ = directory + "/" + file_name;
  UniqueFd opened(::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644));
  if (opened.get() < 0) return ErrnoToWin32(errno);
  if (::flock(opened.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return ErrnoToWin32(errno);
    for (int waited = 0; (*holder = HolderId(opened.get())) == 0 && waited < kHolderIdWaitMs;
         waited += kHolderIdPollMs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kHolderIdPollMs));
    }
    return ERROR_SHARING_VIOLATION;
  }
  const std::string id = std::to_string(::getpid()) + "\n";
  if (::ftruncate(opened.get(), 0) != 0 || ::pwrite(opened.get(), id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) {
    return ErrnoToWin32(errno);
  }
  fd_ = std::move(opened);
  return 0;
}

}  // namespace platform
