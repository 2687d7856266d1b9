// A file's replacement over the *at calls on its folder's descriptor: the
// names involved are single names of that folder, looked at and linked
// without following a link.
#include "platform/replacement.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/lasterror.h"
#include "platform/unique_fd.h"
#include "platform/winerror.h"

namespace platform {
namespace {

// The name beside which CreateBesideBeneath makes the temporary files of
// replacements (".replacing." and eight hexadecimal digits).
constexpr char kReplacementStem[] = "replacing";

// The folder part of relative ("" for a name of folder itself) and its
// last part.
std::string ReplacementFolderPart(const std::string& relative) {
  const size_t slash = relative.find_last_of('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

std::string ReplacementLeafPart(const std::string& relative) {
  const size_t slash = relative.find_last_of('/');
  return slash == std::string::npos ? relative : relative.substr(slash + 1);
}

FileState ReplacementStateOf(const struct stat& info) {
  FileState state;
  state.device = static_cast<uint64_t>(info.st_dev);
  state.inode = static_cast<uint64_t>(info.st_ino);
  state.size = static_cast<int64_t>(info.st_size);
  state.mtime = static_cast<int64_t>(info.st_mtim.tv_sec);
  state.mtime_nsec = static_cast<int32_t>(info.st_mtim.tv_nsec);
  return state;
}

// Whether the name in the folder dir is the file of state's device and
// inode (a link there is not followed); *info gets what is there.
bool NamesCheckedFile(int dir, const std::string& name, const FileState& state, struct stat* info) {
  return ::fstatat(dir, name.c_str(), info, AT_SYMLINK_NOFOLLOW) == 0 &&
         static_cast<uint64_t>(info->st_dev) == state.device && static_cast<uint64_t>(info->st_ino) == state.inode;
}

// Whether a hard link failed only because none may be made there: the file
// system keeps none, or the system refuses a process that is not root a
// link to another user's file (protected hard links).
bool RefusesHardLink(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS; }

}  // namespace

FileReplacement::FileReplacement(const BeneathBase& folder, const std::string& relative)
    : parent_(folder, ReplacementFolderPart(relative)), leaf_(ReplacementLeafPart(relative)) {}

FileReplacement::~FileReplacement() {
  if (!temporary_.empty()) ::unlinkat(parent_.Fd(), temporary_.c_str(), 0);
}

unsigned FileReplacement::Check(const FileState& sent) {
  if (parent_.Error()) return parent_.Error();
  struct stat info {};
  if (::fstatat(parent_.Fd(), leaf_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return ErrnoToWin32(errno);
  if (!S_ISREG(info.st_mode) || !(ReplacementStateOf(info) == sent)) return ERROR_FILE_NOT_FOUND;
  checked_ = sent;
  is_checked_ = true;
  owner_ = info.st_uid;
  group_ = info.st_gid;
  mode_ = info.st_mode & 0777;
  return ERROR_SUCCESS;
}

unsigned FileReplacement::Write(std::string_view data, FileState* written) {
  unsigned error = 0;
  UniqueFd out = CreateBesideBeneath(parent_, kReplacementStem, &temporary_, &error, 0600);
  if (out.get() < 0) return error;
  int failure = 0;
  if (!WriteAll(out.get(), data) || ::fsync(out.get()) != 0) failure = errno;
  // Only root may give a file away: anyone else keeps it.
  if (failure == 0 && is_checked_ && ::fchmod(out.get(), mode_) != 0) failure = errno;
  if (failure == 0 && is_checked_ && ::fchown(out.get(), owner_, group_) != 0 && errno != EPERM) failure = errno;
  struct stat info {};
  if (failure == 0 && ::fstat(out.get(), &info) != 0) failure = errno;
  if (failure == 0 && ::close(out.release()) != 0) failure = errno;
  if (failure != 0) return ErrnoToWin32(failure);
  *written = ReplacementStateOf(info);
  return ERROR_SUCCESS;
}

unsigned FileReplacement::LinkBackup(const std::string& backup) {
  if (!is_checked_) return ERROR_FILE_NOT_FOUND;
  const int dir = parent_.Fd();
  struct stat info {};
  if (::linkat(dir, leaf_.c_str(), dir, backup.c_str(), 0) == 0) {
    backup_made_ = backup;
    backup_moved_ = false;
  } else if (errno == EEXIST) {
    if (NamesCheckedFile(dir, backup, checked_, &info)) return ERROR_SUCCESS;
    return S_ISDIR(info.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
  } else if (!RefusesHardLink(errno)) {
    return ErrnoToWin32(errno);
  } else if (::renameat2(dir, leaf_.c_str(), dir, backup.c_str(), RENAME_NOREPLACE) == 0) {
    backup_made_ = backup;
    backup_moved_ = true;
  } else {
    if (errno != EEXIST) return ErrnoToWin32(errno);
    return ::fstatat(dir, backup.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode)
               ? ERROR_ALREADY_EXISTS
               : ERROR_FILE_EXISTS;
  }
  // The name was looked at before: what the backup now names must be the
  // file that was checked, not one put in its place since.
  if (!NamesCheckedFile(dir, backup, checked_, &info)) {
    UndoBackup();
    return ERROR_FILE_NOT_FOUND;
  }
  return ERROR_SUCCESS;
}

void FileReplacement::UndoBackup() {
  if (backup_made_.empty()) return;
  const int dir = parent_.Fd();
  if (backup_moved_) {
    ::renameat2(dir, backup_made_.c_str(), dir, leaf_.c_str(), RENAME_NOREPLACE);
  } else {
    ::unlinkat(dir, backup_made_.c_str(), 0);
  }
  backup_made_.clear();
}

unsigned FileReplacement::Commit() {
  if (::renameat(parent_.Fd(), temporary_.c_str(), parent_.Fd(), leaf_.c_str()) != 0) {
    const int failure = errno;
    UndoBackup();
    return ErrnoToWin32(failure);
  }
  temporary_.clear();
  return ERROR_SUCCESS;
}

unsigned FileReplacement::KeepAs(const std::string& leaf) {
  if (::renameat2(parent_.Fd(), temporary_.c_str(), parent_.Fd(), leaf.c_str(), RENAME_NOREPLACE) != 0) {
    return ErrnoToWin32(errno);
  }
  temporary_.clear();
  return ERROR_SUCCESS;
}

bool FileReplacement::IsTemporaryName(std::string_view leaf) { return IsBesideName(leaf, kReplacementStem); }

}  // namespace platform
