// ReplacedFiles: the files that the "replacefile" action wrote, each with
// the modification time and size it had when written, kept in a state file
// of the working folder, so that a file the service replaced is known as
// its own work after a restart too and is not sent (and replaced) again.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// The modification time (to the nanosecond) and size of a file as written.
struct WrittenStamp {
  int64_t mtime = 0;
  int32_t mtime_nsec = 0;
  int64_t size = -1;
  bool operator==(const WrittenStamp&) const = default;
};

// The record of replaced files. Without a state file it is kept in memory
// only (for the running process). Each change is written to the state file
// at once (a new file renamed over the old one), so a crash leaves either
// the record before or after it. A file that changed since it was written
// no longer matches its stamp: it counts as new. A record whose file no
// longer matches is dropped when the state file is read.
class ReplacedFiles {
 public:
  // Keeps the record in the file at state_path from now on (read at the
  // next question).
  void UseStateFile(std::string state_path);

  // Whether the file at path is the one the service wrote: its record's
  // stamp matches.
  bool IsAsWritten(const std::string& path, const WrittenStamp& stamp);
  // Records the file at path as written with stamp. Returns 0 or the
  // Windows error number of a state file that could not be written.
  unsigned Remember(const std::string& path, const WrittenStamp& stamp);
  // Forgets the file at path (nothing is written when it was not recorded).
  // Returns 0 or the Windows error number.
  unsigned Forget(const std::string& path);
  // The state file's path; empty while the record is kept in memory only.
  const std::string& state_path() const { return state_path_; }

 private:
  // Reads the state file once, dropping the records whose file changed.
  void Load();
  unsigned Save() const;

  std::string state_path_;
  std::map<std::string, WrittenStamp> records_;
  bool loaded_ = false;
};

// The extension of the state file that a service keeps in its working
// folder, named after the service ("Fennor.replaced").
inline constexpr char kReplacedFilesExtension[] = ".replaced";

// The process's record.
ReplacedFiles& replaced_files();
