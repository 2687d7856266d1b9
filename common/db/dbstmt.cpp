// Statements: the shared call pattern, running SQL with the deadlock
// retries, and the result side (column values and parameters are in
// dbstmt_data.cpp).
#include "common/db/dbstmt.h"

#include <sqlext.h>

#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/db/busywait.h"
#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbenv.h"
#include "common/db/dberror.h"
#include "common/db/dbstmt_run.h"
#include "common/db/reqparam.h"

namespace {

// The DBMS that reads backslashes in SQL texts as escapes.
constexpr char kAnywhere[] = "Adaptive Server Anywhere";

// A deadlocked statement is run at most this often.
constexpr int kMaxAttempts = 5;

constexpr char kDeadlockVictim[] =
    "Transaction was deadlocked on lock resources with another process and has been chosen as the deadlock victim.\n";

GStr DoubleBackslashes(const GStr& text) {
  GStr doubled;
  for (size_t i = 0; i < text.GetLength(); ++i) {
    if (text[i] == '\\') doubled += '\\';
    doubled += text[i];
  }
  return doubled;
}

SQLCHAR* SqlText(const GStr& text) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())); }

unsigned long Hex(const void* handle) { return reinterpret_cast<unsigned long>(handle); }

}  // namespace

void GDBStmt::Fail(const char* operation, SQLRETURN rc) {
  last_error = new GDBError(operation, rc, this);
  last_error->Throw();
}

GDBStmt::GDBStmt(GDBConn* connection) : conn(connection) {
  GTraceScope trace(DBTracer(), "GDBStmt::GDBStmt", "use_conn=%lX", Hex(connection));
  hdbc = conn->MarkUsed();
  const SQLRETURN rc = SQLAllocStmt(hdbc, &hstmt);
  if (rc == SQL_SUCCESS_WITH_INFO) GDBEnv::Current().LogError("SQLAllocStmt", rc, hdbc, SQL_NULL_HSTMT);
  if (!SQL_SUCCEEDED(rc)) {
    hstmt = SQL_NULL_HSTMT;
    Fail("SQLAllocStmt", rc);
  }
  trace.Printf("hstmt = %lX", Hex(hstmt));
  SetQueryTimeout(0);
  EnableAsync();
  trace.Printf("async_mode = %d", async_mode);
}

GDBStmt::~GDBStmt() {
  try {
    GTraceScope trace(DBTracer(), "GDBStmt::~GDBStmt", "hdbc=%lX, hstmt=%lX", Hex(hdbc), Hex(hstmt));
    if (async_mode == 1) {
      SQLSetStmtOption(hstmt, SQL_ASYNC_ENABLE, SQL_ASYNC_ENABLE_OFF);
    } else if (async_mode == 2) {
      SQLSetConnectOption(hdbc, SQL_ASYNC_ENABLE, SQL_ASYNC_ENABLE_OFF);
    }
    async_mode = 0;
    if (hstmt != SQL_NULL_HSTMT) {
      // The handle is dropped even when the reset fails.
      try {
        Reset();
      } catch (GFatalExc* failure) {
        GExcHolder hold(failure);
        LogError("GDBStmt::~GDBStmt caught an exception!");
      }
      trace.Printf("SQLFreeStmt");
      const SQLRETURN rc = SQLFreeStmt(hstmt, SQL_DROP);
      if (rc == SQL_SUCCESS_WITH_INFO) GDBEnv::Current().LogError("SQLFreeStmt", rc, hdbc, SQL_NULL_HSTMT);
      hstmt = SQL_NULL_HSTMT;
    }
  } catch (GFatalExc* failure) {
    GExcHolder hold(failure);
    LogError("GDBStmt::~GDBStmt caught an exception!");
  }
}

void GDBStmt::SetQueryTimeout(int seconds) {
  GDBContext* context = conn->GetContext();
  const bool from_context = seconds <= 0;
  if (from_context) seconds = context->GetQueryTimeout();
  if (seconds < 1) return;
  const SQLRETURN rc = SQLSetStmtOption(hstmt, SQL_QUERY_TIMEOUT, static_cast<SQLULEN>(seconds));
  if (rc == SQL_SUCCESS_WITH_INFO) GDBEnv::Current().LogError("SQLSetStmtOption", rc, hdbc, hstmt);
  if (!SQL_SUCCEEDED(rc)) {
    LogError(GStr::Printf("GDBStmt::GDBStmt: Couldn't set a query-timeout. (context %.128s)",
                          context->GetDisplayName().c_str()));
    if (from_context) context->DisableQueryTimeout();
  }
}

