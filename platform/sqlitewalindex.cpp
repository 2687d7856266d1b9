// The default SQLite file system: wal-index regions allocated whole before
// they are mapped, and the database files held by the process's
// connections kept apart from new files at their paths.
#include "platform/sqlitewalindex.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>

#include <cstddef>
#include <mutex>
#include <string>

#include "platform/sqliteheld.h"
#include "platform/sqlitelogowner.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

// The suffix SQLite gives the wal-index beside its database.
constexpr char kWalIndexSuffix[] = "-shm";
// How many sets of file methods the system's file system hands out (one
// per locking style): each gets a copy of its own with the map, file
// control and close calls replaced.
constexpr int kWalIndexMethodSets = 4;

// What this file system keeps behind the system's own file structure.
struct WalIndexFileTail {
  // The database's path, as SQLite keeps it while the file is open.
  const char* path;
  const sqlite3_io_methods* system_methods;
};

// The system's default file system, and this one made from it.
sqlite3_vfs* g_system_vfs = nullptr;
sqlite3_vfs g_whole_vfs;
// Where the tail lies in a file structure: past the system's, aligned.
int g_wal_index_tail_offset = 0;

// A set of the system's file methods and its copy with the map, file
// control and close calls replaced.
struct WalIndexMethodSet {
  const sqlite3_io_methods* system = nullptr;
  sqlite3_io_methods own{};
};
std::mutex g_wal_index_methods_lock;
WalIndexMethodSet g_wal_index_method_sets[kWalIndexMethodSets];

WalIndexFileTail* WalIndexTailOf(sqlite3_file* file) {
  return reinterpret_cast<WalIndexFileTail*>(reinterpret_cast<char*>(file) + g_wal_index_tail_offset);
}

// Allocates the bytes [offset, offset + size) of the database's wal-index
// on disk, the file's size unchanged. SQLITE_OK when they are, or when the
// file or the file system cannot say (no wal-index file: SQLite keeps the
// index in memory; no fallocate on that file system); SQLITE_FULL when
// there is no room.
int AllocateWalIndex(const char* database, sqlite3_int64 offset, sqlite3_int64 size) {
  const std::string path = std::string(database) + kWalIndexSuffix;
  const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return SQLITE_OK;
  int result;
  do {
    result = ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, offset, size);
  } while (result != 0 && errno == EINTR);
  return result != 0 && (errno == ENOSPC || errno == EDQUOT) ? SQLITE_FULL : SQLITE_OK;
}

// The map call of the copies: SQLite's own call opens the wal-index (and,
// for the first connection to it, empties it) and maps a region that
// already exists; the region is then allocated whole, and only then does
// SQLite extend the file to it, where it may.
int MapWholeWalIndexRegion(sqlite3_file* file, int region, int region_size, int extend, void volatile** mapped) {
  const WalIndexFileTail* tail = WalIndexTailOf(file);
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

// The file control call of the copies: the question whether the file
// moved, which SQLite asks as it closes a connection, is answered by the
// record of held files, which lets the close write the log into a moved
// file and remove it; every other call is the system's.
int ControlHeldFile(sqlite3_file* file, int op, void* arg) {
  const int rc = WalIndexTailOf(file)->system_methods->xFileControl(file, op, arg);
  if (op == SQLITE_FCNTL_HAS_MOVED && rc == SQLITE_OK) {
    int* moved = static_cast<int*>(arg);
    *moved = AnswerSqliteFileMoved(file, *moved != 0) ? 1 : 0;
  }
  return rc;
}

// The close call of the copies: the system's close, then the file is
// forgotten (and a moved file's log left at its path removed).
int CloseHeldFile(sqlite3_file* file) {
  const int rc = WalIndexTailOf(file)->system_methods->xClose(file);
  ForgetSqliteFile(file);
  return rc;
}

// The copy of the system's methods with its calls replaced; null when
// there is no room for another set (the system's methods stay).
const sqlite3_io_methods* WholeWalIndexMethods(const sqlite3_io_methods* system) {
  std::lock_guard<std::mutex> hold(g_wal_index_methods_lock);
  for (WalIndexMethodSet& set : g_wal_index_method_sets) {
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
int OpenWholeWalIndexFile(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  const int rc = g_system_vfs->xOpen(g_system_vfs, name, file, flags, out_flags);
  const sqlite3_io_methods* system = file->pMethods;
  if (rc == SQLITE_OK && name && (flags & SQLITE_OPEN_WAL)) NoteSqliteLogOwner(name);
  if (rc != SQLITE_OK || !system || !name || !(flags & SQLITE_OPEN_MAIN_DB)) return rc;
  const sqlite3_io_methods* own = WholeWalIndexMethods(system);
  if (!own) return rc;
  const bool held = HoldSqliteFile(file, name);
  if (!held || SystemFileMoved(file, system) || !CheckSqliteLogOwner(file, system, name)) {
    if (held) ForgetSqliteFile(file);
    system->xClose(file);
    file->pMethods = nullptr;
    return SQLITE_BUSY;
  }
  *WalIndexTailOf(file) = {name, system};
  file->pMethods = own;
  return rc;
}

// The system's file system with its own calls (and the data they read),
// except for opening a file, and a larger file structure.
void RegisterWholeWalIndexVfs() {
  sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
  if (!system || system->iVersion < 3) return;
  g_system_vfs = system;
  constexpr int kAlign = alignof(std::max_align_t);
  g_wal_index_tail_offset = (system->szOsFile + kAlign - 1) / kAlign * kAlign;
  g_whole_vfs = *system;
  g_whole_vfs.szOsFile = g_wal_index_tail_offset + static_cast<int>(sizeof(WalIndexFileTail));
  g_whole_vfs.zName = "unix-whole-wal-index";
  g_whole_vfs.pNext = nullptr;
  g_whole_vfs.xOpen = OpenWholeWalIndexFile;
  sqlite3_vfs_register(&g_whole_vfs, 1);
}

}  // namespace

bool SqliteFileMoved(sqlite3_file* file) {
  if (!file || !file->pMethods || file->pMethods->xClose != CloseHeldFile) return false;
  return SystemFileMoved(file, WalIndexTailOf(file)->system_methods);
}

void UseOwnSqliteFileSystem() {
  static std::once_flag once;
  std::call_once(once, RegisterWholeWalIndexVfs);
}

}  // namespace platform
