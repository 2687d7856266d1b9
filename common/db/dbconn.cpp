// Connections: connecting, options, dialect rules and transactions.
#include "common/db/dbconn.h"

#include <sqlext.h>

#include "common/base/enginelink.h"
#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/tracer.h"
#include "common/db/dbcontext.h"
#include "common/db/dbenv.h"
#include "common/db/dberror.h"
#include "common/db/dbstmt.h"
#include "common/db/dbtrans.h"
#include "common/db/dialect.h"
#include "common/db/plainread.h"
#include "platform/clock.h"
#include "platform/odbccalls.h"

namespace {

// The SQL Server connection option for the snapshot isolation level.
constexpr SQLUSMALLINT kSnapshotOption = 1227;

constexpr SQLUINTEGER kLoginTimeoutSeconds = 30;

// Throws a failed connection call as a database exception.
[[noreturn]] void ThrowCallError(const char* operation, SQLRETURN rc, GDBConn* connection,
                                 GErrMsg* message = nullptr) {
  refptr<GDBError> error = new GDBError(operation, rc, connection);
  error->Throw(message);
}

// How the server tells a connection's number, by a part of the DBMS name
// the driver reports. Each query ends with a rollback; where that would
// also undo the work a transaction has pending on the connection, the
// number is asked once right after connecting, before any work, and never
// later.
struct ConnectionIdRow {
  const char* dbms;
  const char* query;
  bool at_connect;
  int flags;
};

constexpr ConnectionIdRow kConnectionIdRows[] = {
    {kAnywhereDbms, "SELECT connection_property('number')", false, GDBConn::kCancelTwice},
    {kSqlServerDbms, "SELECT @@SPID", false, 0},
    {"PostgreSQL", "SELECT pg_backend_pid()", true, 0},
};

// The buffers of a database's schema name and file path in SQLite's list.
constexpr size_t kSqliteNameBytes = 256;
constexpr size_t kSqlitePathBytes = 4096;

// The row of a DBMS name, or null.
const ConnectionIdRow* ConnectionIdRowOf(const GStr& dbms) {
  for (const ConnectionIdRow& row : kConnectionIdRows) {
    if (dbms.Find(row.dbms) >= 0) return &row;
  }
  return nullptr;
}

}  // namespace

GDBConn::GDBConn(GDBContext* owner) : context(owner) {
  GTraceScope trace(DBTracer(), "GDBConn::GDBConn", "this = %lX", reinterpret_cast<unsigned long>(this));
  if (!owner || !owner->IsConfigured()) {
    broken = 1;
    refptr<GErrMsg> message = new GErrMsg('D', 15);
    message->SetParam("context", owner ? owner->GetName() : GStr());
    throw new GFatalExc(message.get(), true);
  }
}

GDBConn::~GDBConn() { Disconnect(); }

void GDBConn::Disconnect() {
  try {
    GTraceScope trace(DBTracer(), "GDBConn::Disconnect");
    trace.Printf("hdbc = %lX, connected = %d, last_use = %lld, transaction_active = %d, broken = %d",
                 reinterpret_cast<unsigned long>(hdbc), connected, static_cast<long long>(last_use),
                 transaction_active, broken);
    // The kept statements go before their connection.
    statement_cache_.Clear();
    if (hdbc != SQL_NULL_HDBC) {
      // A connection the pool opened and closed again before any use has
      // no stamp; its handle is freed all the same.
      if (last_use == 0) trace.Printf("_last_use == 0, strange...");
      const GDBEnv& env = GDBEnv::Current();
      if (connected) {
        // A failed rollback must not keep the link open.
        try {
          Rollback();
        } catch (GFatalExc* failure) {
          GExcHolder hold(failure);
          if (!broken) LogError("GDBConn::~GDBConn() caught an exception !");
        }
        trace.Printf("SQLDisconnect");
        SQLRETURN rc = platform::odbc::SQLDisconnect(hdbc);
        if (rc == SQL_ERROR && sqlite_file_.IsNoted()) rc = DisconnectSqliteAfterLostTransaction();
        env.LogError("SQLDisconnect", rc, hdbc, SQL_NULL_HSTMT);
        connected = 0;
      }
      trace.Printf("SQLFreeConnect");
      env.LogError("SQLFreeConnect", platform::odbc::SQLFreeConnect(hdbc), SQL_NULL_HDBC, SQL_NULL_HSTMT);
      hdbc = SQL_NULL_HDBC;
    }
  } catch (GFatalExc* failure) {
    GExcHolder hold(failure);
    LogError("GDBConn::~GDBConn() caught an exception !");
  }
}

