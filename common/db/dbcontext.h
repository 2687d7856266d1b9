// GDBContext: a configured database: its data source (or connection
// string), credentials, schema, time-outs, default isolation and hook
// statements, read from the registry key of its name below the engine's
// "Database Contexts" path; the DBMS facts its driver reports; the pool of
// its ODBC connections; and the map of its tables. A context whose source
// equals that of an earlier one uses that one's tables (its schema).
//
// The members from the name through the DBMS version form a block under a
// self-check (GSanityCopy): every change of the block and every check run
// under the context lock, so a check never sees a change half made.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "common/base/gstr.h"
#include "common/base/hashmap.h"
#include "common/base/locks.h"
#include "common/base/refptr.h"
#include "common/db/dbsanity.h"

class GDBConn;
class GDBTable;
class GRequestLink;
class GTraceScope;
class GDBTransaction;
class GTraceScope;

class GDBContext : public RefBase_TS, public GSync {
 public:
  // The hook statements run around connections and transactions.
  enum Hook { kTransInit, kTransExit, kConnInit, kConnExit, kHookCount };

  // How long a hand-out waits for a connection when the pool is exhausted.
  static constexpr uint32_t kConnectionWaitMs = 10000;
  // Idle connections unused for longer than this (by the engine time) are
  // closed by GC.
  static constexpr int64_t kStaleSeconds = 600;

  // A context of the name: with a connection string it is configured at
  // once; else read from the registry, where an unknown value (with check)
  // fails with C002 and a missing source with C016. An empty name, or one
  // without a registry key, gives a context that is not configured.
  GDBContext(const GStr& name, const GStr& connection_string, bool check);
  // Drops the shared schema and the tables and closes the idle
  // connections. No connection may be out (each holds a reference).
  ~GDBContext() override;

  // Reads the DBMS facts and the supported isolation levels through a
  // pooled connection, checks the default isolation (D033 when the driver
  // lacks it), then uses shared's tables (when given) or lists its own.
  void Init(GDBContext* shared);
  // Without details: lists the tables when the map is empty; each gets an
  // uninitialised GDBTable and an object of its name in the object cache.
  // With details: reads the metadata of the tables that are not ready, the
  // most demanded first, each at most once per call; once the housekeeping
  // pass has run 10 s the rest waits for the next pass. Both forms wake the
  // housekeeping thread for what is left to read.
  void InitAllTables(bool details = false);
  // The table of the name, made (uninitialised) when not yet in the map;
  // with reinit a ready table forgets its definition. With wait it waits
  // until the table is read (at most 2 s while no background thread reads
  // tables, else at most 30 s) and gives null for a table without columns.
  refptr<GDBTable> DBTable(const GStr& name, bool wait, bool reinit);
  refptr<GDBTable> DBTable(const GStr& name, bool reinit);
  // Drops the tables and lists them again.
  void Flush();
  // Writes the context's section of the sysinfo page (number index): its
  // settings, connections and table count, and the ready tables when the
  // query field "details" names the context, else a link that asks for
  // them.
  void Display(GRequestLink* request, int index);

  bool IsConfigured() const { return block_.configured != 0; }
  const GStr& GetName() const { return block_.name; }
  // The label when set, else the name.
  const GStr& GetDisplayName() const { return block_.label.IsEmpty() ? block_.name : block_.label; }
  // The data source, or null when empty.
  const char* GetSource() const { return block_.source.IsEmpty() ? nullptr : block_.source.c_str(); }
  const GStr& GetConnectionString() const { return block_.connection_string; }
  const GStr& GetSchema() const { return block_.schema; }
  const GStr& GetUser() const { return block_.user; }
  const GStr& GetPassword() const { return block_.password; }
  const GStr& GetCollation() const { return block_.collation; }
  int GetConnectionsLimit() const { return block_.connections_limit; }
  const GStr& GetHook(Hook hook) const { return block_.hooks[hook]; }
  // Whether the DBMS is "Adaptive Server Anywhere" (known after Init).
  bool IsAnywhere() const;
  // The major version of a "Microsoft SQL Server" DBMS, else 0.
  int GetSqlServerVersion() const;
  // The query time-out in seconds; -1 once a driver refused one.
  int GetQueryTimeout() const;
  // Switches the query time-out off for good (a driver refused it).
  void DisableQueryTimeout();
  // The default isolation bit (0: the connection's own).
  int GetIsolation() const;
  // The isolation bits the driver supports; -1 until they are read (and
  // when they cannot be).
  long GetIsolationLevels() const;
  // The context whose tables this one uses, or null.
  GDBContext* GetSharedSchema() const { return shared_schema_.get(); }
  // The number of tables in the map.
  size_t GetTableCount();

