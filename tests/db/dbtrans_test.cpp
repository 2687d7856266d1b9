// Nested transactions and statements for ordinary work, against SQLite and
// PostgreSQL: what a joined level and the outermost level commit, the
// tables the commit marks dirty in the object cache, rollbacks that leave
// the cache alone, statements that open a level of their own, the levels
// statements find by context name, and schema changes. The scripted driver
// shows the calls that reach the driver.
#include <gtest/gtest.h>

#include <sqlext.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "common/base/errorlog.h"
#include "common/cache/cache.h"
#include "common/db/dbstmt.h"
#include "common/db/dbtable.h"
#include "common/db/dbtrans.h"
#include "tests/db/db_fixture.h"
#include "tests/db/direct_sql.h"

namespace testing_support {
namespace {

// The tables of this test process (test processes that run at once share
// the PostgreSQL database): t, and t2 that a test creates.
const std::string kT = "t" + std::to_string(::getpid());
const std::string kT2 = kT + "_new";

// The rows of table t as another connection sees them (committed only).
int CommittedRows(const char* dsn) { return std::stoi(QueryDirect(dsn, "SELECT COUNT(*) FROM " + kT)); }

// The contexts "main" (the default) and "other" on one data source, with
// an empty table t.
class TransTest : public DbTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (std::string(GetParam()) == kPostgresDsn) {
      ASSERT_TRUE(OdbcEnv::PostgresRunning());
    }
    RunDirect(GetParam(), "DROP TABLE IF EXISTS " + kT);
    RunDirect(GetParam(), "DROP TABLE IF EXISTS " + kT2);
    RunDirect(GetParam(), "CREATE TABLE " + kT + " (id INTEGER PRIMARY KEY, n INTEGER)");
    const std::string source = std::string("\"Database Source\"=\"") + GetParam() + "\"\n";
    UseRegistry(ContextSection("main", source) + ContextSection("other", source));
    global_->SetDefaultContextName("main");
    thread_ = GThread::Current(true);
  }

  void TearDown() override {
    EXPECT_EQ(nullptr, thread_->GetTransaction()) << "every level is ended";
    while (thread_->GetTransaction()) thread_->EndTransaction();
    DbTest::TearDown();
  }

  // A cached object that uses the placeholder of table t.
  refptr<GCacheObj> PageUsingT() {
    refptr<GCacheObj> page =
        global_->GetCache()->GetObj("page", nullptr, [](const char* name, const char*) -> GCacheObj* {
          return new GCacheObj(name, nullptr);
        }, true);
    page->Uses(kT.c_str(), nullptr, GThread::NewCacheObj);
    page->Flush();
    return page;
  }

  // Inserts a row through a statement of the current transaction and
  // records the write.
  static void Insert(int id) {
    GDBStmt statement(true, nullptr);
    statement.ExecDirect(GStr::Printf("INSERT INTO %s (id, n) VALUES (%d, 1)", kT.c_str(), id), 0, nullptr);
    statement.AddRowsAffected(1);
  }

  GThread* thread_ = nullptr;
};

TEST_P(TransTest, OnlyTheOutermostLevelCommitsAndDirtiesTheWrittenTablesOnce) {
  refptr<GCacheObj> page = PageUsingT();
  GDBTransaction* outer = thread_->BeginTransaction2(nullptr, "", "");
  ASSERT_TRUE(outer);
  GDBTransaction* joined = thread_->BeginTransaction(outer);
  EXPECT_EQ(nullptr, joined->GetConn() == outer->GetConn() ? nullptr : joined) << "a joined level uses the root's";
  Insert(1);
  Insert(2);
  EXPECT_EQ(std::vector<GStr>{kT.c_str()}, outer->GetDirtyTables()) << "a table is recorded once, in the root";
  refptr<ZenItem> info = joined->GetInfo();
  ASSERT_EQ(1, info->GetData()->ListCount());
  EXPECT_EQ(kT.c_str(), info->GetListItem(0)->GetCStr());

  joined->Commit();
  EXPECT_TRUE(thread_->EndTransaction());
  EXPECT_EQ(0, CommittedRows(GetParam())) << "a joined level commits nothing";
  EXPECT_FALSE(page->IsExpired());

  EXPECT_TRUE(thread_->EndTransaction());
  EXPECT_EQ(2, CommittedRows(GetParam()));
  EXPECT_TRUE(page->IsExpired()) << "the user of t expires with the commit";
  EXPECT_FALSE(thread_->EndTransaction()) << "no level left";
}

// A mark recorded for the commit of a level on which no statement ran (a
// page's cache_dirty inside a transaction) is made by the commit and
// dropped by a rollback, also when a commit follows the rollback.
TEST_P(TransTest, MarksWithoutStatementsFollowTheCommitOrTheRollback) {
  struct Case {
    const char* steps;  // c: commit, r: rollback, before the level ends
    bool expired;
  } cases[] = {{"", true}, {"c", true}, {"r", false}, {"rc", false}};
  for (const Case& c : cases) {
    refptr<GCacheObj> page = PageUsingT();
    ASSERT_FALSE(page->IsExpired());
    GDBTransaction* root = thread_->BeginTransaction2(nullptr, "", "");
    ASSERT_TRUE(root);
    thread_->SetDirty(kT.c_str());
    EXPECT_FALSE(page->IsExpired()) << "the mark waits for the commit";
    for (const char* step = c.steps; *step; ++step) {
      if (*step == 'c') thread_->CommitTransaction();
      if (*step == 'r') thread_->RollbackTransaction();
    }
    thread_->EndTransaction();
    EXPECT_EQ(page->IsExpired(), c.expired) << "steps '" << c.steps << "'";
  }
}

