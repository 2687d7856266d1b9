// Reading 100,000 rows of the items table (integer, varchar(40),
// numeric(10,2), timestamp, varchar(200) with NULLs) into script values
// through the statement layer (on SQLite through libsqlite3 directly),
// against the floor of any reader: raw ODBC loops on a connection of the
// driver manager and the same driver, reading with SQLGetData and with
// columns bound once per result, into plain buffers of the same C types;
// on SQLite also the bound loop through the engine's own ODBC layer, which
// reads the file directly. The statement layer reads as a zsql's result
// scope does (each value into the one of the row before where it can), and
// once more into a new value per column and row. The reads take turns, one
// read each per round, each timed by the CPU time of the thread (all run
// on it) and by the wall clock; a row reports the medians and the raw
// loops' time over the statement layer's (the goal: at least 0.9 of the
// bound loop), the first reading's and the new values', and on SQLite the
// direct layer's bound loop over the statement layer's. Planted
// (FENNOR_BENCH_PLANT=N), the statement read formats a value N more times
// per row. The sources are those of bench/odbc_sources.h, the loops those
// of bench/read_loops.h.
//
// And what ODBC costs on SQLite: the raw loop with columns bound once,
// through the driver manager and the SQLite ODBC driver or through the
// engine's own layer, beside the same read through the sqlite3 library (a
// statement prepared once, each value read in its own type into the same
// buffers), in alternated samples timed by the thread's CPU time and the
// wall clock (bench/compare_sides.h); the ratio is the ODBC loop's rows
// per second over the library's. Planted (FENNOR_BENCH_PLANT=N), the ODBC
// side reads the rows N more times per sample.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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
  // The engine layer's direct connection, on SQLite.
  SQLHDBC direct = SQL_NULL_HDBC;
  SQLHSTMT direct_handle = SQL_NULL_HSTMT;
  if (source == kSqlite) {
    direct = Connect(connection_string, kEngineLayer);
    kEngineLayer.alloc_stmt(direct, &direct_handle);
  }
  const int planted = bench_support::PlantedCosts();
  std::vector<Timed> layer, new_values, get_data, bound, direct_bound;
  for (auto _ : state) {
    for (int round = 0; round < bench_support::Rounds(kRounds); ++round) {
      const char* name = kContextNames[source];
      const bool whole =
          TimeRead([&] { return StatementRead(name, kItemsRead, kItemColumns, planted, ValueRead::kInPlace); }, layer) &&
          TimeRead([&] { return StatementRead(name, kItemsRead, kItemColumns, planted); }, new_values) &&
          TimeRead([&] { return RawGetDataRead(handle, kItemsRead, kItemColumns); }, get_data) &&
          TimeRead([&] { return RawBoundRead(handle, kItemsRead, kItemColumns); }, bound) &&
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
  if (!direct_bound.empty()) {
    state.counters["direct_bound_ms"] = Median(direct_bound, &Timed::cpu) * 1e3;
    state.counters["direct_bound_over_layer"] = Median(direct_bound, &Timed::cpu) / Median(layer, &Timed::cpu);
  }
  state.counters["load"] = bench_support::LoadAverage();
  state.SetLabel(kContextNames[source]);
}

// A text column into a buffer of size bytes, cut to fit with its NUL; its
// length, or SQL_NULL_DATA for a NULL.
SQLLEN ReadSqliteText(sqlite3_stmt* statement, int column, char* buffer, size_t size) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (!text) return SQL_NULL_DATA;
  const size_t length = std::min(static_cast<size_t>(sqlite3_column_bytes(statement, column)), size - 1);
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  return static_cast<SQLLEN>(length);
}

// The digits of text from first, count of them, as a number.
int Digits(const unsigned char* text, int first, int count) {
  int value = 0;
  for (int k = first; k < first + count; ++k) value = value * 10 + (text[k] - '0');
  return value;
}

