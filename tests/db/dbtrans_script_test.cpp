// Transaction levels and statements as the driver sees them (the scripted
// driver's call log): a level that ran nothing ends without a commit or
// rollback, a deadlock priority is undone before the connection goes back,
// asynchronous execution counts only when the option reads back on, and a
// refused query time-out is given up for good.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/db/dbstmt.h"
#include "common/db/dbtrans.h"
#include "tests/db/db_fixture.h"

namespace testing_support {
namespace {

class ScriptedTransTest : public DbTest {
 protected:
  // The thread's context of this test's engine (a new engine gives the
  // thread a new context).
  void SetUp() override {
    DbTest::SetUp();
    thread_ = GThread::Current(true);
  }

  // The default context "main" on the scripted driver, the script written
  // first; the context is made (its set-up runs statements of its own) and
  // the log counts from here on.
  refptr<GDBContext> UseScript(const std::string& script, const std::string& values = "") {
    OdbcEnv::Get().WriteScript(script);
    UseRegistry(ContextSection("main", std::string("\"Database Source\"=\"") + kScriptDsn + "\"\n" + values));
    global_->SetDefaultContextName("main");
    refptr<GDBContext> context = global_->GetDBContext(nullptr, "", false);
    start_ = OdbcEnv::Get().CallLog().size();
    return context;
  }

  // The calls since the context was made.
  std::vector<std::string> Log() const {
    std::vector<std::string> log = OdbcEnv::Get().CallLog();
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(start_));
    return log;
  }

  // Where line first appears in the log (the log's size when absent).
  static size_t Position(const std::vector<std::string>& log, const std::string& line) {
    return static_cast<size_t>(std::find(log.begin(), log.end(), line) - log.begin());
  }

