// The connection's cache of prepared statements on SQLite (read directly
// and through its ODBC driver) and PostgreSQL: a text run once runs
// directly, one run again is prepared and kept, and the cache stays right
// across schema changes (also those another connection makes), failures,
// commits and rollbacks, and within its bound.
#include <gtest/gtest.h>
#include <sqlext.h>

#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/db/dbstmt.h"
#include "common/db/dbtable.h"
#include "tests/db/db_fixture.h"

namespace testing_support {
namespace {

class StmtCacheTest : public DbTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (std::string(GetParam()) == kPostgresDsn) {
      ASSERT_TRUE(OdbcEnv::PostgresRunning());
    } else {
      const OdbcEnv& odbc = OdbcEnv::Get();
      const bool direct = std::string(GetParam()) == kSqliteDsn;
      std::remove((direct ? odbc.sqlite_database() : odbc.sqlite_odbc_database()).c_str());
    }
    context_ = StringContext(std::string("DSN=") + GetParam());
    connection_ = std::make_unique<GDBConn>(context_.get());
    table_ = "stc_rows_" + std::to_string(::getpid());
    Run({"DROP TABLE IF EXISTS " + table_, "CREATE TABLE " + table_ + " (id integer primary key, title varchar(20))"});
  }
  void TearDown() override {
    if (connection_) {
      connection_->Rollback();
      Run({"DROP TABLE IF EXISTS " + table_});
    }
    connection_.reset();
    DbTest::TearDown();
  }

  // Runs the texts on the connection and commits.
  void Run(const std::vector<std::string>& texts) {
    {
      GDBStmt statement(connection_.get());
      for (const std::string& text : texts) {
        statement.ExecDirect(text.c_str());
        statement.Close();
      }
    }
    connection_->Commit();
  }

  // Prepares the text through the cache, binds the integer and the text
  // to its two parameters and runs it; the handle it ran on.
  SQLHSTMT RunCached(const std::string& text, SQLINTEGER number, const char* title) {
    GDBStmt statement(connection_.get());
    statement.PrepareCached(text.c_str());
    const SQLHSTMT handle = statement.GetHandle();
    char title_buffer[21] = {};
    std::string(title).copy(title_buffer, sizeof title_buffer - 1);
    const bool title_first = text.find("SET") != std::string::npos;
    // The columns' types, as the record functions give them: the driver is
    // not asked to describe the parameters.
    GDBColumn id_column;
    id_column.type = SQL_INTEGER;
    id_column.size = 10;
    GDBColumn title_column;
    title_column.type = SQL_VARCHAR;
    title_column.size = 20;
    statement.BindParameter(title_first ? 2 : 1, SQL_C_SLONG, &number, &id_column);
    statement.BindParameter(title_first ? 1 : 2, SQL_C_CHAR, title_buffer, &title_column);
    statement.Execute();
    return handle;
  }

  // The rows "id title" of the table, read by a second connection.
  std::vector<std::string> CommittedRows() {
    GDBConn other(context_.get());
    GDBStmt statement(&other);
    statement.ExecDirect(("SELECT id, title FROM " + table_ + " ORDER BY id").c_str());
    SQLINTEGER id = 0;
    char title[21] = {};
    SQLLEN indicator = 0;
    statement.BindColLong(1, &id);
    statement.BindCol(2, SQL_C_CHAR, title, sizeof title, &indicator);
    std::vector<std::string> rows;
    while (statement.Fetch()) rows.push_back(std::to_string(id) + " " + (indicator < 0 ? "NULL" : title));
    return rows;
  }

  // Runs the kept query "SELECT * ... WHERE id = ?" for the id through the
  // cache; its first row's first two columns "id title" ("" for none), or
  // the failure's code and SQLSTATEs.
  std::string QueryCached(SQLINTEGER id) {
    std::string row;
    GExcHolder failure = Catch([&] { row = ReadFirstRow(id); });
    return failure ? CodeOf(failure) + " " + ParamOf(failure, "status") : row;
  }
  std::string ReadFirstRow(SQLINTEGER id) {
    GDBStmt statement(connection_.get());
    statement.PrepareCached(("SELECT * FROM " + table_ + " WHERE id = ?").c_str());
    GDBColumn id_column;
    id_column.type = SQL_INTEGER;
    id_column.size = 10;
    statement.BindParameter(1, SQL_C_SLONG, &id, &id_column);
    statement.Execute();
    if (!statement.Fetch()) return "";
    return statement.ReadData(1, SQL_INTEGER, 0)->GetCStr().c_str() + std::string(" ") +
           statement.ReadData(2, SQL_VARCHAR, 0)->GetCStr().c_str();
  }

  std::string Insert() const { return "INSERT INTO " + table_ + " (id, title) VALUES (?, ?)"; }
  GDBStmtCache& Cache() { return connection_->GetStatementCache(); }

  refptr<GDBContext> context_;
  std::unique_ptr<GDBConn> connection_;
  std::string table_;
};

// A text run once runs directly, without a prepare; run again, it is
// prepared and kept, and from then on runs on the kept handle: the driver
// prepares nothing, and each execution binds its own values.
TEST_P(StmtCacheTest, ATextRunAgainIsPreparedOnceAndKept) {
  RunCached(Insert(), 1, "one");
  EXPECT_EQ(Cache().GetSize(), 0u);
  const SQLHSTMT prepared = RunCached(Insert(), 2, "two");
  EXPECT_EQ(Cache().GetSize(), 1u);
  EXPECT_EQ(RunCached(Insert(), 3, "three"), prepared);
  EXPECT_EQ(Cache().GetReuseCount(), 1u);
  connection_->Commit();
  EXPECT_EQ(CommittedRows(), (std::vector<std::string>{"1 one", "2 two", "3 three"}));
}