  // Reads the DBMS name and version through the connection (null: a pooled
  // one); a database error is logged and leaves them as they were.
  void ReadDBMSInfo(GDBConn* connection);
  // The DBMS name and version, read with the connection on first need.
  GStr GetDBMSName(GDBConn& connection);
  GStr GetDBMSVersion(GDBConn& connection);

  // The isolation bit of a name ("uncommitted", "committed", "repeatable",
  // "serializable", "snapshot", without regard to case); -1 for any other.
  static int IsolationBit(const GStr& name);
  // 0 for an empty name; the bit of a name the driver supports; else -1,
  // after logging "0x%X is not a valid isolation level".
  int FindValidIsolation(const GStr& name);
  // Whether bit is one isolation level and the driver supports it.
  bool IsValidIsolation(long bit);
  // Throws D033 (GFatalExc) for the isolation text in this context.
  [[noreturn]] void ThrowInvalidIsolation(const GStr& isolation);

  // Hands out a connection for transaction (may be null): an idle one when
  // there is one (for snapshot an idle snapshot connection), else a new one
  // while the connections limit allows; otherwise it waits for a connection
  // to come back or close and looks again, up to the connection wait (D016
  // after it). The isolation name (empty: the
  // context's default) is set on it, a broken one is replaced (D020 when
  // the replacement is broken too), and the hooks run (trans_init only when
  // starts). Any failure leaves the pool as it was. The connection holds a
  // reference to the context until ReleaseDBConn.
  GDBConn* GetDBConn(GDBTransaction* transaction, bool starts, const GStr& isolation_name);
  // Takes a connection back: unless it is broken, undoes what its user
  // left of its session (GDBConn::RestoreSession) and runs conn_exit (and
  // trans_exit when ends), then pools it at the idle tail, or closes it
  // when it is broken, its session cannot be restored, its hook failed,
  // pool_mode is 0, or pool_mode is negative and the DBMS is Excel. A
  // failed hook is thrown after the connection was closed.
  void ReleaseDBConn(GDBConn* connection, int pool_mode, bool ends);
  // Runs the hook's statement on the connection, expanded for the calling
  // thread's request; a text of blanks, tabs and line breaks runs nothing.
  void RunHook(Hook hook, GDBConn* connection);
  // Closes idle connections last used more than kStaleSeconds before the
  // engine time; skipped when the lock stays busy for a second.
  void GC();
  // Connections handed out, and connections idle in the pool.
  int GetBusyCount();
  int GetIdleCount();
  // Open connections (handed out and idle), and the most there ever were.
  int GetConnectionCount();
  int GetPeak();
  // Tests shorten the wait for a connection.
  void SetConnectionWait(uint32_t milliseconds) { connection_wait_ms_ = milliseconds; }
  // The SQLite database file of the context's connections, noted by the
  // first connection that opened it (empty: none, or not SQLite). While it
  // is missing no connection is opened: SQLite would make an empty
  // database in its place; nor while the file made again after it was
  // deleted or replaced is empty.
  void NoteSqliteFile(const GStr& path);
  GStr GetSqliteFile();

  // Raises D020 (the database file is empty) when the connection's SQLite
  // database holds no schema at all: the engine made it, or its schema was
  // not loaded yet. A table missing there means that the database is not
  // ready, not that the page names a wrong table (D001), and the missing
  // table's verdict lapses, so that the next look asks the catalog again.
  // Nothing for another DBMS.
  void ThrowIfSqliteSchemaEmpty(GDBConn* connection, GDBTable* missing);

  // Compares the block with its checksums and copy; a difference is
  // reported as memory corruption (W012).
  void CheckSanity();
  // The exclusive or of the hashes of the block's texts.
  uint16_t Checksum() const;
  // Saves checksums and copy of the block after a change.
  void SaveSanityCopy();

 private:
  // InitAllTables with details: the tables not ready, by demand.
  void InitTableDetails(GTraceScope& trace);
  // The table of the name from the map, added when missing; with reinit a
  // ready table forgets its definition.
  refptr<GDBTable> FindOrAddTable(const GStr& name, bool reinit, GTraceScope& trace);

  friend class GDBContextTestPeer;

