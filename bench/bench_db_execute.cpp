// db_execute reading 10,000 rows of (integer, varchar(40), numeric(10,2),
// timestamp) as a page calls it, beside PHP 8.2's ODBC functions doing the
// same on the same data source and table (a statement prepared once by
// odbc_prepare, then odbc_execute and odbc_fetch_array for every row, each
// row kept in an array as db_execute keeps it in its
// list), on SQLite and PostgreSQL. Both sides are timed by their CPU time
// in alternated samples (bench/php_beside.h); the raw ODBC fetch loop of
// bench/read_loops.h, timed by the same clock, is the floor of any reader.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/odbc_sources.h"
#include "bench/php_beside.h"
#include "bench/read_loops.h"
#include "tests/page/page_runner.h"

namespace {

using namespace bench_odbc;

constexpr int kDbExecRows = 10000;
constexpr char kDbExecTable[] = "bench_db_execute";
constexpr char kDbExecQuery[] = "SELECT i, v, n, t FROM bench_db_execute";
// Reads in one sample of either side.
constexpr int kDbExecReadsPerSample = 5;

// What both sides write of their rows: the count and the name of the last.
constexpr char kDbExecPhpText[] = "count($r) . '|' . $r[9999]['v']";

// Adds the rows per second of a row's engine side to its counters.
void AddRowsPerSecond(benchmark::State& state) {
  const double engine_us = state.counters["engine_us"];
  if (engine_us > 0) state.counters["rows_per_s"] = kDbExecRows * 1e6 / engine_us;
}

void BM_DbExecuteBesidePhp(benchmark::State& state) {
  const std::string connection_string = SourceOfRun(state);
  if (connection_string.empty()) return;
  const auto source = static_cast<Source>(state.range(0));
  FillReadTable(source, connection_string, kDbExecTable, kDbExecRows);
  testing_support::PageRunner runner;
  runner.Engine().SetDefaultContextName(kContextNames[source]);
  runner.Engine().GetDBContext(kContextNames[source], connection_string.c_str(), false);
  runner.WriteFile("/rows.zml", std::string("${r = db_execute('") + kDbExecQuery + "')}${length(r)}|${r[9999].v}");
  const testing_support::PageRun first = runner.Run("/rows.zml");
  if (first.exception) {
    state.SkipWithError(("the page failed: " + first.Code()).c_str());
    return;
  }
  const auto engine = [&runner] { return bench_support::RunPageSample(runner, "/rows.zml", kDbExecReadsPerSample); };
  const std::string php_connect = "$c = odbc_connect('" + connection_string + "', '', ''); $q = odbc_prepare($c, '" +
                                  kDbExecQuery + "')";
  const std::string php_read = "odbc_execute($q); $r = []; while ($row = odbc_fetch_array($q)) { $r[] = $row; }";
  bench_support::CompareSides(
      state, bench_support::Planted(engine), [](const std::string& mine, const std::string& php) { return mine == php; },
      php_connect,
      php_read, kDbExecReadsPerSample, kDbExecPhpText);
  AddRowsPerSecond(state);
  state.SetLabel(source == kSqlite ? "SQLite" : "PostgreSQL");
}
BENCHMARK(BM_DbExecuteBesidePhp)->Arg(kSqlite)->Arg(kPostgres)->Apply(bench_support::ConfigureRow);

// The floor: the same rows read by the raw ODBC loop (SQLFetch and
// SQLGetData into plain buffers) on a connection of its own, by the same
// clock (the thread's CPU time), median of as many samples as a row beside
// PHP takes.
void BM_DbExecuteRawFloor(benchmark::State& state) {
  const std::string connection_string = SourceOfRun(state);
  if (connection_string.empty()) return;
  const auto source = static_cast<Source>(state.range(0));
  FillReadTable(source, connection_string, kDbExecTable, kDbExecRows);
  SQLHDBC connection = Connect(connection_string);
  SQLHSTMT handle = SQL_NULL_HSTMT;
  SQLAllocStmt(connection, &handle);
  std::vector<double> times;
  for (auto _ : state) {
    for (int k = 0; k < bench_support::SamplesPerSide(); ++k) {
      const double start = bench_support::ThreadCpuSeconds();
      for (int read = 0; read < kDbExecReadsPerSample; ++read) {
        if (RawGetDataRead(handle, kDbExecQuery, kReadColumns) != kDbExecRows) {
          state.SkipWithError("not every row was read");
        }
      }
      times.push_back((bench_support::ThreadCpuSeconds() - start) / kDbExecReadsPerSample);
    }
    state.SetIterationTime(bench_support::MedianOf(times));
  }
  SQLFreeStmt(handle, SQL_DROP);
  Disconnect(connection);
  state.counters["engine_us"] = bench_support::MedianOf(times) * 1e6;
  AddRowsPerSecond(state);
  state.counters["load"] = bench_support::LoadAverage();
  state.SetLabel(source == kSqlite ? "SQLite, raw ODBC" : "PostgreSQL, raw ODBC");
}
BENCHMARK(BM_DbExecuteRawFloor)->Arg(kSqlite)->Arg(kPostgres)->Apply(bench_support::ConfigureRow);

}  // namespace
