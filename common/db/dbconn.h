// GDBConn: one ODBC connection of a database context. It connects lazily on
// its first use, works with auto-commit off (but for its plain reads where
// the DBMS allows and the spans of a GDBAutoCommit: GDBCommitMode),
// remembers its isolation level
// and server-side connection number, counts the statements and affected
// rows of the running transaction so that commits of untouched connections
// are skipped, and is marked broken when a call shows the link is gone.
#pragma once

#include <sql.h>

#include <cstdint>
#include <string_view>

#include "common/base/gstr.h"
#include "common/db/commitmode.h"
#include "common/db/sqlitefile.h"
#include "common/db/stmtcache.h"

class GDBContext;
class GDBTransaction;

// A connection does not count its context: the context's pool owns its
// connections, and each one handed out holds a reference to the context
// until it comes back.
// The DBMS names with rules of their own.
inline constexpr char kAnywhereDbms[] = "Adaptive Server Anywhere";
inline constexpr char kSqlServerDbms[] = "Microsoft SQL Server";

// The snapshot isolation level (an ODBC SQL_TXN_* bit of SQL Server).
inline constexpr long kSnapshotIsolation = 0x20;

// A catalog text column: empty when NULL.
inline GStr CatalogText(const char* text, SQLLEN indicator) {
  return indicator == SQL_NULL_DATA ? GStr() : GStr(text);
}

class GDBConn {
 public:
  // Flag bits.
  static constexpr int kCancelTwice = 1;  // cancel statements twice

  // A connection of the context, which must outlive it; one that is not
  // configured gives D015 (GFatalExc).
  explicit GDBConn(GDBContext* context);
  // Rolls back, disconnects and frees the handle of a used connection;
  // never throws.
  ~GDBConn();
  GDBConn(const GDBConn&) = delete;
  GDBConn& operator=(const GDBConn&) = delete;

  // The entry of every use: connects when there is no handle, stamps the
  // use and marks the transaction active; returns the handle.
  SQLHDBC MarkUsed();
  // Stamps the last use (the connection and the engine) and marks the
  // transaction active, without connecting.
  void Stamp();
  // Allocates the handle and connects, then reads the server's number of
  // the connection where the DBMS is asked only now (see
  // QueryConnectionId); nothing when a handle exists.
  void Init();

  // SQLGetInfo as text (at most 1024 bytes) or as a 32-bit number.
  GStr GetInfoString(SQLUSMALLINT info_type);
  long GetInfoInt(SQLUSMALLINT info_type);
  GStr GetDBMSName();
  // The driver's SQL_GETDATA_EXTENSIONS (which columns SQLGetData reads
  // besides those after the last bound one), asked once per connection.
  long GetDataExtensions();

  // The isolation level the driver reports (0 when it cannot tell).
  long GetIsolation();
  // Sets the isolation level (ODBC SQL_TXN_* bit; 0x20 = snapshot).
  bool SetIsolation(long value);
  // Sets the isolation level by its name through the context; an unknown or
  // unsupported name gives D033 (GFatalExc), an empty one changes nothing.
  bool SetIsolation2(const GStr& name);
  // Runs "SET DEADLOCK_PRIORITY <priority>"; a database error is swallowed.
  void SetDeadlockPriority(const GStr& priority);
  // Reads the server's number of this connection once (0 when unknown).
  // A DBMS whose number is read only on connecting (see Init) is not asked
  // here: the read's rollback would undo the transaction's pending work.
  void QueryConnectionId();

  // Whether the connection's isolation level, or else its context's
  // default, is read committed or read uncommitted.
  bool RunsReadCommitted() const;

  // Commits (false) or rolls back (true) the connection's work; nothing
  // reaches the server when every statement since the last end committed
  // itself.
  void Transact(bool rollback);
  void Commit() { Transact(false); }
  void Rollback() { Transact(true); }

  // Before the statement sql runs on the handle statement: the commit
  // mode's step (see GDBCommitMode::BeforeRun), and the write lock of a
  // transaction that may write, taken before its first statement (see
  // TakeWriteLock).
  void BeforeRun(std::string_view sql, SQLHSTMT statement);
  GDBCommitMode& GetCommitMode() { return commit_mode_; }

