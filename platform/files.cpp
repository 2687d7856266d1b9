// File-system calls over POSIX, with errno mapped to Windows numbers.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/lasterror.h"
#include "platform/lettercase.h"
#include "platform/unique_dir.h"
#include "platform/unique_fd.h"
#include "platform/winerror.h"

namespace platform {
namespace {

// The kinds of file by their type bits, and their names.
struct FileKindRow {
  mode_t type;
  FileKind kind;
  const char* name;
};
// Both directions use this table: FileKindOfMode looks up by type, FileKindName by kind. A missing
// file has no type bits and so no row.
constexpr FileKindRow kFileKinds[] = {
    {S_IFREG, FileKind::kRegular, "a regular file"},
    {S_IFDIR, FileKind::kDirectory, "a directory"},
    {S_IFIFO, FileKind::kFifo, "a FIFO"},
    {S_IFCHR, FileKind::kCharacterDevice, "a character device"},
    {S_IFBLK, FileKind::kBlockDevice, "a block device"},
    {S_IFSOCK, FileKind::kSocket, "a socket"},
};

// The last name of a path, trailing slashes ignored.
std::string BaseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  // With no slash the path is its own last name; "/a/b/" gives "b", and "/" alone gives an empty
  // name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string NativePath(std::string_view path) {
  std::string native(path);
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  return native;
}

// stat follows a symbolic link, so the type and write bits are the target's, while the hidden bit
// comes from the name in path.
uint32_t GetFileAttributes(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    SetLastErrorFromErrno();
    return kInvalidFileAttributes;
  }
  return FileAttributesOf(info, path);
}

// Read-only means that no write bit is set for owner, group or others: 0444 is read-only, 0200 is
// not. Normal stands alone, given only when no other bit applies: "notes" with mode 0644 is
// normal, ".notes" with the same mode is hidden only.
uint32_t FileAttributesOf(const struct stat& info, const std::string& path) {
  uint32_t attributes = 0;
  if (S_ISDIR(info.st_mode)) attributes |= kAttributeDirectory;
  if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= kAttributeReadOnly;
  const std::string name = BaseName(path);
  if (name[0] == '.' && !IsDotOrDotDot(name.c_str())) attributes |= kAttributeHidden;
  return attributes ? attributes : kAttributeNormal;
}

// When the directory fails partway, entries keeps what was listed before the error.
unsigned ListDirectory(const std::string& path, std::vector<DirectoryEntry>* entries) {
  entries->clear();
  return VisitDirectory(path, [entries](const DirectoryEntry& entry) { entries->push_back(entry); });
}

// Calls visit for each entry while the directory is still open, in the order readdir gives, which
// is not sorted. An error partway is returned after the earlier entries have already been visited.
unsigned VisitDirectory(const std::string& path, const std::function<void(const DirectoryEntry&)>& visit) {
  UniqueDir dir(::opendir(path.c_str()));
  if (!dir) return ErrnoToWin32(errno);
  const int dir_fd = ::dirfd(dir.get());
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart; it is
    // cleared each time round because fstatat or visit may have left a value in it.
    errno = 0;
    const struct dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return ErrnoToWin32(errno);
      break;
    }
    if (IsDotOrDotDot(entry->d_name)) continue;
    struct stat info;
    // Looked up relative to the open directory, so a rename of the directory meanwhile does no
    // harm. A link is not followed and is listed as neither directory nor regular file.
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished meanwhile
    DirectoryEntry listed;
    listed.name = entry->d_name;
    listed.is_directory = S_ISDIR(info.st_mode);
    listed.is_regular = S_ISREG(info.st_mode);
    if (listed.is_regular) listed.size = static_cast<uint64_t>(info.st_size);
    listed.mtime = static_cast<int64_t>(info.st_mtim.tv_sec);
    listed.mtime_nsec = static_cast<int32_t>(info.st_mtim.tv_nsec);
    visit(listed);
  }
  return 0;
}

// O_EXCL makes an existing name an error, so the unlink under remove_after removes a file created
// here; with it the call tests whether path can be created and leaves nothing behind.
unsigned CreateNewFile(const std::string& path, bool remove_after) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoToWin32(errno);
  unsigned error = 0;
  if (remove_after && ::unlink(path.c_str()) != 0) error = ErrnoToWin32(errno);
  ::close(fd);
  return error;
}

unsigned WriteNewFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return ErrnoToWin32(errno);
  unsigned error = WriteAll(fd, bytes) ? 0 : ErrnoToWin32(errno);
  // close may report a write error that write did not, so it counts as a failure too, but an
  // earlier error is kept.
  if (::close(fd) != 0 && error == 0) error = ErrnoToWin32(errno);
  // O_EXCL made this file new, so removing the partial one loses no earlier contents.
  if (error != 0) ::unlink(path.c_str());
  return error;
}

