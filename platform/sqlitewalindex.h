// The wal-index of an SQLite database in write-ahead mode (its -shm file)
// allocated on disk before SQLite maps it. SQLite grows that file by
// writing one byte at the end of each 4 KB page and then writes to it
// through a shared mapping: on a file system of smaller blocks the rest of
// each page stays a hole, and a write through the mapping into a hole that
// a full disk cannot fill kills the process with SIGBUS. The process's
// default SQLite file system is therefore the system's own with one
// change: each wal-index region is allocated whole before it is mapped,
// and a region there is no room for fails with SQLITE_FULL, as a write to
// the database does.
#pragma once

namespace platform {

// Makes that file system the default of libsqlite3 in this process (once;
// later calls change nothing), for the connections made directly and for
// the SQLite ODBC driver's, which share the library.
void UseWholeWalIndexFiles();

}  // namespace platform
