// Transactions against PostgreSQL where its server decides: two threads
// deadlocking on two rows (the victim retried or not by the deadlock mode),
// a repeatable-read conflict, a commit on a connection whose backend was
// terminated, and the driver's own query time-out.
#include <gtest/gtest.h>

#include <sqlext.h>

#include <atomic>
#include <chrono>
#include <future>
#include <unistd.h>

#include <string>
#include <thread>

#include "common/base/errorlog.h"
#include "common/cache/cache.h"
#include "common/db/dbstmt.h"
#include "common/db/dbtrans.h"
#include "common/request/httpreq.h"
#include "tests/db/db_fixture.h"
#include "tests/db/direct_sql.h"

namespace testing_support {
namespace {

// The table and functions of this test process (test processes that run
// at once share the database).
const std::string kD = "d" + std::to_string(::getpid());
const std::string kLockTwo = "lock_two_" + kD;
const std::string kLockTwoPatient = "lock_two_patient_" + kD;

// Counts how often text appears in the log.
int Occurrences(const std::string& log, const std::string& text) {
  int count = 0;
  for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++count;
  return count;
}

class PgTransTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_TRUE(OdbcEnv::PostgresRunning());
    RunDirect(kPostgresDsn, "DROP TABLE IF EXISTS " + kD + " CASCADE");
    RunDirect(kPostgresDsn, "CREATE TABLE " + kD + " (id INTEGER PRIMARY KEY, n INTEGER)");
    RunDirect(kPostgresDsn, "INSERT INTO " + kD + " VALUES (1, 0), (2, 0)");
    // Lock their two rows in the given order with a pause between. The
    // server looks for deadlocks after the wait of the caller's function,
    // so a caller of the first is the victim and a caller of the second
    // never is; the victim's short pause before its first
    // lock lets the other take the row its failed attempt gave up before
    // the retry asks for it.
    const struct {
      const std::string& name;
      const char* first_pause;
      const char* deadlock_timeout;
    } functions[] = {{kLockTwo, "0.1", "100ms"}, {kLockTwoPatient, "0", "10s"}};
    for (const auto& function : functions) {
      RunDirect(kPostgresDsn, "CREATE OR REPLACE FUNCTION " + function.name +
                "(a integer, b integer) RETURNS integer AS $$ BEGIN PERFORM pg_sleep(" + function.first_pause +
                "); UPDATE " + kD + " SET n = n + 1 WHERE id = a; PERFORM pg_sleep(0.5); UPDATE " + kD +
                " SET n = n + 1 WHERE id = b; RETURN 1; END $$ LANGUAGE plpgsql SET deadlock_timeout = '" +
                function.deadlock_timeout + "'");
    }
    UseRegistry(ContextSection("main", std::string("\"Database Source\"=\"") + kPostgresDsn + "\"\n" + extra_values_));
    global_->SetDefaultContextName("main");
  }

  // Runs one statement in a level of its own on a new thread, commits it
  // and returns the code it failed with ("" success).
  static std::future<std::string> RunOnThread(const std::string& sql, int deadlock_mode, const char* isolation,
                                              std::shared_future<void> go) {
    return std::async(std::launch::async, [sql, deadlock_mode, isolation, go] {
      go.wait();
      return CodeOf(Catch([&] {
        GDBStmt statement(false, nullptr, isolation);
        statement.ExecDirect(sql.c_str(), deadlock_mode, nullptr);
        statement.GetConnection()->Commit();
      }));
    });
  }

  std::string extra_values_;
};

TEST_F(PgTransTest, DeadlockVictimIsRetriedOnlyInModeOne) {
  const struct {
    int mode;
    const char* victim;  // its code
    int retries;
  } cases[] = {{1, "", 1}, {0, "D032", 0}};
  // Both threads find an idle connection, so they start their functions
  // together.
  refptr<GDBContext> context = global_->GetDBContext(nullptr, "", false);
  GDBConn* first = context->GetDBConn(nullptr, false, "");
  GDBConn* second = context->GetDBConn(nullptr, false, "");
  context->ReleaseDBConn(first, -1, false);
  context->ReleaseDBConn(second, -1, false);
  for (const auto& test : cases) {
    LogError("deadlock case");  // the log drops a repeated text
    const std::string before = ErrorLog();
    std::promise<void> start;
    std::shared_future<void> go = start.get_future().share();
    auto victim = RunOnThread("SELECT " + kLockTwo + "(1, 2)", test.mode, nullptr, go);
    auto other = RunOnThread("SELECT " + kLockTwoPatient + "(2, 1)", test.mode, nullptr, go);
    start.set_value();
    // The victim's retry waits for the other's commit.
    EXPECT_EQ(test.victim, victim.get()) << "mode " << test.mode;
    EXPECT_EQ("", other.get()) << "mode " << test.mode;
    const std::string log = ErrorLog().substr(before.size());
    EXPECT_EQ(test.retries, Occurrences(log, "Since this is the first statement in this transaction"))
        << "mode " << test.mode;
  }
}

