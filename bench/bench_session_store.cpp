// Stored sessions: the reload of 10,000 rows of the session table at the
// engine's start (SQLite and PostgreSQL), and a sweep that writes 1,000
// changed sessions back to PostgreSQL.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/odbc_sources.h"
#include "common/base/datetime.h"
#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbstmt.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "common/request/session.h"

namespace {

constexpr int kReloaded = 10000;
constexpr int kSaved = 1000;
// The engine clock of the runs: well inside the dates the tables hold.
constexpr int64_t kNow = 1800000000;

// A stored record: host, times, timeout, counter, token, two saved URLs
// and one scope variable, in hexadecimal (the bytes hold NULs).
constexpr char kRecordHex[] =
    "303a31302e302e302e3700"                                  // 0:10.0.0.7 NUL
    "313830303030303030302c313830303030303030302c302c3323"    // created,last used,0,3#
    "3031323334353637383961626364656600"                      // token NUL
    "327b2f613f783d3100343123"                                // 2{/a?x=1 NUL 41#
    "2f6200353723"                                            // /b NUL 57#
    "7d307b7d";                                               // }0{}

// A new engine whose default context is the source's, with an empty
// session table of level 1; the calling thread is one of its threads.
refptr<GGlobal> EngineWithSessionTable(bench_odbc::Source source, const std::string& connection_string) {
  refptr<GGlobal> global = new GGlobal(nullptr, "bench");
  const char* name = bench_odbc::kContextNames[source];
  global->SetDefaultContextName(name);
  const refptr<GDBContext> context = global->GetDBContext(name, connection_string.c_str(), false);
  GThread::Current(true);
  global->SetNow(kNow);
  global->SetSessionTable(1);
  const bool pg = source == bench_odbc::kPostgres;
  GDBConn* connection = context->GetDBConn(nullptr, false, "");
  {
    GDBStmt statement(connection);
    for (const std::string& sql :
         {std::string("DROP TABLE IF EXISTS session"),
          std::string("CREATE TABLE session (session_id varchar(15) PRIMARY KEY, created varchar(19), "
                      "last_used varchar(19), identity_id integer, session_data ") +
              (pg ? "bytea)" : "blob)")}) {
      statement.ExecDirect(sql.c_str());
      statement.Close();
    }
  }
  connection->Commit();
  context->ReleaseDBConn(connection, -1, false);
  return global;
}

// Fills the session table with count rows of the same record.
void FillSessionTable(GGlobal& global, bench_odbc::Source source, int count) {
  GDateTime now;
  now.SetUnixTime(kNow, false);
  const std::string time = now.Format(nullptr, 0).c_str();
  const std::string sql =
      source == bench_odbc::kPostgres
          ? "INSERT INTO session SELECT lpad(i::text, 15, '0'), '" + time + "', '" + time + "', 0, decode('" +
                kRecordHex + "', 'hex') FROM generate_series(1, " + std::to_string(count) + ") AS i"
          : "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
                ") INSERT INTO session SELECT printf('%015d', i), '" + time + "', '" + time + "', 0, X'" + kRecordHex +
                "' FROM n";
  const refptr<GDBContext> context = global.GetDefaultDBContext();
  GDBConn* connection = context->GetDBConn(nullptr, false, "");
  {
    GDBStmt statement(connection);
    statement.ExecDirect(sql.c_str());
  }
  connection->Commit();
  context->ReleaseDBConn(connection, -1, false);
}

void BM_Reload10k(benchmark::State& state) {
  const auto source = static_cast<bench_odbc::Source>(state.range(0));
  const std::string connection_string = bench_odbc::SourceOfRun(state);
  if (connection_string.empty()) return;
  const refptr<GGlobal> global = EngineWithSessionTable(source, connection_string);
  FillSessionTable(*global, source, kReloaded);
  for (auto _ : state) {
    GSessionManager manager;
    manager.Reload();
    if (manager.GetCount() != static_cast<size_t>(kReloaded)) state.SkipWithError("sessions were not reloaded");
  }
  state.SetItemsProcessed(state.iterations() * kReloaded);
}
BENCHMARK(BM_Reload10k)->Arg(bench_odbc::kSqlite)->Arg(bench_odbc::kPostgres)->Unit(benchmark::kMillisecond);

// Each run changes every session, lets the sweep's 30 s pass and sweeps.
void BM_GCSave1k(benchmark::State& state) {
  const std::string connection_string = bench_odbc::SourceOfRun(state);
  if (connection_string.empty()) return;
  const refptr<GGlobal> global = EngineWithSessionTable(bench_odbc::kPostgres, connection_string);
  GSessionManager manager;
  std::vector<refptr<GSession>> sessions;
  for (int i = 0; i < kSaved; ++i) sessions.push_back(manager.Create(nullptr, 0));
  int64_t now = kNow;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (const refptr<GSession>& session : sessions) {
      session->GetScope(false, false)->SetVar("round", ZenItem::Number(round).get());
    }
    now += GSessionManager::kSaveIdleSeconds + 1;
    global->SetNow(now);
    state.ResumeTiming();
    manager.GC(false);
  }
  for (const refptr<GSession>& session : sessions) {
    if (session->NeedsSaving()) state.SkipWithError("a session was not written");
  }
  state.SetItemsProcessed(state.iterations() * kSaved);
}
BENCHMARK(BM_GCSave1k)->Arg(bench_odbc::kPostgres)->Unit(benchmark::kMillisecond);

}  // namespace