  // Runs sql on a handle of its own, as the connection's own step: neither
  // a statement of the request nor its transaction's work. It gets the
  // time-out of the statement like (if any) that it runs for, so that a
  // driver which sets the server's time-out whenever a statement's differs
  // from the last adds no round trips. Whether it ran.
  bool RunOwnStatement(const char* sql, SQLHSTMT like);

  // What a user of the connection may have changed of its session beyond
  // the reach of its transaction's end, for the pool to undo before the
  // next user (RestoreSession). A statement about to run whose text may
  // change the settings of a connection to an SQLite database file
  // (MayChangeSqliteSettings), or leave state in a server's session
  // (MayChangeServerSession), leaves them changed; an in-memory database,
  // which closing would lose, is kept. On a DBMS whose session locks
  // outlive a transaction, one that calls a function the scan does not
  // know may leave one (MayTakeSessionLocks).
  void NoteStatementText(std::string_view sql);
  // A statement about to be prepared: SQLite applies a PRAGMA as it
  // prepares it, so its text is noted then; elsewhere a statement acts only
  // when it runs, and is noted then (BeforeRun).
  void NotePreparedText(std::string_view sql) {
    if (session_scan_ == SessionScan::kSqliteFile) NoteStatementText(sql);
  }
  // A statement ran outside the transaction and was refused there: a
  // session lock it took before the refusal outlives its rollback.
  void NoteSessionLocks() {
    if (session_left_ == SessionLeft::kAsMade) session_left_ = SessionLeft::kSessionLocks;
  }
  // The hooks that set a connection up for its user have run: what they
  // set is the data source's own state.
  void AcceptSessionAsSet() { session_left_ = SessionLeft::kAsMade; }
  // Before the connection goes back to the pool: releases the session
  // locks its users may have left; false when its session cannot be made
  // the data source's own again (changed settings, a release that failed),
  // and the connection must be closed instead.
  bool RestoreSession();

  // Counts a statement of the running transaction.
  void CountStatement() {
    ++statement_count;
    transaction_active = 1;
  }
  // Marks the connection's transaction as holding work (a prepared
  // statement executed again), so that the next commit or rollback acts.
  void MarkTransactionActive() { transaction_active = 1; }
  // Adds rows changed by a statement.
  void AddRowsAffected(long rows);

  // Marks a connection just handed out: until a statement on it succeeds,
  // a failure showing that its link is gone (cut while it lay idle in the
  // pool, by a restart of the server, say) lets Renew replace the link once.
  void MarkHandedOut() { renewable_ = true; }
  // A statement on the connection succeeded: a later loss of the link
  // takes the user's work with it, and is an error.
  void MarkProven() { renewable_ = false; }
  // Whether the link is broken and may be renewed (see MarkHandedOut).
  bool IsRenewable() const { return renewable_ && broken; }
  // Replaces the broken link by a fresh one at the same isolation level.
  // The kept statements go with the old link, and so do the statements
  // allocated on it: their users allocate new ones. A failed connect is
  // thrown (D020).
  void Renew();

  // A broken link keeps no prepared statements.
  void SetBroken(bool flag) {
    broken = flag ? 1 : 0;
    if (flag) statement_cache_.Clear();
  }
  bool IsBroken() const { return broken != 0; }
  bool IsConnected() const { return connected != 0; }
  bool IsTransactionActive() const { return transaction_active != 0; }
  SQLHDBC GetHandle() const { return hdbc; }
  int64_t GetLastUse() const { return last_use; }
  int GetStatementCount() const { return statement_count; }
  int GetRowsAffected() const { return rows_affected; }
  int GetConnectionId() const { return connection_id; }
  int GetFlags() const { return flags; }
  long GetCurrentIsolation() const { return isolation; }
  GDBContext* GetContext() const { return context; }
  // The transaction using the connection, or null.
  GDBTransaction* GetTransaction() const { return transaction; }
  // The statements prepared on the connection and kept for reuse.
  GDBStmtCache& GetStatementCache() { return statement_cache_; }
  // The SQLite database file the connection holds (none noted for another
  // DBMS).
  const SqliteFile& GetSqliteFile() const { return sqlite_file_; }
  void SetTransaction(GDBTransaction* owner) { transaction = owner; }

