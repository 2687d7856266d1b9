// Files reached only beneath a directory: every call resolves a relative
// path inside a base directory and refuses a path that would leave it or
// pass through a symbolic link, whoever made the link. The file area and
// the temporary files go through these calls so that no name a page gives,
// and no link another program left, leads outside.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/files.h"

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

// The calls below take the base directory (an absolute path, itself
// followed when it is a link) and a path relative to it with "/" between
// its parts ("" names the base itself). A path that leaves the base or
// meets a symbolic link fails with ERROR_FILE_NOT_FOUND (2), as a missing
// file does. Failures return the Windows error number.

// The facts of the file; 0, or 2 when it is missing or out of reach.
unsigned StatBeneath(const std::string& base, const std::string& relative, BeneathFacts* facts);

// Opens a file as fopen would with mode "rb", "wb" (created or emptied) or
// "ab" (created when missing, written at its end); new files get mode 0666
// less the umask. Null with the Windows error number in *error.
UniqueFile OpenBeneath(const std::string& base, const std::string& relative, const char* mode, unsigned* error);

// Creates a new file of a name of its own beside relative (in the same
// directory, never taken before), open for writing, and gives its relative
// path. Null with the Windows error number in *error.
UniqueFile CreateBesideBeneath(const std::string& base, const std::string& relative, std::string* created,
                               unsigned* error);

// Renames from over to (replacing a file of that name); both beneath base.
unsigned RenameBeneath(const std::string& base, const std::string& from, const std::string& to);

// Deletes a file (not a directory).
unsigned DeleteBeneath(const std::string& base, const std::string& relative);

// Makes one directory (mode 0777 less the umask) or removes an empty one.
// These two return the C library's error number (0 when done), whose text
// the caller shows.
int MakeDirectoryBeneath(const std::string& base, const std::string& relative);
int RemoveDirectoryBeneath(const std::string& base, const std::string& relative);

// The entries of a directory in the order the file system lists them,
// each with its facts.
unsigned ListBeneath(const std::string& base, const std::string& relative, std::vector<BeneathEntry>* entries);

// Sets the modification time of an open file to t (seconds since 1970),
// leaving its access time as it is.
unsigned SetOpenFileModificationTime(std::FILE* file, int64_t t);

}  // namespace platform
