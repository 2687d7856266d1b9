// "SELECT 1" as a statement for ordinary work (a level of its own: a
// pooled connection, the statement with its time-out and asynchronous
// mode, the fetch, the rollback and the connection's return) against the
// floor of raw unixODBC on a connection kept open (allocate, execute,
// fetch, free, end the transaction), on the sources of
// bench/odbc_sources.h.
#include <benchmark/benchmark.h>

#include "bench/odbc_sources.h"
#include "common/db/dbcontext.h"
#include "common/db/dbstmt.h"
#include "common/host/global.h"
#include "common/host/thread.h"

namespace {

using namespace bench_odbc;

void BM_OrdinaryStatement(benchmark::State& state) {
  const std::string connection_string = SourceOfRun(state);
  if (connection_string.empty()) return;
  const auto source = static_cast<Source>(state.range(0));
  const refptr<GGlobal> global = EngineWithContext(source, connection_string);
  const char* name = kContextNames[source];
  for (auto _ : state) {
    GDBStmt statement(false, name);
    statement.ExecDirect("SELECT 1", 0, nullptr);
    benchmark::DoNotOptimize(statement.Fetch());
  }
}

void BM_RawOdbc(benchmark::State& state) {
  const std::string connection_string = SourceOfRun(state);
  if (connection_string.empty()) return;
  SQLHDBC connection = Connect(connection_string);
  SQLSetConnectOption(connection, SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF);
  const SQLHENV env = GDBEnv::Current().GetHandle();
  for (auto _ : state) {
    SQLHSTMT statement = SQL_NULL_HSTMT;
    SQLAllocStmt(connection, &statement);
    SQLExecDirect(statement, reinterpret_cast<SQLCHAR*>(const_cast<char*>("SELECT 1")), SQL_NTS);
    benchmark::DoNotOptimize(SQLFetch(statement));
    SQLFreeStmt(statement, SQL_DROP);
    SQLTransact(env, connection, SQL_ROLLBACK);
  }
  Disconnect(connection);
}

// Argument 0 is SQLite, 1 PostgreSQL.
BENCHMARK(BM_OrdinaryStatement)->Arg(kSqlite)->Arg(kPostgres)->UseRealTime();
BENCHMARK(BM_RawOdbc)->Arg(kSqlite)->Arg(kPostgres)->UseRealTime();

}  // namespace
