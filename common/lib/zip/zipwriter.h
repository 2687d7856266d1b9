// Writing ZIP archives (no ZIP64): a handle made by CreateZip takes entries
// from files or memory, stored or deflated by the library's own compressor
// and optionally encrypted with the traditional PKWARE encryption, and
// CloseZipWriter writes the central directory. Every operation answers a
// result code of ziphandle.h and records it as the calling thread's last
// writer result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/lib/zip/ziphandle.h"

namespace zip {

// Creates (or replaces) the archive file; an empty or null password means no
// encryption. Null with the last result 512 when the file cannot be made.
HZIP CreateZip(const std::string& path, const char* password);

// Adds the file at source as entry name. time is seconds since 1970; 0 takes
// the file's own last-write time.
uint32_t ZipAdd(HZIP handle, const std::string& name, const std::string& source, int64_t time);

// Adds length bytes of memory as entry name, dated time (seconds since 1970).
uint32_t ZipAddMemory(HZIP handle, const std::string& name, const void* bytes, size_t length, int64_t time);

// Writes the central directory, closes the file and frees the handle whatever
// the result.
uint32_t CloseZipWriter(HZIP handle);

// The text of a result code (kZipRecent: of the calling thread's last writer
// result): copies at most size - 1 characters and a terminating zero into
// buffer when there is one, and returns the text's full length.
size_t FormatZipResult(uint32_t code, char* buffer, size_t size);

// A test seam: while set, ZipAdd takes this as the size of every source file
// it opens on the calling thread, so that a size past 4 GiB can be tried
// without making such a file.
void SetZipSourceSizeForTesting(std::optional<uint64_t> size);

}  // namespace zip
