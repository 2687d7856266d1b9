// What a request leaves on its thread is cleaned at the next SetReq: open
// transaction levels are rolled back with a log line, statements still
// registered are logged with their last SQL.
#include <gtest/gtest.h>

#include <sqlext.h>

#include <algorithm>
#include <memory>
#include <string>

#include "common/db/dbstmt.h"
#include "common/db/dbtrans.h"
#include "common/host/thread.h"
#include "tests/base/engine_fixture.h"
#include "tests/db/sqlite_file.h"
#include "tests/temp_dir.h"

namespace {

class SetReqTest : public EngineTest {
 protected:
  // The rows of table t as a new connection of the default context sees
  // them.
  static long Rows() {
    GDBStmt statement(false, nullptr);
    statement.ExecDirect("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(statement.Fetch());
    SQLINTEGER count = -1;
    statement.GetData(1, SQL_C_SLONG, &count, sizeof(count));
    statement.GetConnection()->Commit();
    return count;
  }

  testing_support::TempDir dir_{"fennor_setreq_"};
};

TEST_F(SetReqTest, LeftoverLevelsRollBackAndStatementsAreLoggedWithTheirSQL) {
  testing_support::SqliteFileContext(*global_, dir_ / "setreq.db", {"CREATE TABLE t (id INTEGER PRIMARY KEY)"});
  GThread* thread = GThread::Current(true);
  GDBTransaction* outer = thread->BeginTransaction2(nullptr, "", "");
  ASSERT_TRUE(outer);
  thread->BeginTransaction(outer);
  auto statement = std::make_unique<GDBStmt>(true, nullptr);
  statement->ExecDirect("INSERT INTO t (id) VALUES (1)");
  const std::vector<GDBStmt*> registered = thread->GetDBStatements();
  ASSERT_NE(std::find(registered.begin(), registered.end(), statement.get()), registered.end())
      << "the driver runs statements synchronously: the thread registers them";

  thread->SetReq();
  EXPECT_EQ(thread->GetTransaction(), nullptr) << "every level left is ended";
  const std::string log = ErrorLog();
  EXPECT_NE(log.find(GStr::Printf("GThread::SetReq: Active transaction found -- ROLLBACK (threadid = %lX)",
                                  thread->GetThreadId())
                         .c_str()),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Did not expect to find an active dbstatement here!\nLast SQL statement:\n"
                     "INSERT INTO t (id) VALUES (1)"),
            std::string::npos)
      << log;
  EXPECT_EQ(thread->GetDBStatements().size(), 1u) << "a statement is logged, not closed";
  statement.reset();
  EXPECT_EQ(Rows(), 0) << "the insert was rolled back";
  EXPECT_EQ(thread->GetExceptionCount(), 0);
}

TEST_F(SetReqTest, NothingLeftNothingLogged) {
  GThread::Current(true)->SetReq();
  EXPECT_EQ(ErrorLog(), "");
}

}  // namespace
