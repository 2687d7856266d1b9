// Child programs over posix_spawn, with pidfd waits and process-group kills.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/clock.h"
#include "platform/lasterror.h"

namespace platform {
namespace {

// Pause between looks at the child where pidfd is not available.
constexpr int kPollSliceMs = 10;

// The pointers borrow the strings' own buffers, so texts must outlive the result and stay
// unchanged while it is in use. The closing null marks the end of the array for posix_spawn; an
// empty list yields just that null, which as envp means an empty environment.
std::vector<char*> PointerVector(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// Owns a posix_spawn file-actions and attribute pair.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  // A copy would destroy the same actions and attributes twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
  }

  // Standard input and outputs from /dev/null, every other file closed, a
  // process group of the child's own and default signal handling.
  int Prepare() {
    static const char kNull[] = "/dev/null";
    // Each step runs only while rc is 0, so the first error number is the one returned. The child
    // performs the file actions in the order added: descriptors 0 to 2 are opened first, then
    // everything from 3 up is closed.
    int rc = posix_spawn_file_actions_addopen(&actions_, 0, kNull, O_RDONLY, 0);
    if (!rc) rc = posix_spawn_file_actions_addopen(&actions_, 1, kNull, O_WRONLY, 0);
    if (!rc) rc = posix_spawn_file_actions_addopen(&actions_, 2, kNull, O_WRONLY, 0);
    if (!rc) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // Group 0 makes the child's own pid its group id, which is what lets Kill address the whole
    // group as -pid_.
    if (!rc) rc = posix_spawnattr_setpgroup(&attributes_, 0);
    // Ignored signals and the blocked mask would otherwise pass from the parent through exec into
    // the new program.
    if (!rc) rc = posix_spawnattr_setsigdefault(&attributes_, &all);
    if (!rc) rc = posix_spawnattr_setsigmask(&attributes_, &none);
    if (!rc) {
      // The group, default signals and mask set above take effect only through these flags.
      rc = posix_spawnattr_setflags(&attributes_,
                                    POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    return rc;
  }

  const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  const posix_spawnattr_t* Attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

}  // namespace

ChildProcess::~ChildProcess() {
  if (running_) Kill();
}

unsigned ChildProcess::Start(const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment) {
  // A second Start during a run would overwrite pid_ and lose the first child. Once that child is
  // reaped, the object can be started again.
  if (arguments.empty() || running_) return ErrnoToWin32(EINVAL);
  SpawnSetup setup;
  int rc = setup.Prepare();
  if (rc) return ErrnoToWin32(rc);
  std::vector<char*> argv = PointerVector(arguments);
  std::vector<char*> envp = PointerVector(environment);
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno. The members change only after
  // success, so a failed Start leaves the earlier pid and exit code in place.
  rc = posix_spawn(&pid, arguments[0].c_str(), setup.Actions(), setup.Attributes(), argv.data(), envp.data());
  if (rc) return ErrnoToWin32(rc);
  pid_ = pid;
  running_ = true;
  exit_code_ = 0;
  return 0;
}

bool ChildProcess::Reap(bool block) {
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (rc < 0 && errno == EINTR);
  // With WNOHANG, waitpid gives 0 while the child still runs.
  if (rc == 0) return false;
  // Cleared even when waitpid fails, for example because the child was already collected
  // elsewhere. Later calls of Wait and Kill then return at once and never signal a pid the system
  // may have reused.
  running_ = false;
  if (rc < 0) {
    exit_code_ = -1;
  } else if (WIFEXITED(status)) {
    exit_code_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // A child ended by SIGKILL (9) reports 137.
    exit_code_ = 128 + WTERMSIG(status);
  }
  return true;
}

bool ChildProcess::Wait(int64_t milliseconds) {
  if (!running_) return true;
  if (milliseconds < 0) return Reap(true);
  const int64_t deadline = clock_ms() + milliseconds;
  // A pidfd turns readable when the child ends, so the poll below wakes early. If the call fails
  // the value is negative and the loop sleeps in short slices.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  bool ended = false;
  // Looking before testing the deadline gives even Wait(0) one check, and collects a child that
  // ended during the last pause.
  while (!(ended = Reap(false))) {
    const int64_t left = deadline - clock_ms();
    if (left <= 0) break;
    if (pidfd >= 0) {
      struct pollfd ready = {pidfd, POLLIN, 0};
      ::poll(&ready, 1, static_cast<int>(left < INT_MAX ? left : INT_MAX));
    } else {
      ::usleep(static_cast<useconds_t>((left < kPollSliceMs ? left : kPollSliceMs) * 1000));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return ended;
}

void ChildProcess::Kill() {
  if (!running_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, so the blocking wait is for the kernel to finish the child; it
  // leaves no zombie and clears running_.
  Reap(true);
}

}  // namespace platform
