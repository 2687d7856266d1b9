// File operations of sending: leases as the share-mode test, FAT attribute
// ioctls or an extended-attribute record as the archive bit, renameat2 with
// a copy across file systems, and the terminal bell.
#include "platform/fileaccess.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <new>
#include <thread>
#include <utility>

#include "platform/files.h"
#include "platform/lasterror.h"
#include "platform/unique_fd.h"
#include "platform/winerror.h"

namespace platform {

namespace {

// The extended attribute that records a file's size and modification time
// when its archive attribute was reset.
constexpr char kArchiveRecord[] = "user.archive_reset";

// The FAT attribute bits that the Windows bits of the same value mirror.
constexpr uint32_t kFatAttributeMask = kAttributeReadOnly | kAttributeHidden | kAttributeSystem |
                                       kAttributeDirectory | kAttributeArchive;

bool IsFat(int fd) {
  struct statfs info;
  return ::fstatfs(fd, &info) == 0 && info.f_type == MSDOS_SUPER_MAGIC;
}

// The record of a file's state: its size and modification time.
std::string ArchiveRecord(const struct stat& info) {
  char text[64];
  std::snprintf(text, sizeof text, "%jd %jd.%09ld", static_cast<intmax_t>(info.st_size),
                static_cast<intmax_t>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec);
  return text;
}

// Flushes the directory entry of path (its directory) to disk; 0 or the
// errno value.
int SyncDirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return errno;
  return 0;
}

// Copies the open file from into a new file at to, flushed to disk, with
// the source's permissions and times. The partial copy is removed on failure.
unsigned CopyNew(int from, const struct stat& info, const std::string& to) {
  // The copy is the process's own: it gets the permission bits, never
  // set-uid, set-gid or sticky.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, info.st_mode & 0777));
  if (out.get() < 0) return ErrnoToWin32(errno);
  char buffer[65536];
  int failure = 0;
  while (true) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failure = errno;
      break;
    }
    if (got == 0) break;
    if (!WriteAll(out.get(), std::string_view(buffer, static_cast<size_t>(got)))) {
      failure = errno;
      break;
    }
  }
  if (failure == 0) {
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (::futimens(out.get(), times) != 0 || ::fsync(out.get()) != 0) failure = errno;
  }
  if (failure == 0 && ::close(out.release()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(to.c_str());
    return ErrnoToWin32(failure);
  }
  return ERROR_SUCCESS;
}

// A lease is broken by another process opening the file, and the kernel
// tells the holder with SIGIO, whose default action ends the process. The
// busy test only asks whether the lease is granted, so SIGIO is ignored for
// the whole process unless someone installed a handler for it.
bool IgnoreLeaseBreakSignal() {
  struct sigaction current = {};
  if (::sigaction(SIGIO, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return false;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return ::sigaction(SIGIO, &ignore, nullptr) == 0;
}

}  // namespace

namespace {

// The attributes of the open file fd, given its stat information and the
// attributes that gives: archive and system from the FAT volume, or the
// archive attribute from the record ResetFileAttributes left.
uint32_t WithArchive(int fd, const struct stat& info, uint32_t attributes) {
  uint32_t fat = 0;
  if (IsFat(fd) && ::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &fat) == 0) {
    attributes = (attributes & ~(kFatAttributeMask | kAttributeNormal)) | (fat & kFatAttributeMask);
    return attributes ? attributes : kAttributeNormal;
  }
  if (S_ISDIR(info.st_mode)) return attributes;
  char stored[64];
  const ssize_t length = ::fgetxattr(fd, kArchiveRecord, stored, sizeof stored);
  if (length < 0 || std::string(stored, static_cast<size_t>(length)) != ArchiveRecord(info)) {
    attributes = (attributes & ~kAttributeNormal) | kAttributeArchive;
  }
  return attributes;
}

}  // namespace

uint32_t GetFileAttributesWithArchive(const std::string& path) {
  const uint32_t attributes = GetFileAttributes(path);
  if (attributes == kInvalidFileAttributes) return attributes;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info;
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
    SetLastErrorFromErrno();
    return kInvalidFileAttributes;
  }
  return WithArchive(fd.get(), info, attributes);
}

uint32_t GetFileAttributesWithSystem(const std::string& path) {
  const uint32_t attributes = GetFileAttributes(path);
  if (attributes == kInvalidFileAttributes) return attributes;
  struct statfs info;
  if (::statfs(path.c_str(), &info) == 0 && info.f_type != MSDOS_SUPER_MAGIC) return attributes;
  return GetFileAttributesWithArchive(path);
}

