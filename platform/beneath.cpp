// Files beneath a base directory over openat2 (RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS) and the *at calls on the descriptors it gives.
#include "platform/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/charclass.h"
#include "platform/crt_rand.h"
#include "platform/lasterror.h"
#include "platform/unique_dir.h"
#include "platform/unique_fd.h"
#include "platform/winerror.h"

namespace platform {
namespace {

// The errno values that mean "out of reach": the path left the base (EXDEV)
// or met a symbolic link (ELOOP). They are told as a missing file.
int ReachErrno(int error) { return error == EXDEV || error == ELOOP ? ENOENT : error; }

// Used where a path was resolved beneath a base, so that an escape or a link reads as a missing
// file. Calls that act on a descriptor already in hand use ErrnoToWin32 directly, since neither
// can happen there.
unsigned BeneathError(int error) { return ErrnoToWin32(ReachErrno(error)); }

// Opens relative beneath the directory descriptor dir with the open flags;
// -1 with errno set. The one place that resolves a path beneath a base.
int OpenAt2Beneath(int dir, const std::string& relative, uint64_t flags, uint64_t mode) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.mode = (flags & O_CREAT) ? mode : 0;  // openat2 refuses a mode it would not use
  // An absolute path or a ".." that climbs above dir fails with EXDEV, and a link in any part, the
  // last included, fails with ELOOP.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // The kernel refuses an empty path with ENOENT, so "" becomes "." to name dir itself.
  const char* path = relative.empty() ? "." : relative.c_str();
  int fd;
  do {
    // EAGAIN comes back when a rename or mount elsewhere raced with the resolution and the kernel
    // could not prove that the path stayed beneath dir; trying again is the expected answer.
    fd = static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
  } while (fd < 0 && errno == EAGAIN);
  return fd;
}

// Opens relative beneath base with the open flags; -1 with errno set.
int OpenAt2Beneath(const BeneathBase& base, const std::string& relative, uint64_t flags, uint64_t mode) {
  // A base that failed to open makes every path beneath it look missing instead of failing with a
  // bad descriptor.
  if (base.Fd() < 0) {
    errno = ENOENT;
    return -1;
  }
  return OpenAt2Beneath(base.Fd(), relative, flags, mode);
}

// The parent directory of relative, opened beneath base (the base itself,
// not opened again, when relative has no "/"), and the last part of
// relative; the parent's descriptor is -1 with errno set on failure.
struct ParentAndName {
  // Holds the parent only when it was opened for this call; parent is the number to use in both
  // cases and is valid no longer than this struct or the base.
  UniqueFd owned{-1};
  int parent = -1;
  std::string name;
};
// Splits "a/b/c" into the opened directory "a/b" and the name "c". Only the parent is resolved
// here; the caller hands the name to an *at call that acts on the entry itself and does not follow
// a link there. An empty last part, as in "" or "a/", becomes ".".
ParentAndName OpenParentBeneath(const BeneathBase& base, const std::string& relative) {
  ParentAndName result;
  const size_t slash = relative.find_last_of('/');
  result.name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  if (result.name.empty()) result.name.push_back('.');
  if (slash == std::string::npos) {
    result.parent = base.Fd();
    if (result.parent < 0) errno = ENOENT;
    return result;
  }
  result.owned = UniqueFd(OpenAt2Beneath(base, relative.substr(0, slash), O_PATH | O_DIRECTORY, 0));
  result.parent = result.owned.get();
  return result;
}

FileKind KindOfStatx(const struct statx& info) {
  // Links are sorted out before FileKindOfMode is asked. They turn up in listings; StatBeneath
  // fails on a link before it gets this far.
  if (S_ISLNK(info.stx_mode)) return FileKind::kOther;
  return FileKindOfMode(info.stx_mode);
}

void FillFacts(const struct statx& info, BeneathFacts* facts) {
  facts->kind = KindOfStatx(info);
  facts->size = info.stx_size;
  facts->mtime = info.stx_mtime.tv_sec;
  facts->atime = info.stx_atime.tv_sec;
  // A file system without creation times leaves STATX_BTIME out of the returned mask, and the
  // field then means nothing.
  facts->btime = (info.stx_mask & STATX_BTIME) ? info.stx_btime.tv_sec : 0;
  facts->owner = info.stx_uid;
}

// Must name every field that FillFacts reads; statx need not fill in what was not asked for.
constexpr unsigned kStatxFields = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME | STATX_ATIME | STATX_BTIME |
                                  STATX_UID;

// The open flags of an fopen mode this interface takes.
struct BeneathModeRow {
  const char* mode;
  uint64_t flags;
  const char* stream_mode;
};
constexpr BeneathModeRow kBeneathModes[] = {
    {"wb", O_WRONLY | O_CREAT | O_TRUNC, "wb"},
    {"ab", O_WRONLY | O_CREAT | O_APPEND, "ab"},
};

// Takes over fd: on success the stream owns it, and on failure it is closed here, so callers must
// not close it in either case. The error is taken before close, which may change errno.
UniqueFile StreamOfFd(int fd, const char* mode, unsigned* error) {
  std::FILE* stream = ::fdopen(fd, mode);
  if (!stream) {
    *error = ErrnoToWin32(errno);
    ::close(fd);
    return nullptr;
  }
  *error = 0;
  return UniqueFile(stream);
}

}  // namespace

