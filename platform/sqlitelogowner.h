// The tie between an SQLite database file and the write-ahead log beside
// it, kept across the end of the process (the process's SQLite file system
// calls it: platform/sqlitefilesystem.h). SQLite finds a database's log by
// name (<database>-wal) and replays whatever it holds into the file at that
// path; the log itself does not say which file it belongs to. A process
// killed while its database file was deleted or replaced (SIGKILL, the
// out-of-memory killer, a power loss) leaves the old file's log and index
// at the path, and the next file there would take them for its own: the
// deleted rows come back, or the file ends corrupt.
//
// So a small record beside the database (<database>-walowner) names the
// database file and the log that this process used with it, each by device,
// inode and creation time (an inode number alone is soon given to a new
// file). Before the first connection opens a database, while no connection
// of any process has it open (SQLite's exclusive lock on the file proves
// it), a log that the record ties to another database file than the one at
// the path is moved aside under a name that says so, with its index, and
// the notice sink is told. A log the record does not name (no record yet, a
// log another program made, a database copied with its log) is left to
// SQLite, as is the log of the very file the record names: a crash of a
// live database keeps every committed row. A file system that keeps no
// creation time ties nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct sqlite3_file;
struct sqlite3_io_methods;

namespace platform {

// Which file a path names, whatever its path: device, inode and creation
// time. Unknown when the file is missing or its file system keeps no
// creation time (an inode number alone is given to the next new file).
struct LogOwnerIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t birth_seconds = 0;
  uint32_t birth_nanoseconds = 0;
  uint64_t size = 0;
  bool known = false;

  bool operator==(const LogOwnerIdentity& other) const {
    return known && other.known && device == other.device && inode == other.inode &&
           birth_seconds == other.birth_seconds && birth_nanoseconds == other.birth_nanoseconds;
  }
};

// A database file and the log used with it.
struct LogOwnerPair {
  LogOwnerIdentity database;
  LogOwnerIdentity log;
};

// The record's text for pair: a title line, then the database's and the
// log's identity, a line each.
std::string SqliteLogOwnerRecordText(const LogOwnerPair& pair);

// The pair a record's text names; false when the text is not one whole
// record (a record cut short, another file's text).
bool ParseSqliteLogOwnerRecord(std::string_view text, LogOwnerPair* pair);

// Where the notices of the process's SQLite file system go (the service
// log); an empty function drops them (the default).
void SetSqliteNoticeSink(std::function<void(const std::string&)> sink);

// Called as the database file at path (absolute, as SQLite names it) was
// just opened, before SQLite reads it or its log: moves the log at the path
// aside when the record ties it to another database file and no connection
// has the database open. file is the open file and system its system's
// methods, whose locks prove that no connection holds the database. False
// when such a log could not be moved aside (the notice says why): the file
// must not be opened then.
bool CheckSqliteLogOwner(sqlite3_file* file, const sqlite3_io_methods* system, const std::string& path);

// Called as the write-ahead log at wal_path was just opened: records it as
// the log of the database file beside it, when a connection of this
// process holds that file (the record is written only when it changes).
void NoteSqliteLogOwner(const std::string& wal_path);

}  // namespace platform
