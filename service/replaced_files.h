// ReplacedFiles: the files that the "replacefile" action wrote, each with
// the modification time and size it had when written, kept in a state file
// of the working folder, so that a file the service replaced is known as
// its own work after a restart too and is not sent (and replaced) again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/statefile.h"

// The modification time (to the nanosecond) and size of a file as written.
struct WrittenStamp {
  int64_t mtime = 0;
  int32_t mtime_nsec = 0;
  int64_t size = -1;
  bool operator==(const WrittenStamp&) const = default;
};

// The largest state file that is read (16 MiB, some 200,000 records of
// files with paths of 60 bytes): a larger one is refused, and none is
// written larger.
inline constexpr uint64_t kLargestReplacedFilesState = uint64_t{16} << 20;

// The record of replaced files. Without a state file it is kept in memory
// only (for the running process). The state file is the service's own: a
// file made by it (0600), never reached through a link; one that is a link,
// is no regular file, has another owner or another name (a hard link), may be written by
// its group or by others, or is larger than kLargestReplacedFilesState is
// refused (and logged), and the record then lives in memory only.
//
// Each change is a line appended to the state file (a record flushed to
// disk before Remember returns), so that a change costs what one line
// costs; a line cut short by a crash is ignored, as is a line that fails
// its checksum. Once the file holds twice the lines the record needs (and
// some), it is written anew whole through a new file renamed over it. A
// record whose file is gone or changed is dropped when the state file is
// read and when it is written anew.
class ReplacedFiles {
 public:
  // Keeps the record in the file at state_path from now on (read at the
  // next question).
  void UseStateFile(std::string state_path);

  // Whether the file at path is the one the service wrote: its record's
  // stamp matches.
  bool IsAsWritten(const std::string& path, const WrittenStamp& stamp);
  // Records the file at path as written with stamp (the file may take that
  // stamp only after the call). Returns 0 or the Windows error number of a
  // state file that could not be written.
  unsigned Remember(const std::string& path, const WrittenStamp& stamp);
  // Forgets the file at path (nothing is written when it was not recorded).
  // Returns 0 or the Windows error number.
  unsigned Forget(const std::string& path);
  // The state file's path; empty while the record is kept in memory only.
  const std::string& state_path() const { return state_path_; }

 private:
  // Reads the state file once, dropping the records whose file changed.
  void Load();
  // Opens the state file (made when missing with create) and judges it: 0
  // with the file open, missing, or refused (and logged), else the Windows
  // error number of a file that could not be made.
  unsigned OpenStateFile(bool create);
  // Logs why the state file is not used and keeps the record in memory.
  void Refuse(const std::string& reason);
  // Writes the line of a change, or the whole record anew when the file
  // has grown to hold too many lines or would pass its largest size.
  unsigned WriteChange(const std::string& line, bool flush, const std::string& changed);
  // Writes the records anew, dropping those whose file changed, except the
  // one of kept (which may take its stamp only later).
  unsigned Compact(const std::string& kept);

  std::string state_path_;
  platform::StateFile file_;
  std::map<std::string, WrittenStamp> records_;
  bool loaded_ = false;
  bool refused_ = false;   // the state file is not used: the record lives in memory only
  size_t lines_ = 0;       // the whole lines the state file holds
  uint64_t size_ = 0;      // its length in bytes
  bool open_line_ = false;  // its last line has no line end (cut short by a crash)
};

// The extension of the state file that a service keeps in its working
// folder, named after the service ("Fennor.replaced").
inline constexpr char kReplacedFilesExtension[] = ".replaced";

// The state file's line that records the file at path as written with stamp.
std::string ReplacedFilesRecordLine(const std::string& path, const WrittenStamp& stamp);

// What the text of a state file holds: the records its lines leave, in
// their order (a line that holds no change is ignored), the count of its
// whole lines, and whether its last line lacks its line end.
struct ReplacedFilesState {
  std::map<std::string, WrittenStamp> records;
  size_t lines = 0;
  bool open_line = false;
};
ReplacedFilesState ReadReplacedFilesState(std::string_view text);

// The process's record.
ReplacedFiles& replaced_files();
