// The SQLite database files that this process's connections hold, direct
// ones and the SQLite ODBC driver's alike (the process's SQLite file system
// keeps them: platform/sqlitefilesystem.h). SQLite finds a database's
// write-ahead log and its index by name beside the file (-wal, -shm). A
// connection closed on a file that was deleted or replaced at its path
// neither checkpoints its log nor removes the two, and a new file made at
// that path would then take the old file's log for its own: rows of the
// deleted file come back, or the new file ends corrupt. So no connection
// opens a path while another connection of the process still holds an
// older file there, and the close of a connection whose file moved removes
// the -wal and -shm that it held, after the old file got what its log
// holds.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Notes that file, a database just opened at path (absolute, as SQLite
// names it) and not yet read, holds the file now at that path. False when
// another connection of the process still holds another file that was at
// that path: nothing is noted, the caller closes the file, and
// TakeSqliteFileRefusal gives the reason.
bool HoldSqliteFile(const void* file, const std::string& path);

// The reason why the last HoldSqliteFile on this thread refused its file,
// taken: empty when it held its file, or when the reason was taken.
std::string TakeSqliteFileRefusal();

// The answer to SQLite's question whether file moved, which it asks as it
// closes a connection, before it writes the log into the file and removes
// the log and its index: moved is the system's answer. When the file
// moved, notes the -wal and -shm at its path that the process holds open
// (they belong to the file held), and answers that it did not move when
// the -wal there is one of them and no other's index lies beside it, so
// that SQLite's close writes the log into the file it holds (one moved
// elsewhere stays whole) and removes both.
bool AnswerSqliteFileMoved(const void* file, bool moved);

// Whether a connection of the process holds the file of that device and
// inode at path.
bool SqliteFileHeldAt(const std::string& path, uint64_t device, uint64_t inode);

// Forgets file, now closed. When SQLite's close left the -wal and -shm
// noted above at the path (another process held the old file) and no other
// connection of the process holds the old file, they are removed, if they
// are still the ones noted: they belong to the old file.
void ForgetSqliteFile(const void* file);

}  // namespace platform