void GDBConn::Renew() {
  GTraceScope trace(DBTracer(), "GDBConn::Renew", "this = %lX", reinterpret_cast<unsigned long>(this));
  renewable_ = false;
  const long level = isolation;
  Disconnect();
  isolation = 0;
  connection_id = 0;
  transaction_active = 0;
  commit_mode_ = GDBCommitMode();
  Init();
  if (level != 0) SetIsolation(level);
}

void GDBConn::Stamp() {
  last_use = platform::NowSeconds();
  if (GEngineLink* engine = GEngineLink::Get()) engine->SetNow(last_use);
  transaction_active = 1;
}

SQLHDBC GDBConn::MarkUsed() {
  if (hdbc == SQL_NULL_HDBC) Init();
  Stamp();
  return hdbc;
}

void GDBConn::FreeHandle() {
  platform::odbc::SQLFreeConnect(hdbc);
  hdbc = SQL_NULL_HDBC;
}

void GDBConn::Init() {
  GTraceScope trace(DBTracer(), "GDBConn::Init", "this = %lX", reinterpret_cast<unsigned long>(this));
  if (hdbc != SQL_NULL_HDBC) return;
  const GDBEnv& env = GDBEnv::Current();
  SQLRETURN rc = platform::odbc::SQLAllocConnect(env.GetHandle(), &hdbc);
  if (rc == SQL_SUCCESS_WITH_INFO) env.LogError("SQLAllocConnect", rc, SQL_NULL_HDBC, SQL_NULL_HSTMT);
  if (!SQL_SUCCEEDED(rc)) {
    hdbc = SQL_NULL_HDBC;
    broken = 1;
    ThrowCallError("SQLAllocConnect", rc, this);
  }
  platform::odbc::SQLSetConnectOption(hdbc, SQL_LOGIN_TIMEOUT, kLoginTimeoutSeconds);

  const char* operation = nullptr;
  GStr source;
  const GStr& connection_string = context->GetConnectionString();
  if (!connection_string.IsEmpty()) {
    operation = "SQLDriverConnect";
    source = "(connection string hidden)";
    trace.Printf("SQLDriverConnect");
    SQLCHAR out[1024];
    SQLSMALLINT out_length = 0;
    rc = platform::odbc::SQLDriverConnect(hdbc, nullptr,
                                          reinterpret_cast<SQLCHAR*>(const_cast<char*>(connection_string.c_str())),
                                          SQL_NTS, out, sizeof out, &out_length, SQL_DRIVER_NOPROMPT);
    trace.Printf("SQLDriverConnect returned %d", static_cast<int>(rc));
  } else {
    operation = "SQLConnect";
    const char* dsn = context->GetSource();
    source = dsn ? dsn : "<default>";
    // Empty texts go as null.
    auto text = [](const char* value) {
      return value && *value ? reinterpret_cast<SQLCHAR*>(const_cast<char*>(value)) : nullptr;
    };
    trace.Printf("SQLConnect");
    rc = platform::odbc::SQLConnect(hdbc, text(dsn), SQL_NTS, text(context->GetUser().c_str()), SQL_NTS,
                                    text(context->GetPassword().c_str()), SQL_NTS);
    trace.Printf("SQLConnect returned %d", static_cast<int>(rc));
  }
  if (!SQL_SUCCEEDED(rc)) {
    broken = 1;
    refptr<GDBError> error = new GDBError(operation, rc, this);
    // A handle that never connected is freed at once: nothing else would.
    FreeHandle();
    error->ThrowCannotConnect(source);
  }
  connected = 1;
  broken = 0;
  trace.Printf("SQLSetConnectOption");
  const SQLRETURN autocommit = platform::odbc::SQLSetConnectOption(hdbc, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
  env.LogError("SQLSetConnectOption", autocommit, hdbc, SQL_NULL_HSTMT);
  // A link that stays in auto-commit would commit every statement at once,
  // beyond the reach of a rollback: the pool must not hand it out.
  if (!SQL_SUCCEEDED(autocommit)) broken = 1;
  statement_count = 0;
  write_locked_ = false;
  rows_affected = 0;
  if (!broken) QueryConnectionIdAtConnect();
  if (!broken) NoteSqliteFile();
  if (!broken) NoteSessionRestore();
  if (!broken) commit_mode_.Connected(*this);
}

GStr GDBConn::GetInfoString(SQLUSMALLINT info_type) {
  MarkUsed();
  SQLSMALLINT length = 0;
  const SQLRETURN rc = platform::odbc::SQLGetInfo(hdbc, info_type, info_buffer, sizeof info_buffer, &length);
  if (!SQL_SUCCEEDED(rc)) ThrowCallError("SQLGetInfo", rc, this);
  if (length >= static_cast<SQLSMALLINT>(sizeof info_buffer)) {
    refptr<GErrMsg> message = new GErrMsg('W', 3, nullptr, "GDBConn::GetInfoString");
    throw new GFatalExc(message.get(), true);
  }
  return GStr(info_buffer);
}

long GDBConn::GetInfoInt(SQLUSMALLINT info_type) {
  MarkUsed();
  SQLUINTEGER value = 0;
  const SQLRETURN rc = platform::odbc::SQLGetInfo(hdbc, info_type, &value, sizeof value, nullptr);
  if (!SQL_SUCCEEDED(rc)) ThrowCallError("SQLGetInfo", rc, this);
  return static_cast<long>(value);
}

GStr GDBConn::GetDBMSName() { return context->GetDBMSName(*this); }

long GDBConn::GetDataExtensions() {
  if (getdata_extensions_ < 0) getdata_extensions_ = GetInfoInt(SQL_GETDATA_EXTENSIONS);
  return getdata_extensions_;
}

long GDBConn::GetIsolation() {
  GTraceScope trace(DBTracer(), "GDBConn::GetIsolation");
  SQLUINTEGER value = 0;
  const SQLRETURN rc = platform::odbc::SQLGetConnectOption(hdbc, SQL_TXN_ISOLATION, &value);
  GDBEnv::Current().LogError("SQLGetConnectOption: SQL_TXN_ISOLATION", rc, hdbc, SQL_NULL_HSTMT);
  return SQL_SUCCEEDED(rc) ? static_cast<long>(value) : 0;
}

bool GDBConn::SetIsolation(long value) {
  GTraceScope trace(DBTracer(), "GDBConn::SetIsolation", "value=%ld", value);
  MarkUsed();
  const bool snapshot = value == kSnapshotIsolation;
  const SQLRETURN rc = platform::odbc::SQLSetConnectOption(hdbc, snapshot ? kSnapshotOption : SQL_TXN_ISOLATION,
                                                           static_cast<SQLULEN>(value));
  if (!SQL_SUCCEEDED(rc)) {
    ThrowCallError(snapshot ? "SQLSetConnectOption(SQL_COPT_SS_TXN_ISOLATION)" : "SQLSetConnectOption(SQL_TXN_ISOLATION)",
                   rc, this);
  }
  isolation = value;
  if (rc == SQL_SUCCESS_WITH_INFO) {
    GDBEnv::Current().LogError(snapshot ? "SQLSetConnectOption: SQL_COPT_SS_TXN_ISOLATION"
                                        : "SQLSetConnectOption: SQL_TXN_ISOLATION",
                               rc, hdbc, SQL_NULL_HSTMT);
  }
  return true;
}

bool GDBConn::RunsReadCommitted() const {
  const long level = isolation != 0 ? isolation : context->GetIsolation();
  return level == SQL_TXN_READ_COMMITTED || level == SQL_TXN_READ_UNCOMMITTED;
}

bool GDBConn::SetIsolation2(const GStr& name) {
  GTraceScope trace(DBTracer(), "GDBConn::SetIsolation", "isolation='%s'", name.c_str());
  const long value = context->FindValidIsolation(name);
  if (value < 0) context->ThrowInvalidIsolation(name);
  if (value != 0) SetIsolation(value);
  return true;
}

void GDBConn::SetDeadlockPriority(const GStr& priority) {
  GTraceScope trace(DBTracer(), "GDBConn::SetDeadlockPriority", "priority='%s'", priority.c_str());
  // The transaction that sets the priority sets it back before it gives
  // the connection up: the setting does not outlast its user.
  const SessionLeft left = session_left_;
  try {
    GDBStmt statement(this);
    statement.ExecDirect(GStr::Printf("SET DEADLOCK_PRIORITY %s", priority.c_str()), 2, nullptr);
  } catch (GSQLExc* failure) {
    GExcHolder hold(failure);
  }
  session_left_ = left;
}

void GDBConn::QueryConnectionId() {
  if (connection_id != 0) return;
  const ConnectionIdRow* row = ConnectionIdRowOf(GetDBMSName());
  if (!row) return;
  flags |= row->flags;
  if (!row->at_connect) ReadConnectionId(row->query);
}

void GDBConn::QueryConnectionIdAtConnect() {
  try {
    const ConnectionIdRow* row = ConnectionIdRowOf(GetDBMSName());
    if (row && row->at_connect) ReadConnectionId(row->query);
  } catch (GSQLExc* failure) {
    GExcHolder hold(failure);
  }
}

SQLRETURN GDBConn::DisconnectSqliteAfterLostTransaction() {
  SQLHSTMT handle = SQL_NULL_HSTMT;
  if (SQL_SUCCEEDED(platform::odbc::SQLAllocStmt(hdbc, &handle))) {
    platform::odbc::SQLExecDirect(handle, reinterpret_cast<SQLCHAR*>(const_cast<char*>("BEGIN")), SQL_NTS);
    platform::odbc::SQLFreeStmt(handle, SQL_DROP);
  }
  platform::odbc::SQLTransact(GDBEnv::Current().GetHandle(), hdbc, SQL_ROLLBACK);
  return platform::odbc::SQLDisconnect(hdbc);
}

void GDBConn::NoteSqliteFile() {
  try {
    if (!IsSqliteDbms(GetDBMSName())) return;
  } catch (GSQLExc* failure) {
    GExcHolder hold(failure);
    return;
  }
  // Asked on the handle directly: the question is the connection's own, not
  // a statement of the request (no query log, no statement count).
  SQLHSTMT handle = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(platform::odbc::SQLAllocStmt(hdbc, &handle))) return;
  GStr path;
  char name[kSqliteNameBytes] = {};
  char file[kSqlitePathBytes] = {};
  SQLLEN name_indicator = 0;
  SQLLEN file_indicator = 0;
  if (SQL_SUCCEEDED(platform::odbc::SQLExecDirect(
          handle, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kSqliteDatabaseListQuery)), SQL_NTS)) &&
      SQL_SUCCEEDED(platform::odbc::SQLBindCol(handle, 2, SQL_C_CHAR, name, sizeof name, &name_indicator)) &&
      SQL_SUCCEEDED(platform::odbc::SQLBindCol(handle, 3, SQL_C_CHAR, file, sizeof file, &file_indicator))) {
    while (path.IsEmpty() && SQL_SUCCEEDED(platform::odbc::SQLFetch(handle))) {
      if (CatalogText(name, name_indicator) == "main") path = CatalogText(file, file_indicator);
    }
  }
  platform::odbc::SQLFreeStmt(handle, SQL_DROP);
  platform::odbc::SQLTransact(GDBEnv::Current().GetHandle(), hdbc, SQL_ROLLBACK);
  sqlite_file_.Note(path);
  context->NoteSqliteFile(path);
}

