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
#include <map>
#include <memory>
#include <vector>

#include "common/base/gstr.h"
#include "common/base/refptr.h"

class GDBConn;
class GDBError;
class GDBThreadLink;
class GTraceScope;
class ZenItem;
class ZenItemData;
struct GDBColumn;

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
  // Readies the SQL text for Execute like Prepare. A text the connection
  // has not run lately is not prepared: Execute runs it directly (a server
  // needs no prepare, no round trip for it and none to drop it). A text run
  // before is prepared on a handle of the connection's statement cache:
  // one already prepared with the same text when the cache holds one
  // (nothing is sent to the driver), else a new one. The handle goes back
  // to the cache when the statement is reset (directly or by running
  // another text) or destroyed, unless a call on it failed or the
  // connection broke meanwhile. Bind the parameters with their columns: a
  // driver may refuse to describe the parameters of a kept handle again.
  void PrepareCached(const GStr& sql_text);
  // Runs the prepared statement: success, success with information or
  // SQL_NO_DATA; SQL_NEED_DATA when parameters are sent at execution.
  SQLRETURN Execute();
  // Runs the SQL text. A deadlock is retried as deadlock_mode allows (-1:
  // the statement's mode, else the request's "deadlock_mode"); a failure
  // with one of accepted_states (a list for GDBError::HasState) returns its
  // code instead of throwing. SQL_NEED_DATA is returned when parameters are
  // sent at execution, and is a failure otherwise.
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
  // Binds a result column to a signed 32-bit integer.
  void BindColLong(SQLUSMALLINT column, SQLINTEGER* value, SQLLEN* indicator = nullptr);
  // Binds a result column to a double.
  void BindColDouble(SQLUSMALLINT column, double* value, SQLLEN* indicator = nullptr);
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
  // Lists the indexes of the table in the context's schema (every index,
  // quick statistics); counted as a statement on the connection. The
  // driver's answer is returned, a failure included: callers treat a
  // table the driver cannot describe as one without indexes.
  SQLRETURN Statistics(const GStr& table);

  // Binds an input parameter to a buffer holding NUL-terminated or
  // fixed-size data. Its SQL type, size and digits come from the column
  // when one is given, else from the driver.
  void BindParameter(SQLUSMALLINT number, SQLSMALLINT c_type, SQLPOINTER buffer, const GDBColumn* column = nullptr);
  // Binds an input parameter whose data PutData sends during execution;
  // ParamData names it by its number. A length of 0 or more announces the
  // size of the data to come (drivers that store a value only in the size
  // announced need it); -1 leaves it open.
  void BindParameterAtExec(SQLUSMALLINT number, SQLSMALLINT c_type, const GDBColumn* column = nullptr,
                           SQLLEN length = -1);
  // Binds an input parameter to length bytes at buffer, or to NULL with
  // the length SQL_NULL_DATA; the bytes stay in place until the statement
  // ran.
  void BindParameterBytes(SQLUSMALLINT number, SQLSMALLINT c_type, const void* buffer, SQLLEN length,
                          const GDBColumn* column);
  // Asks which parameter the execution needs next (token: its number):
  // SQL_NEED_DATA while one is wanted, success once the statement ran.
  SQLRETURN ParamData(SQLPOINTER* token);
  // Sends one parameter's data: size bytes, SQL_NULL_DATA or SQL_NTS. A line
  // telling what was sent is added to the SQL text.
  void PutData(const void* data, SQLLEN size);
  // Whether the driver takes each value sent at execution in one PutData
  // call only (with its length announced when binding).
  bool TakesWholeValues();
  // Reads (the next piece of) a column of the current row into the buffer:
  // the bytes delivered, -1 for NULL, 0 when all was read.
  int GetData(SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER buffer, SQLLEN buffer_length);
  // The length of the column data still to be read: SQL_NO_TOTAL when the
  // driver does not know it, SQL_NULL_DATA for NULL. In bytes, or in the
  // characters of its text for SQL_C_CHAR.
  int GetDataSize(SQLUSMALLINT column);
  int GetDataSize(SQLUSMALLINT column, SQLSMALLINT c_type);
  // A column of the current row as a value, read by its SQL type (scale:
  // fraction digits of numbers and times). An unknown type gives D022.
  refptr<ZenItem> ReadData(SQLUSMALLINT column, int sql_type, int scale);
  // How ReadData will read a column of the current result: its SQL type
  // and scale.
  struct ReadColumn {
    int sql_type = 0;
    int scale = 0;
  };
  // Binds the columns of the current result that ReadData reads (columns[i]
  // is column i + 1) to buffers of the statement once, so that Fetch fills
  // them and ReadData takes each value from its buffer instead of asking the
  // driver for it: numbers, dates and times, bits and character data (read
  // again by SQLGetData when it does not fit its buffer). Long, binary and
  // other columns, and every column a driver that cannot read bound columns
  // again refuses, stay with SQLGetData; so do all columns when the driver
  // refuses a binding or when the caller bound columns itself. The binding
  // ends with the result (Close, MoreResults, the next execution).
  void BindReadColumns(const std::vector<ReadColumn>& columns);
  // ReadData into a payload the caller holds alone, in place (its text
  // block reused where it has room): only a character or number column
  // whose non-NULL value Fetch filled into its buffer, or such a date or
  // time column when the payload holds a datetime made as the value would
  // be (a timestamp kept as its text, or read); false, with nothing
  // changed, for any other.
  bool ReadDataInto(ZenItemData& payload, SQLUSMALLINT column, int sql_type, int scale);
  // The driver's description of a result column (the name up to 100 bytes).
  struct ColumnDescription {
    GStr name;
    int sql_type = 0;
    int size = 0;
    int decimals = 0;
  };
  ColumnDescription DescribeCol(SQLUSMALLINT column);
  // A text attribute of a result column; valid until the next call.
  const char* ColAttributes(SQLUSMALLINT column, SQLUSMALLINT attribute);
  // The SQL type as text ("VARCHAR(40)", "DECIMAL(10,2)").
  static GStr TypeName(int sql_type, int size, int scale);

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
  // time to the thread's database wait; traces success with information
  // (unless log_info is false).
  template <typename Call>
  SQLRETURN Run(const char* operation, Call call, double* elapsed_ms = nullptr, bool log_info = true);
  // Makes the failure of the call the last error (D035 when this statement
  // was cancelled during it).
  void SetLastError(const char* operation, SQLRETURN rc);
  // Takes a handle on the connection and allocates the statement.
  void Allocate();
  // The time-out and asynchronous mode, traced.
  void Configure(GTraceScope& trace, int query_timeout);
  // Ends the level the statement opened after its set-up failed.
  void AbandonOwnLevel();
  // After a failed call (the last error): when the failure showed the link
  // gone and the connection may renew it (GDBConn::MarkHandedOut), renews
  // it and readies the statement on the fresh link as it was before the
  // call: a handle of its own, the text prepared again unless it runs
  // directly, the parameters bound again. False, with nothing done,
  // otherwise (and for a statement whose result columns are bound).
  bool RenewLink();
  // After a failed run of a kept handle that was prepared in an earlier run
  // (the last error): when the failure shows the schema changed since,
  // drops the handle and prepares the text afresh on the statement's own
  // handle, the parameters bound again. False, with nothing done, otherwise.
  bool PrepareAgain();
  // Binds the parameters of param_bindings_ again on the handle.
  void BindAgain();
  // Keeps the failure as the last error and throws it.
  [[noreturn]] void Fail(const char* operation, SQLRETURN rc);
  // Stores the SQL text to run (with backslashes doubled where the DBMS
  // reads them as escapes). Every statement passes here: a text holding a
  // NUL byte raises D039 (GFatalExc) and never reaches the driver.
  void SetText(const GStr& sql_text);
  // Sets the time-out; with reused, a handle taken from the cache, a time-out
  // left over from its last user is cleared when none applies.
  void SetQueryTimeout(int seconds, bool reused = false);
  // Puts the cached handle in use (closed and unbound) back into the cache,
  // or frees it after a failure, and returns to the statement's own handle.
  void ReturnCachedHandle();
  // Prepares the text PrepareCached left to be run directly on the
  // statement's own handle after all (its parameters must be described).
  void PrepareOwnHandle();
  // Frees the cached handle in use, if any, and returns to the statement's
  // own handle; never throws.
  void DropCachedHandle();
  void EnableAsync();
  // The driver's description of a parameter (or the column's), then the
  // binding; at_exec binds the number as token with SQL_DATA_AT_EXEC.
  // With sized (and not at_exec), the buffer holds length bytes (or the
  // length is SQL_NULL_DATA).
  void Bind(SQLUSMALLINT number, SQLSMALLINT c_type, SQLPOINTER buffer, const GDBColumn* column, bool at_exec,
            SQLLEN length = -1, bool sized = false);
  // Whether an SQL_NEED_DATA answer asks for parameters bound to be sent
  // at execution.
  bool AwaitsData(SQLRETURN rc) const { return rc == SQL_NEED_DATA && data_at_exec; }
  // Appends the line that tells what PutData sends.
  void LogParam(const void* data, SQLLEN size);
  // Reads a long column: its size first, then in one call or in pieces.
  // A blob in an SQLite text column is read as the binary it is.
  refptr<ZenItem> ReadLong(SQLUSMALLINT column, bool binary);
  // Reads character data by SQLGetData, piece after piece.
  refptr<ZenItem> ReadText(SQLUSMALLINT column);
  // The value of a column Fetch filled into its buffer; null when it must
  // be read by SQLGetData (not bound, read as another type, or longer than
  // its buffer).
  refptr<ZenItem> ReadBound(SQLUSMALLINT column, int sql_type, int scale);
  // The buffer Fetch filled for a column read as the SQL type and scale,
  // with its C type and length indicator; null when the column is not bound
  // so or its character value did not fit.
  const char* BoundBuffer(SQLUSMALLINT column, int sql_type, int scale, SQLSMALLINT* c_type, SQLLEN* indicator) const;
  // Ends the binding of BindReadColumns; never throws.
  void ReleaseReadColumns();
  // Whether a character column of the binding did not fit its buffer.
  bool ReadColumnTruncated() const;

  GDBConn* conn;
  GDBThreadLink* thread;
  SQLHDBC hdbc = SQL_NULL_HDBC;
  SQLHSTMT hstmt = SQL_NULL_HSTMT;
  GStr sql;
  size_t sql_length = 0;
  // While a handle of the connection's statement cache is in use (hstmt):
  // the statement's own handle, the text the cached one was prepared with,
  // and whether a call on it failed.
  SQLHSTMT own_hstmt_ = SQL_NULL_HSTMT;
  GStr cached_sql_;
  bool cached_failed_ = false;
  // Set by PrepareCached for a text that Execute runs directly.
  bool run_directly_ = false;
  int query_timeout_ = 0;
  long rows = 0;
  uint8_t uses_transaction = 1;
  int deadlock_mode = -1;
  int async_mode = 0;
  int param_number = 0;
  bool columns_bound = false;
  bool params_bound = false;
  bool data_at_exec = false;
  // Whether the text is prepared on the handle (not run directly), and
  // whether that handle is a kept one prepared in an earlier run.
  bool prepared_ = false;
  bool prepared_before_ = false;
  // The parameter bindings made since the parameters were last reset, as
  // handed to the driver, for RenewLink.
  struct ParamBinding {
    SQLUSMALLINT number;
    SQLSMALLINT c_type;
    SQLSMALLINT sql_type;
    SQLULEN size;
    SQLSMALLINT digits;
    SQLPOINTER buffer;
    SQLLEN buffer_length;
    SQLLEN* indicator;
  };
  std::vector<ParamBinding> param_bindings_;
  // The length indicators of the parameters sent at execution or bound
  // with their length (the nodes stay put while the driver holds their
  // addresses), and the parameter the last ParamData asked for.
  std::map<SQLUSMALLINT, SQLLEN> at_exec_indicators_;
  SQLUSMALLINT needed_param_ = 0;
  // The binding of BindReadColumns: per column (index: number - 1) its C
  // type (0: read by SQLGetData), SQL type, scale and place in the buffer,
  // and the length indicators the driver fills (kept in place while bound).
  struct BoundColumn {
    SQLSMALLINT c_type = 0;
    int sql_type = 0;
    int scale = 0;
    size_t offset = 0;
  };
  std::vector<BoundColumn> read_columns_;
  std::unique_ptr<char[]> read_buffer_;
  std::unique_ptr<SQLLEN[]> read_indicators_;
  std::unique_ptr<char[]> attr_buffer;
  SQLSMALLINT attr_buffer_size = 0;
  refptr<GDBError> last_error;
  std::atomic<bool> cancelled_{false};
};
