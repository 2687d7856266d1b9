// The default SQLite file system: wal-index regions allocated whole before
// they are mapped, through SQLite's own descriptor of the index, and the
// database files held by the process's connections kept apart from new
// files at their paths.
#include "platform/sqlitefilesystem.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/sqliteheld.h"
#include "platform/sqlitelogowner.h"

namespace platform {
namespace {

// How many sets of file methods the system's file system hands out (one
// per locking style): each gets a copy of its own with the map, file
// control and close calls replaced.
constexpr int kOwnSqliteMethodSets = 4;

// What this file system keeps behind the system's own file structure.
struct SqliteFileTail {
  // The database's path, as SQLite keeps it while the file is open.
  const char* path;
  const sqlite3_io_methods* system_methods;
};

// The system's default file system, and this one made from it.
sqlite3_vfs* g_system_vfs = nullptr;
sqlite3_vfs g_own_sqlite_vfs;
// Where the tail lies in a file structure: past the system's, aligned.
int g_sqlite_tail_offset = 0;

// A set of the system's file methods and its copy with the map, file
// control and close calls replaced.
struct OwnSqliteMethodSet {
  const sqlite3_io_methods* system = nullptr;
  sqlite3_io_methods own{};
};
std::mutex g_own_sqlite_methods_lock;
OwnSqliteMethodSet g_own_sqlite_method_sets[kOwnSqliteMethodSets];

SqliteFileTail* SqliteTailOf(sqlite3_file* file) {
  return reinterpret_cast<SqliteFileTail*>(reinterpret_cast<char*>(file) + g_sqlite_tail_offset);
}

// The system calls with which the system's file system opens and closes
// its files, as they were before this file system followed them.
using SqliteOpenCall = int (*)(const char*, int, int);
using SqliteCloseCall = int (*)(int);
SqliteOpenCall g_system_open_call = nullptr;
SqliteCloseCall g_system_close_call = nullptr;

// The logs and wal-index files that SQLite holds open, each by the one
// descriptor through which SQLite holds its locks on it, with the file it
// is. A process loses every record lock it holds on a file when it closes
// any descriptor of that file: a wal-index allocated through a second
// descriptor, closed after, would drop SQLite's locks on the index (the one
// that says the index is in use, the read marks, the write lock), and
// another process that opens the database would then take itself for its
// only user and rebuild the index this process has mapped. So a wal-index
// is allocated through SQLite's own descriptor, noted as SQLite opens it
// and forgotten before SQLite closes it. Whether the process holds a log
// is answered from the same record: a look at each descriptor of the
// process would race with SQLite's closing and reusing them on other
// threads.
class OpenSqliteCompanions {
 public:
  // Never destroyed: SQLite may close a file as late as the process's end.
  static OpenSqliteCompanions& Instance() {
    static OpenSqliteCompanions& companions = *new OpenSqliteCompanions;
    return companions;
  }

  // Notes fd, just opened at path, when path names a log or a wal-index.
  void Note(int fd, const char* path) {
    const std::string_view name(path);
    if (!name.ends_with(kSqliteIndexSuffix) && !name.ends_with(kSqliteLogSuffix)) return;
    struct stat status;
    if (::fstat(fd, &status) != 0) return;
    std::lock_guard<std::mutex> hold(lock_);
    open_.push_back({fd, path, static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)});
  }

  // Forgets fd, about to be closed: no allocation uses it from now on.
  void Forget(int fd) {
    std::lock_guard<std::mutex> hold(lock_);
    std::erase_if(open_, [fd](const OpenCompanion& companion) { return companion.fd == fd; });
  }

  // Whether SQLite holds the file of that device and inode open.
  bool Holds(uint64_t device, uint64_t inode) {
    std::lock_guard<std::mutex> hold(lock_);
    return std::any_of(open_.begin(), open_.end(), [&](const OpenCompanion& companion) {
      return companion.device == device && companion.inode == inode;
    });
  }

  // Allocates the bytes [offset, offset + size) of the wal-index at path on
  // disk through the descriptor SQLite opened last at that path, the file's
  // size unchanged; the descriptor stays SQLite's while it does. SQLITE_OK
  // when they are, or when nothing can be said (no such wal-index open:
  // SQLite keeps the index in memory or opened it before this file system
  // followed its calls; no fallocate on that file system, a read-only
  // index); SQLITE_FULL when there is no room.
  int Allocate(const std::string& path, sqlite3_int64 offset, sqlite3_int64 size) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto found = std::find_if(open_.rbegin(), open_.rend(),
                                    [&](const OpenCompanion& companion) { return companion.path == path; });
    if (found == open_.rend()) return SQLITE_OK;
    int result;
    do {
      result = ::fallocate(found->fd, FALLOC_FL_KEEP_SIZE, offset, size);
    } while (result != 0 && errno == EINTR);
    return result != 0 && (errno == ENOSPC || errno == EDQUOT) ? SQLITE_FULL : SQLITE_OK;
  }

