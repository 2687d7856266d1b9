// The ODBC data sources of the database benchmarks: SQLite on a database
// file of its own, and PostgreSQL when FENNOR_PG_PORT names the test
// server's port (tests/fixtures/postgres/start), skipped otherwise. The
// drivers are named by their paths, so no ODBC configuration is needed.
// Raw loops make their ODBC calls through the driver manager (the SQLite
// ODBC driver on SQLite), or through the engine's own layer, which reads
// SQLite through libsqlite3 directly.
#pragma once

#include <benchmark/benchmark.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "common/db/dbenv.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "platform/odbccalls.h"

namespace bench_odbc {

enum Source { kSqlite, kPostgres };

// The engine's database context names of the sources, by Source.
constexpr const char* kContextNames[] = {"sqlite", "pg"};

// The database file of the SQLite source.
inline const std::string& SqlitePath() {
  static const std::string path = (std::filesystem::temp_directory_path() / "fennor_bench_odbc.db").string();
  return path;
}

// The connection string of the source; empty when it is not available.
inline std::string ConnectionString(Source source) {
  if (source == kSqlite) return std::string("DRIVER=") + FENNOR_SQLITE3_ODBC_DRIVER + ";Database=" + SqlitePath();
  const char* port = std::getenv("FENNOR_PG_PORT");
  if (!port || !*port) return "";
  return std::string("DRIVER=") + FENNOR_PSQL_ODBC_DRIVER + ";Servername=127.0.0.1;Port=" + port +
         ";Database=fennor_test;Username=postgres;BoolsAsChar=0;Protocol=7.4-2";
}

// The ODBC calls of a raw loop: the driver manager's, or the engine's
// layer's (platform/odbccalls.h).
struct OdbcCalls {
  decltype(&::SQLAllocConnect) alloc_connect;
  decltype(&::SQLDriverConnect) driver_connect;
  decltype(&::SQLDisconnect) disconnect;
  decltype(&::SQLFreeConnect) free_connect;
  decltype(&::SQLAllocStmt) alloc_stmt;
  decltype(&::SQLFreeStmt) free_stmt;
  decltype(&::SQLExecDirect) exec_direct;
  decltype(&::SQLBindCol) bind_col;
  decltype(&::SQLFetch) fetch;
  decltype(&::SQLGetData) get_data;
};

inline constexpr OdbcCalls kDriverManager = {
    &::SQLAllocConnect, &::SQLDriverConnect, &::SQLDisconnect, &::SQLFreeConnect, &::SQLAllocStmt,
    &::SQLFreeStmt,     &::SQLExecDirect,    &::SQLBindCol,    &::SQLFetch,       &::SQLGetData};
inline constexpr OdbcCalls kEngineLayer = {&platform::odbc::SQLAllocConnect, &platform::odbc::SQLDriverConnect,
                                           &platform::odbc::SQLDisconnect,   &platform::odbc::SQLFreeConnect,
                                           &platform::odbc::SQLAllocStmt,    &platform::odbc::SQLFreeStmt,
                                           &platform::odbc::SQLExecDirect,   &platform::odbc::SQLBindCol,
                                           &platform::odbc::SQLFetch,        &platform::odbc::SQLGetData};

// An open raw connection handle, or null.
inline SQLHDBC Connect(const std::string& connection_string, const OdbcCalls& calls = kDriverManager) {
  SQLHDBC handle = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(calls.alloc_connect(GDBEnv::Current().GetHandle(), &handle))) return SQL_NULL_HDBC;
  SQLCHAR* text = reinterpret_cast<SQLCHAR*>(const_cast<char*>(connection_string.c_str()));
  if (!SQL_SUCCEEDED(calls.driver_connect(handle, nullptr, text, SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT))) {
    calls.free_connect(handle);
    return SQL_NULL_HDBC;
  }
  return handle;
}

inline void Disconnect(SQLHDBC handle, const OdbcCalls& calls = kDriverManager) {
  calls.disconnect(handle);
  calls.free_connect(handle);
}

// Whether a connection to the source can be made (tried once). The first
// connection stays open for the life of the process: the driver manager
// unloads a driver with its last connection, and threads that load and
// unload it at once corrupt the heap.
inline bool Reachable(Source source, const std::string& connection_string) {
  static std::once_flag tried[2];
  static SQLHDBC keeper[2];
  std::call_once(tried[source], [&] { keeper[source] = Connect(connection_string); });
  return keeper[source] != SQL_NULL_HDBC;
}

// The connection string of the run's source (argument 0); empty, with the
// run marked skipped, when the source is not available.
inline std::string SourceOfRun(benchmark::State& state) {
  const auto source = static_cast<Source>(state.range(0));
  std::string connection_string = ConnectionString(source);
  if (connection_string.empty()) {
    state.SkipWithError("no PostgreSQL server: FENNOR_PG_PORT is not set");
  } else if (!Reachable(source, connection_string)) {
    state.SkipWithError("the data source cannot be reached");
    connection_string.clear();
  }
  return connection_string;
}

// A new engine with the source's context (named as in kContextNames) open
// on the connection string; the calling thread becomes one of its threads.
inline refptr<GGlobal> EngineWithContext(Source source, const std::string& connection_string) {
  refptr<GGlobal> global = new GGlobal(nullptr, "bench");
  global->GetDBContext(kContextNames[source], connection_string.c_str(), false);
  GThread::Current(true);
  return global;
}

}  // namespace bench_odbc
