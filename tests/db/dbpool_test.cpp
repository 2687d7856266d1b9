// The connection pool of a database context: the connections limit and its
// units, isolation requests and the snapshot rules, broken connections, the
// hook statements and their failures, Excel's unpooled connections and the
// closing of stale idle connections by the engine time, and hand-outs that
// wait for a connection given back. The scripted driver
// shows what reached the driver; SQLite shows a hook taking effect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlext.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/db/dbstmt.h"
#include "common/page/scope.h"
#include "common/request/httpreq.h"
#include "platform/valgrind_probe.h"
#include "tests/db/db_fixture.h"

namespace testing_support {
namespace {

// The wait for a connection unit in these tests (the engine waits 10 s).
constexpr uint32_t kShortWaitMs = 50;

class PoolTest : public DbTest {
 protected:
  // The registry context "pool" on the data source, with further value
  // lines, made with checks.
  refptr<GDBContext> Context(const std::string& source, const std::string& values = "") {
    UseRegistry(ContextSection("pool", "\"Database Source\"=\"" + source + "\"\n" + values));
    refptr<GDBContext> context = new GDBContext("pool", "", true);
    context->SetConnectionWait(kShortWaitMs);
    return context;
  }

  // A scripted context, the script written first.
  refptr<GDBContext> Scripted(const std::string& script, const std::string& values = "") {
    OdbcEnv::Get().WriteScript(script);
    return Context(kScriptDsn, values);
  }

  static std::vector<std::string> Log() { return OdbcEnv::Get().CallLog(); }