  // The members under the self-check, laid out without padding so that
  // their bytes are their value.
  struct Block {
    GStr name;
    GStr label;
    GStr connection_string;
    uint8_t configured;
    uint8_t query_timeout_failed;
    uint8_t anywhere;
    uint8_t reserved;
    int32_t sql_server_version;
    GStr source;
    GStr schema;
    GStr user;
    GStr password;
    GStr collation;
    int32_t query_timeout;
    int32_t connections_limit;
    int32_t _isolation_levels;
    int32_t isolation;
    GStr hooks[kHookCount];
    GStr _dbms_name;
    GStr dbms_version;
  };
  static_assert(sizeof(GStr) == sizeof(void*), "a text is one pointer");
  static_assert(sizeof(Block) == 14 * sizeof(GStr) + 5 * sizeof(int32_t) + 4, "the block must have no padding");

  // A member that changes after Init, read under the readers' lock.
  template <class T>
  T ReadLocked(const T& member) const;
  // Changes the block under both locks and saves the sanity copy.
  template <class Change>
  void ChangeBlock(Change change);
  void ReadRegistry(bool check);
  // The DBMS text, read through the connection when it is still empty.
  GStr ReadOnce(GDBConn& connection, GStr Block::*field);
  // Reads the DBMS name from a connection coming back, once per context.
  GStr DBMSNameAtRelease(GDBConn& connection);

  // Pool steps. What one look at the pool found: the idle connection that
  // suits the isolation, or room for a new connection (already counted),
  // or neither. A snapshot request at the limit makes room by taking an
  // idle connection of another level out (sacrificed, closed by the caller
  // outside the lock).
  struct PoolPick {
    std::unique_ptr<GDBConn> idle;
    bool may_open = false;
    std::unique_ptr<GDBConn> sacrificed;
  };
  PoolPick Pick(long isolation, GTraceScope& trace);
  // An idle connection or a new one, waiting for the pool to change while
  // it has neither, up to the connection wait (D016 after it).
  std::unique_ptr<GDBConn> TakeOrOpen(long isolation, GTraceScope& trace);
  // Opens a new connection in a place already counted; a failure gives the
  // place back.
  std::unique_ptr<GDBConn> OpenCounted(long isolation, GTraceScope& trace);
  // Opens a new connection at isolation; raises D020 instead while the
  // context's SQLite file is missing or cannot be written (the file its
  // data source names before the first connection), or is empty after it
  // was deleted or replaced.
  std::unique_ptr<GDBConn> Open(long isolation);
  // Looks at the SQLite file of a connection about to be handed out: one
  // deleted or replaced at its path is logged, closes every idle
  // connection of the pool with this one and raises D020, as does one the
  // process cannot write (the connection then goes back to the pool
  // unused: closing it would write the file).
  void CheckSqliteFile(std::unique_ptr<GDBConn>& connection);
  // Raises D020 ("Cannot connect to database") with the reason a database
  // file cannot be used now.
  [[noreturn]] void ThrowDatabaseFileProblem(const GStr& reason);
  // Closes a counted connection (null: one already closed) and lowers the
  // count.
  void Discard(std::unique_ptr<GDBConn> connection);
  // The number of pool changes so far; a change (a connection back in the
  // pool, or closed) wakes the waiting hand-outs.
  uint64_t PoolChanges();
  void PoolChanged();
  // Waits until the pool changed after seen changes; false at the deadline.
  bool WaitForPool(uint64_t seen, std::chrono::steady_clock::time_point deadline);

  Block block_;
  GSanityCopy sanity_{sizeof(Block)};
  // Held with the context lock by every change of a member that changes
  // after Init; readers of those members take only this one.
  mutable std::mutex read_lock_;
  bool dbms_name_asked_ = false;  // guarded by read_lock_

  // Pool members, guarded by the context lock: the open connections (and
  // those being opened), the most there ever were, and the idle ones, the
  // longest idle first.
  int connection_count_ = 0;
  int peak_ = 0;
  std::deque<std::unique_ptr<GDBConn>> idle_;
  GStr sqlite_file_;
  // Whether the SQLite file was found deleted or replaced and no connection
  // has opened the file at its path since.
  bool sqlite_file_gone_ = false;
  std::atomic<uint32_t> connection_wait_ms_{kConnectionWaitMs};
  // The pool's change count, which waiting hand-outs watch.
  std::mutex pool_wait_lock_;
  std::condition_variable pool_changed_;
  uint64_t pool_changes_ = 0;  // guarded by pool_wait_lock_

  StringHashMap<refptr<GDBTable>> tables_;  // lower-case names
  refptr<GDBContext> shared_schema_;
};

// D015: no database context of the name (empty: the default) can be used;
// a page's zsql and ztransaction both fail with it.
[[noreturn]] void ThrowUnknownDBContext(const GStr& name);
