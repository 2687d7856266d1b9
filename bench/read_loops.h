// The reading side of the database benchmarks: a table of rows of
// (integer, varchar(40), numeric(10,2), timestamp) filled once per program
// run, and its rows read through the statement layer (Fetch and ReadData
// into script values) or through a raw ODBC loop (SQLFetch and SQLGetData
// into plain buffers, with the same C types, numbers as doubles) on a
// connection of the same driver, the floor of any reader.
#pragma once

#include <benchmark/benchmark.h>

#include <set>
#include <string>

#include "bench/odbc_sources.h"
#include "common/base/zendata.h"
#include "common/db/dbcontext.h"
#include "common/db/dbstmt.h"

namespace bench_odbc {

// The columns' SQL types and scales as ReadData takes them.
constexpr struct {
  int sql_type;
  int scale;
} kReadColumns[] = {{SQL_INTEGER, 0}, {SQL_VARCHAR, 0}, {SQL_NUMERIC, 2}, {SQL_TIMESTAMP, 0}};

inline SQLCHAR* SqlText(const std::string& text) {
  return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str()));
}

// Makes the table of rows rows on the source once per program run
// (autocommit), inserting them in slices so that no statement grows large.
inline void FillReadTable(Source source, const std::string& connection_string, const std::string& table, int rows) {
  static std::set<std::string> filled;
  const std::string key = std::to_string(source) + table;
  if (filled.count(key)) return;
  SQLHDBC connection = Connect(connection_string);
  SQLHSTMT statement = SQL_NULL_HSTMT;
  SQLAllocStmt(connection, &statement);
  SQLExecDirect(statement, SqlText("DROP TABLE IF EXISTS " + table), SQL_NTS);
  SQLExecDirect(statement,
                SqlText("CREATE TABLE " + table + " (i integer, v varchar(40), n numeric(10,2), t timestamp)"),
                SQL_NTS);
  constexpr int kSlice = 5000;
  for (int first = 0; first < rows; first += kSlice) {
    std::string insert = "INSERT INTO " + table + " VALUES ";
    for (int i = first; i < rows && i < first + kSlice; ++i) {
      insert += (i > first ? ", (" : "(") + std::to_string(i) + ", 'name of row " + std::to_string(i) + "', " +
                std::to_string(i) + ".25, '2024-03-0" + std::to_string(1 + i % 9) + " 12:34:56')";
    }
    SQLExecDirect(statement, SqlText(insert), SQL_NTS);
  }
  SQLFreeStmt(statement, SQL_DROP);
  Disconnect(connection);
  filled.insert(key);
}

// Reads every row of query (the four columns) through the statement layer
// on the context name, once per iteration; the run fails unless each read
// gives rows rows.
inline void StatementReadLoop(benchmark::State& state, const char* name, const char* query, int rows) {
  for (auto _ : state) {
    GDBStmt statement(false, name);
    statement.ExecDirect(query, 0, nullptr);
    int read = 0;
    for (; statement.Fetch(); ++read) {
      for (SQLUSMALLINT c = 0; c < 4; ++c) {
        refptr<ZenItem> value = statement.ReadData(c + 1, kReadColumns[c].sql_type, kReadColumns[c].scale);
        benchmark::DoNotOptimize(value.get());
      }
    }
    if (read != rows) state.SkipWithError("not every row was read");
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

// The same reads as a raw ODBC loop on a connection of its own.
inline void RawReadLoop(benchmark::State& state, const std::string& connection_string, const char* query, int rows) {
  SQLHDBC connection = Connect(connection_string);
  SQLHSTMT handle = SQL_NULL_HSTMT;
  SQLAllocStmt(connection, &handle);
  for (auto _ : state) {
    SQLExecDirect(handle, SqlText(query), SQL_NTS);
    double i = 0;
    char v[41];
    double n = 0;
    SQL_TIMESTAMP_STRUCT t{};
    SQLLEN length = 0;
    int read = 0;
    for (; SQLFetch(handle) == SQL_SUCCESS; ++read) {
      SQLGetData(handle, 1, SQL_C_DOUBLE, &i, sizeof i, &length);
      SQLGetData(handle, 2, SQL_C_CHAR, v, sizeof v, &length);
      SQLGetData(handle, 3, SQL_C_DOUBLE, &n, sizeof n, &length);
      SQLGetData(handle, 4, SQL_C_TIMESTAMP, &t, sizeof t, &length);
      benchmark::DoNotOptimize(i + v[0] + n + t.day);
    }
    SQLFreeStmt(handle, SQL_CLOSE);
    if (read != rows) state.SkipWithError("not every row was read");
  }
  SQLFreeStmt(handle, SQL_DROP);
  Disconnect(connection);
  state.SetItemsProcessed(state.iterations() * rows);
}

}  // namespace bench_odbc
