// The C runtime's descriptor calls for files the engine reads and writes
// itself (the application data file): open for reading, read, write and
// moving the position back, with Windows error numbers; and whether two
// descriptors lead to one file (standard output and error on one terminal).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

namespace platform {

// Opens path for reading (binary; there is no text mode here). An owner of
// -1 with the Windows error number in *error when it cannot be opened.
UniqueFd OpenForReading(const std::string& path, unsigned* error);

// Reads up to size bytes, going on after interruptions: the count read (0
// at the end of the file), or -1 with the last error set.
long ReadSome(int fd, void* buffer, size_t size);

// Writes up to size bytes once: the count written, or -1 with the last
// error set.
long WriteSome(int fd, const void* bytes, size_t size);

// Moves the file position back by count bytes; false with the last error
// set when it cannot.
bool SeekBack(int fd, int64_t count);

// True when both descriptors are open on one file, pipe or terminal.
bool SameOpenFile(int first, int second);

}  // namespace platform