// An existing directory is accepted only after the checks below. lstat sees a link at path as a
// link, which is refused with access denied, as is a directory of another owner. Bits for group or
// others are then taken away: 0755 & 077 is 055, so the mode becomes 0700.
unsigned MakePrivateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoToWin32(errno);
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return ErrnoToWin32(errno);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return ERROR_ACCESS_DENIED;
  if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return ErrnoToWin32(errno);
  return 0;
}

bool IsDirectory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Works on the text alone: "a/b" gives "a", "b" gives "." and "/b" gives "/".
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.string();
}

// canonical resolves links and needs the whole path to exist; when it fails, the path is only made
// absolute, with its links left in.
std::string ResolvedPath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(path, error);
  return error ? AbsolutePath(path) : resolved.string();
}

std::string CurrentDirectory() {
  std::error_code error;
  const std::filesystem::path current = std::filesystem::current_path(error);
  return error ? std::string() : current.string();
}

FileKind FileKindOfMode(unsigned mode) {
  for (const FileKindRow& row : kFileKinds) {
    // The type is a number within S_IFMT, not a set of flags, so it is compared whole: a block
    // device's 060000 contains a directory's 040000.
    if ((mode & S_IFMT) == row.type) return row.kind;
  }
  return FileKind::kOther;
}

// A path that does not exist is no error: it returns 0 and leaves facts at its defaults. Links are
// followed, so a dangling one counts as missing too.
unsigned GetFileFacts(const std::string& path, FileFacts* facts) {
  *facts = FileFacts();
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return errno == ENOENT ? 0 : ErrnoToWin32(errno);
  facts->kind = FileKindOfMode(status.st_mode);
  facts->mode = status.st_mode & 07777;
  facts->size = static_cast<uint64_t>(status.st_size);
  facts->device = static_cast<uint64_t>(status.st_dev);
  facts->inode = static_cast<uint64_t>(status.st_ino);
  return 0;
}

// A missing file passes, since there is nothing yet that refuses writing; whether it can be
// created is not tested here.
unsigned CheckWritable(const std::string& path) {
  if (::access(path.c_str(), W_OK) == 0 || errno == ENOENT) return 0;
  return ErrnoToWin32(errno);
}

const char* FileKindName(FileKind kind) {
  if (kind == FileKind::kMissing) return "missing";
  for (const FileKindRow& row : kFileKinds) {
    if (row.kind == kind) return row.name;
  }
  return "of an unknown kind";
}

unsigned CreateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  // Saved first, because the stat in IsDirectory may overwrite errno.
  const int error = errno;
  if (error == EEXIST && IsDirectory(path)) return 0;  // made meanwhile
  return ErrnoToWin32(error);
}

UniqueFile OpenFile(const std::string& path, const char* mode, unsigned* error) {
  UniqueFile file(std::fopen(path.c_str(), mode));
  *error = file ? 0 : ErrnoToWin32(errno);
  return file;
}

UniqueFile OpenFileLockedForAppend(const std::string& path, unsigned* error) {
  // Close-on-exec: a child process must not carry the lock away with it.
  UniqueFile file = OpenFile(path, "ae", error);
  // Append mode does not truncate, so opening before the lock is held leaves the contents of a
  // file another process is writing intact.
  if (file && ::flock(::fileno(file.get()), LOCK_EX | LOCK_NB) != 0) {
    *error = errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : ErrnoToWin32(errno);
    file.reset();
  }
  return file;
}

// lstat looks at the name itself, so a dangling link exists here.
bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A link to a regular file gives false. mtime must not be null, size and mtime_nsec may be; none
// of them is written when the result is false.
bool IsRegularFile(const std::string& path, int64_t* mtime, int64_t* size, int32_t* mtime_nsec) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  if (size) *size = static_cast<int64_t>(st.st_size);
  if (mtime_nsec) *mtime_nsec = static_cast<int32_t>(st.st_mtim.tv_nsec);
  return true;
}

unsigned SetFileTime(const std::string& path, int64_t t) {
  // The first entry is the access time, the second the modification time; both become t, with no
  // fraction of a second.
  const struct timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0) return ERROR_SUCCESS;
  return ErrnoToWin32(errno);
}

unsigned DeleteFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return ERROR_SUCCESS;
  return ErrnoToWin32(errno);
}

unsigned RenameReplacing(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return ERROR_SUCCESS;
  return ErrnoToWin32(errno);
}

// Neither fopen mode fits: "r+" does not create a missing file and "w+" empties an existing one.
// So open creates it and fdopen adds the stream, which the caller must close.
std::FILE* OpenForUpdate(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return nullptr;
  }
  std::FILE* stream = ::fdopen(fd, "r+");
  if (stream == nullptr) {
    SetLastErrorFromErrno();
    ::close(fd);
  }
  return stream;
}

unsigned GetModificationTime(const std::string& path, int64_t* seconds) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return SetLastErrorFromErrno();
  *seconds = static_cast<int64_t>(status.st_mtim.tv_sec);
  return 0;
}

