// The file operations of sending a file: the test that no other program
// still has the file open while reading it whole, the archive, hidden and
// system attributes, moves that never replace a file, and the beep.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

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

// Reads the whole of a regular file into data (short reads continued) when
// no other program has it open. A file that another program still has open
// gives 32 (sharing violation). Where the file system refuses the test (a
// network file system, a file of another owner), the file counts as busy
// until its modification time is stable_seconds old. Returns 0 or the
// Windows error number (8 when the file is too large to hold).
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
