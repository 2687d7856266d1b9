// Files reached only beneath a directory: every call resolves a relative
// path inside a base directory and refuses a path that would leave it or
// pass through a symbolic link, whoever made the link. The file area and
// the temporary files go through these calls so that no name a page gives,
// and no link another program left, leads outside.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"
#include "platform/unique_fd.h"

namespace platform {

// What statx tells of a file beneath a base directory (links not followed).
struct BeneathFacts {
  FileKind kind = FileKind::kMissing;  // a symbolic link counts as kOther
  uint64_t size = 0;
  int64_t mtime = 0;  // seconds since 1970
  int64_t atime = 0;
  int64_t btime = 0;  // the creation time; 0 when the file system keeps none
  uint32_t owner = 0;
};

// One entry of a listing beneath a base directory, without "." and "..".
struct BeneathEntry {
  std::string name;
  BeneathFacts facts;
};

// A base directory held open for the calls beneath it, so that a sequence
// of calls on one path resolves the base once. The base itself is followed
// when it is a link (it comes from the configuration, not from a page).
class BeneathBase {
 public:
  explicit BeneathBase(const std::string& path);
  // The directory beneath base (as the calls below reach it) as a base of
  // its own.
  BeneathBase(const BeneathBase& base, const std::string& directory);
  // 0, or the Windows error number of a base that could not be opened as a
  // directory.
  unsigned Error() const { return error_; }
  int Fd() const { return fd_.get(); }

 private:
  UniqueFd fd_{-1};
  unsigned error_ = 0;
};

// The calls below take the base and a path relative to it with "/" between
// its parts ("" names the base itself). A path that leaves the base or
// meets a symbolic link fails with ERROR_FILE_NOT_FOUND (2), as a missing
// file does. Failures return the Windows error number.

// The facts of the file; 0, or 2 when it is missing or out of reach.
unsigned StatBeneath(const BeneathBase& base, const std::string& relative, BeneathFacts* facts);

// Opens a file as fopen would with mode "wb" (created or emptied) or "ab"
// (created when missing, written at its end); new files get mode 0666 less
// the umask. Null with the Windows error number in *error.
UniqueFile OpenBeneath(const BeneathBase& base, const std::string& relative, const char* mode, unsigned* error);

// A file opened for reading beneath a base, read through its descriptor
// without a stream's buffer.
class BeneathReader {
 public:
  BeneathReader(const BeneathBase& base, const std::string& relative);
  // 0, or the Windows error number of a file that could not be opened.
  unsigned Error() const { return error_; }
  // The file's length in bytes; -1 when it cannot be told.
  int64_t Length() const;
  // Moves to the absolute offset; false when it cannot.
  bool Seek(int64_t offset);
  // Reads up to size bytes: the count, 0 at the end, -1 on a failure.
  long Read(void* buffer, size_t size);

 private:
  UniqueFd fd_{-1};
  unsigned error_ = 0;
};

// Creates a new file of a name of its own beside relative (in the same
// directory, never taken before; "." and relative's last part, then "." and
// eight hexadecimal digits), open for writing with the permission bits of
// mode less the umask, and gives its relative path. Its descriptor, or -1
// with the Windows error number in *error.
UniqueFd CreateBesideBeneath(const BeneathBase& base, const std::string& relative, std::string* created,
                             unsigned* error, unsigned mode = 0666);
// Whether leaf (a name without a directory) is of the form of the names
// CreateBesideBeneath makes beside a file named name.
bool IsBesideName(std::string_view leaf, std::string_view name);
// Writes all bytes to a descriptor; 0 or the Windows error number.
unsigned WriteAllBytes(int fd, std::string_view bytes);

// Renames from over to (replacing a file of that name); both beneath base.
unsigned RenameBeneath(const BeneathBase& base, const std::string& from, const std::string& to);

// Deletes a file (not a directory).
unsigned DeleteBeneath(const BeneathBase& base, const std::string& relative);

// Makes one directory (mode 0777 less the umask) or removes an empty one.
// These two return the C library's error number (0 when done), whose text
// the caller shows.
int MakeDirectoryBeneath(const BeneathBase& base, const std::string& relative);
int RemoveDirectoryBeneath(const BeneathBase& base, const std::string& relative);

// The entries of a directory in the order the file system lists them,
// each with its facts.
unsigned ListBeneath(const BeneathBase& base, const std::string& relative, std::vector<BeneathEntry>* entries);

// The same kind of calls on a directory descriptor the caller holds, for
// the archive reader that writes an archive's entries beneath its base.

// Opens a directory as the root of such paths (followed when it is a
// link); an invalid descriptor with the Windows error number in *error.
UniqueFd OpenDirectoryBeneathRoot(const std::string& path, unsigned* error);
// Makes each missing directory of the relative path beneath root, adding
// the relative path of each one it made to *made (when given), outermost
// first. Returns 0 or the Windows error number.
unsigned CreateDirectoriesBeneath(int root, const std::string& relative, std::vector<std::string>* made = nullptr);
// Creates (or truncates) the regular file at the relative path beneath
// root for writing; its directory must exist. Null with the Windows error
// number in *error.
UniqueFile CreateFileBeneath(int root, const std::string& relative, unsigned* error);
// Deletes the file at the relative path beneath root. Returns 0 or the
// Windows error number.
unsigned DeleteFileBeneath(int root, const std::string& relative);
// Removes the empty directory at the relative path beneath root. Returns 0
// or the Windows error number.
unsigned DeleteEmptyDirectoryBeneath(int root, const std::string& relative);

// Sets the modification time of an open file to t (seconds since 1970),
// leaving its access time as it is (a stream is flushed first).
unsigned SetOpenFileModificationTime(int fd, int64_t t);
unsigned SetOpenFileModificationTime(std::FILE* file, int64_t t);

}  // namespace platform
