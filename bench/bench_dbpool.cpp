// Handing out and taking back a pooled connection of a database context,
// without hooks, on 1 and 8 threads, against two yardsticks on the same
// driver: a std::mutex and std::vector pool of open handles (the floor of
// any pool) and a fresh connection each time, on one thread (what pooling
// saves).
// The sources are those of bench/odbc_sources.h.
#include <benchmark/benchmark.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/odbc_sources.h"
#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbenv.h"

namespace {

using namespace bench_odbc;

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
