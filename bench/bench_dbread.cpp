// Reading 100,000 rows of the items table (integer, varchar(40),
// numeric(10,2), timestamp, varchar(200) with NULLs) into script values
// through the statement layer (on SQLite through libsqlite3 directly),
// against the floor of any reader: raw ODBC loops on a connection of the
// driver manager and the same driver, reading with SQLGetData and with
// columns bound once per result, into plain buffers of the same C types;
// on SQLite also the sqlite3 library's own loop on the same file, and the
// bound loop through the engine's own ODBC layer, which reads the file
// directly. The statement layer reads as a zsql's result scope does (each
// value into the one of the row before where it can), and once more into
// a new value per column and row. The reads take turns, one read each per
// round, each timed by the CPU time of the thread (all run on it) and by
// the wall clock; a row reports the medians and the raw loops' time over
// the statement layer's (the goal: at least 0.9 of the bound loop), the
// first reading's and the new values', and on SQLite the library loop's
// time over the driver manager's bound loop (what ODBC costs) and over the
// direct layer's bound loop (what the direct layer costs). Planted
// (FENNOR_BENCH_PLANT=N), the statement read and the library loop format a
// value N more times per row. The sources are those of
// bench/odbc_sources.h, the loops those of bench/read_loops.h.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/brief.h"
#include "bench/odbc_sources.h"
#include "bench/php_beside.h"
#include "bench/read_loops.h"
#include "common/db/dbcontext.h"
#include "common/host/global.h"

namespace {

using namespace bench_odbc;

constexpr int kItemRows = 100000;
constexpr char kItemsRead[] = "SELECT id, name, amount, created, note FROM items ORDER BY id";
constexpr int kRounds = 7;

// The CPU and wall seconds of one call of read, which must give kItemRows.
struct Timed {
  double cpu = 0;
  double wall = 0;
};
template <class Read>
bool TimeRead(Read read, std::vector<Timed>& times) {
  const double cpu = bench_support::ThreadCpuSeconds();
  const auto wall = std::chrono::steady_clock::now();
  const int rows = read();
  times.push_back({bench_support::ThreadCpuSeconds() - cpu,
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count()});
  return rows == kItemRows;
}

double Median(const std::vector<Timed>& times, double Timed::*clock) {
  std::vector<double> values;
  for (const Timed& time : times) values.push_back(time.*clock);
  return bench_support::MedianOf(values);
}

// Argument 0: the source.
void BM_ReadInTurns(benchmark::State& state) {
  const std::string connection_string = SourceOfRun(state);
  if (connection_string.empty()) return;
  const auto source = static_cast<Source>(state.range(0));
  FillItemsTable(source, connection_string, kItemRows);
  const refptr<GGlobal> global = EngineWithContext(source, connection_string);
  SQLHDBC connection = Connect(connection_string);
  SQLHSTMT handle = SQL_NULL_HSTMT;
  SQLAllocStmt(connection, &handle);
  // The library's own connection, read-only as the loop needs, and the
  // engine layer's direct one, on SQLite.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> library(nullptr, &sqlite3_close);
  SQLHDBC direct = SQL_NULL_HDBC;
  SQLHSTMT direct_handle = SQL_NULL_HSTMT;
  if (source == kSqlite) {
    direct = Connect(connection_string, kEngineLayer);
    kEngineLayer.alloc_stmt(direct, &direct_handle);
    sqlite3* database = nullptr;
    sqlite3_open_v2(SqliteFile().c_str(), &database, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    library.reset(database);
  }
  const int planted = bench_support::PlantedCosts();
  std::vector<Timed> layer, new_values, get_data, bound, direct_bound, library_read;
  for (auto _ : state) {
    for (int round = 0; round < bench_support::Rounds(kRounds); ++round) {
      const char* name = kContextNames[source];
      const bool whole =
          TimeRead([&] { return StatementRead(name, kItemsRead, kItemColumns, planted, ValueRead::kInPlace); },
                   layer) &&
          TimeRead([&] { return StatementRead(name, kItemsRead, kItemColumns, planted); }, new_values) &&
          TimeRead([&] { return RawGetDataRead(handle, kItemsRead, kItemColumns); }, get_data) &&
          TimeRead([&] { return RawBoundRead(handle, kItemsRead, kItemColumns); }, bound) &&
          (!library ||
           TimeRead([&] { return SqliteApiRead(library.get(), kItemsRead, kItemColumns, planted); }, library_read)) &&
          (!direct ||
           TimeRead([&] { return RawBoundRead(direct_handle, kItemsRead, kItemColumns, kEngineLayer); }, direct_bound));
      if (!whole) {
        state.SkipWithError("not every row was read");
        break;
      }
    }
    state.SetIterationTime(Median(layer, &Timed::cpu));
  }
  SQLFreeStmt(handle, SQL_DROP);
  Disconnect(connection);
  if (direct) {
    kEngineLayer.free_stmt(direct_handle, SQL_DROP);
    Disconnect(direct, kEngineLayer);
  }
  if (layer.empty()) return;
  state.counters["layer_ms"] = Median(layer, &Timed::cpu) * 1e3;
  state.counters["new_values_ms"] = Median(new_values, &Timed::cpu) * 1e3;
  state.counters["getdata_ms"] = Median(get_data, &Timed::cpu) * 1e3;
  state.counters["bound_ms"] = Median(bound, &Timed::cpu) * 1e3;
  state.counters["bound_over_layer"] = Median(bound, &Timed::cpu) / Median(layer, &Timed::cpu);
  state.counters["bound_over_new_values"] = Median(bound, &Timed::cpu) / Median(new_values, &Timed::cpu);
  state.counters["getdata_over_layer"] = Median(get_data, &Timed::cpu) / Median(layer, &Timed::cpu);
  state.counters["bound_over_layer_wall"] = Median(bound, &Timed::wall) / Median(layer, &Timed::wall);
  if (!library_read.empty()) {
    state.counters["sqlite_api_ms"] = Median(library_read, &Timed::cpu) * 1e3;
    state.counters["sqlite_api_over_bound"] = Median(library_read, &Timed::cpu) / Median(bound, &Timed::cpu);
  }
  if (!direct_bound.empty()) {
    state.counters["direct_bound_ms"] = Median(direct_bound, &Timed::cpu) * 1e3;
    state.counters["sqlite_api_over_direct_bound"] =
        Median(library_read, &Timed::cpu) / Median(direct_bound, &Timed::cpu);
  }
  state.counters["load"] = php_side::LoadAverage();
  state.SetLabel(kContextNames[source]);
}

}  // namespace

// Argument 0 is SQLite, 1 PostgreSQL.
BENCHMARK(BM_ReadInTurns)->Arg(kSqlite)->Arg(kPostgres)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