TEST_P(TransTest, CountedErrorRollsBackAndLeavesTheCacheAlone) {
  refptr<GCacheObj> page = PageUsingT();
  GDBTransaction* root = thread_->BeginTransaction2(nullptr, "", "");
  ASSERT_TRUE(root);
  thread_->BeginTransaction(root);
  Insert(1);
  EXPECT_EQ(std::vector<GStr>{kT.c_str()}, root->GetDirtyTables()) << "the write was seen: a commit would dirty t";
  EXPECT_EQ(nullptr, thread_->JoinTransaction()) << "only the outermost level is returned";
  thread_->EndTransaction();
  EXPECT_EQ(1, thread_->GetTransaction()->GetErrorCount());
  thread_->EndTransaction();
  EXPECT_EQ(0, CommittedRows(GetParam()));
  EXPECT_FALSE(page->IsExpired());
}

TEST_P(TransTest, OwnLevelKeepsOnlyWhatTheOwnerCommitted) {
  {
    GDBStmt statement(false, nullptr);
    EXPECT_FALSE(statement.UsesTransaction());
    statement.ExecDirect(("INSERT INTO " + kT + " (id, n) VALUES (1, 1)").c_str(), 0, nullptr);
  }
  EXPECT_EQ(0, CommittedRows(GetParam()));
  {
    GDBStmt statement(false, nullptr);
    statement.ExecDirect(("INSERT INTO " + kT + " (id, n) VALUES (2, 1)").c_str(), 0, nullptr);
    statement.GetConnection()->Commit();
  }
  EXPECT_EQ(1, CommittedRows(GetParam()));
  EXPECT_EQ(nullptr, thread_->GetTransaction());
}

TEST_P(TransTest, StatementsFindTheirLevelByContextName) {
  GDBTransaction* outer = thread_->BeginTransaction2(nullptr, "", "");
  ASSERT_TRUE(outer);
  const struct {
    bool use_current_trans;
    const char* context;
    bool joins;
  } cases[] = {
      {true, nullptr, true},    {true, "", true},       {true, "MAIN", true},
      {true, "Default", true},  {false, nullptr, false}, {false, "main", false},
      {false, "other", false},
  };
  for (const auto& test : cases) {
    const std::string label = std::string(test.use_current_trans ? "current " : "own ") +
                              (test.context ? test.context : "(null)");
    GDBStmt statement(test.use_current_trans, test.context);
    EXPECT_EQ(test.joins, statement.UsesTransaction()) << label;
    EXPECT_EQ(test.joins, statement.GetConnection() == outer->GetConn()) << label;
    if (!test.joins) {
      EXPECT_NE(outer, thread_->GetTransaction()) << label << ": a level of its own";
      EXPECT_FALSE(thread_->GetTransaction()->IsJoinable()) << label;
    }
  }
  EXPECT_EQ(outer, thread_->GetTransaction()) << "own levels end with their statements";
  EXPECT_EQ("D015", CodeOf(Catch([] { GDBStmt statement(true, "other"); })));
  EXPECT_EQ("D015", CodeOf(Catch([] { GDBStmt statement(true, "nowhere"); })));
  EXPECT_EQ(outer, thread_->GetTransaction());
  thread_->EndTransaction();
}

TEST_P(TransTest, LevelWithoutJoinableAncestorIsOpenedForTheStatement) {
  // With use_current_trans and no level, the statement's own level stays
  // joinable: statements made while it lives join it.
  GDBStmt first(true, nullptr);
  EXPECT_FALSE(first.UsesTransaction());
  GDBStmt second(true, nullptr);
  EXPECT_TRUE(second.UsesTransaction());
  EXPECT_EQ(first.GetConnection(), second.GetConnection());
}

TEST_P(TransTest, SchemaChangeInATransactionRereadsTheTableAtCommit) {
  ASSERT_TRUE(thread_->BeginTransaction2(nullptr, "", ""));
  refptr<GDBContext> context = global_->GetDBContext("main", "", false);
  const size_t tables = context->GetTableCount();
  refptr<GCacheObj> placeholder = global_->GetCache()->GetObj(kT2.c_str(), nullptr, GThread::NewCacheObj, true);
  const int changes = placeholder->GetChanges();
  {
    GDBStmt statement(true, nullptr);
    statement.ExecDirect(("CREATE TABLE " + kT2 + " (id INTEGER)").c_str(), 0, nullptr);
    statement.AddRowsAffected(0);
  }
  EXPECT_EQ(std::vector<GStr>{kT2.c_str()}, thread_->GetTransaction()->GetSchemaChangedTables());
  EXPECT_EQ(changes, placeholder->GetChanges()) << "nothing before the commit";
  thread_->EndTransaction();
  EXPECT_EQ(tables + 1, context->GetTableCount()) << "the new table is in the context's map";
  EXPECT_EQ(changes + 1, placeholder->GetChanges()) << "the placeholder was notified";

  // Outside any transaction the change is only reported. (A line of its
  // own first: the log drops a text repeated within seconds.)
  LogError("outside a transaction");
  const std::string before = ErrorLog();
  GDBConn* connection = context->GetDBConn(nullptr, false, "");
  {
    GDBStmt statement(connection);
    statement.ExecDirect(("DROP TABLE " + kT2).c_str(), 0, nullptr);
    statement.AddRowsAffected(0);
  }
  connection->Commit();
  context->ReleaseDBConn(connection, -1, false);
  EXPECT_NE(std::string::npos,
            ErrorLog().find("Warning - table schema alteration detected without an active transaction!", before.size()));
  EXPECT_EQ(changes + 1, placeholder->GetChanges());
}

INSTANTIATE_TEST_SUITE_P(Drivers, TransTest, ::testing::Values(kSqliteDsn, kPostgresDsn),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace testing_support