void GDBConn::ReadConnectionId(const char* query) {
  try {
    {
      GDBStmt statement(this);
      statement.ExecDirect(query, 2, nullptr);
      SQLINTEGER id = 0;
      SQLLEN indicator = 0;
      statement.BindCol(1, SQL_C_SLONG, &id, sizeof id, &indicator);
      if (statement.Fetch()) connection_id = static_cast<int>(id);
    }
    Transact(true);
  } catch (GSQLExc* failure) {
    GExcHolder hold(failure);
  }
}

bool GDBConn::RunOwnStatement(const char* sql, SQLHSTMT like) {
  SQLHSTMT handle = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(platform::odbc::SQLAllocStmt(hdbc, &handle))) return false;
  SQLULEN timeout = 0;
  if (like != SQL_NULL_HSTMT && SQL_SUCCEEDED(platform::odbc::SQLGetStmtOption(like, SQL_QUERY_TIMEOUT, &timeout))) {
    platform::odbc::SQLSetStmtOption(handle, SQL_QUERY_TIMEOUT, timeout);
  }
  const SQLRETURN rc =
      platform::odbc::SQLExecDirect(handle, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS);
  GDBEnv::Current().LogError("SQLExecDirect", rc, hdbc, handle);
  platform::odbc::SQLFreeStmt(handle, SQL_DROP);
  return SQL_SUCCEEDED(rc);
}

