// Whole-file locks that mark a file as in use by a live process: its owner
// holds an exclusive flock for as long as it writes the file; another
// process that gets the same lock knows that the owner has ended.
#pragma once

#include <cstdio>
#include <string>

#include "platform/files.h"
#include "platform/unique_fd.h"

namespace platform {

// Takes the exclusive lock of an open file without waiting; false when
// another process holds it (or the file cannot be locked).
bool LockExclusive(std::FILE* file);

// Opens path for reading and writing, never through a symbolic link, and
// takes its exclusive lock without waiting: 0 and the descriptor in *fd,
// or the Windows error (32 while another process holds the lock).
unsigned OpenExclusive(const std::string& path, UniqueFd* fd);

// Opens path for reading, never through a symbolic link; null and the
// Windows error in *error when it cannot.
UniqueFile OpenForReadingNoFollow(const std::string& path, unsigned* error);

}  // namespace platform
