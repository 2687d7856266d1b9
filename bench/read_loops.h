// The reading side of the database benchmarks: a table of rows of
// (integer, varchar(40), numeric(10,2), timestamp) and the table of items
// (the same and a note) filled once per program run, and their rows read
// through the statement layer (Fetch and ReadData into script values) or
// through a raw ODBC loop (SQLFetch and SQLGetData, or columns bound once,
// into plain buffers, with the same C types, numbers as doubles) on a
// connection of the same driver, the floor of any reader.
#pragma once

#include <benchmark/benchmark.h>

#include <set>
#include <string>
#include <vector>

#include "bench/odbc_sources.h"
#include "common/base/zendata.h"
#include "common/db/dbcontext.h"
#include "common/db/dbstmt.h"

namespace bench_odbc {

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

// The table of the page benchmarks, "items": rows rows of (id integer key,
// name varchar(40), amount numeric(10,2), created timestamp, note
// varchar(200)), every third note NULL; made once per program run.
inline void FillItemsTable(Source source, const std::string& connection_string, int rows) {
  static std::set<Source> filled;
  if (filled.count(source)) return;
  SQLHDBC connection = Connect(connection_string);
  SQLHSTMT statement = SQL_NULL_HSTMT;
  SQLAllocStmt(connection, &statement);
  SQLExecDirect(statement, SqlText("DROP TABLE IF EXISTS items"), SQL_NTS);
  SQLExecDirect(statement,
                SqlText("CREATE TABLE items (id integer PRIMARY KEY, name varchar(40), amount numeric(10,2), created timestamp, "
                        "note varchar(200))"),
                SQL_NTS);
  constexpr int kSlice = 5000;
  for (int first = 0; first < rows; first += kSlice) {
    std::string insert = "INSERT INTO items VALUES ";
    for (int i = first; i < rows && i < first + kSlice; ++i) {
      insert += (i > first ? ", (" : "(") + std::to_string(i) + ", 'item " + std::to_string(i) + "', " +
                std::to_string(i % 1000) + ".75, '2024-03-0" + std::to_string(1 + i % 9) + " 12:34:56', " +
                (i % 3 == 0 ? std::string("NULL") : "'a note on item " + std::to_string(i) + "'") + ")";
    }
    SQLExecDirect(statement, SqlText(insert), SQL_NTS);
  }
  SQLFreeStmt(statement, SQL_DROP);
  Disconnect(connection);
  filled.insert(source);
}

// A result's columns as the readers take them: the SQL type and scale for
// ReadData, and the C type and buffer size of the raw loops (numbers as
// doubles, texts with room for their NUL).
struct ReadColumn {
  int sql_type;
  int scale;
  SQLSMALLINT c_type;
  SQLLEN size;
};

constexpr ReadColumn kReadColumns[] = {{SQL_INTEGER, 0, SQL_C_DOUBLE, sizeof(double)},
                                       {SQL_VARCHAR, 0, SQL_C_CHAR, 41},
                                       {SQL_NUMERIC, 2, SQL_C_DOUBLE, sizeof(double)},
                                       {SQL_TIMESTAMP, 0, SQL_C_TIMESTAMP, sizeof(SQL_TIMESTAMP_STRUCT)}};
constexpr ReadColumn kItemColumns[] = {{SQL_INTEGER, 0, SQL_C_DOUBLE, sizeof(double)},
                                       {SQL_VARCHAR, 0, SQL_C_CHAR, 41},
                                       {SQL_NUMERIC, 2, SQL_C_DOUBLE, sizeof(double)},
                                       {SQL_TIMESTAMP, 0, SQL_C_TIMESTAMP, sizeof(SQL_TIMESTAMP_STRUCT)},
                                       {SQL_VARCHAR, 0, SQL_C_CHAR, 201}};

// How the statement read takes each value: a new value per column and row
// (ReadData), or, as a zsql's result scope does, into the value the read
// holds alone from the row before (ReadDataInto), a new one only where that
// cannot be (the first row, NULLs, dates and times).
enum class ValueRead { kNew, kInPlace };

// Reads every row of query through the statement layer on the context
// name, each column into a script value; with planted, formats the first
// value planted more times per row (a deliberate extra cost). The rows read.
template <size_t kCount>
int StatementRead(const char* name, const char* query, const ReadColumn (&columns)[kCount], int planted = 0,
                  ValueRead how = ValueRead::kNew) {
  GDBStmt statement(false, name);
  statement.ExecDirect(query, 0, nullptr);
  // Bound once per result, as a zsql's result scope does.
  std::vector<GDBStmt::ReadColumn> reads;
  for (const ReadColumn& column : columns) reads.push_back({column.sql_type, column.scale});
  statement.BindReadColumns(reads);
  refptr<ZenItem> values[kCount];
  int read = 0;
  for (; statement.Fetch(); ++read) {
    for (SQLUSMALLINT c = 0; c < kCount; ++c) {
      refptr<ZenItem>& value = values[c];
      ZenItemData* payload = how == ValueRead::kInPlace && value && value->GetData() && value->GetData()->RefCount() == 1
                                 ? value->GetData()
                                 : nullptr;
      if (!payload || !statement.ReadDataInto(*payload, c + 1, columns[c].sql_type, columns[c].scale)) {
        value = statement.ReadData(c + 1, columns[c].sql_type, columns[c].scale);
      }
      for (int k = 0; c == 0 && k < planted; ++k) benchmark::DoNotOptimize(GStr::Printf("%g", value->AsDouble()));
      benchmark::DoNotOptimize(value.get());
    }
  }
  return read;
}

// Reads every row of query on the raw statement handle (of the calls),
// each column by SQLGetData into a plain buffer. The rows read.
template <size_t kCount>
int RawGetDataRead(SQLHSTMT handle, const char* query, const ReadColumn (&columns)[kCount],
                   const OdbcCalls& calls = kDriverManager) {
  char buffers[kCount][256];
  SQLLEN length = 0;
  calls.exec_direct(handle, SqlText(query), SQL_NTS);
  int read = 0;
  for (; calls.fetch(handle) == SQL_SUCCESS; ++read) {
    for (SQLUSMALLINT c = 0; c < kCount; ++c) {
      calls.get_data(handle, c + 1, columns[c].c_type, buffers[c], columns[c].size, &length);
    }
    benchmark::DoNotOptimize(buffers[0][0] + buffers[kCount - 1][0]);
  }
  calls.free_stmt(handle, SQL_CLOSE);
  return read;
}

// The same with every column bound to its buffer once per result.
template <size_t kCount>
int RawBoundRead(SQLHSTMT handle, const char* query, const ReadColumn (&columns)[kCount],
                 const OdbcCalls& calls = kDriverManager) {
  char buffers[kCount][256];
  SQLLEN lengths[kCount];
  calls.exec_direct(handle, SqlText(query), SQL_NTS);
  for (SQLUSMALLINT c = 0; c < kCount; ++c) {
    calls.bind_col(handle, c + 1, columns[c].c_type, buffers[c], columns[c].size, &lengths[c]);
  }
  int read = 0;
  for (; calls.fetch(handle) == SQL_SUCCESS; ++read) benchmark::DoNotOptimize(buffers[0][0] + buffers[kCount - 1][0]);
  calls.free_stmt(handle, SQL_CLOSE);
  calls.free_stmt(handle, SQL_UNBIND);
  return read;
}

// Reads every row of query (the four columns of kReadColumns) through the
// statement layer on the context name, once per iteration; the run fails
// unless each read gives rows rows.
inline void StatementReadLoop(benchmark::State& state, const char* name, const char* query, int rows) {
  for (auto _ : state) {
    if (StatementRead(name, query, kReadColumns) != rows) state.SkipWithError("not every row was read");
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

// The same reads as a raw ODBC loop (SQLGetData) on a connection of its own.
inline void RawReadLoop(benchmark::State& state, const std::string& connection_string, const char* query, int rows) {
  SQLHDBC connection = Connect(connection_string);
  SQLHSTMT handle = SQL_NULL_HSTMT;
  SQLAllocStmt(connection, &handle);
  for (auto _ : state) {
    if (RawGetDataRead(handle, query, kReadColumns) != rows) state.SkipWithError("not every row was read");
  }
  SQLFreeStmt(handle, SQL_DROP);
  Disconnect(connection);
  state.SetItemsProcessed(state.iterations() * rows);
}

}  // namespace bench_odbc