// One read of every row of the prepared statement into the C types of
// kItemColumns (the timestamp parsed from its text "YYYY-MM-DD hh:mm:ss");
// the rows read.
int SqliteLibraryRead(sqlite3_stmt* statement) {
  double id = 0, amount = 0;
  char name[41], note[201];
  SQL_TIMESTAMP_STRUCT created{};
  int read = 0;
  for (; sqlite3_step(statement) == SQLITE_ROW; ++read) {
    id = sqlite3_column_double(statement, 0);
    ReadSqliteText(statement, 1, name, sizeof name);
    amount = sqlite3_column_double(statement, 2);
    if (const unsigned char* time = sqlite3_column_text(statement, 3)) {
      created.year = static_cast<SQLSMALLINT>(Digits(time, 0, 4));
      created.month = static_cast<SQLUSMALLINT>(Digits(time, 5, 2));
      created.day = static_cast<SQLUSMALLINT>(Digits(time, 8, 2));
      created.hour = static_cast<SQLUSMALLINT>(Digits(time, 11, 2));
      created.minute = static_cast<SQLUSMALLINT>(Digits(time, 14, 2));
      created.second = static_cast<SQLUSMALLINT>(Digits(time, 17, 2));
    }
    ReadSqliteText(statement, 4, note, sizeof note);
    benchmark::DoNotOptimize(id + amount + name[0] + note[0] + created.second);
  }
  sqlite3_reset(statement);
  return read;
}

// The SQLite database's connection and the read's statement through the
// sqlite3 library, closed with the object.
class SqliteLibrarySource {
 public:
  explicit SqliteLibrarySource(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &database_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
      sqlite3_prepare_v2(database_, kItemsRead, -1, &statement_, nullptr);
    }
  }
  SqliteLibrarySource(const SqliteLibrarySource&) = delete;
  SqliteLibrarySource& operator=(const SqliteLibrarySource&) = delete;
  ~SqliteLibrarySource() {
    sqlite3_finalize(statement_);
    sqlite3_close(database_);
  }
  sqlite3_stmt* statement() const { return statement_; }

 private:
  sqlite3* database_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

// Times calls of read (each giving its rows) by the thread's CPU time and
// the wall clock, per call; the text is the rows of the last call.
template <class Read>
bench_support::Sample TimedReads(Read read, int calls) {
  bench_support::Sample sample;
  const double wall = bench_support::WallSeconds();
  const double start = bench_support::ThreadCpuSeconds();
  int rows = 0;
  for (int k = 0; k < calls; ++k) rows = read();
  sample.seconds = bench_support::ThreadCpuSeconds() - start;
  sample.wall = bench_support::WallSeconds() - wall;
  sample.text = std::to_string(rows);
  return sample;
}

// The raw loops' ODBC calls by a row's argument 1.
const OdbcCalls* const kRawLoopCalls[] = {&kDriverManager, &kEngineLayer};
const char* const kRawLoopLabels[] = {"raw ODBC, bound columns, against the sqlite3 library",
                                      "the engine's ODBC layer, bound columns, against the sqlite3 library"};

// Argument 0: the source (SQLite); 1: the calls of the ODBC side (0 the
// driver manager, 1 the engine's layer).
void BM_OdbcBesideSqliteLibrary(benchmark::State& state) {
  const std::string connection_string = SourceOfRun(state);
  if (connection_string.empty()) return;
  FillItemsTable(kSqlite, connection_string, kItemRows);
  const SqliteLibrarySource library(SqlitePath());
  if (!library.statement()) {
    state.SkipWithError("the sqlite3 library cannot open the database");
    return;
  }
  const OdbcCalls& calls = *kRawLoopCalls[state.range(1)];
  SQLHDBC connection = Connect(connection_string, calls);
  SQLHSTMT handle = SQL_NULL_HSTMT;
  calls.alloc_stmt(connection, &handle);
  const int odbc_reads = 1 + bench_support::PlantedCosts();
  bench_support::CompareSides(
      state, bench_support::OtherSide{"sqlite3", kItemRows},
      [&] { return TimedReads([&] { return RawBoundRead(handle, kItemsRead, kItemColumns, calls); }, odbc_reads); },
      [&] { return TimedReads([&] { return SqliteLibraryRead(library.statement()); }, 1); },
      [](const bench_support::Sample& odbc, const bench_support::Sample& sqlite) -> std::string {
        if (odbc.text != std::to_string(kItemRows) || sqlite.text != odbc.text) {
          return "not every row was read: ODBC " + odbc.text + ", sqlite3 " + sqlite.text;
        }
        return "";
      });
  calls.free_stmt(handle, SQL_DROP);
  Disconnect(connection, calls);
  state.SetLabel(kRawLoopLabels[state.range(1)]);
}

}  // namespace

// The source is SQLite, read through the driver manager and through the
// engine's layer.
BENCHMARK(BM_OdbcBesideSqliteLibrary)->Args({kSqlite, 0})->Args({kSqlite, 1})->Apply(bench_support::ConfigureRow);

// Argument 0 is SQLite, 1 PostgreSQL.
BENCHMARK(BM_ReadInTurns)->Arg(kSqlite)->Arg(kPostgres)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