void GDBConn::NoteStatementText(std::string_view sql) {
  // A statement that runs as a plain read in auto-commit sets nothing and
  // calls no function the scan does not know: its text is not read again.
  if (session_left_ == SessionLeft::kSettings || commit_mode_.HoldsNoTransaction()) return;
  if (MayChangeSession(sql)) {
    session_left_ = SessionLeft::kSettings;
    return;
  }
  if (session_left_ == SessionLeft::kAsMade && *release_session_locks_ && MayTakeSessionLocks(sql)) {
    session_left_ = SessionLeft::kSessionLocks;
  }
}

bool GDBConn::MayChangeSession(std::string_view sql) const {
  switch (session_scan_) {
    case SessionScan::kSqliteFile:
      return MayChangeSqliteSettings(sql);
    case SessionScan::kServer:
      return MayChangeServerSession(sql);
    case SessionScan::kNone:
      break;
  }
  return false;
}

void GDBConn::NoteSessionRestore() {
  session_scan_ = SessionScan::kNone;
  try {
    const GStr dbms = GetDBMSName();
    release_session_locks_ = DialectText(GDialectText::kReleaseSessionLocks, dbms);
    if (!IsSqliteDbms(dbms)) {
      session_scan_ = SessionScan::kServer;
    } else if (sqlite_file_.IsNoted()) {
      session_scan_ = SessionScan::kSqliteFile;
    }
  } catch (GSQLExc* failure) {
    GExcHolder hold(failure);
  }
}

