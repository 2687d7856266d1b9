// The housekeeping cancel of a synchronous statement whose client went
// away, against SQLite and PostgreSQL (both answer that asynchronous
// execution is off, so their statements register with the thread): another
// thread's GThread::GC cancels the running query, the statement fails with
// D035 without an error-log entry, and its connection goes back to the pool
// in working order. Also the query log hand-off of ExecDirect.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "common/db/dbstmt.h"
#include "common/host/querylog.h"
#include "common/request/httpreq.h"
#include "tests/db/db_fixture.h"

namespace testing_support {
namespace {

// A data source and a query that runs far longer than any test may.
struct LongQuery {
  const char* dsn;
  const char* sql;
};

void PrintTo(const LongQuery& test, std::ostream* out) { *out << test.dsn; }

class CancelTest : public DbTest, public ::testing::WithParamInterface<LongQuery> {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (std::string(GetParam().dsn) == kPostgresDsn) {
      ASSERT_TRUE(OdbcEnv::PostgresRunning());
    }
    UseRegistry(ContextSection("main", std::string("\"Database Source\"=\"") + GetParam().dsn + "\"\n"));
    global_->SetDefaultContextName("main");
  }
};

TEST_P(CancelTest, HousekeepingCancelsTheQueryOfAGoneClient) {
  refptr<GDBContext> context = global_->GetDBContext(nullptr, "", false);
  std::promise<GThread*> started;
  std::promise<void> may_exit;
  std::atomic<bool> done{false};
  int async_mode = 0;
  std::string code;
  std::thread worker([&] {
    GThread* thread = GThread::Current(true);
    refptr<GHttpRequest> request = new GHttpRequest(thread, false);
    thread->SetRequest(request.get());
    started.set_value(thread);
    {
      GDBStmt statement(false, nullptr);
      async_mode = statement.GetAsyncMode();
      code = CodeOf(Catch([&] { statement.ExecDirect(GetParam().sql, 0, nullptr); }));
    }
    thread->SetRequest(nullptr);
    done = true;
    may_exit.get_future().wait();
  });
  GThread* thread = started.get_future().get();
  // The client goes away; the housekeeping passes until the query ends (a
  // pass before the query reached the driver cancels nothing).
  thread->GetRequest()->SetClientConnected(false);
  while (!done) {
    thread->GC();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  may_exit.set_value();
  worker.join();

  EXPECT_EQ(3, async_mode) << "the driver reads the asynchronous option back off";
  EXPECT_EQ("D035", code);
  EXPECT_EQ(std::string::npos, ErrorLog().find("D035")) << "a cancelled statement is traced, not logged";
  EXPECT_EQ(1, context->GetIdleCount()) << "the connection is back in the pool";
  GDBStmt statement(false, nullptr);
  statement.ExecDirect("SELECT 1", 0, nullptr);
  EXPECT_TRUE(statement.Fetch());
  EXPECT_EQ(1, context->GetConnectionCount()) << "and serves again";
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, CancelTest,
    ::testing::Values(LongQuery{kSqliteDsn,
                                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000000000) "
                                "SELECT COUNT(*) FROM c"},
                      LongQuery{kPostgresDsn, "SELECT pg_sleep(30)"}),
    [](const auto& info) { return std::string(info.param.dsn); });

class QueryLogTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    UseRegistry(ContextSection("main", std::string("\"Database Source\"=\"") + kSqliteDsn + "\"\n"));
    global_->SetDefaultContextName("main");
    global_->SetQueryLog(std::make_unique<DBQueryLog>());
  }
  void TearDown() override {
    GThread::Current(true)->GetRequest()->SetParam("querylog_min_duration", nullptr);
    DbTest::TearDown();
  }
};

TEST_F(QueryLogTest, ExecDirectIsLoggedFromTheMinimumDuration) {
  const struct {
    const char* minimum;  // null: unset
    size_t rows;
  } cases[] = {{"0", 1}, {nullptr, 0}, {"", 0}, {"600000", 0}};
  GHttpRequest* request = GThread::Current(true)->GetRequest();
  size_t logged = 0;
  for (const auto& test : cases) {
    request->SetParam("querylog_min_duration", test.minimum ? ZenItem::String(test.minimum).get() : nullptr);
    GDBStmt statement(false, nullptr);
    statement.ExecDirect("SELECT 1", 0, nullptr);
    statement.Prepare("SELECT 2");
    statement.Execute();
    logged += test.rows;
    EXPECT_EQ(logged, global_->GetQueryLog()->GetRows().size()) << (test.minimum ? test.minimum : "(unset)");
  }
  const DBQueryLogRow row = global_->GetQueryLog()->GetRows().at(0);
  EXPECT_TRUE(std::regex_match(row.timestamp.c_str(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")))
      << row.timestamp.c_str();
  EXPECT_GE(row.duration, 0);
  EXPECT_EQ("SELECT 1", row.query);
  EXPECT_EQ(GThread::Current(true)->GetCallStack(false), row.location);
  EXPECT_EQ(request->GetStartedText(), row.request_start);
}

}  // namespace
}  // namespace testing_support
