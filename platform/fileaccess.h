// The file operations of sending a file: the test that no other program
// still has the file open before reading it (whole or in pieces), the archive, hidden and
// system attributes, moves that never replace a file, and the beep.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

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

// The attributes of path with hidden and system, for a file not yet opened:
// off a FAT volume the archive attribute (which costs an open and a read of
// the record) is left out, so the path is only looked at, never opened.
uint32_t GetFileAttributesWithSystem(const std::string& path);

// Sets the attributes of path to normal: clears archive, hidden and system
// on FAT; elsewhere records the file's size and modification time so that
// the archive attribute reads as clear until the file changes. Returns 0 or
// the Windows error number.
unsigned ResetFileAttributes(const std::string& path);

// A file open for reading: opened by OpenFileToSend, and a regular file
// that passed the busy test when OpenFileUnshared or TestUnshared said so.
class UnsharedFile {
 public:
  // The file's size when it was opened.
  uint64_t size() const { return size_; }
  // Its modification time then, seconds since 1970.
  int64_t mtime() const { return mtime_; }
  // The nanoseconds of that time within its second.
  int32_t mtime_nsec() const { return mtime_nsec_; }
  // Which file it is, whatever its name: its device and inode.
  uint64_t device() const { return device_; }
  uint64_t inode() const { return inode_; }
  // Its attributes then, as GetFileAttributesWithArchive gives them.
  uint32_t attributes() const { return attributes_; }
  // The file's first size() bytes, read from the open file in pieces as a
  // transfer asks for them; the file must outlive the source.
  BodySource Body() const;
  // Reads the file's first bytes into buffer, up to its capacity (short
  // reads continued), so that a caller holds the file in memory of its own
  // choosing, once; length gets the count read (less than capacity for a
  // file cut short meanwhile). Returns 0 or the Windows error number.
  unsigned ReadInto(char* buffer, size_t capacity, size_t* length) const;

 private:
  friend unsigned OpenFileToSend(const std::string& path, UnsharedFile* file);
  friend unsigned TestUnshared(const UnsharedFile& file, int64_t stable_seconds);
  UniqueFd fd_{-1};
  uint64_t size_ = 0;
  int64_t mtime_ = 0;
  int32_t mtime_nsec_ = 0;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  uint32_t attributes_ = 0;
  bool regular_ = false;
};

// Opens path for reading (a symbolic link is not followed, a pipe does not
// block) and reads its attributes, size and modification time from the open
// file, so that one open serves the checks before a send and the send.
// Returns 0 or the Windows error number.
unsigned OpenFileToSend(const std::string& path, UnsharedFile* file);

// The busy test of OpenFileUnshared on a file OpenFileToSend opened: 0, 32
// (sharing violation) or 5 (access denied: no regular file).
unsigned TestUnshared(const UnsharedFile& file, int64_t stable_seconds);

// Opens a regular file for reading when no other program has it open
// (OpenFileToSend, then TestUnshared). A
// file that another program still has open gives 32 (sharing violation).
// Where the file system refuses the test (a network file system, a file of
// another owner), the file counts as busy until its modification time is
// stable_seconds old. Returns 0 or the Windows error number.
unsigned OpenFileUnshared(const std::string& path, int64_t stable_seconds, UnsharedFile* file);

// Moves a file to a name that must not exist yet, never replacing one: 80
// when the name is taken. Across file systems the file is copied, the copy
// and its directory entry flushed to disk, and only then the original
// deleted. Returns 0 or the Windows error number.
unsigned MoveFile(const std::string& from, const std::string& to);

// Replaces the contents of path by data: written to a new temporary file
// beside it, flushed to disk and renamed over path, so that path holds
// either its old or its new contents at any moment. A regular file at path
// (a link there is not followed) gives the new file its permission bits,
// never set-uid, set-gid or sticky, and, where the caller may give it, its
// owner; anything else leaves the new file the caller's own, mode 0600.
// Returns 0 or the Windows error number.
unsigned ReplaceFileContents(const std::string& path, std::string_view data);

// Writes the stream's buffers out and flushes the file to disk
// (FlushFileBuffers). Returns 0 or the Windows error number.
unsigned FlushFileBuffers(std::FILE* file);

// Sounds a tone: the terminal bell when standard error is a terminal, then
// waits for the duration.
void Beep(unsigned frequency, unsigned duration_ms);

}  // namespace platform