 private:
  // A descriptor, the path SQLite opened it at and the file it is.
  struct OpenCompanion {
    int fd;
    std::string path;
    uint64_t device;
    uint64_t inode;
  };
  std::mutex lock_;
  // Oldest first.
  std::vector<OpenCompanion> open_;
};

// The open call of the system's file system: the system's, noting a log or
// wal-index it opened.
int OpenNotingCompanion(const char* path, int flags, int mode) {
  const int fd = g_system_open_call(path, flags, mode);
  if (fd >= 0 && path) OpenSqliteCompanions::Instance().Note(fd, path);
  return fd;
}

// The close call of the system's file system: the descriptor is forgotten,
// then closed.
int CloseForgettingCompanion(int fd) {
  OpenSqliteCompanions::Instance().Forget(fd);
  return g_system_close_call(fd);
}

// Lets the system's file system open and close its files through the two
// calls above (the close first, so that no descriptor is noted whose close
// would go unseen); nothing changes when it cannot name them.
void FollowSqliteOpenFiles(sqlite3_vfs* system) {
  if (!system->xGetSystemCall || !system->xSetSystemCall) return;
  const sqlite3_syscall_ptr open_call = system->xGetSystemCall(system, "open");
  const sqlite3_syscall_ptr close_call = system->xGetSystemCall(system, "close");
  if (!open_call || !close_call) return;
  g_system_open_call = reinterpret_cast<SqliteOpenCall>(open_call);
  g_system_close_call = reinterpret_cast<SqliteCloseCall>(close_call);
  system->xSetSystemCall(system, "close", reinterpret_cast<sqlite3_syscall_ptr>(CloseForgettingCompanion));
  system->xSetSystemCall(system, "open", reinterpret_cast<sqlite3_syscall_ptr>(OpenNotingCompanion));
}

// Allocates the bytes [offset, offset + size) of the database's wal-index
// on disk, as OpenSqliteCompanions::Allocate does.
int AllocateWalIndex(const char* database, sqlite3_int64 offset, sqlite3_int64 size) {
  return OpenSqliteCompanions::Instance().Allocate(std::string(database) + kSqliteIndexSuffix, offset, size);
}

// The map call of the copies: SQLite's own call opens the wal-index (and,
// for the first connection to it, empties it) and maps a region that
// already exists; the region is then allocated whole, and only then does
// SQLite extend the file to it, where it may.
int MapWholeWalIndexRegion(sqlite3_file* file, int region, int region_size, int extend, void volatile** mapped) {
  const SqliteFileTail* tail = SqliteTailOf(file);
  int rc = tail->system_methods->xShmMap(file, region, region_size, 0, mapped);
  if (rc != SQLITE_OK || (!*mapped && !extend)) return rc;
  rc = AllocateWalIndex(tail->path, static_cast<sqlite3_int64>(region) * region_size, region_size);
  if (rc != SQLITE_OK) {
    *mapped = nullptr;
    return rc;
  }
  if (*mapped) return SQLITE_OK;
  return tail->system_methods->xShmMap(file, region, region_size, extend, mapped);
}

// The closes of moved files, one at a time, from SQLite's question whether
// the file moved to the end of the close, and the file whose close this
// thread runs under it. SQLite writes the log into the file only when its
// close takes the file's exclusive lock: two connections of a moved file
// that close at once would each find the other's lock, leave the log, and
// the last one forgotten would then remove the log with rows the old file
// never got. One at a time, the last to close takes the lock.
std::mutex g_moved_close_lock;
thread_local const sqlite3_file* t_moved_closing = nullptr;

// The file control call of the copies: the question whether the file
// moved, which SQLite asks as it closes a connection, is answered by the
// record of held files, which lets the close write the log into a moved
// file and remove it; every other call is the system's.
int ControlHeldFile(sqlite3_file* file, int op, void* arg) {
  const int rc = SqliteTailOf(file)->system_methods->xFileControl(file, op, arg);
  if (op == SQLITE_FCNTL_HAS_MOVED && rc == SQLITE_OK) {
    int* moved = static_cast<int*>(arg);
    if (*moved && t_moved_closing != file) {
      g_moved_close_lock.lock();
      t_moved_closing = file;
    }
    *moved = AnswerSqliteFileMoved(file, *moved != 0) ? 1 : 0;
  }
  return rc;
}

