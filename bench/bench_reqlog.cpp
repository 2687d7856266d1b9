// The request log: its file writer with 200-byte lines (written out every
// 1000 lines, as the background thread's passes do) against plain fwrite
// of the same lines; and the database request log's flush of 1000 rows
// whose texts are known (rows per second) against a prepared INSERT of the
// same 27 values in a loop with one commit, on the sources of
// bench/odbc_sources.h.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/odbc_sources.h"
#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbstmt.h"
#include "common/host/global.h"
#include "common/host/reqlog.h"
#include "common/host/thread.h"

namespace {

using namespace bench_odbc;

constexpr int kLinesPerWriteOut = 1000;
constexpr int kRowsPerFlush = 1000;

const std::string& Line() {
  static const std::string line = std::string(199, 'x') + "\n";
  return line;
}

std::string TempFile(const char* name) { return (std::filesystem::temp_directory_path() / name).string(); }

void BM_WriteRequestLog(benchmark::State& state) {
  const refptr<GGlobal> global = new GGlobal(nullptr, "bench");
  const std::string path = TempFile("fennor_bench_request.log");
  std::remove(path.c_str());
  global->SetRequestLogSetting(path.c_str());
  RequestLogWriter writer;
  const GStr line(Line().c_str());
  int lines = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(writer.Write(line, -1));
    if (++lines % kLinesPerWriteOut == 0) writer.Close(nullptr);
  }
  writer.Close(nullptr);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Line().size()));
  std::remove(path.c_str());
}

void BM_Fwrite(benchmark::State& state) {
  const std::string path = TempFile("fennor_bench_fwrite.log");
  std::FILE* file = std::fopen(path.c_str(), "w");
  int lines = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::fwrite(Line().data(), 1, Line().size(), file));
    if (++lines % kLinesPerWriteOut == 0) std::fflush(file);
  }
  std::fclose(file);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Line().size()));
  std::remove(path.c_str());
}

// The statements of the example DDL file for the source.
std::vector<std::string> LogTables(Source source) {
  std::ifstream file(std::string(FENNOR_SOURCE_DIR) + "/examples/logtables-" +
                     (source == kSqlite ? "sqlite" : "postgresql") + ".sql");
  std::string text;
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("--", 0) != 0) text += line + "\n";
  }
  std::vector<std::string> statements = {"DROP TABLE IF EXISTS reqlog_row", "DROP TABLE IF EXISTS reqlog_string",
                                         "DROP TABLE IF EXISTS querylog"};
  std::stringstream parts(text);
  for (std::string statement; std::getline(parts, statement, ';');) {
    if (statement.find_first_not_of(" \n") != std::string::npos) statements.push_back(statement);
  }
  return statements;
}

// An engine whose default context is the source, with empty log tables.
refptr<GGlobal> EngineWithLogTables(Source source, const std::string& connection_string) {
  refptr<GGlobal> global = new GGlobal(nullptr, "bench");
  global->SetDefaultContextName(kContextNames[source]);
  global->GetDBContext(nullptr, connection_string.c_str(), false);
  GThread::Current(true);
  {
    GDBStmt statement(false, nullptr);
    for (const std::string& sql : LogTables(source)) {
      statement.ExecDirect(sql.c_str());
      statement.Close();
    }
    statement.GetConnection()->Commit();
  }
  global->InitAllTables(true);
  return global;
}

DBRequestLogRow Row(int i) {
  DBRequestLogRow row;
  row.timestamp = "2026-12-13 10:11:12.345";
  row.host_address = "127.0.0.1";
  row.user_agent = "Mozilla/5.0 (X11; Linux x86_64) bench";
  row.http_status = 200;
  row.thread_id = i;
  row.server_name = "shop.example";
  row.script = "/app";
  row.method = "GET";
  row.path = "/index.zml";
  row.query = "a=1";
  row.referer = "http://shop.example/app/list.zml?b=2";
  return row;
}

void BM_DBRequestLogFlush(benchmark::State& state) {
  const std::string connection_string = SourceOfRun(state);
  if (connection_string.empty()) return;
  const auto source = static_cast<Source>(state.range(0));
  const refptr<GGlobal> global = EngineWithLogTables(source, connection_string);
  DBRequestLog log;
  for (auto _ : state) {
    for (int i = 0; i < kRowsPerFlush; ++i) log.Add(Row(i));
    log.Flush(true);
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRowsPerFlush), benchmark::Counter::kIsRate);
}

void BM_PreparedInsertLoop(benchmark::State& state) {
  const std::string connection_string = SourceOfRun(state);
  if (connection_string.empty()) return;
  const auto source = static_cast<Source>(state.range(0));
  const refptr<GGlobal> global = EngineWithLogTables(source, connection_string);
  // The texts' ids as the log would find them in its map.
  DBRequestLog ids;
  // The id columns 2 to 12 as the log fills them: address, host name (none),
  // identity, server name, script, agent, path, query, referer path and
  // query, log tag (none); 0 stands for NULL.
  SQLINTEGER values[27] = {};
  const struct {
    int column;
    const char* text;
  } texts[] = {{2, "10.1.2.3"}, {5, "shop.example"}, {6, "/app"}, {7, "Mozilla/5.0 (X11; Linux x86_64) bench"},
               {8, "/index.zml"}, {9, "a=1"}, {10, "http://shop.example/app/list.zml"}, {11, "b=2"}};
  for (const auto& text : texts) values[text.column - 1] = ids.GetStringId(text.text);
  values[12] = 200;
  std::string sql = "INSERT INTO reqlog_row VALUES (?";
  for (int column = 2; column <= 27; ++column) sql += column <= 12 ? ",NULLIF(?,0)" : ",?";
  sql += ")";
  char timestamp[] = "2026-12-13 10:11:12.345";
  for (auto _ : state) {
    GDBStmt statement(false, nullptr);
    statement.Prepare(sql.c_str());
    statement.BindParameter(1, SQL_C_CHAR, timestamp);
    for (SQLUSMALLINT i = 2; i <= 27; ++i) statement.BindParameter(i, SQL_C_SLONG, &values[i - 1]);
    for (int i = 0; i < kRowsPerFlush; ++i) {
      values[22] = i;
      statement.Execute();
    }
    statement.GetConnection()->Commit();
  }
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRowsPerFlush), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_WriteRequestLog);
BENCHMARK(BM_Fwrite);
// Argument 0 is SQLite, 1 PostgreSQL.
BENCHMARK(BM_DBRequestLogFlush)->Arg(kSqlite)->Arg(kPostgres)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreparedInsertLoop)->Arg(kSqlite)->Arg(kPostgres)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