void GDBStmt::EnableAsync() {
  // A driver may accept the option and ignore it: only the value read back
  // counts.
  SQLULEN value = SQL_ASYNC_ENABLE_OFF;
  if (SQL_SUCCEEDED(SQLSetStmtOption(hstmt, SQL_ASYNC_ENABLE, SQL_ASYNC_ENABLE_ON)) &&
      SQL_SUCCEEDED(SQLGetStmtOption(hstmt, SQL_ASYNC_ENABLE, &value)) && value == SQL_ASYNC_ENABLE_ON) {
    async_mode = 1;
  } else if (SQL_SUCCEEDED(SQLSetConnectOption(hdbc, SQL_ASYNC_ENABLE, SQL_ASYNC_ENABLE_ON))) {
    async_mode = 2;
  } else {
    async_mode = 3;
  }
}

void GDBStmt::SetText(const GStr& sql_text) {
  sql = conn->GetDBMSName() == kAnywhere ? DoubleBackslashes(sql_text) : sql_text;
  param_number = 0;
  rows = 0;
}

SQLRETURN GDBStmt::ExecDirect(const GStr& sql_text, int mode_argument, const char* accepted_states) {
  GTraceScope trace(DBTracer(), "GDBStmt::ExecDirect", "hdbc=%lX, hstmt=%lX, sqlstr='%s'", Hex(hdbc), Hex(hstmt),
                    sql_text.c_str());
  SetText(sql_text);
  for (int attempt = 1;; ++attempt) {
    const SQLRETURN rc = Run("SQLExecDirect", [this] { return SQLExecDirect(hstmt, SqlText(sql), SQL_NTS); });
    conn->CountStatement();
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA || AwaitsData(rc)) return rc;
    last_error = new GDBError("SQLExecDirect", rc, this);
    if (accepted_states && last_error->HasState(accepted_states)) return rc;
    if (!last_error->Means(GDBMeaning::kDeadlock)) last_error->Throw();

    int mode = mode_argument >= 0 ? mode_argument : deadlock_mode;
    if (mode < 0) {
      GThreadState* thread = GThreadState::Current(false);
      mode = static_cast<int>(RequestNumber(thread ? thread->GetRequestLink() : nullptr, "deadlock_mode", -1));
    }
    trace.Printf("Deadlock detected! retries = %d, statement count = %d, rows affected = %d, deadlock_mode = %d",
                 attempt, conn->GetStatementCount(), conn->GetRowsAffected(), mode);
    bool retry = false;
    if (attempt < kMaxAttempts) {
      if (mode >= 1 && conn->GetStatementCount() == 1) {
        trace.Printf(
            "Transaction aborted due to deadlock, but since this is the first statement in the transaction we will "
            "try again..");
        LogError(GStr(kDeadlockVictim) +
                 "Since this is the first statement in this transaction, the following statement is automatically "
                 "being retried:\n" +
                 sql);
        retry = true;
      }
      if (mode >= 2 && conn->GetRowsAffected() == 0) {
        trace.Printf("Transaction aborted due to deadlock, but since no data was modified we will try again..");
        LogError(GStr(kDeadlockVictim) +
                 "Since no rows have been updated in this transaction so far, the following statement is "
                 "automatically being retried:\n" +
                 sql);
        retry = true;
      }
    }
    if (!retry) last_error->Throw();
    Close();
  }
}

void GDBStmt::Prepare(const GStr& sql_text) {
  GTraceScope trace(DBTracer(), "GDBStmt::Prepare", "hdbc=%lX, hstmt=%lX, sqlstr='%s'", Hex(hdbc), Hex(hstmt),
                    sql_text.c_str());
  Reset();
  SetText(sql_text);
  const SQLRETURN rc = Run("SQLPrepare", [this] { return SQLPrepare(hstmt, SqlText(sql), SQL_NTS); });
  conn->CountStatement();
  if (!SQL_SUCCEEDED(rc)) Fail("SQLPrepare", rc);
}

