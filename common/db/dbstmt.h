// GDBStmt: one ODBC statement on a connection. Every call repeats while the
// driver answers that it is still executing (with a GDBBusyWait between the
// attempts), adds its time to the thread's database wait, traces success
// with information, and turns a failure into a GDBError thrown in a GSQLExc.
// ExecDirect retries a statement chosen as a deadlock victim when the
// deadlock mode allows it.
#pragma once

#include <sql.h>

#include <map>
#include <memory>

#include "common/base/gstr.h"
#include "common/base/refptr.h"

class GDBConn;
class GDBError;
class ZenItem;
struct GDBColumn;

class GDBStmt {
 public:
  // A statement on the given connection (connected on first use).
  explicit GDBStmt(GDBConn* connection);
  // Switches asynchronous execution off, frees the handle; never throws.
  ~GDBStmt();
  GDBStmt(const GDBStmt&) = delete;
  GDBStmt& operator=(const GDBStmt&) = delete;

  // Prepares the SQL text (counted as a statement on the connection).
  void Prepare(const GStr& sql_text);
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
  // Cancels the running call (twice where the DBMS needs it).
  void Cancel();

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
  // Asks which parameter the execution needs next (token: its number):
  // SQL_NEED_DATA while one is wanted, success once the statement ran.
  SQLRETURN ParamData(SQLPOINTER* token);
  // Sends one parameter's data: size bytes, SQL_NULL_DATA or SQL_NTS. A line
  // telling what was sent is added to the SQL text.
  void PutData(const void* data, SQLLEN size);
  // Reads (the next piece of) a column of the current row into the buffer:
  // the bytes delivered, -1 for NULL, 0 when all was read.
  int GetData(SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER buffer, SQLLEN buffer_length);
  // The length of the column data still to be read: SQL_NO_TOTAL when the
  // driver does not know it, SQL_NULL_DATA for NULL.
  int GetDataSize(SQLUSMALLINT column);
  // A column of the current row as a value, read by its SQL type (scale:
  // fraction digits of numbers and times). An unknown type gives D022.
  refptr<ZenItem> ReadData(SQLUSMALLINT column, int sql_type, int scale);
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
  // The last failure, or null.
  GDBError* GetLastError() const { return last_error.get(); }

 private:
  // Makes the call, repeating it while it is still executing, and adds the
  // time to the thread's database wait; traces success with information.
  template <typename Call>
  SQLRETURN Run(const char* operation, Call call);
  // Keeps the failure as the last error and throws it.
  [[noreturn]] void Fail(const char* operation, SQLRETURN rc);
  // Stores the SQL text to run (with backslashes doubled where the DBMS
  // reads them as escapes).
  void SetText(const GStr& sql_text);
  void SetQueryTimeout(int seconds);
  void EnableAsync();
  // The driver's description of a parameter (or the column's), then the
  // binding; at_exec binds the number as token with SQL_DATA_AT_EXEC.
  void Bind(SQLUSMALLINT number, SQLSMALLINT c_type, SQLPOINTER buffer, const GDBColumn* column, bool at_exec,
            SQLLEN length = -1);
  // Whether an SQL_NEED_DATA answer asks for parameters bound to be sent
  // at execution.
  bool AwaitsData(SQLRETURN rc) const { return rc == SQL_NEED_DATA && data_at_exec; }
  // Appends the line that tells what PutData sends.
  void LogParam(const void* data, SQLLEN size);
  // Reads a long column: its size first, then in one call or in pieces.
  refptr<ZenItem> ReadLong(SQLUSMALLINT column, bool binary);

  GDBConn* conn;
  SQLHDBC hdbc = SQL_NULL_HDBC;
  SQLHSTMT hstmt = SQL_NULL_HSTMT;
  GStr sql;
  long rows = 0;
  int deadlock_mode = -1;
  int async_mode = 0;
  int param_number = 0;
  bool columns_bound = false;
  bool params_bound = false;
  bool data_at_exec = false;
  // The length indicators of the parameters sent at execution (the nodes
  // stay put while the driver holds their addresses), and the parameter
  // the last ParamData asked for.
  std::map<SQLUSMALLINT, SQLLEN> at_exec_indicators_;
  SQLUSMALLINT needed_param_ = 0;
  std::unique_ptr<char[]> attr_buffer;
  SQLSMALLINT attr_buffer_size = 0;
  refptr<GDBError> last_error;
};