// Fills the file with length spaces, replacing earlier contents; a length of 0 leaves it empty.
unsigned WriteFileOfLength(const std::string& path, size_t length) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return SetLastErrorFromErrno();
  const std::string filler(length, ' ');
  size_t written = 0;
  unsigned error = 0;
  while (written < length) {
    const ssize_t n = ::write(fd, filler.data() + written, length - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = SetLastErrorFromErrno();
      break;
    }
    // write may take less than asked, so the next round continues after the bytes already taken.
    written += static_cast<size_t>(n);
  }
  ::close(fd);
  return error;
}

// Counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096 give
// 4096000 bytes. The cast comes first so that the product is computed in 64 bits.
unsigned GetDiskFreeBytes(const std::string& path, uint64_t* bytes) {
  *bytes = 0;
  struct statvfs volume;
  if (::statvfs(path.c_str(), &volume) != 0) return ErrnoToWin32(errno);
  *bytes = static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
  return 0;
}

// Unlike GetDiskFreeBytes, f_bfree includes the blocks reserved for privileged users, so the
// result can be larger.
unsigned GetDiskFreeTotalBytes(const std::string& path, uint64_t* bytes) {
  *bytes = 0;
  struct statvfs volume;
  if (::statvfs(path.c_str(), &volume) != 0) return ErrnoToWin32(errno);
  *bytes = static_cast<uint64_t>(volume.f_bfree) * volume.f_frsize;
  return 0;
}

// Walks path one component at a time and keeps each spelling that exists. Only a missing one is
// searched for in its directory without regard to case: with "/srv/Data" on disk, "/srv/DATA"
// keeps "srv", then finds "Data". Empty components, "." and ".." are copied as they stand.
std::string FindPathNoCase(const std::string& path) {
  // resolved is empty or ends with "/" before each component is added.
  std::string resolved = path.starts_with('/') ? "/" : "";
  size_t start = resolved.size();
  while (true) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    const std::string_view name(path.data() + start, end - start);
    std::string spelled(name);
    struct stat info;
    if (!name.empty() && !IsDotOrDotDot(spelled.c_str()) && ::lstat((resolved + spelled).c_str(), &info) != 0) {
      UniqueDir dir(::opendir(resolved.empty() ? "." : resolved.c_str()));
      std::optional<std::string> found;
      while (dir) {
        const struct dirent* entry = ::readdir(dir.get());
        if (!entry) break;
        const std::string_view candidate(entry->d_name);
        // Several names may differ only in case; the smallest in byte order wins, so the result
        // does not depend on the order of readdir.
        if (lettercase::EqualNames(candidate, name) && (!found || candidate < *found)) {
          found = std::string(candidate);
        }
      }
      // With no match, or a directory that cannot be opened, the rest of the path is returned as
      // the caller spelled it.
      if (!found) return resolved + path.substr(start);
      spelled = std::move(*found);
    }
    resolved += spelled;
    if (slash == std::string::npos) return resolved;
    resolved += '/';
    start = slash + 1;
  }
}

// Checks each component under root, but not root itself. The pieces are appended with their
// leading slash: root "/a" and below "/b/c" test "/a/b", then "/a/b/c".
bool HasLinkBelow(const std::string& root, std::string_view below) {
  std::string path = root;
  size_t start = 0;
  while (start < below.size()) {
    // Searching from start + 1 steps over the slash that begins the current piece.
    const size_t slash = below.find('/', start + 1);
    const size_t end = slash == std::string_view::npos ? below.size() : slash;
    path.append(below.substr(start, end - start));
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return false;
    if (S_ISLNK(info.st_mode)) return true;
    start = end;
  }
  return false;
}

// The length is the kernel's, so bytes still in the stream's buffer are not counted.
unsigned GetOpenFileFacts(std::FILE* file, int64_t* length, int64_t* mtime) {
  struct stat status {};
  if (::fstat(::fileno(file), &status) != 0) return SetLastErrorFromErrno();
  *length = static_cast<int64_t>(status.st_size);
  *mtime = static_cast<int64_t>(status.st_mtim.tv_sec);
  return 0;
}

// The flush hands the data to the kernel before returning, so other readers see it; it does not
// force it to disk. The stream is left positioned after the written bytes.
unsigned WriteFileAt(std::FILE* file, int64_t offset, const void* data, size_t size) {
  if (::fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return SetLastErrorFromErrno();
  if (std::fwrite(data, 1, size, file) != size || std::fflush(file) != 0) return SetLastErrorFromErrno();
  return 0;
}

unsigned SeekFile(std::FILE* file, int64_t offset) {
  if (::fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) return SetLastErrorFromErrno();
  return 0;
}

int64_t FilePosition(std::FILE* file) { return static_cast<int64_t>(::ftello(file)); }

unsigned SetOpenFileTime(std::FILE* file, int64_t t) {
  // Buffered data goes out first; written later, it would set the modification time anew and undo
  // t.
  std::fflush(file);
  const struct timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  if (::futimens(::fileno(file), times) == 0) return ERROR_SUCCESS;
  return ErrnoToWin32(errno);
}

}  // namespace platform
