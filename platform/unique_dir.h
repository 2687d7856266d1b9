// A directory stream owned by an object, and the two names every listing
// skips; for the platform layers that read directories.
#pragma once

#include <dirent.h>

#include <memory>

namespace platform {

// Closes a directory stream (opendir) with its owner.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Whether the name is "." or "..".
inline bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace platform