bool GDBConn::RestoreSession() {
  const SessionLeft left = session_left_;
  if (left == SessionLeft::kAsMade) return true;
  GTraceScope trace(DBTracer(), "GDBConn::RestoreSession");
  // A closed connection takes every setting with it; the next one opens
  // with the data source's own. The settings a PRAGMA or a SET can change
  // are too many (and grow with each release of the DBMS) to be set back
  // one by one, and a reset to the server's defaults would also undo what
  // the driver and the data source set as the link connected.
  if (left == SessionLeft::kSettings) return false;
  if (!*release_session_locks_) return true;
  trace.Printf("%s", release_session_locks_);
  bool released = RunOwnStatement(release_session_locks_, SQL_NULL_HSTMT);
  // In manual commit the statement began a transaction: it is ended.
  if (released && !commit_mode_.HoldsNoTransaction()) {
    released = SQL_SUCCEEDED(platform::odbc::SQLTransact(GDBEnv::Current().GetHandle(), hdbc, SQL_ROLLBACK));
  }
  if (released) session_left_ = SessionLeft::kAsMade;
  return released;
}

void GDBConn::BeforeRun(std::string_view sql, SQLHSTMT statement) {
  commit_mode_.BeforeRun(*this, sql, statement);
  NoteStatementText(sql);
  if (!write_locked_ && transaction && transaction->Root()->MayWrite() && !commit_mode_.InAutoCommit()) {
    TakeWriteLock();
  }
}

