// Handing out and taking back a pooled connection of a database context,
// without hooks, on 1 and 8 threads, against two yardsticks on the same
// driver: a std::mutex and std::vector pool of open handles (the floor of
// any pool) and a fresh connection each time, on one thread (what pooling
// saves).
// SQLite runs on a database file of its own; PostgreSQL runs when
// FENNOR_PG_PORT names the test server's port (tests/fixtures/postgres/start)
// and is skipped otherwise. The drivers are named by their paths, so no
// ODBC configuration is needed.
#include <benchmark/benchmark.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbenv.h"

namespace {

enum Source { kSqlite, kPostgres };

// The connection string of the source; empty when it is not available.
std::string ConnectionString(Source source) {
  if (source == kSqlite) {
    static const std::string path = (std::filesystem::temp_directory_path() / "fennor_bench_dbpool.db").string();
    return std::string("DRIVER=") + FENNOR_SQLITE3_ODBC_DRIVER + ";Database=" + path;
  }
  const char* port = std::getenv("FENNOR_PG_PORT");
  if (!port || !*port) return "";
  return std::string("DRIVER=") + FENNOR_PSQL_ODBC_DRIVER + ";Servername=127.0.0.1;Port=" + port +
         ";Database=fennor_test;Username=postgres;BoolsAsChar=0;Protocol=7.4-2";
}

// An open raw connection handle, or null.
SQLHDBC Connect(const std::string& connection_string) {
  SQLHDBC handle = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocConnect(GDBEnv::Current().GetHandle(), &handle))) return SQL_NULL_HDBC;
  SQLCHAR* text = reinterpret_cast<SQLCHAR*>(const_cast<char*>(connection_string.c_str()));
  if (!SQL_SUCCEEDED(SQLDriverConnect(handle, nullptr, text, SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT))) {
    SQLFreeConnect(handle);
    return SQL_NULL_HDBC;
  }
  return handle;
}

void Disconnect(SQLHDBC handle) {
  SQLDisconnect(handle);
  SQLFreeConnect(handle);
}

// Whether a connection to the source can be made (tried once). The first
// connection stays open for the life of the process: the driver manager
// unloads a driver with its last connection, and threads that load and
// unload it at once corrupt the heap.
bool Reachable(Source source, const std::string& connection_string) {
  static std::once_flag tried[2];
  static SQLHDBC keeper[2];
  std::call_once(tried[source], [&] { keeper[source] = Connect(connection_string); });
  return keeper[source] != SQL_NULL_HDBC;
}

// The connection string of the run's source (argument 0); empty, with the
// run marked skipped, when the source is not available.
std::string SourceOfRun(benchmark::State& state) {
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

// The state shared by the threads of one run, made by thread 0 before the
// timed loop (the threads start the loop together).
struct Shared {
  refptr<GDBContext> context;
  std::mutex lock;
  std::vector<SQLHDBC> handles;
};
Shared g_shared;

void BM_ContextPool(benchmark::State& state) {
  const std::string connection_string = SourceOfRun(state);
  if (connection_string.empty()) return;
  if (state.thread_index() == 0) {
    g_shared.context = new GDBContext("bench", connection_string.c_str(), false);
    // Open as many connections as threads, so the loop reuses them.
    std::vector<GDBConn*> warm;
    for (int i = 0; i < state.threads(); ++i) warm.push_back(g_shared.context->GetDBConn(nullptr, false, ""));
    for (GDBConn* connection : warm) g_shared.context->ReleaseDBConn(connection, -1, false);
  }
  for (auto _ : state) {
    GDBConn* connection = g_shared.context->GetDBConn(nullptr, false, "");
    benchmark::DoNotOptimize(connection);
    g_shared.context->ReleaseDBConn(connection, -1, false);
  }
  if (state.thread_index() == 0) g_shared.context = nullptr;
}

void BM_VectorPool(benchmark::State& state) {
  const std::string connection_string = SourceOfRun(state);
  if (connection_string.empty()) return;
  if (state.thread_index() == 0) {
    for (int i = 0; i < state.threads(); ++i) g_shared.handles.push_back(Connect(connection_string));
  }
  for (auto _ : state) {
    SQLHDBC handle;
    {
      std::lock_guard<std::mutex> hold(g_shared.lock);
      handle = g_shared.handles.back();
      g_shared.handles.pop_back();
    }
    benchmark::DoNotOptimize(handle);
    std::lock_guard<std::mutex> hold(g_shared.lock);
    g_shared.handles.push_back(handle);
  }
  if (state.thread_index() == 0) {
    for (SQLHDBC handle : g_shared.handles) Disconnect(handle);
    g_shared.handles.clear();
  }
}

void BM_FreshConnection(benchmark::State& state) {
  const std::string connection_string = SourceOfRun(state);
  if (connection_string.empty()) return;
  for (auto _ : state) {
    SQLHDBC handle = Connect(connection_string);
    if (handle == SQL_NULL_HDBC) {
      state.SkipWithError("connect failed");
      break;
    }
    Disconnect(handle);
  }
}

// Argument 0 is SQLite, 1 PostgreSQL.
BENCHMARK(BM_ContextPool)->Arg(kSqlite)->Arg(kPostgres)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_VectorPool)->Arg(kSqlite)->Arg(kPostgres)->Threads(1)->Threads(8)->UseRealTime();
// Fresh connections on one thread only: the SQLite driver crashes the
// process now and then when several threads connect and disconnect at once.
BENCHMARK(BM_FreshConnection)->Arg(kSqlite)->Arg(kPostgres)->UseRealTime();

}  // namespace
