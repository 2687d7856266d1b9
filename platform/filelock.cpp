// Whole-file locks over flock(2) and opens that refuse symbolic links.
#include "platform/filelock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace platform {

// The lock belongs to the open file description, so it lasts until the stream and any duplicates
// of its descriptor are closed.
bool LockExclusive(std::FILE* file) { return ::flock(::fileno(file), LOCK_EX | LOCK_NB) == 0; }

// Only a locked descriptor reaches *fd; on an error *fd keeps what it held and opened closes the
// file.
unsigned OpenExclusive(const std::string& path, UniqueFd* fd) {
  UniqueFd opened(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (opened.get() < 0) return ErrnoToWin32(errno);
  if (::flock(opened.get(), LOCK_EX | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : ErrnoToWin32(errno);
  }
  *fd = std::move(opened);
  return 0;
}

UniqueFile OpenForReadingNoFollow(const std::string& path, unsigned* error) {
  UniqueFd opened(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (opened.get() < 0) {
    *error = ErrnoToWin32(errno);
    return UniqueFile();
  }
  UniqueFile file(::fdopen(opened.get(), "r"));
  if (!file) {
    *error = ErrnoToWin32(errno);
    return file;
  }
  // fdopen took the descriptor over, so opened must let go of it or it would be closed twice.
  opened.release();
  *error = 0;
  return file;
}

}  // namespace platform
