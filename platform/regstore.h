// One registry file as the registry calls see it: the tree of its last
// parse, parsed again when the file changed, and changes saved atomically
// under a lock that other processes honour too.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/regfile.h"
#include "platform/winerror.h"

namespace platform {

// What tells one version of a file from another: device, inode, size and
// the modification and change times.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileVersion Of(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  friend bool operator==(const FileVersion& a, const FileVersion& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
  }
};

// Reads a whole file and the version read; false (errno set) on failure.
bool ReadFileText(const std::string& path, std::string* text, FileVersion* version);

// The directory a path names a file in ("." for a bare name).
std::string DirectoryOf(const std::string& path);

class RegStore {
 public:
  explicit RegStore(std::string path) : path_(std::move(path)) {}
  RegStore(const RegStore&) = delete;
  RegStore& operator=(const RegStore&) = delete;

  // The store of the file FENNOR_REGISTRY names now. Stores live for the
  // process, so a caller may keep the reference.
  static RegStore& Current();

  const std::string& path() const { return path_; }

  // The current tree, the file parsed again when it changed; a missing file
  // is an empty tree. On failure the result code (ERROR_BADDB for a
  // malformed file, ERROR_ACCESS_DENIED for an unreadable one) and a null
  // tree.
  long Snapshot(std::shared_ptr<const RegTree>* tree);

  // The fault of the file (file, line and reason), empty when it has none.
  std::string ErrorText();

  // ERROR_SUCCESS when this process may replace the file, else the reason
  // (ERROR_ACCESS_DENIED for a read-only file or directory).
  long CheckWritable() const;

  // Under the file lock, applies change to a copy of the newest tree and
  // saves the result when change reports a change; returns change's result
  // or the failure of reading or saving.
  long Modify(const std::function<long(RegTree& tree, bool* changed)>& change);

 private:
  // Parses the file again when it is not the version last read. Needs
  // state_mutex_.
  void Refresh();
  void Load();
  void SetMissing();
  // A file that could not be read is tried again by the next call.
  void SetFailure(long code, const std::string& text);
  // Keeps the fault's text and prints it once to standard error.
  void Report(const std::string& text);
  // Writes text to a new file beside the registry file and renames it over
  // the old one.
  long Save(int directory, const std::string& text);

  const std::string path_;
  std::mutex write_mutex_;  // one change at a time in this process
  std::mutex state_mutex_;  // guards the members below
  bool loaded_ = false;
  bool exists_ = false;
  FileVersion version_;
  std::shared_ptr<const RegTree> tree_;
  long error_ = ERROR_SUCCESS;
  std::string error_text_;
};

}  // namespace platform