unsigned ResetFileAttributes(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return ErrnoToWin32(errno);
  if (IsFat(fd.get())) {
    uint32_t fat = 0;
    if (::ioctl(fd.get(), FAT_IOCTL_SET_ATTRIBUTES, &fat) != 0) return ErrnoToWin32(errno);
    return ERROR_SUCCESS;
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return ErrnoToWin32(errno);
  const std::string record = ArchiveRecord(info);
  if (::fsetxattr(fd.get(), kArchiveRecord, record.data(), record.size(), 0) != 0) return ErrnoToWin32(errno);
  return ERROR_SUCCESS;
}

BodySource UnsharedFile::Body() const {
  const int fd = fd_.get();
  return {size_, [fd](uint64_t offset, char* buffer, size_t count) -> long {
            while (true) {
              const ssize_t got = ::pread(fd, buffer, count, static_cast<off_t>(offset));
              if (got >= 0) return static_cast<long>(got);
              if (errno == EINTR) continue;
              SetLastErrorFromErrno();
              return -1;
            }
          }};
}

unsigned UnsharedFile::ReadInto(char* buffer, size_t capacity, size_t* length) const {
  *length = 0;
  while (*length < capacity) {
    const ssize_t got = ::pread(fd_.get(), buffer + *length, capacity - *length, static_cast<off_t>(*length));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ErrnoToWin32(errno);
    if (got == 0) break;
    *length += static_cast<size_t>(got);
  }
  return ERROR_SUCCESS;
}

unsigned OpenFileToSend(const std::string& path, UnsharedFile* file) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return ErrnoToWin32(errno);
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return ErrnoToWin32(errno);
  file->attributes_ = WithArchive(fd.get(), info, FileAttributesOf(info, path));
  file->fd_ = std::move(fd);
  file->size_ = static_cast<uint64_t>(info.st_size);
  file->mtime_ = static_cast<int64_t>(info.st_mtim.tv_sec);
  file->mtime_nsec_ = static_cast<int32_t>(info.st_mtim.tv_nsec);
  file->device_ = static_cast<uint64_t>(info.st_dev);
  file->inode_ = static_cast<uint64_t>(info.st_ino);
  file->regular_ = S_ISREG(info.st_mode);
  return ERROR_SUCCESS;
}

unsigned TestUnshared(const UnsharedFile& file, int64_t stable_seconds) {
  if (!file.regular_) return ERROR_ACCESS_DENIED;
  const int fd = file.fd_.get();
  // A write lease is granted only while no other descriptor of the file is
  // open anywhere; it is given back at once, the test is all it is for.
  [[maybe_unused]] static const bool lease_breaks_ignored = IgnoreLeaseBreakSignal();
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  } else if (errno == EAGAIN || errno == EBUSY) {
    return ERROR_SHARING_VIOLATION;
  } else if (static_cast<int64_t>(std::time(nullptr)) - file.mtime_ < stable_seconds) {
    return ERROR_SHARING_VIOLATION;
  }
  return ERROR_SUCCESS;
}

unsigned OpenFileUnshared(const std::string& path, int64_t stable_seconds, UnsharedFile* file) {
  UnsharedFile opened;
  if (const unsigned error = OpenFileToSend(path, &opened)) return error;
  if (const unsigned error = TestUnshared(opened, stable_seconds)) return error;
  *file = std::move(opened);
  return ERROR_SUCCESS;
}

unsigned MoveFile(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ERROR_SUCCESS;
  if (errno != EXDEV) return ErrnoToWin32(errno);
  UniqueFd source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (source.get() < 0) return ErrnoToWin32(errno);
  struct stat info;
  if (::fstat(source.get(), &info) != 0) return ErrnoToWin32(errno);
  if (!S_ISREG(info.st_mode)) return ERROR_ACCESS_DENIED;
  if (const unsigned error = CopyNew(source.get(), info, to)) return error;
  // The copy's name reaches the disk before the original goes.
  if (const int failure = SyncDirectoryOf(to)) {
    ::unlink(to.c_str());
    return ErrnoToWin32(failure);
  }
  if (::unlink(from.c_str()) != 0) {
    const int failure = errno;
    ::unlink(to.c_str());
    return ErrnoToWin32(failure);
  }
  return ERROR_SUCCESS;
}

unsigned ReplaceFileContents(const std::string& path, std::string_view data) {
  std::string temporary = path + ".XXXXXX";
  UniqueFd out(::mkostemp(temporary.data(), O_CLOEXEC));
  if (out.get() < 0) return ErrnoToWin32(errno);
  int failure = 0;
  // The new file takes the original's permissions (mkostemp made it 0600)
  // and its owner; only root may give a file away, anyone else keeps it.
  struct stat original;
  if (::lstat(path.c_str(), &original) == 0 && S_ISREG(original.st_mode)) {
    if (::fchown(out.get(), original.st_uid, original.st_gid) != 0 && errno != EPERM) failure = errno;
    if (failure == 0 && ::fchmod(out.get(), original.st_mode & 0777) != 0) failure = errno;
  }
  if (failure == 0 && (!WriteAll(out.get(), data) || ::fsync(out.get()) != 0)) failure = errno;
  if (failure == 0 && ::close(out.release()) != 0) failure = errno;
  if (failure == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(temporary.c_str());
    return ErrnoToWin32(failure);
  }
  return ERROR_SUCCESS;
}

unsigned FlushFileBuffers(std::FILE* file) {
  if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0) return ErrnoToWin32(errno);
  return ERROR_SUCCESS;
}

// The bell has one pitch: the frequency is not heard.
void Beep(unsigned, unsigned duration_ms) {
  if (::isatty(STDERR_FILENO)) WriteAll(STDERR_FILENO, "\a");
  std::this_thread::sleep_for(std::chrono::milliseconds(duration_ms));
}

}  // namespace platform