// O_PATH gives a descriptor that serves as a starting point for *at calls but cannot be read,
// which is why ListBeneath opens its directory anew with O_RDONLY.
BeneathBase::BeneathBase(const std::string& path) : fd_(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
  if (fd_.get() < 0) error_ = ErrnoToWin32(errno);
}

BeneathBase::BeneathBase(const BeneathBase& base, const std::string& directory)
    : fd_(OpenAt2Beneath(base, directory, O_PATH | O_DIRECTORY, 0)) {
  if (fd_.get() < 0) error_ = BeneathError(errno);
}

BeneathReader::BeneathReader(const BeneathBase& base, const std::string& relative)
    : fd_(OpenAt2Beneath(base, relative, O_RDONLY, 0)) {
  if (fd_.get() < 0) error_ = BeneathError(errno);
}

int64_t BeneathReader::Length() const {
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0) return -1;
  return static_cast<int64_t>(info.st_size);
}

bool BeneathReader::Seek(int64_t offset) { return ::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) >= 0; }

// Only a read interrupted before any byte arrived is repeated. A count below size is passed on as
// it is, so a caller that needs more must call again.
long BeneathReader::Read(void* buffer, size_t size) {
  ssize_t got;
  do {
    got = ::read(fd_.get(), buffer, size);
  } while (got < 0 && errno == EINTR);
  return static_cast<long>(got);
}

unsigned StatBeneath(const BeneathBase& base, const std::string& relative, BeneathFacts* facts) {
  *facts = BeneathFacts();
  // The path is resolved once and statx then asks the descriptor, so the facts belong to the very
  // entry that was reached even if the name is changed in between. O_PATH needs no read permission
  // on the file itself.
  UniqueFd fd(OpenAt2Beneath(base, relative, O_PATH, 0));
  if (fd.get() < 0) return BeneathError(errno);
  struct statx info {};
  if (::statx(fd.get(), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, kStatxFields, &info) != 0) {
    return ErrnoToWin32(errno);
  }
  FillFacts(info, facts);
  return 0;
}

UniqueFile OpenBeneath(const BeneathBase& base, const std::string& relative, const char* mode, unsigned* error) {
  for (const BeneathModeRow& row : kBeneathModes) {
    // A mode outside the table, "rb" for instance, ends in ERROR_INVALID_PARAMETER without
    // touching the file system.
    if (std::strcmp(row.mode, mode) != 0) continue;
    const int fd = OpenAt2Beneath(base, relative, row.flags, 0666);
    if (fd < 0) {
      *error = BeneathError(errno);
      return nullptr;
    }
    return StreamOfFd(fd, row.stream_mode, error);
  }
  *error = ERROR_INVALID_PARAMETER;
  return nullptr;
}

// The hexadecimal digits that end a name CreateBesideBeneath makes.
constexpr size_t kBesideDigits = 8;

// For "dir/page.txt" a name such as "dir/.page.txt.0A1B2C3D" results. Staying in the same
// directory lets the finished file be renamed over the original within one file system. The digits
// must stay eight and upper case, because IsBesideName accepts nothing else.
UniqueFd CreateBesideBeneath(const BeneathBase& base, const std::string& relative, std::string* created,
                             unsigned* error, unsigned mode) {
  const size_t slash = relative.find_last_of('/');
  const std::string directory = slash == std::string::npos ? std::string() : relative.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%04X%04X", CrtRand() & 0xFFFF, CrtRand() & 0xFFFF);
    *created = directory + "." + name + suffix;
    // O_EXCL makes the creation fail when the name exists, so an existing file is never opened or
    // emptied. Uniqueness rests on this, not on the random digits.
    UniqueFd fd(OpenAt2Beneath(base, *created, O_WRONLY | O_CREAT | O_EXCL, mode));
    if (fd.get() >= 0) {
      *error = 0;
      return fd;
    }
    // Only a taken name is worth another draw; any other error would come back each time. After
    // 100 taken names the EEXIST itself is reported.
    if (errno != EEXIST) break;
  }
  *error = BeneathError(errno);
  created->clear();
  return UniqueFd(-1);
}

