// The replacement of a file of a watched folder by new contents, in steps
// that never leave its name without a file: the contents go to a temporary
// file of the file's folder, the original gets its backup's name as a
// second name (a hard link), and the temporary file is renamed over the
// name. The folder is reached beneath the section's folder without passing
// a symbolic link, and no step follows a link that stands at a name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/beneath.h"

namespace platform {

// Which file a name held when it was looked at (device and inode), and its
// size and modification time then.
struct FileState {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = -1;
  int64_t mtime = 0;  // seconds since 1970
  int32_t mtime_nsec = 0;
  bool operator==(const FileState&) const = default;
};

// One replacement; its temporary file goes with it unless it took a name.
class FileReplacement {
 public:
  // The replacement of relative, a path beneath folder ("/" between its
  // parts).
  FileReplacement(const BeneathBase& folder, const std::string& relative);
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Whether the name still holds the file that was sent: a regular file
  // (a link there is not followed) of the same device and inode, size and
  // modification time. 0, ERROR_FILE_NOT_FOUND when it holds nothing or
  // anything else (a link, another file, the file written again), or the
  // Windows error number of a folder that cannot be reached.
  unsigned Check(const FileState& sent);

  // Writes data into a new temporary file of the folder (a name that
  // IsTemporaryName knows) and flushes it to disk. After a good Check it
  // has the checked file's owner and group (where the process may give
  // them) and permission bits, never set-uid, set-gid or sticky; else it is
  // the process's own with mode 0600. *written gets its state, which it
  // keeps under any name. Returns 0 or the Windows error number.
  unsigned Write(std::string_view data, FileState* written);

  // Gives the checked file a second name, backup (a name in its folder):
  // 0, also when backup already is a name of it (an earlier replacement was
  // interrupted); ERROR_FILE_EXISTS when backup is taken by another file
  // or a link; ERROR_ALREADY_EXISTS when a directory has it. Where no hard
  // link may be made (a file system without them, another user's file for
  // a process that is not root) the file is renamed to backup instead, and
  // the name lacks a file until Commit.
  unsigned LinkBackup(const std::string& backup);

  // Renames the written file over the name. When that fails, the backup
  // name LinkBackup gave goes again (the original keeps its name). Returns
  // 0 or the Windows error number.
  unsigned Commit();

  // Gives the written file the name leaf in the folder instead, never
  // replacing anything: 0, ERROR_FILE_EXISTS when leaf is taken, or the
  // Windows error number.
  unsigned KeepAs(const std::string& leaf);

  // Whether leaf is a name of a temporary file of a replacement, which is
  // never a file of a section.
  static bool IsTemporaryName(std::string_view leaf);

 private:
  // Takes back the backup name LinkBackup gave.
  void UndoBackup();

  BeneathBase parent_;
  std::string leaf_;
  FileState checked_;
  bool is_checked_ = false;
  uint32_t owner_ = 0;
  uint32_t group_ = 0;
  uint32_t mode_ = 0;
  std::string temporary_;    // empty when none is left to remove
  std::string backup_made_;  // the name LinkBackup gave; empty when it gave none
  bool backup_moved_ = false;  // the original was renamed to it, not linked
};

}  // namespace platform
