// Reading a result of 10,000 rows of (integer, varchar(40), numeric(10,2),
// timestamp) into script values with an ordinary statement, Fetch and
// ReadData, against the floor of any reader: a raw ODBC loop of
// SQLExecDirect, SQLFetch and SQLGetData into plain buffers on a connection
// of the same driver, with the same C types (numbers as doubles). The goal
// is at least 0.7 of the raw loop's rows per second. The sources are those
// of bench/odbc_sources.h.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/odbc_sources.h"
#include "common/base/zendata.h"
#include "common/db/dbcontext.h"
#include "common/db/dbstmt.h"
#include "common/host/global.h"
#include "common/host/thread.h"

namespace {

using namespace bench_odbc;

constexpr int kRows = 10000;
constexpr char kQuery[] = "SELECT i, v, n, t FROM bench_read ORDER BY i";

// The columns' SQL types and scales as ReadData takes them.
constexpr struct {
  int sql_type;
  int scale;
} kColumns[] = {{SQL_INTEGER, 0}, {SQL_VARCHAR, 0}, {SQL_NUMERIC, 2}, {SQL_TIMESTAMP, 0}};

SQLCHAR* Text(const std::string& text) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str())); }

// Fills the table of the source once per run of the program (autocommit).
void Fill(Source source, const std::string& connection_string) {
  static bool filled[2];
  if (filled[source]) return;
  SQLHDBC connection = Connect(connection_string);
  SQLHSTMT statement = SQL_NULL_HSTMT;
  SQLAllocStmt(connection, &statement);
  SQLExecDirect(statement, Text("DROP TABLE IF EXISTS bench_read"), SQL_NTS);
  SQLExecDirect(statement, Text("CREATE TABLE bench_read (i integer, v varchar(40), n numeric(10,2), t timestamp)"),
                SQL_NTS);
  std::string insert = "INSERT INTO bench_read VALUES ";
  for (int i = 0; i < kRows; ++i) {
    insert += (i ? ", (" : "(") + std::to_string(i) + ", 'name of row " + std::to_string(i) + "', " +
              std::to_string(i) + ".25, '2024-03-0" + std::to_string(1 + i % 9) + " 12:34:56')";
  }
  SQLExecDirect(statement, Text(insert), SQL_NTS);
  SQLFreeStmt(statement, SQL_DROP);
  Disconnect(connection);
  filled[source] = true;
}

void BM_ReadData(benchmark::State& state) {
  const std::string connection_string = SourceOfRun(state);
  if (connection_string.empty()) return;
  const auto source = static_cast<Source>(state.range(0));
  Fill(source, connection_string);
  const refptr<GGlobal> global = EngineWithContext(source, connection_string);
  const char* name = kContextNames[source];
  for (auto _ : state) {
    GDBStmt statement(false, name);
    statement.ExecDirect(kQuery, 0, nullptr);
    int rows = 0;
    for (; statement.Fetch(); ++rows) {
      for (SQLUSMALLINT c = 0; c < 4; ++c) {
        refptr<ZenItem> value = statement.ReadData(c + 1, kColumns[c].sql_type, kColumns[c].scale);
        benchmark::DoNotOptimize(value.get());
      }
    }
    if (rows != kRows) state.SkipWithError("not every row was read");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_RawLoop(benchmark::State& state) {
  const std::string connection_string = SourceOfRun(state);
  if (connection_string.empty()) return;
  Fill(static_cast<Source>(state.range(0)), connection_string);
  SQLHDBC connection = Connect(connection_string);
  SQLHSTMT handle = SQL_NULL_HSTMT;
  SQLAllocStmt(connection, &handle);
  for (auto _ : state) {
    SQLExecDirect(handle, Text(kQuery), SQL_NTS);
    double i = 0;
    char v[41];
    double n = 0;
    SQL_TIMESTAMP_STRUCT t{};
    SQLLEN length = 0;
    int rows = 0;
    for (; SQLFetch(handle) == SQL_SUCCESS; ++rows) {
      SQLGetData(handle, 1, SQL_C_DOUBLE, &i, sizeof i, &length);
      SQLGetData(handle, 2, SQL_C_CHAR, v, sizeof v, &length);
      SQLGetData(handle, 3, SQL_C_DOUBLE, &n, sizeof n, &length);
      SQLGetData(handle, 4, SQL_C_TIMESTAMP, &t, sizeof t, &length);
      benchmark::DoNotOptimize(i + v[0] + n + t.day);
    }
    SQLFreeStmt(handle, SQL_CLOSE);
    if (rows != kRows) state.SkipWithError("not every row was read");
  }
  SQLFreeStmt(handle, SQL_DROP);
  Disconnect(connection);
  state.SetItemsProcessed(state.iterations() * kRows);
}

}  // namespace

// Argument 0 is SQLite, 1 PostgreSQL.
BENCHMARK(BM_ReadData)->Arg(kSqlite)->Arg(kPostgres)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawLoop)->Arg(kSqlite)->Arg(kPostgres)->Unit(benchmark::kMillisecond)->UseRealTime();
