// The file operations of sending a file: the test that no other program
// still has the file open before reading it (whole or in pieces), the archive, hidden and
// system attributes, moves that never replace a file, and the beep.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/body_source.h"
#include "platform/unique_fd.h"

namespace platform {

// Attribute bits beside those of files.h.
inline constexpr uint32_t kAttributeSystem = 0x04;
inline constexpr uint32_t kAttributeArchive = 0x20;

// The attributes of path with archive and system: on a FAT volume as the
// volume stores them; elsewhere hidden is a name beginning with ".", system
// is never set, and archive is set unless the file's size and modification
// time still match the record ResetFileAttributes left. kInvalidFileAttributes
// with the last error set when the path cannot be read.
uint32_t GetFileAttributesWithArchive(const std::string& path);

// Sets the attributes of path to normal: clears archive, hidden and system
// on FAT; elsewhere records the file's size and modification time so that
// the archive attribute reads as clear until the file changes. Returns 0 or
// the Windows error number.
unsigned ResetFileAttributes(const std::string& path);

// A regular file open for reading that passed the busy test below.
class UnsharedFile {
 public:
  // The file's size when it was opened.
  uint64_t size() const { return size_; }
  // The file's first size() bytes, read from the open file in pieces as a
  // transfer asks for them; the file must outlive the source.
  BodySource Body() const;
  // Reads the whole file into data (short reads continued). Returns 0 or
  // the Windows error number (8 when the file is too large to hold).
  unsigned ReadAll(std::vector<char>* data) const;

 private:
  friend unsigned OpenFileUnshared(const std::string& path, int64_t stable_seconds, UnsharedFile* file);
  UniqueFd fd_{-1};
  uint64_t size_ = 0;
};

// Opens a regular file for reading when no other program has it open. A
// file that another program still has open gives 32 (sharing violation).
// Where the file system refuses the test (a network file system, a file of
// another owner), the file counts as busy until its modification time is
// stable_seconds old. Returns 0 or the Windows error number.
unsigned OpenFileUnshared(const std::string& path, int64_t stable_seconds, UnsharedFile* file);

// OpenFileUnshared, then the whole file read into data (ReadAll).
unsigned ReadFileUnshared(const std::string& path, int64_t stable_seconds, std::vector<char>* data);

// Moves a file to a name that must not exist yet, never replacing one: 80
// when the name is taken. Across file systems the file is copied, the copy
// and its directory entry flushed to disk, and only then the original
// deleted. Returns 0 or the Windows error number.
unsigned MoveFile(const std::string& from, const std::string& to);

// Replaces the contents of path by data: written to a new temporary file
// beside it, flushed to disk and renamed over path, so that path holds
// either its old or its new contents at any moment. The file keeps the
// original's permissions and, where the caller may give it, its owner.
// Returns 0 or the Windows error number.
unsigned ReplaceFileContents(const std::string& path, std::string_view data);

// Writes the stream's buffers out and flushes the file to disk
// (FlushFileBuffers). Returns 0 or the Windows error number.
unsigned FlushFileBuffers(std::FILE* file);

// Sounds a tone: the terminal bell when standard error is a terminal, then
// waits for the duration.
void Beep(unsigned frequency, unsigned duration_ms);

}  // namespace platform