bool IsBesideName(std::string_view leaf, std::string_view name) {
  // The 2 stands for the two dots: for the name "a", ".a.0A1B2C3D" has 1 + 2 + 8 = 11 characters.
  // The size is compared first, so the indexing after it stays within leaf.
  if (leaf.size() != name.size() + 2 + kBesideDigits || leaf[0] != '.' || leaf.substr(1, name.size()) != name ||
      leaf[1 + name.size()] != '.') {
    return false;
  }
  for (const char c : leaf.substr(name.size() + 2)) {
    if (!charclass::IsDigit(c) && !(c >= 'A' && c <= 'F')) return false;
  }
  return true;
}

unsigned WriteAllBytes(int fd, std::string_view bytes) { return WriteAll(fd, bytes) ? 0 : ErrnoToWin32(errno); }

unsigned RenameBeneath(const BeneathBase& base, const std::string& from, const std::string& to) {
  const ParentAndName source = OpenParentBeneath(base, from);
  if (source.parent < 0) return BeneathError(errno);
  const size_t from_slash = from.find_last_of('/');
  const size_t to_slash = to.find_last_of('/');
  // "a/x" and "a/y" have their slash at 1 and the same text before it, so one descriptor serves
  // both ends. "a/x" and "b/y" differ there, and the second parent is opened. Two different names
  // without a slash also count as unequal, but OpenParentBeneath then just hands back the base's
  // descriptor.
  const bool same_parent = from_slash == to_slash && from.compare(0, from_slash, to, 0, to_slash) == 0;
  ParentAndName target;
  if (!same_parent) {
    target = OpenParentBeneath(base, to);
    if (target.parent < 0) return BeneathError(errno);
  } else {
    target.name = to_slash == std::string::npos ? to : to.substr(to_slash + 1);
  }
  const int target_fd = same_parent ? source.parent : target.parent;
  if (::renameat(source.parent, source.name.c_str(), target_fd, target.name.c_str()) != 0) {
    return BeneathError(errno);
  }
  return 0;
}

unsigned DeleteBeneath(const BeneathBase& base, const std::string& relative) {
  const ParentAndName place = OpenParentBeneath(base, relative);
  if (place.parent < 0) return BeneathError(errno);
  // Without AT_REMOVEDIR a directory is refused. A symbolic link as the last part is removed
  // itself; its target stays.
  if (::unlinkat(place.parent, place.name.c_str(), 0) != 0) return BeneathError(errno);
  return 0;
}

int MakeDirectoryBeneath(const BeneathBase& base, const std::string& relative) {
  const ParentAndName place = OpenParentBeneath(base, relative);
  // The plain errno is returned here, not a Windows number, but escapes and links still read as
  // ENOENT.
  if (place.parent < 0) return ReachErrno(errno);
  if (::mkdirat(place.parent, place.name.c_str(), 0777) != 0) return ReachErrno(errno);
  return 0;
}

int RemoveDirectoryBeneath(const BeneathBase& base, const std::string& relative) {
  const ParentAndName place = OpenParentBeneath(base, relative);
  if (place.parent < 0) return ReachErrno(errno);
  if (::unlinkat(place.parent, place.name.c_str(), AT_REMOVEDIR) != 0) return ReachErrno(errno);
  return 0;
}

