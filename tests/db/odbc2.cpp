// ODBC 2 handles and readers of the database tests.
#include "tests/db/odbc2.h"

namespace testing_support {

SQLRETURN Odbc2Connection::Connect(const std::string& dsn) {
  // The ODBC prototypes take non-const text even for input, hence the cast; SQL_NTS says that the
  // text ends at its zero byte.
  auto* name = reinterpret_cast<SQLCHAR*>(const_cast<char*>(dsn.c_str()));
  SQLRETURN rc = SQLConnect(handle_, name, SQL_NTS, nullptr, 0, nullptr, 0);
  // The destructor disconnects only if this is set. SQL_SUCCEEDED also accepts success with
  // information, so a connection opened with a warning is closed too.
  connected_ = SQL_SUCCEEDED(rc);
  return rc;
}

SQLRETURN Odbc2Connection::DriverConnect(const std::string& text) {
  auto* in = reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str()));
  // The driver writes the completed connection string here; it is not used further.
  SQLCHAR out[1024];
  SQLSMALLINT out_length = 0;
  SQLRETURN rc = SQLDriverConnect(handle_, nullptr, in, SQL_NTS, out, sizeof out, &out_length,
                                  SQL_DRIVER_NOPROMPT);
  connected_ = SQL_SUCCEEDED(rc);
  return rc;
}

std::vector<OdbcError> Odbc2Connection::Errors() const {
  // With a null statement handle SQLError reports on the connection.
  return ReadErrors(env_, handle_, SQL_NULL_HSTMT);
}

SQLRETURN Odbc2Statement::ExecDirect(const std::string& sql) {
  return SQLExecDirect(handle_, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())),
                       SQL_NTS);
}

std::vector<OdbcError> Odbc2Statement::Errors() const { return ReadErrors(env_, dbc_, handle_); }

std::vector<std::vector<std::string>> Odbc2Statement::FetchAll() {
  std::vector<std::vector<std::string>> rows;
  SQLSMALLINT columns = 0;
  SQLNumResultCols(handle_, &columns);
  while (SQL_SUCCEEDED(SQLFetch(handle_))) {
    std::vector<std::string>& row = rows.emplace_back();
    for (SQLUSMALLINT column = 1; column <= columns; ++column) {
      char buffer[4096];
      SQLLEN indicator = 0;
      SQLRETURN rc = SQLGetData(handle_, column, SQL_C_CHAR, buffer, sizeof buffer, &indicator);
      // The order of the tests matters: after a failed call the indicator means nothing, and for
      // SQL NULL the buffer is not filled.
      row.push_back(!SQL_SUCCEEDED(rc) ? "ERROR" : indicator == SQL_NULL_DATA ? "NULL" : buffer);
    }
  }
  return rows;
}

std::vector<OdbcError> ReadErrors(SQLHENV env, SQLHDBC dbc, SQLHSTMT stmt) {
  std::vector<OdbcError> errors;
  // SQLError removes each record it returns, so repeated calls walk through them all, and reading
  // the same handles again gives nothing.
  for (;;) {
    // Five characters of SQLSTATE and the closing zero.
    SQLCHAR state[6] = "";
    SQLINTEGER native = 0;
    SQLCHAR message[512];
    SQLSMALLINT length = 0;
    if (SQLError(env, dbc, stmt, state, &native, message, sizeof message, &length) != SQL_SUCCESS) {
      break;
    }
    errors.push_back({reinterpret_cast<char*>(state), native, reinterpret_cast<char*>(message)});
  }
  return errors;
}

std::string Describe(const std::vector<OdbcError>& errors) {
  std::string text;
  for (const OdbcError& error : errors) {
    if (!text.empty()) text += "; ";
    text += error.state + " " + std::to_string(error.native) + " " + error.message;
  }
  return text;
}

std::string RowsText(const std::vector<std::vector<std::string>>& rows) {
  std::string text;
  for (const auto& row : rows) {
    if (!text.empty()) text += ";";
    // Columns are joined by commas and rows by semicolons: {a, b} and {c, d} give "a,b;c,d".
    for (std::size_t i = 0; i < row.size(); ++i) text += (i ? "," : "") + row[i];
  }
  return text;
}

}  // namespace testing_support