void GDBConn::TakeWriteLock() {
  const char* sql = DialectText(GDialectText::kTakeWriteLock, *this);
  // Set first: the statement below runs through BeforeRun as well.
  write_locked_ = true;
  if (!*sql) return;
  GTraceScope trace(DBTracer(), "GDBConn::TakeWriteLock");
  try {
    // Kept prepared: it runs once per transaction.
    GDBStmt statement(this);
    statement.PrepareCached(sql);
    statement.Execute();
  } catch (GFatalExc*) {
    // The statement that was to follow fails with the lock's error; the
    // next one tries again.
    write_locked_ = false;
    throw;
  }
}

void GDBConn::AddRowsAffected(long rows) {
  if (rows > 0) rows_affected += static_cast<int>(rows);
  if (rows_affected > 0) transaction_active = 1;
}

void GDBConn::Transact(bool rollback) {
  if (hdbc == SQL_NULL_HDBC || (!transaction_active && statement_count == 0 && rows_affected == 0)) return;
  GTraceScope trace(DBTracer(), "GDBConn::Transact", "%s", rollback ? "ROLLBACK" : "COMMIT");
  trace.Printf("statement count = %d, rows_affected = %d", statement_count, rows_affected);
  const GDBEnv& env = GDBEnv::Current();
  if (!rollback && broken) {
    // The work held on a broken link is lost: it is rolled back (as far as
    // the link still answers) and the commit fails instead of succeeding.
    trace.Printf("The connection %lX is broken, returning early.", reinterpret_cast<unsigned long>(this));
    transaction_active = 0;
    trace.Printf("SQLTransact");
    env.LogError("SQLTransact", platform::odbc::SQLTransact(env.GetHandle(), hdbc, SQL_ROLLBACK), hdbc, SQL_NULL_HSTMT);
    statement_count = 0;
    write_locked_ = false;
    rows_affected = 0;
    refptr<GDBError> error = new GDBError("SQLTransact", SQL_ERROR, {{"08S01", 0, "The connection seems to be broken"}},
                                          GStr(), context->GetDisplayName());
    error->Throw();
  }
  transaction_active = 0;
  if (commit_mode_.HoldsNoTransaction()) {
    trace.Printf("auto-commit: no transaction to end");
    statement_count = 0;
    write_locked_ = false;
    rows_affected = 0;
    return;
  }
  trace.Printf("SQLTransact");
  const SQLRETURN rc = platform::odbc::SQLTransact(env.GetHandle(), hdbc, rollback ? SQL_ROLLBACK : SQL_COMMIT);
  if (rc == SQL_SUCCESS_WITH_INFO) env.LogError("SQLTransact", rc, hdbc, SQL_NULL_HSTMT);
  if (!SQL_SUCCEEDED(rc)) {
    broken = 1;
    statement_cache_.Clear();
    ThrowCallError("SQLTransact", rc, this);
  }
  statement_count = 0;
  write_locked_ = false;
  rows_affected = 0;
  if (statement_cache_.GetSize() != 0 && !KeepsPrepared(rollback)) statement_cache_.Clear();
  commit_mode_.WorkEnded(*this);
}

bool GDBConn::KeepsPrepared(bool rollback) {
  int& keeps = keeps_prepared_[rollback ? 1 : 0];
  if (keeps < 0) {
    // Asked of the handle directly: a use of the connection would mark its
    // transaction active again right after it ended.
    SQLUSMALLINT behavior = SQL_CB_DELETE;
    const SQLRETURN rc =
        platform::odbc::SQLGetInfo(hdbc, rollback ? SQL_CURSOR_ROLLBACK_BEHAVIOR : SQL_CURSOR_COMMIT_BEHAVIOR,
                                   &behavior, sizeof behavior, nullptr);
    keeps = SQL_SUCCEEDED(rc) && behavior != SQL_CB_DELETE ? 1 : 0;
  }
  return keeps == 1;
}
