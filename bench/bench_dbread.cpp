// Reading a result of 10,000 rows of (integer, varchar(40), numeric(10,2),
// timestamp) into script values with an ordinary statement, Fetch and
// ReadData, against the floor of any reader: a raw ODBC loop of
// SQLExecDirect, SQLFetch and SQLGetData into plain buffers on a connection
// of the same driver, with the same C types (numbers as doubles). The goal
// is at least 0.7 of the raw loop's rows per second. The sources are those
// of bench/odbc_sources.h, the loops those of bench/read_loops.h.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/odbc_sources.h"
#include "bench/read_loops.h"
#include "common/db/dbcontext.h"
#include "common/host/global.h"

namespace {

using namespace bench_odbc;

constexpr int kRows = 10000;
constexpr char kTable[] = "bench_read";
constexpr char kQuery[] = "SELECT i, v, n, t FROM bench_read ORDER BY i";

void BM_ReadData(benchmark::State& state) {
  const std::string connection_string = SourceOfRun(state);
  if (connection_string.empty()) return;
  const auto source = static_cast<Source>(state.range(0));
  FillReadTable(source, connection_string, kTable, kRows);
  const refptr<GGlobal> global = EngineWithContext(source, connection_string);
  StatementReadLoop(state, kContextNames[source], kQuery, kRows);
}

void BM_RawLoop(benchmark::State& state) {
  const std::string connection_string = SourceOfRun(state);
  if (connection_string.empty()) return;
  FillReadTable(static_cast<Source>(state.range(0)), connection_string, kTable, kRows);
  RawReadLoop(state, connection_string, kQuery, kRows);
}

}  // namespace

// Argument 0 is SQLite, 1 PostgreSQL.
BENCHMARK(BM_ReadData)->Arg(kSqlite)->Arg(kPostgres)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawLoop)->Arg(kSqlite)->Arg(kPostgres)->Unit(benchmark::kMillisecond)->UseRealTime();
