// The SQLite database files held by the direct connections: the check
// before a connection is opened and the close that takes a moved file's
// log and index away with it.
#include "platform/sqliteheld.h"

#include <sqlite3.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace platform {
namespace {

// The files SQLite keeps beside a database in write-ahead mode.
constexpr const char* kSqliteLogSuffixes[] = {"-wal", "-shm"};

// One connection's file: its path as the library names it (absolute) and
// which file was there when the connection opened.
struct HeldSqliteFile {
  std::string path;
  uint64_t device = 0;
  uint64_t inode = 0;
};

// The files of the open connections, by connection.
class HeldSqliteFiles {
 public:
  static HeldSqliteFiles& Instance() {
    static HeldSqliteFiles files;
    return files;
  }

  bool Hold(sqlite3* db, const HeldSqliteFile& file, std::string* reason) {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto& [other, held] : held_) {
      if (held.path == file.path && (held.device != file.device || held.inode != file.inode)) {
        *reason = "the database file '" + file.path +
                  "' was replaced while a connection still holds the file that was there before";
        return false;
      }
    }
    held_[db] = file;
    return true;
  }

  void Forget(sqlite3* db) {
    std::lock_guard<std::mutex> hold(lock_);
    held_.erase(db);
  }

 private:
  std::mutex lock_;
  std::map<sqlite3*, HeldSqliteFile> held_;
};

// The path of the main database of db; empty for one in memory.
std::string SqliteMainPath(sqlite3* db) {
  const char* name = sqlite3_db_filename(db, "main");
  return name ? name : "";
}

}  // namespace

bool HoldSqliteFile(sqlite3* db, std::string* reason) {
  HeldSqliteFile file;
  file.path = SqliteMainPath(db);
  FileFacts facts;
  if (file.path.empty() || GetFileFacts(file.path, &facts) != 0 || facts.kind == FileKind::kMissing) return true;
  file.device = facts.device;
  file.inode = facts.inode;
  return HeldSqliteFiles::Instance().Hold(db, file, reason);
}

void CloseSqliteFile(sqlite3* db) {
  if (!db) return;
  const std::string path = SqliteMainPath(db);
  int moved = 0;
  std::vector<std::pair<std::string, FileFacts>> old_logs;
  if (!path.empty() && sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved) {
    // Without waiting for anyone: what cannot go into the old file now is
    // lost with it in any case.
    sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    for (const char* suffix : kSqliteLogSuffixes) {
      FileFacts facts;
      if (GetFileFacts(path + suffix, &facts) == 0 && ProcessHoldsFile(facts)) old_logs.emplace_back(path + suffix, facts);
    }
  }
  sqlite3_close_v2(db);
  for (const auto& [file, facts] : old_logs) {
    FileFacts now;
    if (GetFileFacts(file, &now) == 0 && now.device == facts.device && now.inode == facts.inode) DeleteFile(file);
  }
  // Forgotten last: until the old log is gone no connection opens the path.
  HeldSqliteFiles::Instance().Forget(db);
}

}  // namespace platform
