// An SQLite data source read and written through libsqlite3 directly, in
// the shape of ODBC calls: SqliteConnection is a connection handle's direct
// half, SqliteStatement a statement handle's. They answer as the SQLite
// ODBC driver does (the same SQLSTATEs, native codes and "[SQLite]"
// messages, the same SQL types for declared column types, a transaction
// begun before the first statement while auto-commit is off), but keep each
// value in its own type from the library to the caller's buffer.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace platform {

// The diagnostic records of the last call on a handle, handed out one
// after the other as SQLError asks for them.
class SqliteDiagnostics {
 public:
  struct Record {
    std::string state;
    int native = 0;
    std::string message;
  };
  void Clear() { records_.clear(); }
  void Add(const char* state, int native, const std::string& message) { records_.push_back({state, native, message}); }
  // Takes the first record; false when none is left.
  bool Take(Record* record);

 private:
  std::vector<Record> records_;
};

// The attributes of an SQLite data source that the connection honours, as
// odbc.ini or a connection string gives them.
struct SqliteSettings {
  std::string database;
  int timeout_ms = 100000;
  std::string journal_mode;
  // SyncPragma: the library's synchronous setting. Absent (or empty), it
  // is NORMAL, as the driver sets it: in write-ahead mode a commit is not
  // flushed to disk by itself, only each checkpoint is (a commit may be
  // lost with the machine's power, never to a crash of the process),
  // where the library's own FULL flushes every commit.
  std::string sync_pragma = "NORMAL";
  bool foreign_keys = false;
  // NoCreat: a missing database file is not made.
  bool no_create = false;
  // NoTXN: transactions are only pretended (each statement commits itself).
  bool no_transactions = false;
  // BigInt: integer columns are described as BIGINT.
  bool big_int = false;
  // LongNames: a result column read from a table is named "table.column".
  bool long_names = false;
};

class SqliteStatement;

// One open database: the busy time-out, journal mode and foreign keys of
// its settings, auto-commit or a transaction begun before the first
// statement after the last end.
class SqliteConnection {
 public:
  SqliteConnection() = default;
  ~SqliteConnection();
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  // Opens the database of the settings (created when missing, unless the
  // settings say otherwise).
  SQLRETURN Open(const SqliteSettings& settings);
  // The connection options: auto-commit; the log-in time-out and the
  // isolation level (always serializable) are taken and change nothing;
  // asynchronous execution is off.
  SQLRETURN SetOption(SQLUSMALLINT option, SQLULEN value);
  SQLRETURN GetOption(SQLUSMALLINT option, SQLPOINTER value);
  // Ends the running transaction, if any (none runs where transactions
  // are only pretended).
  SQLRETURN EndTransaction(bool commit);
  // Begins a transaction unless one runs or auto-commit is on.
  SQLRETURN BeginIfNeeded();
  SQLRETURN GetInfo(SQLUSMALLINT info_type, SQLPOINTER value, SQLSMALLINT buffer_length, SQLSMALLINT* length);
  // Stops the statement running on the connection (any thread).
  void Interrupt();

  sqlite3* db() const { return db_; }
  bool big_int() const { return big_int_; }
  bool long_names() const { return long_names_; }
  SqliteDiagnostics& diagnostics() { return diagnostics_; }
  // Adds the library's error of the last call on the database as a record.
  SQLRETURN LibraryError(SqliteDiagnostics& into, int code);

 private:
  // Runs the statements of sql, again while the database is busy (another
  // connection setting up the journal answers so at once, whatever the
  // busy time-out) until timeout_ms have passed.
  SQLRETURN Exec(const char* sql, int timeout_ms = 0);

  sqlite3* db_ = nullptr;
  bool autocommit_ = true;
  bool no_transactions_ = false;
  bool big_int_ = false;
  bool long_names_ = false;
  SqliteDiagnostics diagnostics_;
};

