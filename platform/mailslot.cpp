// Mailslots over FIFOs: a non-blocking open for writing, and one write per
// message with SIGPIPE held back.
#include "platform/mailslot.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace platform {

unsigned OpenMailslotForWriting(const std::string& path, UniqueFd* slot) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENXIO ? ERROR_FILE_NOT_FOUND : ErrnoToWin32(errno);
  *slot = UniqueFd(fd);
  return 0;
}

size_t MaxMailslotMessage() { return PIPE_BUF; }

unsigned WriteMailslotMessage(int slot, const void* data, size_t size) {
  if (size > MaxMailslotMessage()) return ERROR_INVALID_PARAMETER;
  // A write to a FIFO nobody reads raises SIGPIPE at the writing thread:
  // block it for the write and take back the one the write raised.
  sigset_t pipe_only, previous, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t written;
  do {
    written = ::write(slot, data, size);
  } while (written < 0 && errno == EINTR);
  const int error = written < 0 ? errno : 0;
  if (error == EPIPE && !was_pending) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (error == EAGAIN) return ERROR_NOT_READY;
  if (error != 0) return ErrnoToWin32(error);
  return static_cast<size_t>(written) == size ? 0 : ERROR_NOT_READY;
}

}  // namespace platform
