// The SQLite database files that this process's direct connections hold.
// SQLite finds a database's write-ahead log and its index by name beside
// the file (-wal, -shm). A connection closed on a file that was deleted or
// replaced at its path neither checkpoints its log nor removes the two, and
// a new file made at that path would then take the old file's log for its
// own: rows of the deleted file come back, or the new file ends corrupt.
// So no connection opens a path while another connection of the process
// still holds an older file there, and the close of a connection whose
// file moved removes the -wal and -shm that it held.
#pragma once

#include <string>

struct sqlite3;

namespace platform {

// Notes that db, just opened and not yet read, holds the file now at its
// path. False, with the reason, when another connection of the process
// still holds another file that was at that path: nothing is noted, and
// the caller closes db.
bool HoldSqliteFile(sqlite3* db, std::string* reason);

// Closes db and forgets it. When its file is no longer the one at its path,
// the old file gets what its log holds (one that was moved elsewhere stays
// whole), and the -wal and -shm at the path are removed when they are the
// ones this process holds open: they belong to the old file.
void CloseSqliteFile(sqlite3* db);

}  // namespace platform
