// Reading a result of 10,000 rows of (integer, varchar(40), numeric(10,2),
// timestamp) into script values with Fetch and ReadData, against the floor
// of any reader: a raw ODBC loop of SQLExecDirect, SQLFetch and SQLGetData
// into plain buffers on the same driver. The goal is at least 0.7 of the
// raw loop's rows per second.
// SQLite runs on a database file of its own; PostgreSQL runs when
// FENNOR_PG_PORT names the test server's port (tests/fixtures/postgres/start)
// and is skipped otherwise.
#include <benchmark/benchmark.h>
#include <sql.h>
#include <sqlext.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "common/base/zendata.h"
#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbstmt.h"

namespace {

enum Source { kSqlite, kPostgres };

constexpr int kRows = 10000;
constexpr char kQuery[] = "SELECT i, v, n, t FROM bench_read ORDER BY i";

// The columns' SQL types and scales as ReadData takes them.
constexpr struct {
  int sql_type;
  int scale;
} kColumns[] = {{SQL_INTEGER, 0}, {SQL_VARCHAR, 0}, {SQL_NUMERIC, 2}, {SQL_TIMESTAMP, 0}};

// The source's connection string; empty when it is not available.
std::string SourceString(Source source) {
  if (source == kSqlite) {
    static const std::string path = (std::filesystem::temp_directory_path() / "fennor_bench_dbread.db").string();
    return std::string("DRIVER=") + FENNOR_SQLITE3_ODBC_DRIVER + ";Database=" + path;
  }
  const char* port = std::getenv("FENNOR_PG_PORT");
  if (!port || !*port) return "";
  return std::string("DRIVER=") + FENNOR_PSQL_ODBC_DRIVER + ";Servername=127.0.0.1;Port=" + port +
         ";Database=fennor_test;Username=postgres;BoolsAsChar=0;Protocol=7.4-2";
}

// A context and connection on the source with the table filled (made once
// per source and kept: the driver stays loaded).
GDBConn* Filled(Source source) {
  static std::map<Source, std::pair<refptr<GDBContext>, GDBConn*>> made;
  auto found = made.find(source);
  if (found != made.end()) return found->second.second;
  const std::string connection_string = SourceString(source);
  if (connection_string.empty()) return nullptr;
  refptr<GDBContext> context = new GDBContext("bench", connection_string.c_str(), false);
  auto* connection = new GDBConn(context.get());
  {
    GDBStmt statement(connection);
    statement.ExecDirect("DROP TABLE IF EXISTS bench_read", 0, nullptr);
    statement.ExecDirect("CREATE TABLE bench_read (i integer, v varchar(40), n numeric(10,2), t timestamp)", 0,
                         nullptr);
    GStr insert("INSERT INTO bench_read VALUES ");
    for (int i = 0; i < kRows; ++i) {
      insert.AppendFormat("%s(%d, 'name of row %d', %d.25, '2024-03-0%d 12:34:56')", i ? ", " : "", i, i, i,
                          1 + i % 9);
    }
    statement.ExecDirect(insert, 0, nullptr);
  }
  connection->Commit();
  made[source] = {context, connection};
  return connection;
}

void BM_ReadData(benchmark::State& state) {
  GDBConn* connection = Filled(static_cast<Source>(state.range(0)));
  if (!connection) {
    state.SkipWithError("no PostgreSQL server: FENNOR_PG_PORT is not set");
    return;
  }
  GDBStmt statement(connection);
  for (auto _ : state) {
    statement.ExecDirect(kQuery, 0, nullptr);
    while (statement.Fetch()) {
      for (SQLUSMALLINT c = 0; c < 4; ++c) {
        refptr<ZenItem> value = statement.ReadData(c + 1, kColumns[c].sql_type, kColumns[c].scale);
        benchmark::DoNotOptimize(value.get());
      }
    }
    statement.Close();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_RawLoop(benchmark::State& state) {
  GDBConn* connection = Filled(static_cast<Source>(state.range(0)));
  if (!connection) {
    state.SkipWithError("no PostgreSQL server: FENNOR_PG_PORT is not set");
    return;
  }
  GDBStmt statement(connection);
  SQLHSTMT handle = statement.GetHandle();
  SQLCHAR* query = reinterpret_cast<SQLCHAR*>(const_cast<char*>(kQuery));
  for (auto _ : state) {
    SQLExecDirect(handle, query, SQL_NTS);
    SQLINTEGER i = 0;
    char v[41];
    double n = 0;
    SQL_TIMESTAMP_STRUCT t{};
    SQLLEN length = 0;
    while (SQLFetch(handle) == SQL_SUCCESS) {
      SQLGetData(handle, 1, SQL_C_LONG, &i, sizeof i, &length);
      SQLGetData(handle, 2, SQL_C_CHAR, v, sizeof v, &length);
      SQLGetData(handle, 3, SQL_C_DOUBLE, &n, sizeof n, &length);
      SQLGetData(handle, 4, SQL_C_TIMESTAMP, &t, sizeof t, &length);
      benchmark::DoNotOptimize(i + v[0] + n + t.day);
    }
    SQLFreeStmt(handle, SQL_CLOSE);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

}  // namespace

BENCHMARK(BM_ReadData)->Arg(kSqlite)->Arg(kPostgres)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawLoop)->Arg(kSqlite)->Arg(kPostgres)->Unit(benchmark::kMillisecond);
