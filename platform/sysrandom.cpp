// Random bytes from the operating system's generator.
#include "platform/sysrandom.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/lasterror.h"

namespace platform {

// Fills the buffer piece by piece, because getrandom may deliver fewer bytes than asked or be
// interrupted by a signal; a failure can leave it partly filled.
bool SystemRandom(void* buffer, size_t length) {
  auto* next = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    const ssize_t got = getrandom(next, length, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      SetLastErrorFromErrno();
      return false;
    }
    next += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace platform