  GThread* thread_ = nullptr;
  size_t start_ = 0;
};

TEST_F(ScriptedTransTest, LevelThatRanNothingEndsWithoutSQLEndTran) {
  UseScript("");
  ASSERT_TRUE(thread_->BeginTransaction2(nullptr, "", ""));
  thread_->BeginTransaction(thread_->GetTransaction());
  EXPECT_TRUE(thread_->EndTransaction());
  EXPECT_TRUE(thread_->EndTransaction());
  const std::vector<std::string> log = Log();
  EXPECT_EQ(0, CountLines(log, "SQLEndTran COMMIT"));
  EXPECT_EQ(0, CountLines(log, "SQLEndTran ROLLBACK"));
  EXPECT_EQ(1, global_->GetDBContext(nullptr, "", false)->GetIdleCount()) << "the connection is pooled";
}

TEST_F(ScriptedTransTest, DeadlockPriorityIsUndoneBeforeTheConnectionReturns) {
  UseScript("sql-prefix SET DEADLOCK_PRIORITY\n");
  ASSERT_TRUE(thread_->BeginTransaction2(nullptr, "", ""));
  // A joined level sets it: the root, which owns the connection, undoes it.
  thread_->BeginTransaction(thread_->GetTransaction())->SetDeadlockPriority("LOW");
  thread_->EndTransaction();
  thread_->EndTransaction();
  const std::vector<std::string> log = Log();
  const size_t low = Position(log, "SQLExecDirect SET DEADLOCK_PRIORITY LOW");
  const size_t normal = Position(log, "SQLExecDirect SET DEADLOCK_PRIORITY NORMAL");
  ASSERT_LT(low, log.size());
  ASSERT_LT(normal, log.size()) << "the priority is reset";
  EXPECT_LT(low, Position(log, "SQLEndTran COMMIT"));
  EXPECT_LT(Position(log, "SQLEndTran COMMIT"), normal) << "after the commit, before the release";
}

TEST_F(ScriptedTransTest, IsolationOfARunningTransactionGoesToTheRootConnection) {
  UseScript("");
  ASSERT_TRUE(thread_->BeginTransaction2(nullptr, "", ""));
  GDBTransaction* joined = thread_->BeginTransaction(thread_->GetTransaction());
  joined->SetIsolation("Serializable");
  EXPECT_EQ(1, CountLines(Log(), "SQLSetConnectAttr SQL_TXN_ISOLATION 8"));
  EXPECT_EQ("D033", CodeOf(Catch([&] { joined->SetIsolation("chaos"); })));
  thread_->EndTransaction();
  thread_->EndTransaction();
}

// How the driver answers the asynchronous options, and the mode and
// switch-off calls that follow.
struct AsyncCase {
  const char* name;
  const char* script;
  int mode;
  const char* switched_off;  // "" none
};

void PrintTo(const AsyncCase& test, std::ostream* out) { *out << test.name; }

class AsyncTest : public ScriptedTransTest, public ::testing::WithParamInterface<AsyncCase> {};

TEST_P(AsyncTest, OnlyAnOptionThatReadsBackOnCounts) {
  const AsyncCase& test = GetParam();
  refptr<GDBContext> context = UseScript(test.script);
  GDBConn* connection = context->GetDBConn(nullptr, false, "");
  {
    GDBStmt statement(connection);
    EXPECT_EQ(test.mode, statement.GetAsyncMode());
    const std::vector<GDBStmt*> registered = thread_->GetDBStatements();
    EXPECT_EQ(test.mode == 3, std::find(registered.begin(), registered.end(), &statement) != registered.end());
  }
  EXPECT_TRUE(thread_->GetDBStatements().empty()) << "unregistered at the end";
  const std::vector<std::string> log = Log();
  for (const char* off : {"SQLSetStmtAttr SQL_ASYNC_ENABLE 0", "SQLSetConnectAttr SQL_ASYNC_ENABLE 0"}) {
    EXPECT_EQ(std::string(test.switched_off) == off ? 1 : 0, CountLines(log, off)) << off;
  }
  context->ReleaseDBConn(connection, -1, false);
}

const AsyncCase kAsyncCases[] = {
    {"StatementOption", "", 1, "SQLSetStmtAttr SQL_ASYNC_ENABLE 0"},
    {"StatementOptionChangedConnectionAccepts", "option statement SQL_ASYNC_ENABLE 01S02\n", 2,
     "SQLSetConnectAttr SQL_ASYNC_ENABLE 0"},
    {"StatementRefusedConnectionChanged",
     "option statement SQL_ASYNC_ENABLE refuse\noption connect SQL_ASYNC_ENABLE 01S02\n", 3, ""},
    {"BothRefused", "option statement SQL_ASYNC_ENABLE refuse\noption connect SQL_ASYNC_ENABLE refuse\n", 3, ""},
};

INSTANTIATE_TEST_SUITE_P(Options, AsyncTest, ::testing::ValuesIn(kAsyncCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScriptedTransTest, RefusedQueryTimeoutIsGivenUpForGood) {
  // The context's own set-up runs the first statement.
  refptr<GDBContext> context = UseScript("option statement SQL_QUERY_TIMEOUT refuse\n");
  {
    GDBStmt first(false, nullptr);
    GDBStmt second(true, nullptr);
  }
  EXPECT_EQ(1, CountLines(OdbcEnv::Get().CallLog(), "SQLSetStmtAttr SQL_QUERY_TIMEOUT 60")) << "no later attempt";
  EXPECT_EQ(0, CountLines(Log(), "SQLSetStmtAttr SQL_QUERY_TIMEOUT 60"));
  EXPECT_EQ(-1, context->GetQueryTimeout());
  const std::string log = ErrorLog();
  EXPECT_NE(std::string::npos, log.find("GDBStmt::GDBStmt: Couldn't set a query-timeout. (context main)"));
  context->CheckSanity();
  EXPECT_EQ(std::string::npos, ErrorLog().find("W012")) << "the change went through the self-check";
}

TEST_F(ScriptedTransTest, TransactionTimeoutWinsOverTheContexts) {
  UseScript("", "\"Query Timeout\"=dword:0000001e\n");
  ASSERT_TRUE(thread_->BeginTransaction2(nullptr, "", ""));
  thread_->GetTransaction()->SetQueryTimeout(7);
  { GDBStmt joined(true, nullptr); }
  { GDBStmt given(true, nullptr, nullptr, 9); }
  thread_->EndTransaction();
  { GDBStmt own(false, nullptr); }
  const std::vector<std::string> log = Log();
  EXPECT_EQ(1, CountLines(log, "SQLSetStmtAttr SQL_QUERY_TIMEOUT 7"));
  EXPECT_EQ(1, CountLines(log, "SQLSetStmtAttr SQL_QUERY_TIMEOUT 9"));
  EXPECT_EQ(1, CountLines(log, "SQLSetStmtAttr SQL_QUERY_TIMEOUT 30")) << "a level of its own: the context's";
}

}  // namespace
}  // namespace testing_support