// The close call of the copies: the system's close, then the file is
// forgotten (and a moved file's log left at its path removed), and the
// next moved file may close.
int CloseHeldFile(sqlite3_file* file) {
  const int rc = SqliteTailOf(file)->system_methods->xClose(file);
  ForgetSqliteFile(file);
  if (t_moved_closing == file) {
    t_moved_closing = nullptr;
    g_moved_close_lock.unlock();
  }
  return rc;
}

// The copy of the system's methods with its calls replaced; null when
// there is no room for another set (the system's methods stay).
const sqlite3_io_methods* OwnSqliteMethods(const sqlite3_io_methods* system) {
  std::lock_guard<std::mutex> hold(g_own_sqlite_methods_lock);
  for (OwnSqliteMethodSet& set : g_own_sqlite_method_sets) {
    if (set.system == system) return &set.own;
    if (set.system) continue;
    set.system = system;
    set.own = *system;
    if (system->iVersion >= 2 && system->xShmMap) set.own.xShmMap = MapWholeWalIndexRegion;
    set.own.xFileControl = ControlHeldFile;
    set.own.xClose = CloseHeldFile;
    return &set.own;
  }
  return nullptr;
}

// Whether the file at the path of an open file is no longer the one it
// opened, by the system's own look (it compares the file it opened, not
// the path read twice).
bool SystemFileMoved(sqlite3_file* file, const sqlite3_io_methods* system) {
  int moved = 0;
  return system->xFileControl(file, SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved;
}

// Opens a file as the system does; a database file gets the copy of its
// methods and notes its path for them, and is held, unless another
// connection still holds an older file at its path: then it is closed
// again and the open fails as busy, before SQLite reads the log at the
// path, which is the older file's. A file replaced while it was opened
// (the file held may then be the new one while the file opened is the
// old one) fails as busy too, as does a file beside which lies another
// file's log that could not be moved aside.
int OpenOwnSqliteFile(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  const int rc = g_system_vfs->xOpen(g_system_vfs, name, file, flags, out_flags);
  const sqlite3_io_methods* system = file->pMethods;
  if (rc == SQLITE_OK && name && (flags & SQLITE_OPEN_WAL)) NoteSqliteLogOwner(name);
  if (rc != SQLITE_OK || !system || !name || !(flags & SQLITE_OPEN_MAIN_DB)) return rc;
  const sqlite3_io_methods* own = OwnSqliteMethods(system);
  if (!own) return rc;
  const bool held = HoldSqliteFile(file, name);
  if (!held || SystemFileMoved(file, system) || !CheckSqliteLogOwner(file, system, name)) {
    if (held) ForgetSqliteFile(file);
    system->xClose(file);
    file->pMethods = nullptr;
    return SQLITE_BUSY;
  }
  *SqliteTailOf(file) = {name, system};
  file->pMethods = own;
  return rc;
}

// The system's file system with its own calls (and the data they read),
// except for opening a file, and a larger file structure.
void RegisterOwnSqliteFileSystem() {
  sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
  if (!system || system->iVersion < 3) return;
  g_system_vfs = system;
  FollowSqliteOpenFiles(system);
  constexpr int kAlign = alignof(std::max_align_t);
  g_sqlite_tail_offset = (system->szOsFile + kAlign - 1) / kAlign * kAlign;
  g_own_sqlite_vfs = *system;
  g_own_sqlite_vfs.szOsFile = g_sqlite_tail_offset + static_cast<int>(sizeof(SqliteFileTail));
  g_own_sqlite_vfs.zName = "unix-process";
  g_own_sqlite_vfs.pNext = nullptr;
  g_own_sqlite_vfs.xOpen = OpenOwnSqliteFile;
  sqlite3_vfs_register(&g_own_sqlite_vfs, 1);
}

}  // namespace

bool SqliteHoldsCompanion(uint64_t device, uint64_t inode) {
  return OpenSqliteCompanions::Instance().Holds(device, inode);
}

bool SqliteFileMoved(sqlite3_file* file) {
  if (!file || !file->pMethods || file->pMethods->xClose != CloseHeldFile) return false;
  return SystemFileMoved(file, SqliteTailOf(file)->system_methods);
}

void UseOwnSqliteFileSystem() {
  static std::once_flag once;
  std::call_once(once, RegisterOwnSqliteFileSystem);
}

}  // namespace platform
