// The database tags as pages run them: a zsql walking a result of 100,000
// rows of (integer, varchar(40), numeric(10,2), timestamp) with an empty
// body (rows per second: each row fetched, its columns read and set as
// variables of the result scope), against the same rows read through the
// statement layer (Fetch and ReadData) and through a raw ODBC loop
// (SQLFetch and SQLGetData into plain buffers); a lone zsql reading one row
// run as a page (page runs per second: page, pooled connection handed out
// and taken back, statement, row); and a ztransaction around
// one INSERT run as a page (page runs per second: page, transaction level,
// statement, commit), against the same INSERT and commit through the
// statement layer. The sources are those of bench/odbc_sources.h, the read
// loops those of bench/read_loops.h.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/odbc_sources.h"
#include "bench/read_loops.h"
#include "common/base/zendata.h"
#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbstmt.h"
#include "common/host/global.h"
#include "tests/page/page_runner.h"

namespace {

using namespace bench_odbc;

constexpr int kRows = 100000;
constexpr char kTable[] = "bench_zsql";
constexpr char kQuery[] = "SELECT i, v, n, t FROM bench_zsql";
constexpr char kLoneRead[] = "SELECT v FROM bench_zsql LIMIT 1";
constexpr char kInsert[] = "INSERT INTO bench_zsql_insert VALUES (1, 'name of the row')";

// A page runner whose engine has the source's context as its default, with
// the table of rows and an empty table for the inserts; null (the run
// marked skipped) when the source is not available.
std::unique_ptr<testing_support::PageRunner> RunnerOnSource(benchmark::State& state) {
  const std::string connection_string = SourceOfRun(state);
  if (connection_string.empty()) return nullptr;
  const auto source = static_cast<Source>(state.range(0));
  FillReadTable(source, connection_string, kTable, kRows);
  auto runner = std::make_unique<testing_support::PageRunner>();
  runner->Engine().SetDefaultContextName(kContextNames[source]);
  runner->Engine().GetDBContext(kContextNames[source], connection_string.c_str(), false);
  return runner;
}

// Runs the page once before the timing (parsed, connection pooled); false,
// with the run marked failed, when it does not run cleanly.
bool Prepared(benchmark::State& state, testing_support::PageRunner& runner, const std::string& name,
              const std::string& text) {
  runner.WriteFile(name, text);
  const testing_support::PageRun first = runner.Run(name);
  if (first.exception) state.SkipWithError(("the page failed: " + first.Code()).c_str());
  return !first.exception;
}

// Empties the insert table of the context name (and makes it the first
// time).
void EmptyInsertTable(const char* name) {
  GDBStmt statement(false, name);
  statement.ExecDirect("CREATE TABLE IF NOT EXISTS bench_zsql_insert (i integer, v varchar(40))", 0, nullptr);
  statement.ExecDirect("DELETE FROM bench_zsql_insert", 0, nullptr);
  statement.GetConnection()->Commit();
}

// Marks the run failed unless each of its passes stored a row.
void CheckInserted(benchmark::State& state, const char* name) {
  GDBStmt statement(false, name);
  statement.ExecDirect("SELECT COUNT(*) FROM bench_zsql_insert", 0, nullptr);
  const long stored = statement.Fetch() ? static_cast<long>(statement.ReadData(1, SQL_INTEGER, 0)->AsDouble()) : -1;
  if (stored < static_cast<long>(state.iterations())) state.SkipWithError("not every insert was committed");
}

void BM_ZsqlRows(benchmark::State& state) {
  const auto runner = RunnerOnSource(state);
  if (!runner) return;
  if (!Prepared(state, *runner, "/rows.zml", std::string("<zsql query=\"") + kQuery + "\"></zsql>")) return;
  for (auto _ : state) benchmark::DoNotOptimize(runner->Run("/rows.zml").output.size());
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_ZsqlLoneRead(benchmark::State& state) {
  const auto runner = RunnerOnSource(state);
  if (!runner) return;
  if (!Prepared(state, *runner, "/one.zml", std::string("<zsql query=\"") + kLoneRead + "\">$v</zsql>")) return;
  for (auto _ : state) benchmark::DoNotOptimize(runner->Run("/one.zml").output.size());
  state.SetItemsProcessed(state.iterations());
}

void BM_StatementRows(benchmark::State& state) {
  const auto runner = RunnerOnSource(state);
  if (!runner) return;
  StatementReadLoop(state, kContextNames[state.range(0)], kQuery, kRows);
}

void BM_RawOdbcRows(benchmark::State& state) {
  const std::string connection_string = SourceOfRun(state);
  if (connection_string.empty()) return;
  FillReadTable(static_cast<Source>(state.range(0)), connection_string, kTable, kRows);
  RawReadLoop(state, connection_string, kQuery, kRows);
}

void BM_ZtransactionInsert(benchmark::State& state) {
  const auto runner = RunnerOnSource(state);
  if (!runner) return;
  const char* name = kContextNames[state.range(0)];
  EmptyInsertTable(name);
  const std::string page = std::string("<ztransaction><zsql query=\"") + kInsert +
                           "\" use_current_transaction=\"true\"></zsql></ztransaction>";
  if (!Prepared(state, *runner, "/insert.zml", page)) return;
  for (auto _ : state) benchmark::DoNotOptimize(runner->Run("/insert.zml").output.size());
  CheckInserted(state, name);
  state.SetItemsProcessed(state.iterations());
}

void BM_StatementInsert(benchmark::State& state) {
  const auto runner = RunnerOnSource(state);
  if (!runner) return;
  const char* name = kContextNames[state.range(0)];
  EmptyInsertTable(name);
  for (auto _ : state) {
    GDBStmt statement(false, name);
    statement.ExecDirect(kInsert, 0, nullptr);
    statement.GetConnection()->Commit();
  }
  CheckInserted(state, name);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Argument 0 is SQLite, 1 PostgreSQL.
BENCHMARK(BM_ZsqlRows)->Arg(kSqlite)->Arg(kPostgres)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZsqlLoneRead)->Arg(kSqlite)->Arg(kPostgres)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StatementRows)->Arg(kSqlite)->Arg(kPostgres)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawOdbcRows)->Arg(kSqlite)->Arg(kPostgres)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ZtransactionInsert)->Arg(kSqlite)->Arg(kPostgres)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StatementInsert)->Arg(kSqlite)->Arg(kPostgres)->Unit(benchmark::kMicrosecond)->UseRealTime();
