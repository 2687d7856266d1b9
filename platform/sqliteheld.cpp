// The SQLite database files held by the process's connections: the check
// as a database file is opened, and the close that takes a moved file's
// log and index away with it.
#include "platform/sqliteheld.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/sqlitefilesystem.h"

namespace platform {
namespace {

// The -wal and -shm of a moved file at its old path, as they were when the
// file's close began.
using SqliteOldLogs = std::vector<std::pair<std::string, FileFacts>>;

// One connection's file: its path as the library names it (absolute),
// which file was there when the connection opened, and, once it moved,
// the logs it held at that path.
struct HeldSqliteFile {
  std::string path;
  uint64_t device = 0;
  uint64_t inode = 0;
  SqliteOldLogs old_logs;
};

// The files of the open connections, by their file structure.
class HeldSqliteFiles {
 public:
  static HeldSqliteFiles& Instance() {
    static HeldSqliteFiles files;
    return files;
  }

  // False when another connection holds an older file at its path.
  bool Hold(const void* file, HeldSqliteFile held_file) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& [other, held] : held_) {
      if (held.path == held_file.path && (held.device != held_file.device || held.inode != held_file.inode)) {
        return false;
      }
    }
    held_[file] = std::move(held_file);
    return true;
  }

  // The path of file; empty when it is not held.
  std::string PathOf(const void* file) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = held_.find(file);
    return found == held_.end() ? std::string() : found->second.path;
  }

  bool HeldAt(const std::string& path, uint64_t device, uint64_t inode) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& [file, held] : held_) {
      if (held.path == path && held.device == device && held.inode == inode) return true;
    }
    return false;
  }

  void NoteOldLogs(const void* file, SqliteOldLogs logs) {
    std::lock_guard<std::mutex> hold(lock_);
    if (const auto found = held_.find(file); found != held_.end()) found->second.old_logs = std::move(logs);
  }

  // The old logs that file noted, when no other connection holds its file.
  SqliteOldLogs OldLogsOfLast(const void* file) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = held_.find(file);
    if (found == held_.end()) return {};
    for (const auto& [other, held] : held_) {
      if (other != file && held.device == found->second.device && held.inode == found->second.inode) return {};
    }
    return found->second.old_logs;
  }

  void Forget(const void* file) {
    std::lock_guard<std::mutex> hold(lock_);
    held_.erase(file);
  }

 private:
  std::mutex lock_;
  std::map<const void*, HeldSqliteFile> held_;
};

// The last refusal of a hold on this thread.
thread_local std::string t_sqlite_file_refusal;

}  // namespace

bool HoldSqliteFile(const void* file, const std::string& path) {
  t_sqlite_file_refusal.clear();
  HeldSqliteFile held;
  held.path = path;
  FileFacts facts;
  if (path.empty() || GetFileFacts(path, &facts) != 0 || facts.kind == FileKind::kMissing) return true;
  held.device = facts.device;
  held.inode = facts.inode;
  if (HeldSqliteFiles::Instance().Hold(file, std::move(held))) return true;
  t_sqlite_file_refusal =
      "the database file '" + path + "' was replaced while a connection still holds the file that was there before";
  return false;
}

std::string TakeSqliteFileRefusal() { return std::exchange(t_sqlite_file_refusal, std::string()); }

bool AnswerSqliteFileMoved(const void* file, bool moved) {
  if (!moved) return false;
  const std::string path = HeldSqliteFiles::Instance().PathOf(file);
  if (path.empty()) return true;
  SqliteOldLogs held_logs;
  bool foreign_log = false;
  for (const char* suffix : kSqliteCompanionSuffixes) {
    FileFacts facts;
    if (GetFileFacts(path + suffix, &facts) != 0 || facts.kind == FileKind::kMissing) continue;
    if (SqliteHoldsCompanion(facts.device, facts.inode)) {
      held_logs.emplace_back(path + suffix, facts);
    } else {
      foreign_log = true;
    }
  }
  const bool own_log = !held_logs.empty() && held_logs.front().first == path + kSqliteLogSuffix;
  HeldSqliteFiles::Instance().NoteOldLogs(file, std::move(held_logs));
  return foreign_log || !own_log;
}

bool SqliteFileHeldAt(const std::string& path, uint64_t device, uint64_t inode) {
  return HeldSqliteFiles::Instance().HeldAt(path, device, inode);
}

void ForgetSqliteFile(const void* file) {
  HeldSqliteFiles& files = HeldSqliteFiles::Instance();
  for (const auto& [log, facts] : files.OldLogsOfLast(file)) {
    FileFacts now;
    if (GetFileFacts(log, &now) == 0 && now.device == facts.device && now.inode == facts.inode) DeleteFile(log);
  }
  // Forgotten last: until the old log is gone no connection opens the path.
  files.Forget(file);
}

}  // namespace platform