  // Busy, idle and open connections as "busy/idle/open".
  static std::string Counts(GDBContext& context) {
    return std::to_string(context.GetBusyCount()) + "/" + std::to_string(context.GetIdleCount()) + "/" +
           std::to_string(context.GetConnectionCount());
  }
};

TEST_F(PoolTest, LimitCountsOpenConnectionsNotHandedOutOnes) {
  refptr<GDBContext> context = Scripted("", "\"Connections Limit\"=dword:00000002\n");
  GDBConn* first = context->GetDBConn(nullptr, false, "");
  GDBConn* second = context->GetDBConn(nullptr, false, "");
  EXPECT_EQ("2/0/2", Counts(*context));
  EXPECT_EQ("D016", CodeOf(Catch([&] { context->GetDBConn(nullptr, false, ""); })));

  // A pooled connection keeps its unit: the idle one is handed out again,
  // but a third open connection still cannot be made.
  context->ReleaseDBConn(first, -1, false);
  EXPECT_EQ("1/1/2", Counts(*context));
  GDBConn* again = context->GetDBConn(nullptr, false, "");
  EXPECT_EQ(first, again);
  EXPECT_EQ("D016", CodeOf(Catch([&] { context->GetDBConn(nullptr, false, ""); })));

  // A closed connection gives its unit back.
  context->ReleaseDBConn(second, 0, false);
  EXPECT_EQ("1/0/1", Counts(*context));
  GDBConn* third = context->GetDBConn(nullptr, false, "");
  EXPECT_EQ("2/0/2", Counts(*context));
  EXPECT_EQ(2, context->GetPeak());
  context->ReleaseDBConn(again, -1, false);
  context->ReleaseDBConn(third, -1, false);
  EXPECT_EQ("0/2/2", Counts(*context));
  EXPECT_EQ(1, context->RefCount()) << "every hand-out's reference is dropped again";
}

// Connections opened at once to a new SQLite database (the test source
// keeps its journal in write-ahead mode) all open: one setting up the
// journal makes the others wait their time-out, not fail as locked.
TEST_F(PoolTest, SqliteConnectionsOpenedAtOnceAllOpen) {
  constexpr int kUsers = 12;
  // Valgrind runs one thread at a time, so there the rounds only check the
  // memory accesses of the paths the other builds race through 40 times.
  const int kRounds = platform::RunsUnderValgrind() ? 10 : 40;
  refptr<GDBContext> context = Context(kSqliteDsn, "\"Connections Limit\"=dword:0000000c\n");
  context->SetConnectionWait(GDBContext::kConnectionWaitMs);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // An empty database, its journal not set up yet.
    const std::string database = OdbcEnv::Get().sqlite_database();
    std::remove((database + "-wal").c_str());
    std::remove((database + "-shm").c_str());
    std::ofstream(database, std::ios::trunc).close();
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<GDBConn*> opened(kUsers, nullptr);
    std::latch start(kUsers);
    std::vector<std::thread> users;
    for (int i = 0; i < kUsers; ++i) {
      users.emplace_back([&, i] {
        GThread::Current(true);
        start.arrive_and_wait();
        GExcHolder failure = Catch([&] { opened[i] = context->GetDBConn(nullptr, false, ""); });
        if (failure) {
          std::lock_guard<std::mutex> lock(mutex);
          failures.push_back(CodeOf(failure) + " " + failure->GetMessage()->GetText().c_str());
        }
      });
    }
    for (std::thread& user : users) user.join();
    EXPECT_THAT(failures, ::testing::IsEmpty());
    // Closed, so that the next round opens afresh.
    for (GDBConn* connection : opened) {
      if (connection) context->ReleaseDBConn(connection, 0, false);
    }
  }
}

TEST_F(PoolTest, AConnectionGivenBackServesAWaitingHandOut) {
  // Eight users of a pool of three, each holding its connection for 200 ms:
  // those that find the pool exhausted are served, in turn, by the
  // connections the others give back, long before the engine's wait ends.
  constexpr int kUsers = 8;
  constexpr int kLimit = 3;
  refptr<GDBContext> context = Context(kSqliteDsn, "\"Connections Limit\"=dword:00000003\n");
  context->SetConnectionWait(GDBContext::kConnectionWaitMs);
  std::atomic<int> served{0};
  std::atomic<int> failed{0};
  std::atomic<int> most_out{0};
  std::atomic<int> out{0};
  std::latch start(kUsers);
  std::vector<std::thread> users;
  for (int i = 0; i < kUsers; ++i) {
    users.emplace_back([&] {
      GThread::Current(true);
      start.arrive_and_wait();
      GExcHolder failure = Catch([&] {
        GDBConn* connection = context->GetDBConn(nullptr, false, "");
        const int now_out = ++out;
        for (int seen = most_out.load(); now_out > seen && !most_out.compare_exchange_weak(seen, now_out);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        --out;
        context->ReleaseDBConn(connection, -1, false);
        ++served;
      });
      if (failure) ++failed;
    });
  }
  for (std::thread& user : users) user.join();
  EXPECT_EQ(served.load(), kUsers);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(most_out.load(), kLimit);
  EXPECT_EQ(context->GetPeak(), kLimit);
  EXPECT_EQ("0/3/3", Counts(*context));
  EXPECT_EQ(1, context->RefCount()) << "every hand-out's reference is dropped again";
}

TEST_F(PoolTest, HooksRunAroundConnectionsAndTransactions) {
  const std::string hooks =
      "\"trans_init\"=\"SET ti\"\n\"conn_init\"=\"SET ci\"\n\"conn_exit\"=\"SET ce\"\n\"trans_exit\"=\"SET te\"\n";
  const struct {
    bool transaction;
    std::vector<std::string> statements;
  } cases[] = {
      {true, {"SQLExecDirect SET ti", "SQLExecDirect SET ci", "SQLExecDirect SET ce", "SQLExecDirect SET te"}},
      {false, {"SQLExecDirect SET ci", "SQLExecDirect SET ce"}},
  };
  for (const auto& test : cases) {
    refptr<GDBContext> context = Scripted("sql-prefix SET\n", hooks);
    GDBConn* connection = context->GetDBConn(nullptr, test.transaction, "");
    context->ReleaseDBConn(connection, -1, test.transaction);
    std::vector<std::string> executed;
    for (const std::string& line : Log()) {
      if (line.rfind("SQLExecDirect", 0) == 0) executed.push_back(line);
    }
    EXPECT_EQ(test.statements, executed) << "transaction " << test.transaction;
  }
}

TEST_F(PoolTest, HooksExpandTheRequestsValuesUnescaped) {
  refptr<GScope> scope = new GScope("hooks", "", false, false);
  scope->SetVar("who", ZenItem::String("O'Brien").get());
  GHttpRequest* request = GThread::Current(true)->GetRequest();
  request->PushScope(scope.get());
  refptr<GDBContext> context = Scripted("sql-prefix SET\n", "\"conn_init\"=\"SET user = '$who'\"\n");
  GDBConn* connection = context->GetDBConn(nullptr, false, "");
  context->ReleaseDBConn(connection, -1, false);
  request->PopScope();
  EXPECT_EQ(1, CountLines(Log(), "SQLExecDirect SET user = 'O'Brien'"));
}

TEST_F(PoolTest, HookOfBlanksRunsNothing) {
  refptr<GDBContext> context = Scripted("", "\"conn_init\"=\" \t \"\n\"conn_exit\"=\"\"\n");
  GDBConn* connection = context->GetDBConn(nullptr, true, "");
  context->ReleaseDBConn(connection, -1, true);
  for (const std::string& line : Log()) EXPECT_NE(0u, line.rfind("SQLExecDirect", 0)) << line;
}

TEST_F(PoolTest, FailingHooksCloseTheConnectionAndLeakNothing) {
  const char* failing = "sql-prefix SET\n  error 42000 7 hook refused\n";
  // With a limit of one, a leaked unit would turn the next failure into D016.
  refptr<GDBContext> on_hand_out = Scripted(failing,
                                            "\"Connections Limit\"=dword:00000001\n\"trans_init\"=\"SET ti\"\n");
  for (int attempt = 0; attempt < 3; ++attempt) {
    GExcHolder failure = Catch([&] { on_hand_out->GetDBConn(nullptr, true, ""); });
    EXPECT_EQ("D019", CodeOf(failure)) << attempt;
    EXPECT_EQ("0/0/0", Counts(*on_hand_out));
  }
  EXPECT_EQ(3, CountLines(Log(), "SQLDisconnect"));
  EXPECT_EQ(1, on_hand_out->RefCount());

  refptr<GDBContext> on_release = Scripted(failing,
                                           "\"Connections Limit\"=dword:00000001\n\"conn_exit\"=\"SET ce\"\n");
  for (int attempt = 0; attempt < 3; ++attempt) {
    GDBConn* connection = on_release->GetDBConn(nullptr, false, "");
    EXPECT_EQ("D019", CodeOf(Catch([&] { on_release->ReleaseDBConn(connection, -1, false); }))) << attempt;
    EXPECT_EQ("0/0/0", Counts(*on_release));
  }
  EXPECT_EQ(1, on_release->RefCount());
}

TEST_F(PoolTest, SnapshotSacrificesAnIdleConnectionOnlyAtTheLimit) {
  const struct {
    const char* limit;
    const char* counts;  // after the snapshot connection was handed out
    int disconnects;
  } cases[] = {
      {"00000001", "1/0/1", 1},
      {"00000002", "1/1/2", 0},
  };
  for (const auto& test : cases) {
    refptr<GDBContext> context = Scripted("", std::string("\"Connections Limit\"=dword:") + test.limit + "\n");
    GDBConn* committed = context->GetDBConn(nullptr, false, "committed");
    context->ReleaseDBConn(committed, -1, false);
    GDBConn* snapshot = context->GetDBConn(nullptr, false, "snapshot");
    EXPECT_EQ(0x20, snapshot->GetCurrentIsolation());
    EXPECT_EQ(test.counts, Counts(*context)) << "limit " << test.limit;
    EXPECT_EQ(test.disconnects, CountLines(Log(), "SQLDisconnect")) << "limit " << test.limit;
    EXPECT_EQ(1, CountLines(Log(), "SQLSetConnectAttr 1227 32"));
    context->ReleaseDBConn(snapshot, -1, false);
  }
}

TEST_F(PoolTest, IdleConnectionsServeOtherLevelsAndSnapshotOnlyFromItsOwn) {
  refptr<GDBContext> context = Scripted("");
  GDBConn* snapshot = context->GetDBConn(nullptr, false, "snapshot");
  context->ReleaseDBConn(snapshot, -1, false);
  GDBConn* committed = context->GetDBConn(nullptr, false, "committed");
  EXPECT_EQ(snapshot, committed) << "any other level takes the first idle connection";
  EXPECT_EQ(SQL_TXN_READ_COMMITTED, committed->GetCurrentIsolation());
  EXPECT_EQ("1/0/1", Counts(*context));
  context->ReleaseDBConn(committed, -1, false);
}

TEST_F(PoolTest, IsolationNamesTheDriverLacksAreRefused) {
  refptr<GDBContext> context = Scripted("info SQL_TXN_ISOLATION_OPTION 2\n");
  context->Init(nullptr);
  const struct {
    const char* name;
    const char* logged;
  } cases[] = {
      {"uncommited", "0xFFFFFFFF is not a valid isolation level"},
      {"Serializable", "0x8 is not a valid isolation level"},
  };
  for (const auto& test : cases) {
    GExcHolder failure = Catch([&] { context->GetDBConn(nullptr, false, test.name); });
    EXPECT_EQ("D033", CodeOf(failure));
    EXPECT_EQ(test.name, ParamOf(failure, "isolation"));
    EXPECT_EQ("pool", ParamOf(failure, "context"));
    EXPECT_NE(std::string::npos, ErrorLog().find(test.logged)) << test.name;
  }
  EXPECT_EQ("0/1/1", Counts(*context)) << "only Init's connection was opened";
}

TEST_F(PoolTest, ExcelConnectionsArePooledOnlyWhenAsked) {
  const struct {
    const char* dbms;
    int pool_mode;
    const char* counts;
  } cases[] = {
      {"EXCEL", -1, "0/0/0"}, {"excel", -1, "0/0/0"},         {"EXCEL", 1, "0/1/1"},
      {"FennorScript", -1, "0/1/1"}, {"FennorScript", 0, "0/0/0"},
  };
  for (const auto& test : cases) {
    refptr<GDBContext> context = Scripted(std::string("info SQL_DBMS_NAME ") + test.dbms + "\n");
    GDBConn* connection = context->GetDBConn(nullptr, false, "");
    context->ReleaseDBConn(connection, test.pool_mode, false);
    EXPECT_EQ(test.counts, Counts(*context)) << test.dbms << " " << test.pool_mode;
  }
}

TEST_F(PoolTest, BrokenConnectionIsReplacedOnItsUnit) {
  refptr<GDBContext> context = Scripted("", "\"Connections Limit\"=dword:00000001\n");
  GDBConn* connection = context->GetDBConn(nullptr, false, "");
  context->ReleaseDBConn(connection, -1, false);
  connection->SetBroken(true);  // idle in the pool, the link found gone
  GDBConn* replacement = context->GetDBConn(nullptr, false, "");
  EXPECT_FALSE(replacement->IsBroken());
  EXPECT_EQ(1, CountLines(Log(), "SQLDisconnect"));
  EXPECT_EQ(2, CountLines(Log(), std::string("SQLConnect ") + kScriptDsn));
  EXPECT_EQ("1/0/1", Counts(*context));
  context->ReleaseDBConn(replacement, -1, false);
}

TEST_F(PoolTest, BrokenReplacementGivesD020AndLeaksNothing) {
  // A link that cannot leave auto-commit is not fit for transactions.
  refptr<GDBContext> context =
      Scripted("option connect SQL_AUTOCOMMIT refuse\n", "\"Connections Limit\"=dword:00000001\n");
  for (int attempt = 0; attempt < 2; ++attempt) {
    GExcHolder failure = Catch([&] { context->GetDBConn(nullptr, false, ""); });
    EXPECT_EQ("D020", CodeOf(failure)) << attempt;
    EXPECT_EQ(kScriptDsn, ParamOf(failure, "source"));
    EXPECT_EQ("The connection seems to be broken", ParamOf(failure, "message"));
    EXPECT_EQ("0/0/0", Counts(*context));
  }
  EXPECT_EQ(4, CountLines(Log(), "SQLDisconnect")) << "each attempt closed both connections";
}

TEST_F(PoolTest, FailedConnectGivesItsUnitBackAndNamesTheContext) {
  refptr<GDBContext> context = Scripted("connect-error 28000 1 login refused\n",
                                        "\"Connections Limit\"=dword:00000001\n");
  for (int attempt = 0; attempt < 2; ++attempt) {
    GExcHolder failure = Catch([&] { context->GetDBConn(nullptr, false, ""); });
    EXPECT_EQ("D020", CodeOf(failure)) << attempt;
    EXPECT_EQ("pool", ParamOf(failure, "context"));
  }
  EXPECT_EQ("0/0/0", Counts(*context));
}

TEST_F(PoolTest, GCClosesIdleConnectionsByTheEngineTime) {
  refptr<GDBContext> context = Scripted("");
  GDBConn* connection = context->GetDBConn(nullptr, false, "");
  context->ReleaseDBConn(connection, -1, false);
  const int64_t last_use = connection->GetLastUse();
  global_->SetNow(last_use + GDBContext::kStaleSeconds);
  context->GC();
  EXPECT_EQ("0/1/1", Counts(*context));
  global_->SetNow(last_use + GDBContext::kStaleSeconds + 1);
  context->GC();
  EXPECT_EQ("0/0/0", Counts(*context));
  EXPECT_EQ(1, CountLines(Log(), "SQLDisconnect"));
}

// SQLite ignores "PRAGMA foreign_keys" inside a transaction, and its driver
// opens one before every statement while auto-commit is off; a switch that
// holds inside one shows the hook at work on the connection.
TEST_F(PoolTest, ConnInitHookTakesEffectOnSqlite) {
  {
    refptr<GDBContext> setup = Context(kSqliteDsn);
    GDBConn* connection = setup->GetDBConn(nullptr, false, "");
    {
      GDBStmt statement(connection);
      statement.ExecDirect("CREATE TABLE IF NOT EXISTS pool_rows (id INTEGER PRIMARY KEY)");
    }
    connection->Commit();
    setup->ReleaseDBConn(connection, -1, false);
  }
  const struct {
    const char* hook;
    const char* code;  // of an insert
  } cases[] = {
      {"", ""},
      {"\"conn_init\"=\"PRAGMA query_only=1\"\n\"conn_exit\"=\"PRAGMA query_only=0\"\n", "D019"},
  };
  for (const auto& test : cases) {
    refptr<GDBContext> context = Context(kSqliteDsn, test.hook);
    GDBConn* connection = context->GetDBConn(nullptr, false, "");
    GExcHolder failure = Catch([&] {
      GDBStmt statement(connection);
      statement.ExecDirect("INSERT INTO pool_rows (id) VALUES (NULL)");
    });
    EXPECT_EQ(test.code, CodeOf(failure)) << test.hook;
    connection->Rollback();
    context->ReleaseDBConn(connection, -1, false);
  }
}

}  // namespace
}  // namespace testing_support
