// GDBStmt: one ODBC statement on a connection. Every call repeats while the
// driver answers that it is still executing (with a GDBBusyWait between the
// attempts), adds its time to the thread's database wait, traces success
// with information, and turns a failure into a GDBError thrown in a GSQLExc.
// ExecDirect retries a statement chosen as a deadlock victim when the
// deadlock mode allows it, and hands slow statements to the query log.
// A statement for ordinary work finds its connection through the thread's
// transaction levels, or opens a level of its own that its destruction
// rolls back and ends.
#pragma once

#include <sql.h>

#include <atomic>

#include "common/base/gstr.h"
#include "common/base/refptr.h"

class GDBConn;
class GDBError;
class GDBThreadLink;
class GTraceScope;

class GDBStmt {
 public:
  // A statement on the given connection (connected on first use).
  explicit GDBStmt(GDBConn* connection);
  // A statement for ordinary work. With use_current_trans it joins the
  // thread's first joinable level (no context name) or the first level
  // whose context's display name equals the name without regard to case
  // (none: D015); otherwise it opens a level of its own on the context
  // (null, empty: the default; "default" in any case: the default's name)
  // at the isolation name, which other statements join only when
  // use_current_trans was asked for. A query_timeout below 1 takes the
  // transaction's, else the context's.
  GDBStmt(bool use_current_trans, const char* context_name, const char* isolation = nullptr, int query_timeout = 0);
  // Switches asynchronous execution off, frees the handle, and rolls back
  // and ends a level of its own; never throws.
  ~GDBStmt();
  GDBStmt(const GDBStmt&) = delete;
  GDBStmt& operator=(const GDBStmt&) = delete;

  // Prepares the SQL text (counted as a statement on the connection).
  void Prepare(const GStr& sql_text);
  // Runs the prepared statement: success, success with information or
  // SQL_NO_DATA.
  SQLRETURN Execute();
  // Runs the SQL text. A deadlock is retried as deadlock_mode allows (-1:
  // the statement's mode, else the request's "deadlock_mode"); a failure
  // with one of accepted_states (a list for GDBError::HasState) returns its
  // code instead of throwing.
  SQLRETURN ExecDirect(const GStr& sql_text, int deadlock_mode = -1, const char* accepted_states = nullptr);

  // Closes the cursor.
  void Close();
  // Closes the cursor, unbinds and forgets the SQL text, for reuse.
  void Reset();
  // Cancels the running call (twice where the DBMS needs it). Any thread
  // may call it while the call runs; the call then fails with D035.
  void Cancel();
  // After a modifying statement: adds count (when positive) to the rows of
  // the statement and of the connection, and records the tables the SQL
  // text reads and writes with the thread. Nothing when no text was run.
  void AddRowsAffected(long count);

  void BindCol(SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER buffer, SQLLEN buffer_length, SQLLEN* indicator);
  void Unbind();
  // The next row: false at the end.
  bool Fetch();
  // The next result set: false when there is none.
  bool MoreResults();
  int NumResultCols();
  // The rows the statement changed (added to the connection's count).
  long RowCount();
  // Lists the tables of the context's schema of the given types text.
  SQLRETURN Tables(const GStr& types);

  // The deadlock mode that applies when ExecDirect is given none.
  void SetDeadlockMode(int mode) { deadlock_mode = mode; }
  SQLHSTMT GetHandle() const { return hstmt; }
  GDBConn* GetConnection() const { return conn; }
  const GStr& GetSQL() const { return sql; }
  long GetRows() const { return rows; }
  int GetAsyncMode() const { return async_mode; }
  // Whether the statement runs in a level it did not open.
  bool UsesTransaction() const { return uses_transaction != 0; }
  // The last failure, or null.
  GDBError* GetLastError() const { return last_error.get(); }

 private:
  // Makes the call, repeating it while it is still executing, and adds the
  // time to the thread's database wait; traces success with information.
  template <typename Call>
  SQLRETURN Run(const char* operation, Call call, double* elapsed_ms = nullptr);
  // Makes the failure of the call the last error (D035 when this statement
  // was cancelled during it).
  void SetLastError(const char* operation, SQLRETURN rc);
  // Takes a handle on the connection and allocates the statement.
  void Allocate();
  // The time-out and asynchronous mode, traced.
  void Configure(GTraceScope& trace, int query_timeout);
  // Ends the level the statement opened after its set-up failed.
  void AbandonOwnLevel();
  // Keeps the failure as the last error and throws it.
  [[noreturn]] void Fail(const char* operation, SQLRETURN rc);
  // Stores the SQL text to run (with backslashes doubled where the DBMS
  // reads them as escapes).
  void SetText(const GStr& sql_text);
  void SetQueryTimeout(int seconds);
  void EnableAsync();

  GDBConn* conn;
  GDBThreadLink* thread;
  SQLHDBC hdbc = SQL_NULL_HDBC;
  SQLHSTMT hstmt = SQL_NULL_HSTMT;
  GStr sql;
  size_t sql_length = 0;
  long rows = 0;
  uint8_t uses_transaction = 1;
  int deadlock_mode = -1;
  int async_mode = 0;
  bool columns_bound = false;
  refptr<GDBError> last_error;
  std::atomic<bool> cancelled_{false};
};
