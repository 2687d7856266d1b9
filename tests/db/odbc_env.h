// The database tests' ODBC setting: a private unixODBC configuration for the
// whole test process. Before the first ODBC call it points ODBCSYSINI and
// ODBCINI at a fresh folder holding the build tree's odbcinst.ini and an
// odbc.ini with three data sources:
//   fen_sqlite  a fresh SQLite database file (Timeout=5000, WAL, FKSupport=1),
//               which the engine reads through libsqlite3 directly
//   fen_sqlite_odbc  the same settings on a file of its own, through the
//               SQLite ODBC driver (named "SQLite3 through unixODBC")
//   fen_pg      the test PostgreSQL server (tests/fixtures/postgres/start)
//               whose port FENNOR_PG_PORT gives; absent without it
//   fen_script  the scripted driver FennorScript, reading script.txt
// and sends the scripted driver's call log to calls.log in that folder.
// unixODBC reads these variables once per process, so one setting serves
// every test of the process; it is made before the first test runs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/temp_dir.h"

namespace testing_support {

inline constexpr const char* kSqliteDsn = "fen_sqlite";
inline constexpr const char* kSqliteOdbcDsn = "fen_sqlite_odbc";
inline constexpr const char* kPostgresDsn = "fen_pg";
inline constexpr const char* kScriptDsn = "fen_script";

// The process's private ODBC configuration.
class OdbcEnv {
 public:
  // The configuration, made on first use.
  static OdbcEnv& Get();

  OdbcEnv(const OdbcEnv&) = delete;
  OdbcEnv& operator=(const OdbcEnv&) = delete;

  // The folder of odbcinst.ini, odbc.ini, the script, the log and the
  // SQLite database.
  const std::string& dir() const { return dir_.path(); }
  std::string sqlite_database() const { return dir_ / "fen_sqlite.db"; }
  std::string sqlite_odbc_database() const { return dir_ / "fen_sqlite_odbc.db"; }
  std::string script_path() const { return dir_ / "script.txt"; }

  // Writes the script that fen_script connections read when they connect,
  // and empties the call log.
  void WriteScript(const std::string& text) const;
  // The lines the scripted driver logged since the last WriteScript.
  std::vector<std::string> CallLog() const;

  // A data source's setting as unixODBC's installer library reads it ("" when
  // absent).
  static std::string Setting(const std::string& dsn, const std::string& key);

  // Success when the tests have a PostgreSQL server; else a failure that
  // says how to start one.
  static ::testing::AssertionResult PostgresRunning();
  // The test server's port (0 when there is none).
  static int PostgresPort();

 private:
  OdbcEnv();

  TempDir dir_{"fennor_odbc_"};
};

}  // namespace testing_support
