// The SQLite database file of a connection: noted at connect, looked at
// before each hand-out; and the file a data source names, looked at before
// its first connection.
#include "common/db/sqlitefile.h"

#include <string>

#include "common/base/sysutil.h"
#include "platform/files.h"
#include "platform/odbccalls.h"
#include "platform/sqlitefilesystem.h"

bool IsSqliteDbms(const GStr& dbms) { return dbms.view().find("SQLite") != std::string_view::npos; }

void SqliteFile::Note(const GStr& path) {
  path_ = path;
  platform::FileFacts facts;
  if (path.IsEmpty() || platform::GetFileFacts(std::string(path.view()), &facts) != 0) return;
  device_ = facts.device;
  inode_ = facts.inode;
}

SqliteFile::State SqliteFile::Check(GStr* reason) const {
  if (path_.IsEmpty()) return State::kUsable;
  platform::FileFacts facts;
  const unsigned error = platform::GetFileFacts(std::string(path_.view()), &facts);
  if (error == 0 && (facts.kind == platform::FileKind::kMissing || facts.device != device_ || facts.inode != inode_)) {
    *reason = GStr::Printf("the database file '%s' was deleted or replaced while in use", path_.c_str());
    return State::kReplaced;
  }
  *reason = SqliteUnwritableReason(path_);
  return reason->IsEmpty() ? State::kUsable : State::kUnwritable;
}

GStr SqliteUnwritableReason(const GStr& path) {
  // Why the file may not be written; empty when it may.
  const auto denial = [](const std::string& file) {
    const unsigned denied = platform::CheckWritable(file);
    return denied == 0 ? GStr() : SqliteCannotWriteReason(GStr(file.c_str()), Win32ErrorText(denied));
  };
  // The database file itself, then the files SQLite writes beside it.
  const std::string database(path.view());
  GStr reason = denial(database);
  for (const char* suffix : platform::kSqliteCompanionSuffixes) {
    if (reason.IsEmpty()) reason = denial(database + suffix);
  }
  return reason;
}

GStr SqliteCannotWriteReason(const GStr& path, const GStr& why) {
  if (path.IsEmpty()) return GStr::Printf("the database cannot be written: %s", why.c_str());
  return GStr::Printf("the database file '%s' cannot be written: %s", path.c_str(), why.c_str());
}

GStr SqliteEmptyReason(const GStr& path) {
  platform::FileFacts facts;
  if (path.IsEmpty() || platform::GetFileFacts(std::string(path.view()), &facts) != 0 ||
      facts.kind != platform::FileKind::kRegular || facts.size != 0) {
    return {};
  }
  return SqliteEmptyText(path);
}

GStr SqliteEmptyText(const GStr& path) { return GStr::Printf("the database file '%s' is empty", path.c_str()); }

GStr SqliteFileOfDataSource(const char* dsn) {
  if (!dsn || !*dsn) return {};
  if (!IsSqliteDbms(GStr(platform::odbc::DataSourceSetting(dsn, "Driver").c_str()))) return {};
  return GStr(platform::odbc::DataSourceSetting(dsn, "Database").c_str());
}