unsigned ListBeneath(const BeneathBase& base, const std::string& relative, std::vector<BeneathEntry>* entries) {
  entries->clear();
  const int fd = OpenAt2Beneath(base, relative, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return BeneathError(errno);
  // From here the directory stream owns fd and closes it; only when fdopendir fails does fd remain
  // to be closed by hand.
  UniqueDir directory(::fdopendir(fd));
  if (!directory) {
    const int error = errno;
    ::close(fd);
    return ErrnoToWin32(error);
  }
  const int directory_fd = ::dirfd(directory.get());
  while (const dirent* entry = ::readdir(directory.get())) {
    if (IsDotOrDotDot(entry->d_name)) continue;
    BeneathEntry item;
    item.name = entry->d_name;
    struct statx info {};
    // An entry deleted since readdir gave its name has no facts any more and is left out, without
    // failing the listing.
    if (::statx(directory_fd, entry->d_name, AT_SYMLINK_NOFOLLOW, kStatxFields, &info) != 0) continue;
    FillFacts(info, &item.facts);
    entries->push_back(std::move(item));
  }
  return 0;
}

UniqueFd OpenDirectoryBeneathRoot(const std::string& path, unsigned* error) {
  UniqueFd dir(::open(path.c_str(), O_DIRECTORY | O_PATH | O_CLOEXEC));
  *error = dir.get() >= 0 ? 0 : ErrnoToWin32(errno);
  return dir;
}

// Walks down one part at a time, with current as the directory reached so far. For "a/b/c" where
// "a" exists, *made receives "a/b" and then "a/b/c". Each part is resolved beneath current and not
// beneath root, so any ".." fails, even in "a/../b".
unsigned CreateDirectoriesBeneath(int root, const std::string& relative, std::vector<std::string>* made) {
  UniqueFd current(OpenAt2Beneath(root, std::string(), O_DIRECTORY | O_PATH, 0));
  size_t start = 0;
  while (current.get() >= 0 && start < relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string name = relative.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    UniqueFd next(OpenAt2Beneath(current.get(), name, O_DIRECTORY | O_PATH, 0));
    // Only a truly missing part is made; a link gives ELOOP here and falls through as a failure.
    if (next.get() < 0 && errno == ENOENT) {
      if (::mkdirat(current.get(), name.c_str(), 0777) == 0) {
        if (made) made->push_back(relative.substr(0, end));
      } else if (errno != EEXIST) {
        return BeneathError(errno);
      }
      // Opened through the same checked resolution even after mkdirat, so a link that took the
      // name in the meantime is refused. EEXIST from mkdirat also leads here: someone else made
      // the directory, and it is not added to *made.
      next = UniqueFd(OpenAt2Beneath(current.get(), name, O_DIRECTORY | O_PATH, 0));
    }
    // A failed open leaves current invalid, which ends the loop and makes the final return report
    // the error.
    current = std::move(next);
  }
  return current.get() >= 0 ? 0 : BeneathError(errno);
}

UniqueFile CreateFileBeneath(int root, const std::string& relative, unsigned* error) {
  const size_t slash = relative.find_last_of('/');
  const std::string leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
  // "" and "dir/" name no file and are refused before anything is opened.
  if (leaf.empty()) {
    *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  const int fd = OpenAt2Beneath(root, relative, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    *error = BeneathError(errno);
    return nullptr;
  }
  return StreamOfFd(fd, "wb", error);
}

namespace {

// unlinkat of the entry at the relative path beneath root, with flags.
unsigned UnlinkBeneathRoot(int root, const std::string& relative, int flags) {
  const size_t slash = relative.find_last_of('/');
  const std::string leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
  // With no slash this opens root again through ".", so parent owns its descriptor in every case
  // and root stays open for the caller.
  const UniqueFd parent(
      OpenAt2Beneath(root, slash == std::string::npos ? std::string() : relative.substr(0, slash), O_DIRECTORY | O_PATH, 0));
  if (parent.get() < 0) return BeneathError(errno);
  if (::unlinkat(parent.get(), leaf.c_str(), flags) != 0) return BeneathError(errno);
  return 0;
}

}  // namespace

unsigned DeleteFileBeneath(int root, const std::string& relative) { return UnlinkBeneathRoot(root, relative, 0); }

unsigned DeleteEmptyDirectoryBeneath(int root, const std::string& relative) {
  return UnlinkBeneathRoot(root, relative, AT_REMOVEDIR);
}

unsigned SetOpenFileModificationTime(int fd, int64_t t) {
  // The first element is the access time, which UTIME_OMIT leaves alone; the second is the
  // modification time in whole seconds.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(t), 0}};
  if (::futimens(fd, times) != 0) return ErrnoToWin32(errno);
  return 0;
}

unsigned SetOpenFileModificationTime(std::FILE* file, int64_t t) {
  // Bytes still in the stream's buffer would otherwise be written after the time is set, and that
  // write would move it to the present again.
  std::fflush(file);
  return SetOpenFileModificationTime(::fileno(file), t);
}

}  // namespace platform
