// A file the process keeps state of its own in: never reached through a
// symbolic link, appended to a record at a time, and written anew whole
// through a new file beside it that is renamed over it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "platform/unique_fd.h"

namespace platform {

// What the name of a state file held when it was opened: the facts of the
// open file, or of what the name held when it could not be opened.
struct StateFileFacts {
  bool link = false;  // the name is a symbolic link (never opened)
  FileKind kind = FileKind::kMissing;
  uint32_t owner = 0;  // the owner's user id
  uint32_t mode = 0;   // the permission bits (07777)
  uint64_t names = 0;  // the count of its hard links
  uint64_t size = 0;   // its length in bytes
};

// One state file, open for reading and appending.
class StateFile {
 public:
  // Opens the file at path for reading and appending, never through a
  // symbolic link and without waiting on a FIFO; with create a missing file
  // is made, readable and writable by the process's user only (0600).
  // Returns 0 with the facts of the open file (kind kMissing for a missing
  // file without create, which leaves the object closed), or the Windows
  // error number with the facts of what the name holds (ERROR_CANT_RESOLVE_FILENAME
  // for a link). The caller judges the facts before it reads or writes.
  unsigned Open(const std::string& path, bool create, StateFileFacts* facts);
  bool IsOpen() const { return fd_.get() >= 0; }
  void Close() { fd_ = UniqueFd(-1); }

  // Reads the whole file: ERROR_FILE_TOO_LARGE when it holds more than
  // limit bytes, nothing of it read. Returns 0 or the Windows error number.
  unsigned Read(uint64_t limit, std::string* text) const;

  // Writes bytes at the file's end, with flush to disk before it returns. A
  // write that fails part way is cut off again, so that the file holds all
  // of bytes or none. Returns 0 or the Windows error number.
  unsigned Append(std::string_view bytes, bool flush);

  // Writes text as the whole file: into a new file (0600) beside it, named
  // ".<name>.XXXXXX", flushed to disk and renamed over the file, so that the
  // file holds its old or its new text at any moment. The object then holds
  // the new file. Returns 0 or the Windows error number; on a failure the
  // file and the object are as before.
  unsigned Replace(std::string_view text);

 private:
  std::string path_;
  UniqueFd fd_{-1};
};

// Removes what writing a state file anew left beside path when the process
// ended part way: the regular files of the process's user named
// ".<name>.XXXXXX" or "<name>.XXXXXX" (X a letter or digit).
void RemoveLeftOverStateFiles(const std::string& path);

}  // namespace platform
