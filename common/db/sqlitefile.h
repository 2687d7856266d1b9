// The SQLite database file a connection holds. SQLite keeps its file open:
// a file deleted or replaced at its path goes on receiving the rows in the
// old file, which nothing reads again, and a write to a file it may no
// longer write (a read-only file system, an immutable file or -shm) can
// end in a fault inside SQLite. The connection notes its file when it
// connects; before it is handed out the pool asks whether that file is
// still the one at the path and can be written. A new connection is not
// opened on a file it could not write either.
#pragma once

#include <cstdint>

#include "common/base/gstr.h"

// The file of one connection: its path as SQLite opened it and which file
// (device and inode) was at that path then.
class SqliteFile {
 public:
  // What a look at the file found.
  enum class State { kUsable, kReplaced, kUnwritable };

  // Notes the file at path (empty: none, as for an in-memory database).
  void Note(const GStr& path);
  bool IsNoted() const { return !path_.IsEmpty(); }
  const GStr& GetPath() const { return path_; }
  // Whether the noted file is still the file at its path and the process
  // may write it and its -wal and -shm files; when not, reason says why.
  State Check(GStr* reason) const;

 private:
  GStr path_;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
};

// Why no connection may open or write the SQLite database at path now:
// the process may not write it or its -wal or -shm file (SQLite would
// fault on a -shm it cannot write); empty when it may (a missing file
// included).
GStr SqliteUnwritableReason(const GStr& path);

// The reason given when the database file at path (or the database, when
// no file is known) cannot be written, and why.
GStr SqliteCannotWriteReason(const GStr& path, const GStr& why);

// Why no connection may open the SQLite database at path, made again after
// its file was deleted or replaced, now because it is empty: a file of no
// bytes, its schema not loaded yet (opening it would write the journal mode
// into it while its maker loads the schema). Empty when it is not.
GStr SqliteEmptyReason(const GStr& path);
// The reason given for the empty database at path, also for one that holds
// no schema at all.
GStr SqliteEmptyText(const GStr& path);

// The query that counts the objects of an SQLite database's schema.
inline constexpr char kSqliteSchemaCountQuery[] = "SELECT count(*) FROM sqlite_master";

// The database file that the ODBC data source names when its driver is
// SQLite's (its "Database" attribute), so that it can be looked at before
// the first connection opens it; empty for another driver.
GStr SqliteFileOfDataSource(const char* dsn);

// The query that names the files of an SQLite connection's databases (its
// third column is the path; the row "main" is the database itself).
inline constexpr char kSqliteDatabaseListQuery[] = "PRAGMA database_list";
// Whether a DBMS name is SQLite's.
bool IsSqliteDbms(const GStr& dbms);
