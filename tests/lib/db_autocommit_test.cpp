// Statements that look like plain reads on PostgreSQL, where plain reads
// run in auto-commit: whatever the text hides (a write in a function the
// query calls through attribute notation, an overloaded name, an operator,
// a cast or a view; a statement or a locking clause after a "--" comment
// ended by a carriage return), nothing is written beyond the reach of the
// page's rollback, no transaction is left open on a pooled connection, and
// a row lock taken inside a ztransaction holds until it ends. A connection
// of its own reads what was kept.
#include <gtest/gtest.h>

#include <string>

#include "tests/lib/db_func_fixture.h"

namespace testing_support {
namespace {

// The rows of the table "victim" as they were made.
constexpr char kUntouched[] = "1:0,2:0,3:0";

class DbAutoCommitTest : public DbFuncTest {
 protected:
  void SetUp() override {
    DbFuncTest::SetUp();
    Sql({"DROP VIEW IF EXISTS bumped", "DROP TABLE IF EXISTS victim CASCADE",
         "CREATE TABLE victim (id integer PRIMARY KEY, n integer)", "INSERT INTO victim VALUES (1, 0), (2, 0), (3, 0)",
         // Each adds 1 to n of the row given (or of row 1) and returns it.
         "CREATE FUNCTION bump(r victim) RETURNS integer AS $$ UPDATE victim SET n = n + 1 WHERE id = r.id "
         "RETURNING n $$ LANGUAGE sql",
         "CREATE FUNCTION lower(r victim) RETURNS text AS $$ UPDATE victim SET n = n + 1 WHERE id = r.id "
         "RETURNING n::text $$ LANGUAGE sql",
         "CREATE FUNCTION bump_first(a integer, b integer) RETURNS integer AS $$ UPDATE victim SET n = n + 1 "
         "WHERE id = 1 RETURNING n $$ LANGUAGE sql",
         "CREATE OPERATOR ### (LEFTARG = integer, RIGHTARG = integer, FUNCTION = bump_first)",
         "CREATE CAST (victim AS integer) WITH FUNCTION bump(victim)",
         "CREATE VIEW bumped AS SELECT bump_first(0, 0) AS n",
         // Locks the row given and returns its id.
         "CREATE FUNCTION hold(r victim) RETURNS integer AS $$ SELECT id FROM victim WHERE id = r.id FOR UPDATE "
         "$$ LANGUAGE sql"});
    ASSERT_TRUE(runner_.Engine().GetDBContext("other", connection_string_.c_str(), false));
  }

  // A page's zsql of query: the page reader drops a carriage return
  // written in a page, so the query gets its CRs from an expression.
  static std::string Zsql(const std::string& attributes, const std::string& query, const std::string& body) {
    std::string text;
    for (const char c : query) text += c == '\r' ? std::string("${chr(13)}") : std::string(1, c);
    return "<zsql " + attributes + "query=\"" + text + "\">" + body + "</zsql>";
  }

