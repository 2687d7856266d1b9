// State files: opened with O_NOFOLLOW, appended to with O_APPEND (a failed
// write cut off with ftruncate), written anew through mkostemp, fsync and
// rename, and the left-overs of an ended writer removed by name and owner.
#include "platform/statefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/charclass.h"
#include "platform/lasterror.h"
#include "platform/unique_dir.h"
#include "platform/winerror.h"

namespace platform {

namespace {

// The length of the random part mkostemp gives a name ("XXXXXX").
constexpr size_t kStateCopySuffixLength = 6;

// The last component of a path.
std::string_view StateFileName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void FillStateFileFacts(const struct stat& status, StateFileFacts* facts) {
  facts->link = S_ISLNK(status.st_mode);
  facts->kind = FileKindOfMode(status.st_mode);
  facts->owner = status.st_uid;
  facts->mode = status.st_mode & 07777;
  facts->names = status.st_nlink;
  facts->size = static_cast<uint64_t>(status.st_size);
}

// Whether name is "<file>." or ".<file>." followed by the random part of
// a name mkostemp made.
bool IsStateCopyName(std::string_view name, std::string_view file) {
  if (name.starts_with('.')) name.remove_prefix(1);
  if (!name.starts_with(file) || name.size() != file.size() + 1 + kStateCopySuffixLength ||
      name[file.size()] != '.') {
    return false;
  }
  for (const char c : name.substr(file.size() + 1)) {
    if (!charclass::IsAlnum(c)) return false;
  }
  return true;
}

}  // namespace

unsigned StateFile::Open(const std::string& path, bool create, StateFileFacts* facts) {
  *facts = StateFileFacts();
  Close();
  path_ = path;
  const int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  struct stat status;
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ENOENT && !create) return 0;
    // What the name holds says why it could not be opened (a link, a
    // directory).
    if (::lstat(path.c_str(), &status) == 0) FillStateFileFacts(status, facts);
    return ErrnoToWin32(error);
  }
  if (::fstat(fd.get(), &status) != 0) return ErrnoToWin32(errno);
  FillStateFileFacts(status, facts);
  fd_ = std::move(fd);
  return 0;
}

unsigned StateFile::Read(uint64_t limit, std::string* text) const {
  text->clear();
  struct stat status;
  if (::fstat(fd_.get(), &status) != 0) return ErrnoToWin32(errno);
  if (static_cast<uint64_t>(status.st_size) > limit) return ERROR_FILE_TOO_LARGE;
  // The file may grow while it is read: one byte past the limit tells.
  text->resize(static_cast<size_t>(status.st_size) + 1);
  size_t length = 0;
  while (length < text->size()) {
    const ssize_t got = ::pread(fd_.get(), text->data() + length, text->size() - length, static_cast<off_t>(length));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      text->clear();
      return ErrnoToWin32(errno);
    }
    if (got == 0) break;
    length += static_cast<size_t>(got);
    if (length > limit) {
      text->clear();
      return ERROR_FILE_TOO_LARGE;
    }
    if (length == text->size()) text->resize(text->size() * 2);
  }
  text->resize(length);
  return 0;
}

unsigned StateFile::Append(std::string_view bytes, bool flush) {
  struct stat status;
  if (::fstat(fd_.get(), &status) != 0) return ErrnoToWin32(errno);
  if (!WriteAll(fd_.get(), bytes)) {
    const int error = errno;
    (void)!::ftruncate(fd_.get(), status.st_size);
    return ErrnoToWin32(error);
  }
  if (flush && ::fdatasync(fd_.get()) != 0) return ErrnoToWin32(errno);
  return 0;
}

unsigned StateFile::Replace(std::string_view text) {
  const std::string directory = DirectoryOf(path_);
  std::string copy = directory + "/." + std::string(StateFileName(path_)) + "." +
                     std::string(kStateCopySuffixLength, 'X');
  UniqueFd out(::mkostemp(copy.data(), O_CLOEXEC));
  if (out.get() < 0) return ErrnoToWin32(errno);
  int failure = 0;
  if (!WriteAll(out.get(), text) || ::fsync(out.get()) != 0) failure = errno;
  if (failure == 0 && ::rename(copy.c_str(), path_.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(copy.c_str());
    return ErrnoToWin32(failure);
  }
  // The rename itself reaches the disk with its directory.
  if (const UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder.get() >= 0) {
    (void)!::fsync(folder.get());
  }
  const int flags = ::fcntl(out.get(), F_GETFL);
  if (flags >= 0) (void)!::fcntl(out.get(), F_SETFL, flags | O_APPEND);
  fd_ = std::move(out);
  return 0;
}

void RemoveLeftOverStateFiles(const std::string& path) {
  const std::string_view file = StateFileName(path);
  UniqueDir folder(::opendir(DirectoryOf(path).c_str()));
  if (!folder) return;
  const uid_t user = ::geteuid();
  while (const dirent* entry = ::readdir(folder.get())) {
    if (!IsStateCopyName(entry->d_name, file)) continue;
    struct stat status;
    if (::fstatat(::dirfd(folder.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(status.st_mode) && status.st_uid == user) ::unlinkat(::dirfd(folder.get()), entry->d_name, 0);
  }
}

}  // namespace platform
