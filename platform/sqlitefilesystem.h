// The process's default SQLite file system: the system's own with two
// changes, for the connections made directly and for the SQLite ODBC
// driver's alike.
//
// Neither change opens a second descriptor of a file that SQLite holds
// open. SQLite holds its record locks on the database, its log and its
// wal-index through one descriptor each, and the process loses every lock
// it holds on a file as it closes any descriptor of that file: another
// process that opens the database would no longer see this one's
// transactions, or would take itself for the index's only user and build
// the index anew under this one.
//
// The wal-index of a database in write-ahead mode (its -shm file) is
// allocated on disk before SQLite maps it. SQLite grows that file by
// writing one byte at the end of each 4 KB page and then writes to it
// through a shared mapping: on a file system of smaller blocks the rest of
// each page stays a hole, and a write through the mapping into a hole that
// a full disk cannot fill kills the process with SIGBUS. So each wal-index
// region is allocated whole before it is mapped, through SQLite's own
// descriptor of the index, and a region there is no room for fails with
// SQLITE_FULL, as a write to the database does.
//
// The database files that the connections hold are kept
// (platform/sqliteheld.h): a database at a path where another connection
// of the process still holds an older file is not opened (busy), and the
// close of a connection whose file moved writes the log into that file
// and removes its -wal and -shm at the path, which a new file there would
// otherwise take for its own. Before the first connection to a database,
// a log at its path that belongs to another file by the record the file
// system keeps is moved aside (platform/sqlitelogowner.h).
#pragma once

#include <cstdint>

struct sqlite3_file;

namespace platform {

// The files SQLite keeps beside a database in write-ahead mode: its log
// and the log's shared-memory index.
inline constexpr char kSqliteLogSuffix[] = "-wal";
inline constexpr char kSqliteIndexSuffix[] = "-shm";
inline constexpr const char* kSqliteCompanionSuffixes[] = {kSqliteLogSuffix, kSqliteIndexSuffix};

// Makes that file system the default of libsqlite3 in this process (once;
// later calls change nothing), for the connections made directly and for
// the SQLite ODBC driver's, which share the library.
void UseOwnSqliteFileSystem();

// Whether the database file that file, opened by that file system, holds is
// no longer the one at its path, by the system's own look (the question
// SQLite asks as it closes, before this file system answers it); false for
// a file that file system did not open.
bool SqliteFileMoved(sqlite3_file* file);

// Whether SQLite holds the log or wal-index of that device and inode open
// through that file system, by its own record of the files it opened.
bool SqliteHoldsCompanion(uint64_t device, uint64_t inode);

}  // namespace platform