SQLRETURN GDBStmt::Execute() {
  GTraceScope trace(DBTracer(), "GDBStmt::Execute", "hdbc=%lX, hstmt=%lX", Hex(hdbc), Hex(hstmt));
  param_number = 0;
  rows = 0;
  const SQLRETURN rc = Run("SQLExecute", [this] { return SQLExecute(hstmt); });
  if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA || AwaitsData(rc)) return rc;
  Fail("SQLExecute", rc);
}

void GDBStmt::Close() {
  GTraceScope trace(DBTracer(), "GDBStmt::Close", "hdbc=%lX, hstmt=%lX", Hex(hdbc), Hex(hstmt));
  const SQLRETURN rc = SQLFreeStmt(hstmt, SQL_CLOSE);
  if (!SQL_SUCCEEDED(rc)) Fail("SQLFreeStmt(SQL_CLOSE)", rc);
}

void GDBStmt::Reset() {
  GTraceScope trace(DBTracer(), "GDBStmt::Reset");
  Close();
  Unbind();
  sql.Empty();
  rows = 0;
}

void GDBStmt::Cancel() {
  GTraceScope trace(DBTracer(), "GDBStmt::Cancel", "hdbc=%lX, hstmt=%lX", Hex(hdbc), Hex(hstmt));
  SQLCancel(hstmt);
  if (conn->GetFlags() & GDBConn::kCancelTwice) SQLCancel(hstmt);
}

void GDBStmt::BindCol(SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER buffer, SQLLEN buffer_length,
                      SQLLEN* indicator) {
  const SQLRETURN rc =
      Run("SQLBindCol", [&] { return SQLBindCol(hstmt, column, c_type, buffer, buffer_length, indicator); });
  if (!SQL_SUCCEEDED(rc)) Fail("SQLBindCol", rc);
  columns_bound = true;
}

void GDBStmt::Unbind() {
  if (columns_bound) {
    const SQLRETURN rc = SQLFreeStmt(hstmt, SQL_UNBIND);
    if (!SQL_SUCCEEDED(rc)) Fail("SQLFreeStmt(SQL_UNBIND)", rc);
    columns_bound = false;
  }
  if (params_bound) {
    const SQLRETURN rc = SQLFreeStmt(hstmt, SQL_RESET_PARAMS);
    if (!SQL_SUCCEEDED(rc)) Fail("SQLFreeStmt(SQL_RESET_PARAMS)", rc);
    params_bound = false;
    data_at_exec = false;
    at_exec_indicators_.clear();
  }
}

bool GDBStmt::Fetch() {
  const SQLRETURN rc = Run("SQLFetch", [this] { return SQLFetch(hstmt); });
  if (rc == SQL_NO_DATA) return false;
  if (!SQL_SUCCEEDED(rc)) Fail("SQLFetch", rc);
  return true;
}

bool GDBStmt::MoreResults() {
  GTraceScope trace(DBTracer(), "GDBStmt::MoreResults");
  const SQLRETURN rc = Run("SQLMoreResults", [this] { return SQLMoreResults(hstmt); });
  if (rc == SQL_NO_DATA) return false;
  if (!SQL_SUCCEEDED(rc)) Fail("SQLMoreResults", rc);
  return true;
}

int GDBStmt::NumResultCols() {
  SQLSMALLINT count = 0;
  const SQLRETURN rc = Run("SQLNumResultCols", [&] { return SQLNumResultCols(hstmt, &count); });
  if (!SQL_SUCCEEDED(rc)) Fail("SQLNumResultCols", rc);
  return count;
}

long GDBStmt::RowCount() {
  GTraceScope trace(DBTracer(), "GDBStmt::RowCount");
  SQLLEN count = 0;
  const SQLRETURN rc = Run("SQLRowCount", [&] { return SQLRowCount(hstmt, &count); });
  if (!SQL_SUCCEEDED(rc)) Fail("SQLRowCount", rc);
  rows += static_cast<long>(count);
  conn->AddRowsAffected(static_cast<long>(count));
  return static_cast<long>(count);
}

SQLRETURN GDBStmt::Tables(const GStr& types) {
  const GStr& schema = conn->GetContext()->GetSchema();
  const SQLRETURN rc = Run("SQLTables", [&] {
    return SQLTables(hstmt, nullptr, 0, schema.IsEmpty() ? nullptr : SqlText(schema), SQL_NTS, nullptr, 0,
                     SqlText(types), SQL_NTS);
  });
  conn->CountStatement();
  if (!SQL_SUCCEEDED(rc)) Fail("SQLTables", rc);
  return rc;
}
