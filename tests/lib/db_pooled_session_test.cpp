// What a page's lone statement does to its pooled connection stays with
// that page: on SQLite (read directly and through its ODBC driver) a
// PRAGMA that changes the connection's settings does not reach the next
// page, which sees the data source's own; on PostgreSQL a statement that
// looks like a plain read runs as a lone read even where the function it
// reaches turns its transaction to writing, a session lock taken by a
// refused first run of a statement does not outlive the page, and neither
// does a setting, a prepared statement, a temporary table or a held cursor
// a page's statement leaves in the session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/lib/db_func_fixture.h"

namespace testing_support {
namespace {

class DbPooledSessionTest : public DbFuncTest {};

// Each setting is made by a lone zsql of one page; the next page reads it
// back where the pool would hand it the same connection, and reads what a
// fresh connection of the data source reads.
TEST_P(DbPooledSessionTest, ASettingOfALoneStatementDoesNotReachTheNextPage) {
  ASSERT_TRUE(runner_.Engine().GetDBContext("driver", (std::string("DSN=") + kSqliteOdbcDsn).c_str(), false));
  const struct {
    const char* setting;
    const char* probe;
  } cases[] = {
      {"PRAGMA busy_timeout = 1", "SELECT timeout AS v FROM pragma_busy_timeout"},
      {"PRAGMA synchronous = OFF", "SELECT synchronous AS v FROM pragma_synchronous"},
      {"PRAGMA query_only = 1", "SELECT query_only AS v FROM pragma_query_only"},
      {"PRAGMA locking_mode = EXCLUSIVE", "SELECT locking_mode AS v FROM pragma_locking_mode"},
      {"ATTACH ':memory:' AS extra", "SELECT group_concat(name) AS v FROM pragma_database_list"},
      {"EXPLAIN PRAGMA cache_size = 7", "SELECT cache_size AS v FROM pragma_cache_size"},
      {"PRAGMA foreign_keys(0)", "SELECT foreign_keys AS v FROM pragma_foreign_keys"},
      {"CREATE TEMP TABLE scratch (n integer)", "SELECT count(*) AS v FROM sqlite_temp_master"},
  };
  for (const char* context : {"appdb", "driver"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(context) + ": " + c.setting);
      const std::string probe =
          std::string("<zsql dbcontext=\"") + context + "\" query=\"" + c.probe + "\">$v</zsql>";
      const std::string setting = std::string("<zsql dbcontext=\"") + context + "\" query=\"" + c.setting + "\"/>";
      const std::string fresh = Accepting(probe);
      Accepting(setting);
      EXPECT_EQ(Accepting(probe), fresh);
    }
  }
}

// A statement that only reads its settings or acts on the file leaves its
// connection in the pool for the next page.
TEST_P(DbPooledSessionTest, AReadingPragmaKeepsTheConnection) {
  const char* const readers[] = {"PRAGMA busy_timeout", "PRAGMA main.table_info(items)", "PRAGMA integrity_check(1)",
                                 "PRAGMA journal_mode;", "SELECT 1 AS v"};
  refptr<GDBContext> context = runner_.Engine().GetDBContext(nullptr, nullptr, false);
  ASSERT_TRUE(context);
  for (const char* reader : readers) {
    SCOPED_TRACE(reader);
    EXPECT_EQ(Accepting(std::string("<zsql query=\"") + reader + "\"/>"), "");
    EXPECT_EQ(context->GetIdleCount(), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, DbPooledSessionTest, ::testing::Values(Backend::kSqlite), BackendName);

class DbPooledPgSessionTest : public DbFuncTest {
 protected:
  void SetUp() override {
    DbFuncTest::SetUp();
    // The advisory lock's key is the process's own: the server is shared
    // with the suites running beside this one.
    const std::string key = std::to_string(::getpid());
    lock_key_ = key;
    Sql({"DROP VIEW IF EXISTS turned, locked", "DROP TABLE IF EXISTS tally CASCADE",
         "CREATE TABLE tally (id integer PRIMARY KEY, n integer)", "INSERT INTO tally VALUES (1, 0)",
         // Turns its transaction to writing as it is entered.
         "CREATE FUNCTION turning() RETURNS integer AS $$ SELECT 7 $$ LANGUAGE sql "
         "SET transaction_read_only = off",
         "CREATE VIEW turned AS SELECT turning() AS x",
         // Takes the session lock, writes, and releases it.
         "CREATE FUNCTION locking() RETURNS integer AS $$ BEGIN PERFORM pg_advisory_lock(" + key +
             "); UPDATE tally SET n = n + 1 WHERE id = 1; PERFORM pg_advisory_unlock(" + key +
             "); RETURN 5; END $$ LANGUAGE plpgsql",
         "CREATE VIEW locked AS SELECT locking() AS x",
         // Takes the session lock and keeps it.
         "CREATE FUNCTION keeping() RETURNS integer AS $$ SELECT 3 FROM pg_advisory_lock(" + key +
             ") $$ LANGUAGE sql"});
  }
  // The session locks of the key that any connection holds.
  std::string HeldLocks() const {
    return Committed("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND objid = " + lock_key_);
  }

  std::string lock_key_;
};

// A lone read of a view whose function turns its transaction to writing
// runs in the transaction, as one that writes does; a function that locks,
// writes and unlocks leaves no lock behind its page, and its write is
// rolled back with the page's statement; nor does a lone statement that
// takes a session lock and keeps it, calling the function that takes it.
TEST_P(DbPooledPgSessionTest, ALoneReadThatTurnsToWritingRunsAndLeavesNoLock) {
  const struct {
    std::string query;
    const char* outcome;
  } cases[] = {
      {"SELECT keeping() AS x", "3"},
      {"SELECT x FROM turned", "7"},
      {"SELECT x FROM locked", "5"},
      {"SELECT x FROM turned", "7"},
      {"SELECT pg_advisory_lock(" + lock_key_ + ") IS NULL AS x", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Accepting("<zsql query=\"" + c.query + "\">$x</zsql>"), c.outcome);
    EXPECT_EQ(HeldLocks(), "0");
    EXPECT_EQ(Committed("SELECT n FROM " + Table("tally")), "0");
  }
  // The pooled connection reads on in auto-commit, its writes refused there.
  EXPECT_EQ(Accepting("<zsql query=\"SELECT x FROM locked\">$x</zsql><zsql query=\"SELECT n FROM tally\">$n</zsql>"),
            "50");
  EXPECT_EQ(HeldLocks(), "0");
}

// What a page's committed statement leaves in the server's session does not
// reach the next page: the next reads the data source's own setting (the
// search path its connection settings name), and makes the same prepared
// statement, temporary table or held cursor again; a setting that ends
// with its transaction keeps the connection.
TEST_P(DbPooledPgSessionTest, WhatAStatementLeavesInTheSessionDoesNotReachTheNextPage) {
  const std::string probe = "<zsql query=\"SHOW search_path\">$search_path</zsql>";
  const std::string fresh = Accepting(probe);
  const struct {
    const char* statement;
    const char* again;  // what the next page runs after it
  } cases[] = {
      {"SET search_path TO elsewhere", "SELECT 1"},
      {"SELECT set_config('search_path', 'elsewhere', false)", "SELECT 1"},
      {"PREPARE probe AS SELECT 1", "PREPARE probe AS SELECT 1"},
      {"CREATE TEMP TABLE scratch (n integer)", "CREATE TEMP TABLE scratch (n integer)"},
      {"DECLARE held CURSOR WITH HOLD FOR SELECT 1", "DECLARE held CURSOR WITH HOLD FOR SELECT 1"},
  };
  refptr<GDBContext> context = runner_.Engine().GetDBContext(nullptr, nullptr, false);
  ASSERT_TRUE(context);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(Accepting(std::string("<ztransaction><zsql query=\"") + c.statement +
                        "\" use_current_transaction=\"true\"/></ztransaction>"),
              "");
    EXPECT_EQ(Accepting(probe), fresh);
    // The statement itself runs again on the next page's connection.
    EXPECT_EQ(Accepting(std::string("<ztransaction><zsql query=\"") + c.again +
                        "\" use_current_transaction=\"true\"/></ztransaction>"),
              "");
  }
  EXPECT_EQ(Accepting("<ztransaction><zsql query=\"SET LOCAL search_path TO elsewhere\" "
                      "use_current_transaction=\"true\"/></ztransaction>"),
            "");
  EXPECT_EQ(context->GetIdleCount(), 1);
  EXPECT_EQ(Accepting(probe), fresh);
}

INSTANTIATE_TEST_SUITE_P(Backends, DbPooledPgSessionTest, ::testing::Values(Backend::kPostgres), BackendName);

}  // namespace
}  // namespace testing_support
