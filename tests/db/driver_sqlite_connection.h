// A connection to an SQLite file through the SQLite ODBC driver, for the
// tests of the files SQLite connections hold.
#pragma once

#include <sqlext.h>

#include <filesystem>
#include <string>

#include "platform/odbccalls.h"

namespace testing_support {

// A connection through the SQLite ODBC driver, as the engine makes one for
// a data source of that driver under a name of its own: the engine's ODBC
// calls, unixODBC and the driver, which closes its file with SQLite's own
// close.
class DriverSqliteConnection {
 public:
  // Connects to the file at path in write-ahead mode, through the driver as
  // a connection string's DRIVER names it (a name of odbcinst.ini other
  // than the one read directly, or a link to the library under another
  // name); connected() says whether it did.
  DriverSqliteConnection(const std::filesystem::path& path, const std::string& driver) {
    platform::odbc::SQLAllocEnv(&env_);
    platform::odbc::SQLAllocConnect(env_, &dbc_);
    std::string text = "DRIVER=" + driver + ";Database=" + path.string() + ";JournalMode=WAL;Timeout=5000";
    connected_ = SQL_SUCCEEDED(platform::odbc::SQLDriverConnect(dbc_, nullptr, Chars(text), SQL_NTS, nullptr, 0,
                                                                nullptr, SQL_DRIVER_NOPROMPT));
  }
  ~DriverSqliteConnection() {
    if (connected_) platform::odbc::SQLDisconnect(dbc_);
    platform::odbc::SQLFreeConnect(dbc_);
    platform::odbc::SQLFreeEnv(env_);
  }
  DriverSqliteConnection(const DriverSqliteConnection&) = delete;
  DriverSqliteConnection& operator=(const DriverSqliteConnection&) = delete;

  bool connected() const { return connected_; }

  // Runs sql (each statement commits); the first column of its rows,
  // joined by ",", or the driver's error.
  std::string Run(std::string sql) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    platform::odbc::SQLAllocStmt(dbc_, &stmt);
    std::string result;
    if (!SQL_SUCCEEDED(platform::odbc::SQLExecDirect(stmt, Chars(sql), SQL_NTS))) {
      SQLCHAR state[6] = {};
      SQLCHAR message[512] = {};
      SQLINTEGER native = 0;
      platform::odbc::SQLError(env_, dbc_, stmt, state, &native, message, sizeof message, nullptr);
      result = "error: " + std::string(reinterpret_cast<char*>(message));
    } else {
      SQLSMALLINT columns = 0;
      platform::odbc::SQLNumResultCols(stmt, &columns);
      while (columns > 0 && SQL_SUCCEEDED(platform::odbc::SQLFetch(stmt))) {
        char value[256] = {};
        SQLLEN length = 0;
        platform::odbc::SQLGetData(stmt, 1, SQL_C_CHAR, value, sizeof value, &length);
        result += (result.empty() ? "" : ",") + std::string(length == SQL_NULL_DATA ? "NULL" : value);
      }
    }
    platform::odbc::SQLFreeStmt(stmt, SQL_DROP);
    return result;
  }

 private:
  static SQLCHAR* Chars(std::string& text) { return reinterpret_cast<SQLCHAR*>(text.data()); }

  SQLHENV env_ = SQL_NULL_HENV;
  SQLHDBC dbc_ = SQL_NULL_HDBC;
  bool connected_ = false;
};

}  // namespace testing_support