// One statement: its prepared text (kept until another is prepared or the
// handle goes), the parameters bound to it, its current row and the
// columns bound to buffers.
class SqliteStatement {
 public:
  explicit SqliteStatement(SqliteConnection& connection) : connection_(connection) {}
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  SQLRETURN Prepare(const char* text, SQLINTEGER length);
  SQLRETURN Execute();
  SQLRETURN ExecDirect(const char* text, SQLINTEGER length);
  // Ends the result (the prepared text stays).
  void Close();
  void Unbind() { bound_.clear(); }
  void ResetParams() { params_.clear(); }
  SQLRETURN BindCol(SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER buffer, SQLLEN buffer_length,
                    SQLLEN* indicator);
  SQLRETURN Fetch();
  SQLRETURN GetData(SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER buffer, SQLLEN buffer_length,
                    SQLLEN* indicator);
  SQLRETURN NumResultCols(SQLSMALLINT* count);
  SQLRETURN RowCount(SQLLEN* count);
  SQLRETURN DescribeCol(SQLUSMALLINT column, SQLCHAR* name, SQLSMALLINT name_max, SQLSMALLINT* name_length,
                        SQLSMALLINT* sql_type, SQLULEN* size, SQLSMALLINT* digits, SQLSMALLINT* nullable);
  SQLRETURN ColAttributes(SQLUSMALLINT column, SQLUSMALLINT attribute, SQLPOINTER text, SQLSMALLINT text_max,
                          SQLSMALLINT* text_length, SQLLEN* number);
  SQLRETURN DescribeParam(SQLUSMALLINT number, SQLSMALLINT* sql_type, SQLULEN* size, SQLSMALLINT* digits,
                          SQLSMALLINT* nullable);
  SQLRETURN BindParameter(SQLUSMALLINT number, SQLSMALLINT c_type, SQLSMALLINT sql_type, SQLPOINTER buffer,
                          SQLLEN buffer_length, SQLLEN* indicator);
  SQLRETURN ParamData(SQLPOINTER* token);
  SQLRETURN PutData(SQLPOINTER data, SQLLEN length);
  // Runs a catalogue query the layer made (platform/sqlitecatalog.h).
  SQLRETURN RunCatalog(const std::string& sql, const std::vector<std::string>& arguments);

  SqliteDiagnostics& diagnostics() { return diagnostics_; }

 private:
  // How a result column is described: its SQL type, size and the type
  // name the driver reports, and whether they come from its declared type
  // (else from its first value).
  struct ColumnInfo {
    SQLSMALLINT sql_type = SQL_VARCHAR;
    SQLULEN size = 255;
    std::string type_name;
    bool declared = false;
  };
  struct BoundColumn {
    SQLSMALLINT c_type = 0;
    SQLPOINTER buffer = nullptr;
    SQLLEN buffer_length = 0;
    SQLLEN* indicator = nullptr;
  };
  struct Param {
    SQLSMALLINT c_type = 0;
    SQLSMALLINT sql_type = 0;
    SQLPOINTER buffer = nullptr;
    SQLLEN buffer_length = 0;
    SQLLEN* indicator = nullptr;
    // Data sent at execution: whether it is awaited, and what came.
    bool at_exec = false;
    bool put_null = false;
    std::string data;
  };

  SQLRETURN Fail(int code);
  SQLRETURN Error(const char* state, int native, const std::string& message);
  // Binds every parameter and runs the statement to its first row.
  SQLRETURN Run();
  SQLRETURN BindParam(int number, const Param& param);
  // Describes the result's columns after the first step.
  void DescribeResult();
  // Fills the bound columns from the current row.
  SQLRETURN FillBound();
  SQLRETURN Convert(int column, SQLSMALLINT c_type, SQLPOINTER buffer, SQLLEN buffer_length, SQLLEN* indicator,
                    size_t* offset);

  SqliteConnection& connection_;
  sqlite3_stmt* stmt_ = nullptr;
  // The result's columns in the first run of the prepared text (-1 before
  // it): a later run whose result has another count fails as the driver's
  // does ("broken result set"). The first run counts them after its first
  // step, by which the library has seen the schema as it is now.
  int described_columns_ = -1;
  bool executed_ = false;
  bool row_pending_ = false;
  bool on_row_ = false;
  bool done_ = true;
  int64_t changes_ = 0;
  std::vector<ColumnInfo> columns_;
  std::vector<BoundColumn> bound_;
  std::vector<Param> params_;
  // The parameter ParamData handed out last (0: none yet).
  size_t awaited_ = 0;
  // Per column of the row: how far SQLGetData has read (-1: not yet).
  std::vector<int64_t> read_offsets_;
  SqliteDiagnostics diagnostics_;
};

}  // namespace platform