 private:
  // Drops the link: the kept statements, the work of a link that still
  // answers (rolled back), the link and its handle; never throws.
  void Disconnect();
  // Frees the handle after a failed connect.
  void FreeHandle();
  // Takes the database's write lock for the running transaction where the
  // DBMS grants it only to a transaction that has not read yet: SQLite
  // refuses a transaction that has read the upgrade to a writer at once
  // while another writer holds the lock, without waiting its busy
  // time-out, so a transaction that reads before it writes (a record
  // built-in's key check) would fail instead of waiting its turn. Taken
  // first, the lock is waited for as long as the time-out allows.
  void TakeWriteLock();
  // Reads the number of a fresh connection whose DBMS is asked only then.
  void QueryConnectionIdAtConnect();
  // Disconnects an SQLite connection whose disconnect failed. SQLite rolls
  // back by itself a transaction whose commit found the disk full; the
  // SQLite ODBC driver still counts it open, fails the rollback (there is
  // no transaction) and refuses to disconnect, which would keep the
  // database file open for the life of the process, and no connection
  // would open a new file at its path. A transaction is begun, so that the
  // driver's rollback ends it, and the disconnect is tried again.
  SQLRETURN DisconnectSqliteAfterLostTransaction();
  // Notes the database file of a fresh SQLite connection, here and in its
  // context; a connection that cannot tell notes none.
  void NoteSqliteFile();
  // Notes how a fresh connection's session is made the data source's own
  // again: the statement that releases the session locks of its DBMS, and
  // the scan that tells a statement which changes its session beyond
  // repair. A connection that cannot tell its DBMS notes neither.
  void NoteSessionRestore();
  // Whether the statement sql may change the session beyond repair, as the
  // noted scan reads it.
  bool MayChangeSession(std::string_view sql) const;
  // Runs the query of the connection's number, keeps the number and rolls
  // back; a database error leaves the number at 0.
  void ReadConnectionId(const char* query);
  // Whether the driver keeps prepared statements across a commit (false) or
  // a rollback (true); asked once each.
  bool KeepsPrepared(bool rollback);

  // What the connection's users may have left changed in its session.
  enum class SessionLeft { kAsMade, kSessionLocks, kSettings };

  SQLHDBC hdbc = SQL_NULL_HDBC;
  int connected = 0;
  int64_t last_use = 0;
  uint8_t transaction_active = 0;
  uint8_t broken = 0;
  bool renewable_ = false;
  // The running transaction holds the write lock (or needs none taken).
  bool write_locked_ = false;
  int statement_count = 0;
  int rows_affected = 0;
  int connection_id = 0;
  int flags = 0;
  long isolation = 0;
  long getdata_extensions_ = -1;  // -1: not asked yet
  int keeps_prepared_[2] = {-1, -1};  // after a commit, a rollback; -1: not asked yet
  GDBStmtCache statement_cache_;
  GDBCommitMode commit_mode_;
  SqliteFile sqlite_file_;
  SessionLeft session_left_ = SessionLeft::kAsMade;
  // Which scan tells a statement that changes the session beyond repair:
  // that of an SQLite database file's settings, that of a server's session
  // state, or none (an in-memory SQLite database, which closing would lose,
  // or a DBMS that cannot be told).
  enum class SessionScan { kNone, kSqliteFile, kServer };
  SessionScan session_scan_ = SessionScan::kNone;
  // The statement that releases the session locks of the DBMS (empty: its
  // locks end with their transaction), noted as the link connects.
  const char* release_session_locks_ = "";
  GDBContext* context;
  GDBTransaction* transaction = nullptr;
  char info_buffer[1024] = {};
};