TEST_F(PgTransTest, RepeatableReadConflictOfAFirstStatementIsRetriedOnce) {
  refptr<GDBContext> context = global_->GetDBContext(nullptr, "", false);
  GDBConn* holder = context->GetDBConn(nullptr, false, "");
  {
    GDBStmt statement(holder);
    statement.ExecDirect(("UPDATE " + kD + " SET n = 5 WHERE id = 1").c_str(), 0, nullptr);
  }
  LogError("conflict case");
  const std::string before = ErrorLog();
  std::promise<void> start;
  auto victim = RunOnThread("UPDATE " + kD + " SET n = n + 10 WHERE id = 1", 1, "repeatable", start.get_future().share());
  start.set_value();
  // The victim waits for the holder's row; the holder's commit then makes
  // its update a serialization failure. The server ends the victim's
  // transaction with its first statement, so the retry (the statement is
  // then no longer the first) runs on a fresh snapshot.
  const std::string waiting = "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE '%" +
                              kD + " SET n = n + 10%'";
  while (QueryDirect(kPostgresDsn, waiting) != "1") {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  holder->Commit();
  context->ReleaseDBConn(holder, -1, false);
  EXPECT_EQ("", victim.get());
  const std::string log = ErrorLog().substr(before.size());
  EXPECT_EQ(1, Occurrences(log, "automatically being retried")) << "two attempts";
  EXPECT_EQ("15", QueryDirect(kPostgresDsn, "SELECT n FROM " + kD + " WHERE id = 1")) << "the retry saw the holder's commit";
}

TEST_F(PgTransTest, CommitOnALostConnectionFailsFromTheEndAndDirtiesNothing) {
  refptr<GCacheObj> page = global_->GetCache()->GetObj("page", nullptr, GThread::NewCacheObj, true);
  page->Uses(kD.c_str(), nullptr, GThread::NewCacheObj);
  page->Flush();
  GThread* thread = GThread::Current(true);
  ASSERT_TRUE(thread->BeginTransaction2(nullptr, "", ""));
  std::string pid;
  {
    GDBStmt statement(true, nullptr);
    statement.ExecDirect(("UPDATE " + kD + " SET n = 7 WHERE id = 1").c_str(), 0, nullptr);
    statement.AddRowsAffected(1);
    statement.ExecDirect("SELECT pg_backend_pid()", 0, nullptr);
    char text[32] = "";
    SQLLEN length = 0;
    statement.BindCol(1, SQL_C_CHAR, text, sizeof text, &length);
    ASSERT_TRUE(statement.Fetch());
    pid = text;
  }
  RunDirect(kPostgresDsn, "SELECT pg_terminate_backend(" + pid + ")");
  {
    GDBStmt statement(true, nullptr);
    EXPECT_TRUE(Catch([&] { statement.ExecDirect("SELECT 1", 0, nullptr); }));
  }
  GExcHolder failure = Catch([&] { thread->EndTransaction(); });
  ASSERT_TRUE(failure);
  EXPECT_EQ("main", ParamOf(failure, "context"));
  EXPECT_EQ("08S01", ParamOf(failure, "status"));
  EXPECT_EQ(nullptr, thread->GetTransaction());
  EXPECT_FALSE(page->IsExpired()) << "nothing was committed";
  EXPECT_EQ("0", QueryDirect(kPostgresDsn, "SELECT n FROM " + kD + " WHERE id = 1"));
  EXPECT_EQ(0, global_->GetDBContext(nullptr, "", false)->GetConnectionCount()) << "the broken link is closed";
}

class PgTimeoutTest : public PgTransTest {
 protected:
  void SetUp() override {
    extra_values_ = "\"Query Timeout\"=dword:00000001\n";
    PgTransTest::SetUp();
  }
};

TEST_F(PgTimeoutTest, DriverTimeoutIsNotACancel) {
  GDBStmt statement(false, nullptr);
  GExcHolder failure = Catch([&] { statement.ExecDirect("SELECT pg_sleep(5)", 0, nullptr); });
  EXPECT_EQ("57014", ParamOf(failure, "status").substr(0, 5));
  EXPECT_EQ("D019", CodeOf(failure)) << "only a cancel of the engine's own is D035";
}

}  // namespace
}  // namespace testing_support