// A column renamed away and made again between two runs of a kept UPDATE:
// the run after it writes the new column, as a fresh prepare would.
TEST_P(StmtCacheTest, ASchemaChangeBetweenTwoRunsIsSeen) {
  Run({"INSERT INTO " + table_ + " VALUES (1, 'one')"});
  const std::string update = "UPDATE " + table_ + " SET title = ? WHERE id = ?";
  RunCached(update, 1, "first");
  RunCached(update, 1, "first");
  connection_->Commit();
  Run({"ALTER TABLE " + table_ + " RENAME COLUMN title TO old_title",
       "ALTER TABLE " + table_ + " ADD COLUMN title varchar(20)"});
  RunCached(update, 1, "second");
  EXPECT_EQ(Cache().GetReuseCount(), 1u);
  connection_->Commit();
  EXPECT_EQ(CommittedRows(), std::vector<std::string>{"1 second"});
}

// Another connection changes the table a kept query reads (a column
// added, the table renamed away and made again): the next run reads the
// table as it is now, as a fresh prepare would.
TEST_P(StmtCacheTest, AKeptQueryFollowsAChangeMadeElsewhere) {
  Run({"INSERT INTO " + table_ + " VALUES (1, 'one')"});
  ASSERT_EQ(QueryCached(1), "1 one");
  ASSERT_EQ(QueryCached(1), "1 one");
  connection_->Commit();
  ASSERT_EQ(Cache().GetSize(), 1u);
  const std::string source = std::string("DSN=") + GetParam();
  RunCommitted(source, {"ALTER TABLE " + table_ + " ADD COLUMN extra integer"});
  EXPECT_EQ(QueryCached(1), "1 one");
  connection_->Commit();
  RunCommitted(source, {"ALTER TABLE " + table_ + " RENAME TO " + table_ + "_old",
                        "CREATE TABLE " + table_ + " (id integer primary key, title varchar(20))",
                        "INSERT INTO " + table_ + " VALUES (1, 'new')", "DROP TABLE " + table_ + "_old"});
  EXPECT_EQ(QueryCached(1), "1 new");
  connection_->Commit();
}

// Beyond its bound the cache frees the least recently used handle and
// forgets the least recently run text; that text still runs.
TEST_P(StmtCacheTest, TheLeastRecentlyUsedHandleIsFreedBeyondTheBound) {
  Cache().SetCapacity(2);
  const std::string texts[] = {Insert(), Insert() + " ", Insert() + "  "};
  SQLINTEGER id = 0;
  for (const std::string& text : texts) {
    RunCached(text, ++id, "x");
    RunCached(text, ++id, "x");
  }
  EXPECT_EQ(Cache().GetSize(), 2u);
  RunCached(texts[1], ++id, "y");  // kept
  RunCached(texts[0], ++id, "z");  // freed and forgotten: run directly
  EXPECT_EQ(Cache().GetReuseCount(), 1u);
  EXPECT_EQ(Cache().GetSize(), 2u);
  connection_->Commit();
  EXPECT_EQ(CommittedRows(),
            (std::vector<std::string>{"1 x", "2 x", "3 x", "4 x", "5 x", "6 x", "7 y", "8 z"}));
}

// A statement whose run failed is not kept; the text prepared again
// after the rollback works.
TEST_P(StmtCacheTest, AFailedRunIsNotKept) {
  RunCached(Insert(), 1, "one");
  RunCached(Insert(), 2, "two");
  connection_->Commit();
  ASSERT_EQ(Cache().GetSize(), 1u);
  const GExcHolder failure = Catch([&] { RunCached(Insert(), 1, "again"); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(Cache().GetSize(), 0u);
  connection_->Rollback();
  RunCached(Insert(), 3, "three");
  EXPECT_EQ(Cache().GetSize(), 1u);
  connection_->Commit();
  EXPECT_EQ(CommittedRows(), (std::vector<std::string>{"1 one", "2 two", "3 three"}));
}

// A kept statement serves the transactions after a commit and a rollback:
// what was rolled back stays undone, what was committed stays.
TEST_P(StmtCacheTest, AKeptStatementServesTheNextTransactions) {
  const struct {
    SQLINTEGER id;
    bool commit;
  } cases[] = {{1, true}, {2, false}, {3, true}, {4, false}, {5, true}};
  for (const auto& c : cases) {
    RunCached(Insert(), c.id, c.commit ? "kept" : "undone");
    if (c.commit) {
      connection_->Commit();
    } else {
      connection_->Rollback();
    }
  }
  EXPECT_EQ(Cache().GetReuseCount(), 3u);
  EXPECT_EQ(CommittedRows(), (std::vector<std::string>{"1 kept", "3 kept", "5 kept"}));
}

// A connection marked broken keeps no statements.
TEST_P(StmtCacheTest, ABrokenConnectionKeepsNothing) {
  RunCached(Insert(), 1, "one");
  RunCached(Insert(), 2, "two");
  ASSERT_EQ(Cache().GetSize(), 1u);
  connection_->SetBroken(true);
  EXPECT_EQ(Cache().GetSize(), 0u);
  connection_->SetBroken(false);
}

INSTANTIATE_TEST_SUITE_P(Drivers, StmtCacheTest, ::testing::Values(kSqliteDsn, kSqliteOdbcDsn, kPostgresDsn));

}  // namespace
}  // namespace testing_support
