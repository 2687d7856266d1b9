// Descriptor calls over POSIX, with errno mapped to Windows numbers.
#include "platform/descriptors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/lasterror.h"

namespace platform {

UniqueFd OpenForReading(const std::string& path, unsigned* error) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  *error = fd.get() >= 0 ? 0 : ErrnoToWin32(errno);
  return fd;
}

long ReadSome(int fd, void* buffer, size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got >= 0) return static_cast<long>(got);
    // Only an interrupted call is repeated; a short count is returned as it is, so callers that
    // need all the bytes must loop.
    if (errno != EINTR) break;
  }
  SetLastErrorFromErrno();
  return -1;
}

long WriteSome(int fd, const void* bytes, size_t size) {
  for (;;) {
    const ssize_t put = ::write(fd, bytes, size);
    if (put >= 0) return static_cast<long>(put);
    if (errno != EINTR) break;
  }
  SetLastErrorFromErrno();
  return -1;
}

bool SeekBack(int fd, int64_t count) {
  // The count is negated and taken from the current position; a move to before the start of the
  // file fails and leaves the position alone.
  if (::lseek(fd, static_cast<off_t>(-count), SEEK_CUR) >= 0) return true;
  SetLastErrorFromErrno();
  return false;
}

bool SameOpenFile(int first, int second) {
  struct stat one;
  struct stat two;
  if (::fstat(first, &one) != 0 || ::fstat(second, &two) != 0) return false;
  // Inode numbers are unique only within one device, so both must match. A descriptor that cannot
  // be examined counts as different.
  return one.st_dev == two.st_dev && one.st_ino == two.st_ino;
}

}  // namespace platform