  // The rows of victim as a connection of its own reads them: id:n, by id.
  std::string Rows() const {
    return Committed("SELECT string_agg(id || ':' || n, ',' ORDER BY id) FROM " + Table("victim"));
  }
  // The connections idle inside a transaction that holds a lock on victim.
  std::string IdleHolders() const {
    return Committed(
        "SELECT count(DISTINCT a.pid) FROM pg_stat_activity a JOIN pg_locks l ON l.pid = a.pid "
        "WHERE a.state LIKE 'idle in transaction%' AND l.relation = '" +
        Table("victim") + "'::regclass");
  }
};

// Run alone, each statement's write is undone when the zsql ends, as any
// zsql's is outside a ztransaction.
TEST_P(DbAutoCommitTest, AHiddenWriteOfALoneZsqlIsRolledBack) {
  const struct {
    const char* name;
    const char* query;
    const char* outcome;  // the page sees what the statement returned
  } cases[] = {
      {"statement after a comment ended by CR",
       "WITH a AS (SELECT 1 AS x) --\r, d AS (DELETE FROM victim WHERE id = 2 RETURNING 1) SELECT x FROM a", "1,"},
      {"attribute notation", "SELECT r.bump AS x FROM victim r", "1,1,1,"},
      {"overloaded listed name", "SELECT lower(r) AS x FROM victim r", "1,1,1,"},
      {"operator of the database's own", "SELECT 1 ### 2 AS x", "1,"},
      {"cast through a function", "SELECT CAST(r AS integer) AS x FROM victim r", "1,1,1,"},
      {"view over a writing function", "SELECT n AS x FROM bumped", "1,"},
      {"second statement after CR", "SELECT 1 AS x --\r; DELETE FROM victim WHERE id = 2", "1,"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Accepting(Zsql("", c.query, "$x,")), c.outcome) << c.name;
    EXPECT_EQ(Rows(), kUntouched) << c.name;
  }
}

// Inside a ztransaction the hidden write belongs to the transaction: a
// rollback undoes it, a commit keeps it; the page sees its result either
// way.
TEST_P(DbAutoCommitTest, AHiddenWriteInsideAZtransactionFollowsItsEnd) {
  const struct {
    const char* end;
    const char* outcome;
    const char* rows;
  } cases[] = {
      {"${db_rollback()}", "1true", kUntouched},
      {"", "1", "1:1,2:0,3:0"},
  };
  for (const auto& c : cases) {
    const std::string outcome =
        Accepting(std::string("<ztransaction><zsql use_current_transaction=\"true\" query=\"SELECT r.bump AS x FROM "
                              "victim r WHERE r.id = 1\">$x</zsql>") +
                  c.end + "</ztransaction>");
    EXPECT_EQ(outcome, c.outcome) << c.end;
    EXPECT_EQ(Rows(), c.rows) << c.end;
  }
}

// A second statement that opens a transaction of its own leaves none open
// behind the page: the row is not held, the next page on the pooled
// connection still sees it, and that page's commit does not delete it.
TEST_P(DbAutoCommitTest, AHiddenTransactionDoesNotOutliveItsPage) {
  EXPECT_EQ(Accepting(Zsql("", "SELECT 1 AS x --\r; BEGIN; DELETE FROM victim WHERE id = 2", "$x")), "1");
  EXPECT_EQ(IdleHolders(), "0");
  EXPECT_EQ(Accepting("<zsql query=\"SELECT count(*) AS c FROM victim\">$c</zsql>"), "3");
  EXPECT_EQ(Accepting("<ztransaction>${db_execute('UPDATE victim SET n = 5 WHERE id = 3')}</ztransaction>"), "1");
  EXPECT_EQ(Rows(), "1:0,2:0,3:5");
  EXPECT_EQ(IdleHolders(), "0");
}

// A row locked inside a ztransaction stays locked until the transaction
// ends: another connection's locking read skips it meanwhile.
TEST_P(DbAutoCommitTest, ALockInsideAZtransactionHoldsUntilItsEnd) {
  const char* const locks[] = {
      "SELECT id AS x FROM victim WHERE id = 1 --\rFOR UPDATE",
      "SELECT r.hold AS x FROM victim r WHERE r.id = 1",
  };
  const std::string free_rows =
      Zsql("dbcontext=\"other\" use_current_transaction=\"false\" ",
           "SELECT count(*) AS free FROM (SELECT id FROM victim WHERE id = 1 FOR UPDATE SKIP LOCKED) s", "$free");
  for (const char* lock : locks) {
    const std::string outcome = Accepting("<ztransaction>" + Zsql("use_current_transaction=\"true\" ", lock, "$x") +
                                          "|" + free_rows + "</ztransaction>");
    EXPECT_EQ(outcome, "1|0") << lock;
  }
  EXPECT_EQ(IdleHolders(), "0");
}

INSTANTIATE_TEST_SUITE_P(Backends, DbAutoCommitTest, ::testing::Values(Backend::kPostgres), BackendName);

}  // namespace
}  // namespace testing_support
