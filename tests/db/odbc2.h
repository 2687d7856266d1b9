// The database tests' view of ODBC as the engine uses it: the ODBC 2 calls
// (SQLAllocEnv, SQLAllocConnect, SQLAllocStmt, SQLError) through unixODBC,
// with each handle owned by an object that frees it, and helpers that read
// diagnostics and rows as text.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <string>
#include <vector>

namespace testing_support {

// One diagnostic record as SQLError gives it.
struct OdbcError {
  std::string state;
  SQLINTEGER native = 0;
  std::string message;
};

// An ODBC 2 environment (SQLAllocEnv / SQLFreeEnv).
class Odbc2Env {
 public:
  Odbc2Env() { SQLAllocEnv(&handle_); }
  ~Odbc2Env() { SQLFreeEnv(handle_); }
  Odbc2Env(const Odbc2Env&) = delete;
  Odbc2Env& operator=(const Odbc2Env&) = delete;
  SQLHENV handle() const { return handle_; }

 private:
  SQLHENV handle_ = SQL_NULL_HENV;
};

// A connection (SQLAllocConnect; disconnected and freed when it goes).
class Odbc2Connection {
 public:
  explicit Odbc2Connection(const Odbc2Env& env) : env_(env.handle()) {
    SQLAllocConnect(env_, &handle_);
  }
  ~Odbc2Connection() {
    if (connected_) SQLDisconnect(handle_);
    SQLFreeConnect(handle_);
  }
  Odbc2Connection(const Odbc2Connection&) = delete;
  Odbc2Connection& operator=(const Odbc2Connection&) = delete;

  // SQLConnect to a data source, without user and password.
  SQLRETURN Connect(const std::string& dsn);
  // SQLDriverConnect with a connection string, without prompting.
  SQLRETURN DriverConnect(const std::string& text);
  // The diagnostics of the connection's last call.
  std::vector<OdbcError> Errors() const;

  SQLHENV env() const { return env_; }
  SQLHDBC handle() const { return handle_; }

 private:
  SQLHENV env_;
  SQLHDBC handle_ = SQL_NULL_HDBC;
  bool connected_ = false;
};

// A statement (SQLAllocStmt / SQLFreeStmt SQL_DROP).
class Odbc2Statement {
 public:
  explicit Odbc2Statement(const Odbc2Connection& connection)
      : env_(connection.env()), dbc_(connection.handle()) {
    SQLAllocStmt(dbc_, &handle_);
  }
  ~Odbc2Statement() { SQLFreeStmt(handle_, SQL_DROP); }
  Odbc2Statement(const Odbc2Statement&) = delete;
  Odbc2Statement& operator=(const Odbc2Statement&) = delete;

  SQLRETURN ExecDirect(const std::string& sql);
  // The diagnostics of the statement's last call.
  std::vector<OdbcError> Errors() const;
  // Every remaining row of the result, each column read as text ("NULL"
  // for SQL NULL) with SQLGetData.
  std::vector<std::vector<std::string>> FetchAll();

  SQLHSTMT handle() const { return handle_; }

 private:
  SQLHENV env_;
  SQLHDBC dbc_;
  SQLHSTMT handle_ = SQL_NULL_HSTMT;
};

// The diagnostic records SQLError gives for the handles, in order.
std::vector<OdbcError> ReadErrors(SQLHENV env, SQLHDBC dbc, SQLHSTMT stmt);

// The records as one text "STATE native message; ..." for test messages.
std::string Describe(const std::vector<OdbcError>& errors);

// Rows as one text "a,b;c,d".
std::string RowsText(const std::vector<std::vector<std::string>>& rows);

}  // namespace testing_support
