// The database tags and the SQL result scope on SQLite and PostgreSQL, as
// pages run through the page runner: rows as variables, start rows and
// loop limits, table names while cacheable output is generated, batches of
// statements and their result sets, column descriptions, error handling
// inside zsql, and ztransaction's commit, rollback, joining of an open
// transaction and errors (a read-only database among them).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/base/datetime.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/cache.h"
#include "common/cache/cacheobj.h"
#include "common/db/connmask.h"
#include "common/host/thread.h"
#include "common/page/sqlscope.h"
#include "common/page/zdbtags.h"
#include "common/page/zencompiled.h"
#include "tests/db/page_db_fixture.h"
#include "tests/page/random_expressions.h"

namespace testing_support {
namespace {

class ZSqlTest : public PageDbTest {
 protected:
  void SetUp() override {
    PageDbTest::SetUp();
    std::vector<std::string> setup = {"DROP TABLE IF EXISTS items", "DROP TABLE IF EXISTS notes",
                                      "CREATE TABLE items (id integer, name varchar(40), price decimal(10,2))",
                                      "CREATE TABLE notes (name varchar(200), body varchar(200))"};
    for (int i = 1; i <= 5; ++i) {
      setup.push_back("INSERT INTO items VALUES (" + std::to_string(i) + ", 'n" + std::to_string(i) + "', " +
                      std::to_string(i) + ".25)");
    }
    Sql(setup);
  }

  // The rows of the notes table as "name|body" lines.
  std::string Notes() {
    return Outcome("<zsql query=\"SELECT name, body FROM notes ORDER BY name\">${(none) name}|${(none) body};</zsql>");
  }

  // A run whose thread wrote its trace (scopes, messages, free lines).
  struct TracedPageRun {
    PageRun run;
    std::string trace;
  };
  // Runs the text on a thread of its own, whose trace goes to a folder of
  // the test; the whole run is one outermost trace scope, so one file.
  TracedPageRun TracedRun(const std::string& text, const PageInput& input = {}) {
    const TempDir logs("fennor_zsqltrace_");
    runner_.Engine().SetLogDirectory(logs.path().c_str());
    runner_.Engine().SetTraceOptions(kTraceScopes | kTraceMessages | kTracePrintf);
    TracedPageRun traced;
    long thread_id = 0;
    std::thread worker([&] {
      GThread* thread = GThread::Current(true);
      thread_id = thread->GetThreadId();
      const GTraceScope whole(thread->GetTracer(), "TracedRun");
      traced.run = runner_.RunText(text, input);
    });
    worker.join();
    runner_.Engine().SetTraceOptions(0);
    runner_.Engine().SetLogDirectory(GStr());
    traced.trace = ReadFile(logs.path() + GStr::Printf("/tmp_%lX_0.old", thread_id).c_str());
    return traced;
  }

  // A connection string to the test's database on which every write fails:
  // SQLite opens the file read-only, PostgreSQL makes every transaction
  // read-only.
  std::string ReadOnlyConnection() const {
    if (GetParam() == Backend::kSqlite) {
      return std::string("DSN=") + kSqliteDsn + ";Database=file:" + OdbcEnv::Get().sqlite_database() + "?mode=ro";
    }
    return std::string("DSN=") + kPostgresDsn + ";ConnSettings={SET search_path TO " + schema_ +
           ";SET default_transaction_read_only TO on}";
  }
};

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_P(ZSqlTest, RowsBecomeVariablesWithinTheLoopLimits) {
  struct Case {
    const char* page;
    const char* outcome;
  };
  const Case cases[] = {
      {"<zsql query=\"SELECT id, name FROM items ORDER BY id\" basename=\"r_\">${r_id}${r_name},</zsql>",
       "1n1,2n2,3n3,4n4,5n5,"},
      {"<zsql query=\"  \n SELECT id FROM items ORDER BY id\" startrow=\"3\">${id}</zsql>", "345"},
      {"<zsql query=\"SELECT id FROM items ORDER BY id\" startrow=\"9\">${id}</zsql>", ""},
      {"<zsql query=\"SELECT id FROM items ORDER BY id\" maxrepeat=\"2\">${id}</zsql>", "12"},
      {"<zsql query=\"SELECT id FROM items WHERE id > 9\" basename=\"r_\" minrepeat=\"2\">[${r_id}]</zsql>",
       "[][]"},
      {"<zsql query=\"SELECT id FROM items WHERE id > 3 ORDER BY id\" minrepeat=\"3\">[${id}${iter}]</zsql>",
       "[41][52][3]"},
      {"<zsql query=\"SELECT id FROM items WHERE id > 9\">x</zsql>done", "done"},
      {"<zsql query=\"UPDATE items SET name = 'u' WHERE id = 1\">x</zsql>${1}", "1"},
      {"<zsql query=\"SELECT id FROM items WHERE id = 1\" startrow=\"2 * 1000000000 * 1000000000\">${id}</zsql>", "1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.page), c.outcome) << c.page;
}

// While the thread generates cacheable output, each column's table is
// known: with usetablenames the row variables are r_<table>.<column>, the
// blank passes of minrepeat still set r_<column>, and every table read
// becomes a dependency of the output. Output that may not be cached asks
// for no tables, so its variables have no table part.
TEST_P(ZSqlTest, TableNamesPrefixTheRowsWhileCacheableOutputIsGenerated) {
  Sql({"DROP TABLE IF EXISTS orders", "DROP TABLE IF EXISTS customers",
       "CREATE TABLE orders (id integer, customer integer)", "CREATE TABLE customers (cid integer, name varchar(40))",
       "INSERT INTO orders VALUES (1, 7)", "INSERT INTO orders VALUES (2, 7)",
       "INSERT INTO customers VALUES (7, 'c7')"});
  const std::string loop =
      "<zsql query=\"SELECT o.id, o.customer, c.name FROM orders o JOIN customers c ON c.cid = o.customer "
      "ORDER BY o.id\" basename=\"r_\" usetablenames=\"true\" minrepeat=\"3\">"
      "[${r_orders.id}${r_customers.name}|${r_id == null}]</zsql>";
  const refptr<GCacheObj> output =
      runner_.Engine().GetCache()->GetObj("/generated/orders", nullptr, GThread::NewCacheObj, false);
  GThread* thread = GThread::Current(true);
  const refptr<GCacheObj> previous = thread->SetGenerator(output.get());
  // The third pass has no row: r_id is set (empty), the last row's
  // r_orders.id stays.
  EXPECT_EQ(Outcome(loop), "[1c7|true][2c7|true][2c7|false]");
  EXPECT_EQ(std::string(output->GetUses().c_str()), "orders\ncustomers\n");
  EXPECT_EQ(Outcome("<zpage cacheable=\"false\">" + loop), "[|false][|false][|false]");
  thread->SetGenerator(previous.get());
  EXPECT_EQ(Outcome("<zsql query=\"SELECT id FROM orders ORDER BY id\" basename=\"r_\" usetablenames=\"true\">"
                    "${r_id}</zsql>"),
            "12");
}

// zsql skips the results without columns at the head of a batch, delivers
// the rows of its first query and skips the result sets after it; the
// ztransaction commits the whole batch. SQLite's driver runs one statement
// per call: it refuses the batch and runs none of it.
TEST_P(ZSqlTest, ABatchDeliversTheRowsOfItsFirstQuery) {
  const std::string batch =
      "<ztransaction><zsql query=\"UPDATE items SET name = 'u' WHERE id = 1; SELECT id FROM items ORDER BY id; "
      "SELECT name FROM items\" use_current_transaction=\"true\">${id}</zsql></ztransaction>";
  if (GetParam() == Backend::kSqlite) {
    PageInput input;
    input.accept_errors = true;
    const PageRun refused = runner_.RunText(batch, input);
    ASSERT_EQ(refused.errors.size(), 1u);
    EXPECT_EQ(refused.errors[0].substr(0, 4), "D019");
    EXPECT_TRUE(Contains(refused.errors[0], "only one SQL statement allowed")) << refused.errors[0];
  } else {
    const TracedPageRun traced = TracedRun(batch);
    EXPECT_EQ(traced.run.output, "12345");
    EXPECT_TRUE(Contains(traced.trace, "Skipped 1 resultsets")) << traced.trace;
    EXPECT_TRUE(Contains(traced.trace, "Got 5 records")) << traced.trace;
  }
  EXPECT_EQ(Outcome("<zsql query=\"SELECT name FROM items WHERE id = 1\">${name}</zsql>"),
            GetParam() == Backend::kSqlite ? "n1" : "u");
}

TEST_P(ZSqlTest, TheTraceCountsThePasses) {
  struct Case {
    const char* page;
    const char* line;
  };
  const Case cases[] = {
      {"<zsql query=\"SELECT id FROM items WHERE id > 9\">x</zsql>", "Got 0 records"},
      {"<zsql query=\"SELECT id FROM items WHERE id > 9\" minrepeat=\"2\">x</zsql>", "Got 2 records"},
      {"<zsql query=\"SELECT id FROM items\" maxrepeat=\"2\">x</zsql>", "Got 2 records"},
  };
  for (const Case& c : cases) {
    const TracedPageRun traced = TracedRun(c.page);
    EXPECT_TRUE(Contains(traced.trace, c.line)) << c.page << "\n" << traced.trace;
  }
}

// NextBatch moves from result set to result set; each is described anew
// (one without columns gives its affected rows). SQLite's driver runs one
// statement per call, so there a statement has one result set.
TEST_P(ZSqlTest, NextBatchWalksTheResultSets) {
  GSQLScope scope("", "", false, false, false, nullptr, nullptr, -1, -1);
  scope.Init("SELECT id FROM items WHERE id < 3 ORDER BY id", "", false, false);
  EXPECT_TRUE(scope.First());
  EXPECT_FALSE(scope.NextBatch());
  if (GetParam() == Backend::kSqlite) return;
  scope.Init("SELECT id FROM items WHERE id < 3 ORDER BY id; UPDATE items SET name = 'v' WHERE id > 3; "
             "SELECT name, price FROM items WHERE id = 4",
             "", false, false);
  ASSERT_EQ(scope.GetColumnCount(), 1);
  std::string ids;
  for (bool row = scope.First(); row; row = scope.Next()) ids += scope.GetVar("id")->GetCStr().c_str();
  EXPECT_EQ(ids, "12");
  ASSERT_TRUE(scope.NextBatch());
  EXPECT_EQ(scope.GetColumnCount(), 0);
  EXPECT_EQ(scope.GetRowsAffected(), 2);
  ASSERT_TRUE(scope.NextBatch());
  ASSERT_EQ(scope.GetColumnCount(), 2);
  ASSERT_TRUE(scope.FindColumn("price"));
  ASSERT_TRUE(scope.Next());
  EXPECT_STREQ(scope.GetVar("name")->GetCStr().c_str(), "v");
  EXPECT_FALSE(scope.NextBatch());
}

TEST_P(ZSqlTest, BaseNameWithADotMakesAListOfNamedItemsPerRow) {
  const std::string page =
      "<zsql query=\"SELECT id, name FROM items WHERE id < 3 ORDER BY id\" basename=\"record.\">"
      "<zif cond=\"iter == 1\">${page::first = record}</zif></zsql>"
      "${first[0]}/${first[1]}/${first.name}";
  EXPECT_EQ(Outcome(page), "1/n1/n1");
}

TEST_P(ZSqlTest, ErrorsInsideZsqlGoToTheRequestsErrorHandling) {
  const std::string page = "a<zsql query=\"SELECT nosuch FROM items\">x</zsql>b";
  PageInput accept;
  accept.accept_errors = true;
  const PageRun handled = runner_.RunText(page, accept);
  EXPECT_EQ(handled.output, "ab");
  ASSERT_EQ(handled.errors.size(), 1u);
  EXPECT_EQ(handled.errors[0].substr(0, 1), "D");
  const PageRun refused = runner_.RunText(page);
  ASSERT_TRUE(refused.exception);
  EXPECT_EQ(refused.Code().substr(0, 1), "D");
}

TEST_P(ZSqlTest, ValidationAsksForQueryAndForUseCurrentTransactionInsideZtransaction) {
  EXPECT_EQ(Outcome("<zsql>x</zsql>"), "error H008");
  EXPECT_EQ(Outcome("<ztransaction><zsql query=\"SELECT 1\">x</zsql></ztransaction>"), "error H008");
}

TEST_P(ZSqlTest, ZtransactionCommitsABodyThatCompletesAndRollsBackOnError) {
  EXPECT_EQ(Outcome("<ztransaction><zsql query=\"INSERT INTO notes VALUES ('a', 'b')\" "
                    "use_current_transaction=\"true\"></zsql></ztransaction>"),
            "");
  EXPECT_EQ(Notes(), "a|b;");
  // The failing zsql's error is refused by the request, so it leaves the
  // zsql and reaches the ztransaction, which drops it after the offer.
  const PageRun failed = runner_.RunText(
      "<ztransaction><zsql query=\"INSERT INTO notes VALUES ('c', 'd')\" use_current_transaction=\"true\"></zsql>"
      "<zsql query=\"SELECT nosuch FROM notes\" use_current_transaction=\"true\"></zsql></ztransaction>after");
  EXPECT_EQ(failed.output, "after");
  EXPECT_FALSE(failed.exception);
  EXPECT_EQ(Notes(), "a|b;");
}

// Outside a ztransaction a zsql's statement has a transaction of its own,
// which it rolls back when it ends.
TEST_P(ZSqlTest, AZsqlOnItsOwnKeepsNoWrites) {
  EXPECT_EQ(Outcome("<zsql query=\"INSERT INTO notes VALUES ('s', 't')\"></zsql>done"), "done");
  EXPECT_EQ(Notes(), "");
}

TEST_P(ZSqlTest, UseCurrentTransactionWithoutAnOpenOneBeginsANewOne) {
  const TracedPageRun traced =
      TracedRun("<ztransaction use_current_transaction=\"true\">"
                "<zsql query=\"INSERT INTO notes VALUES ('g', 'h')\" use_current_transaction=\"true\"></zsql>"
                "</ztransaction>");
  EXPECT_EQ(traced.run.output, "");
  EXPECT_FALSE(traced.run.exception);
  EXPECT_TRUE(Contains(traced.trace, "Found no matching transaction - ignoring use_current_transaction=true"))
      << traced.trace;
  EXPECT_EQ(Notes(), "g|h;");
}

// A ztransaction with use_current_transaction joins the open one: its
// statements see the outer level's uncommitted row, and its failure rolls
// back everything the outer transaction wrote.
TEST_P(ZSqlTest, UseCurrentTransactionJoinsTheOpenTransaction) {
  const TracedPageRun traced = TracedRun(
      "<ztransaction><zsql query=\"INSERT INTO notes VALUES ('j1', 'x')\" use_current_transaction=\"true\"></zsql>"
      "<ztransaction use_current_transaction=\"true\">"
      "<zsql query=\"SELECT COUNT(*) AS n FROM notes\" use_current_transaction=\"true\">${n}</zsql>"
      "<zsql query=\"SELECT nosuch FROM notes\" use_current_transaction=\"true\"></zsql></ztransaction>"
      "<zsql query=\"INSERT INTO notes VALUES ('j2', 'y')\" use_current_transaction=\"true\"></zsql>"
      "</ztransaction>");
  EXPECT_EQ(traced.run.output, "1");
  EXPECT_TRUE(Contains(traced.trace, "Using current transaction")) << traced.trace;
  EXPECT_FALSE(Contains(traced.trace, "Found no matching transaction")) << traced.trace;
  EXPECT_EQ(Notes(), "");
}

TEST_P(ZSqlTest, EscapedNamesAndBodiesAreStoredExactly) {
  PageInput input;
  input.variables = {{"name", "it's $x.txt"}, {"body", "a ${ b"}};
  input.accept_errors = true;
  const PageRun run = runner_.RunText(
      "<ztransaction><zsql query=\"INSERT INTO notes VALUES ('${(sql) name}', '${(sql) body}')\" "
      "use_current_transaction=\"true\"></zsql></ztransaction>",
      input);
  EXPECT_EQ(run.errors, std::vector<std::string>{});
  EXPECT_EQ(Notes(), "it's $x.txt|a ${ b;");
}

// The page that stores an escaped name and body, on a database where every
// write fails: the database's error reaches the request and nothing is
// stored; the same page on a writable connection stores both.
TEST_P(ZSqlTest, AReadOnlyDatabaseFailsWithItsErrorAndStoresNothing) {
  PageInput input;
  input.accept_errors = true;
  const auto page = [](const std::string& connection) {
    return "<ztransaction connstr=\"" + connection +
           "\"><zsql query=\"INSERT INTO notes VALUES ('${(sql) name}', '${(sql) body}')\" "
           "use_current_transaction=\"true\"></zsql><zsql query=\"INSERT INTO notes VALUES ('second', 'x')\" "
           "use_current_transaction=\"true\"></zsql></ztransaction>after";
  };
  input.variables = {{"name", "it's $x.txt"}, {"body", "a ${ b"}};
  const PageRun failed = runner_.RunText(page(ReadOnlyConnection()), input);
  EXPECT_EQ(failed.output, "after");
  // The error handling accepts each failure, so the second insert is tried
  // too, and fails the same way.
  ASSERT_EQ(failed.errors.size(), 2u);
  for (const std::string& error : failed.errors) {
    EXPECT_EQ(error.substr(0, 4), "D019");
    EXPECT_TRUE(Contains(error, GetParam() == Backend::kSqlite ? "attempt to write a readonly database"
                                                                : "read-only transaction"))
        << error;
  }
  EXPECT_EQ(Notes(), "");
  const PageRun stored = runner_.RunText(page(connection_string_), input);
  EXPECT_EQ(stored.errors, std::vector<std::string>{});
  EXPECT_EQ(Notes(), "it's $x.txt|a ${ b;second|x;");
}

TEST_P(ZSqlTest, AClientThatDisconnectsRollsBackAndReportsD030Once) {
  PageInput input;
  input.accept_errors = true;
  input.disconnected = true;
  const PageRun run = runner_.RunText(
      "<ztransaction><ztransaction use_current_transaction=\"true\">"
      "<zsql query=\"INSERT INTO notes VALUES ('e', 'f')\" use_current_transaction=\"true\"></zsql>"
      "</ztransaction></ztransaction>",
      input);
  ASSERT_EQ(run.errors.size(), 1u);
  EXPECT_EQ(run.errors[0].substr(0, 4), "D030");
  EXPECT_EQ(Notes(), "");
}

// Neither the error that ends the page nor the trace shows a password of
// the connection string: the database layer reports the failed connection
// without its text, and the trace shows it masked.
TEST_P(ZSqlTest, AConnectionStringThatFailsIsShownWithoutItsPassword) {
  const TracedPageRun traced =
      TracedRun("<ztransaction connstr=\"DSN=fen_nosuch;UID=u;PWD=secret;Password = other\">x</ztransaction>");
  ASSERT_TRUE(traced.run.exception);
  const std::string text = traced.run.exception->GetText().c_str();
  for (const std::string& shown : {text, traced.trace}) {
    EXPECT_FALSE(Contains(shown, "secret")) << shown;
    EXPECT_FALSE(Contains(shown, "other")) << shown;
  }
  EXPECT_TRUE(Contains(traced.trace, "Using connection string 'DSN=fen_nosuch;UID=u;PWD=***;Password =***'"))
      << traced.trace;
}

TEST_P(ZSqlTest, TheScopeDescribesItsColumns) {
  GSQLScope scope("", "", false, false, false, nullptr, nullptr, -1, -1);
  scope.Init("SELECT id, name, price FROM items", "", false, true);
  ASSERT_EQ(scope.GetColumnCount(), 3);
  const refptr<ZenItem> price = scope.FindColumn("PRICE");
  ASSERT_TRUE(price);
  // SQLite's driver describes a DECIMAL column by the affinity it stores.
  if (GetParam() == Backend::kPostgres) {
    ASSERT_GE(price->GetList()->FindName("decimals"), 0);
    EXPECT_EQ(price->GetNamedItem("decimals")->GetCStr(), "2");
  }
  // Sizes are whole numbers and read as such.
  EXPECT_EQ(scope.FindColumn("name")->GetNamedItem("size")->GetCStr(), "40");
  const refptr<ZenItem> id = scope.FindColumn("ID");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->GetList()->FindName("decimals"), -1);
  EXPECT_EQ(scope.FindColumn("name")->GetList()->FindName("decimals"), -1);
  EXPECT_EQ(scope.GetColumnInfo()->GetList()->Count(), 3);
  EXPECT_FALSE(scope.DescribeColumn(3));
  scope.Init("UPDATE items SET name = 'x' WHERE id < 3", "", false, false);
  EXPECT_EQ(scope.GetColumnCount(), 0);
  EXPECT_EQ(scope.GetRowsAffected(), 2);
}

// Each row's values reach the page as they were read, whatever the page
// did with the row before: kept it in another variable, met a NULL, an
// empty text or a text longer than a column's buffer.
TEST_P(ZSqlTest, EachRowGivesItsOwnValuesWhateverThePageKeptOfTheOneBefore) {
  const std::string long_text(3000, 'a');
  const std::string repeated =
      GetParam() == Backend::kSqlite ? "printf('%.3000c', 'a')" : "repeat('a', 3000)";
  struct Case {
    std::string page;
    std::string outcome;
  };
  const Case cases[] = {
      {"<zsql query=\"SELECT id, name FROM items ORDER BY id\"><zif cond=\"id == 2\">${kept = name}${two = id}</zif>"
       "${name}:${kept}:${two};</zsql>",
       "n1::;n2:n2:2;n3:n2:2;n4:n2:2;n5:n2:2;"},
      {"<zsql query=\"SELECT CASE WHEN id = 3 THEN NULL ELSE name END AS n, CASE WHEN id = 2 THEN NULL ELSE id END "
       "AS i FROM items ORDER BY id\">[${n}|${i}]</zsql>",
       "[n1|1][n2|][|3][n4|4][n5|5]"},
      {"<zsql query=\"SELECT CASE WHEN id = 2 THEN '' ELSE name END AS n FROM items ORDER BY id\">[${n}]</zsql>",
       "[n1][][n3][n4][n5]"},
      {"<zsql query=\"SELECT CASE WHEN id = 3 THEN " + repeated +
           " ELSE name END AS n FROM items ORDER BY id\">[${n}]</zsql>",
       "[n1][n2][" + long_text + "][n4][n5]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.page), c.outcome) << c.page.substr(0, 120);
}

// A row read into a scope whose variable alone holds the value before takes
// the new value into that very value; a value shared with another holder
// is left to it, and the row gets a value of its own.
TEST_P(ZSqlTest, ARowTakesItsValuesIntoThoseTheVariablesAloneHold) {
  GSQLScope scope("", "", false, false, false, nullptr, nullptr, -1, -1);
  scope.Init("SELECT id, name FROM items ORDER BY id", "", false, true);
  ASSERT_TRUE(scope.First());
  for (const char* column : {"id", "name"}) {
    SCOPED_TRACE(column);
    const ZenItemData* first = scope.GetVar(column)->GetData();
    ASSERT_TRUE(scope.Next());
    EXPECT_EQ(scope.GetVar(column)->GetData(), first) << "the next row in the same value";
    const refptr<ZenItem> held = scope.GetVar(column)->Copy();
    const GStr before = held->GetCStr();
    ASSERT_TRUE(scope.Next());
    EXPECT_EQ(held->GetCStr(), before) << "a value held elsewhere keeps its row";
    EXPECT_NE(scope.GetVar(column)->GetData(), held->GetData());
    EXPECT_NE(scope.GetVar(column)->GetCStr(), before);
  }
  EXPECT_EQ(scope.GetVar("name")->GetCStr(), "n5");
  EXPECT_EQ(scope.GetVar("id")->GetCStr(), "5");
  EXPECT_FALSE(scope.Next());
}

// Dates and times take the next row into the value the variable alone
// holds, as numbers and texts do, and read as a new value would: a value
// held elsewhere keeps its row.
TEST_P(ZSqlTest, ARowTakesItsDateAndTimeIntoTheValueTheVariableAloneHolds) {
  std::vector<std::string> setup = {"DROP TABLE IF EXISTS stamps",
                                    "CREATE TABLE stamps (id integer, at timestamp, day date)"};
  for (int i = 1; i <= 5; ++i) {
    setup.push_back("INSERT INTO stamps VALUES (" + std::to_string(i) + ", '2024-03-0" + std::to_string(i) +
                    " 12:34:5" + std::to_string(i) + "', '2025-0" + std::to_string(i) + "-1" + std::to_string(i) + "')");
  }
  Sql(setup);
  GSQLScope scope("", "", false, false, false, nullptr, nullptr, -1, -1);
  scope.Init("SELECT at, day FROM stamps ORDER BY id", "", false, true);
  ASSERT_TRUE(scope.First());
  // Each column is followed over three rows: "at" over rows 1 to 3, "day"
  // over rows 3 to 5; the texts of the second and third.
  struct Case {
    const char* column;
    const char* rows[2];
  };
  const Case cases[] = {
      {"at", {"2024-03-02 12:34:52", "2024-03-03 12:34:53"}},
      {"day", {"2025-04-14", "2025-05-15"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    // The first row's text is left unread: a value whose text was
    // published is not changed in place.
    ASSERT_EQ(scope.GetVar(c.column)->Type(), ZEN_DATETIME);
    const ZenItemData* first = scope.GetVar(c.column)->GetData();
    ASSERT_TRUE(scope.Next());
    EXPECT_EQ(scope.GetVar(c.column)->GetData(), first) << "the next row in the same value";
    EXPECT_EQ(scope.GetVar(c.column)->GetCStr(), c.rows[0]);
    const refptr<ZenItem> held = scope.GetVar(c.column)->Copy();
    ASSERT_TRUE(scope.Next());
    EXPECT_EQ(held->GetCStr(), c.rows[0]) << "a value held elsewhere keeps its row";
    EXPECT_NE(scope.GetVar(c.column)->GetData(), held->GetData());
    EXPECT_EQ(scope.GetVar(c.column)->GetCStr(), c.rows[1]);
  }
  EXPECT_FALSE(scope.Next());
}

// A row's variables are those of its columns however the page treats them:
// a variable the page deleted, one it set in the loop, an outer one of the
// same name, and names in any case.
TEST_P(ZSqlTest, ColumnVariablesHoldTheRowWhateverThePageDidWithThem) {
  struct Case {
    const char* page;
    const char* outcome;
  };
  const Case cases[] = {
      {"<zsql query=\"SELECT id, name FROM items ORDER BY id\"><zif cond=\"id == 2\">${delete(name)}</zif>"
       "[${id}${exists(name)}]</zsql>",
       "[1true]true[2false][3true][4true][5true]"},
      {"<zsql query=\"SELECT id, name FROM items ORDER BY id\">[${name}${name = 'x'}${name}]</zsql>",
       "[n1x][n2x][n3x][n4x][n5x]"},
      {"${id = 'outer'}<zsql query=\"SELECT id FROM items ORDER BY id\">${id}</zsql>${id}", "12345outer"},
      {"<zsql query=\"SELECT id AS Num, name AS Label FROM items WHERE id < 3 ORDER BY id\">"
       "${num}${NUM}${label}${LaBeL};</zsql>",
       "11n1n1;22n2n2;"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.page), c.outcome) << c.page;
}

// A scope run again on another statement finds the variables of the new
// columns, whatever columns stood at their places before.
TEST_P(ZSqlTest, AStatementOfAnotherShapeSetsItsOwnColumns) {
  GSQLScope scope("", "", false, false, false, nullptr, nullptr, -1, -1);
  scope.Init("SELECT id, name FROM items ORDER BY id", "", false, true);
  ASSERT_TRUE(scope.First());
  ASSERT_TRUE(scope.Next());
  scope.Init("SELECT name, price, id AS other FROM items WHERE id > 3 ORDER BY id", "", false, true);
  ASSERT_TRUE(scope.First());
  ASSERT_TRUE(scope.Next());
  EXPECT_EQ(scope.GetVar("name")->GetCStr(), "n5");
  EXPECT_EQ(scope.GetVar("other")->GetCStr(), "5");
  EXPECT_EQ(scope.GetVar("id")->GetCStr(), "2") << "a column of the statement before keeps its last row";
}

// Timestamps: written, each shows as it always has (the date and time,
// fraction digits by the column's scale); used as a date (arithmetic, date
// functions, comparisons) it is one, in the same row after it was written
// or not; NULL is an unset datetime; a date outside the calendar's years
// shows its time alone.
TEST_P(ZSqlTest, TimestampsAreWrittenAsBeforeAndAreDatesWhereUsedAsDates) {
  Sql({"DROP TABLE IF EXISTS stamps", "CREATE TABLE stamps (id integer, at timestamp)",
       "INSERT INTO stamps VALUES (1, '2024-03-01 12:34:56')", "INSERT INTO stamps VALUES (2, '2024-03-02 00:00:00')",
       "INSERT INTO stamps VALUES (3, NULL)", "INSERT INTO stamps VALUES (4, '2024-02-29 23:59:59')",
       "INSERT INTO stamps VALUES (5, '2024-03-02 12:34:56.5')", "INSERT INTO stamps VALUES (6, '1999-12-31 23:59:59')",
       "INSERT INTO stamps VALUES (7, '1700-06-01 10:00:00')", "INSERT INTO stamps VALUES (8, '2000-01-01 00:00:00')"});
  // SQLite's driver gives timestamps no fraction digits: the half second
  // is not shown, and a day later it rounds up.
  const bool sqlite = GetParam() == Backend::kSqlite;
  const std::string fraction = sqlite ? "" : ".500000";
  const std::string day_later = sqlite ? "2024-03-03 12:34:57" : "2024-03-03 12:34:56.500000";
  struct Case {
    std::string page;
    std::string outcome;
  };
  const Case cases[] = {
      {"<zsql query=\"SELECT at FROM stamps ORDER BY id\">[${at}]</zsql>",
       "[2024-03-01 12:34:56][2024-03-02 00:00:00][][2024-02-29 23:59:59][2024-03-02 12:34:56" + fraction +
           "][1999-12-31 23:59:59][10:00:00][2000-01-01 00:00:00]"},
      {"<zsql query=\"SELECT id, at FROM stamps WHERE id <> 3 AND id <> 7 ORDER BY id\">"
       "<zif cond=\"id % 2 == 0\">${at}|</zif>${typeof(at)}|${at + 1}|${year(at)}|${at > at - 0.5};</zsql>",
       "datetime|2024-03-02 12:34:56|2024|true;"
       "2024-03-02 00:00:00|datetime|2024-03-03 00:00:00|2024|true;"
       "2024-02-29 23:59:59|datetime|2024-03-01 23:59:59|2024|true;"
       "datetime|" + day_later + "|2024|true;"
       "1999-12-31 23:59:59|datetime|2000-01-01 23:59:59|1999|true;"
       "2000-01-01 00:00:00|datetime|2000-01-02 00:00:00|2000|true;"},
      {"<zsql query=\"SELECT a.at, b.at AS later FROM stamps a JOIN stamps b ON b.id = a.id + 1 "
       "WHERE a.id = 1\">${later - at}:${at == later}:${at}/${later};</zsql>",
       "0.475740741:false:2024-03-01 12:34:56/2024-03-02 00:00:00;"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.page), c.outcome) << c.page;
}

// A timestamp a page only writes takes the next row into the same value,
// its text the next row's, while a value held elsewhere keeps its row.
TEST_P(ZSqlTest, AWrittenTimestampTakesTheNextRowIntoTheSameValue) {
  Sql({"DROP TABLE IF EXISTS stamps", "CREATE TABLE stamps (id integer, at timestamp)",
       "INSERT INTO stamps VALUES (1, '2024-03-01 12:34:56')", "INSERT INTO stamps VALUES (2, '2024-03-02 01:02:03')",
       "INSERT INTO stamps VALUES (3, '2024-03-03 23:59:59')"});
  GSQLScope scope("", "", false, false, false, nullptr, nullptr, -1, -1);
  scope.Init("SELECT at FROM stamps ORDER BY id", "", false, true);
  ASSERT_TRUE(scope.First());
  EXPECT_EQ(scope.GetVar("at")->GetCStr(), "2024-03-01 12:34:56");
  const ZenItemData* first = scope.GetVar("at")->GetData();
  ASSERT_TRUE(scope.Next());
  EXPECT_EQ(scope.GetVar("at")->GetData(), first) << "the next row in the same value";
  EXPECT_EQ(scope.GetVar("at")->GetCStr(), "2024-03-02 01:02:03");
  const refptr<ZenItem> held = scope.GetVar("at")->Copy();
  ASSERT_TRUE(scope.Next());
  EXPECT_EQ(held->GetCStr(), "2024-03-02 01:02:03");
  EXPECT_EQ(held->GetDateTimePtr()->GetSeconds(), 3723);
  EXPECT_EQ(scope.GetVar("at")->GetCStr(), "2024-03-03 23:59:59");
  EXPECT_EQ(scope.GetVar("at")->GetDateTimePtr()->GetDayNumber(), DayNumber(3, 3, 2024));
}

// The expressions of a zsql, in its query's text and in its body over the
// rows of a real result, give compiled what the text evaluator gives: the
// output, or the error with its message and marked position (the reference
// run holds a ZenCompiled::TextOnly).
TEST_P(ZSqlTest, RandomExpressionsInQueriesAndBodiesAgreeWithTheTextEvaluator) {
  // Q: an expression spliced into the query; B: one in the body, over the
  // row's columns (id a number, name a string, price a number or a string
  // as the driver gives it) and the page's variables.
  const std::string page =
      "${n = 7}${t = true}${s = 'abc'}${w = 1}${l = [a => 1, b => 'x', 3]}<zsql query=\"SELECT id, name, price, '${Q}' AS q FROM items ORDER BY id\">"
      "$q:${B}@@</zsql>";
  RandomExpressions query_expressions(77, {"n", "t", "s", "missing"}, 0, {"w", "l", "max"});
  RandomExpressions body_expressions(78, {"id", "name", "price", "q", "n", "t", "missing"}, '\'', {"w", "l", "max"});
  int written = 0;
  for (int i = 0; i < 90; ++i) {
    const std::string query = query_expressions.Next();
    const std::string body = body_expressions.Next();
    std::string text = page;
    text.replace(text.find("Q}"), 1, query);
    text.replace(text.find("B}"), 1, body);
    SCOPED_TRACE(text);
    const std::string outcome = ComparableOutcome(runner_.RunText(text));
    const ZenCompiled::TextOnly text_only;
    EXPECT_EQ(outcome, ComparableOutcome(runner_.RunText(text)));
    if (outcome.find("@@") != std::string::npos) ++written;
  }
  // Bodies ran over the rows, not only failed queries.
  EXPECT_GT(written, 10);
}

TEST(ConnectionPasswordMask, HidesPwdAndPasswordInAnyCase) {
  EXPECT_EQ(MaskConnectionPasswords("DSN=a;pwd=x;Uid=u;PASSWORD={a;b};Password=c").c_str(),
            std::string("DSN=a;pwd=***;Uid=u;PASSWORD=***;Password=***"));
}

INSTANTIATE_TEST_SUITE_P(Backends, ZSqlTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendName);

}  // namespace
}  // namespace testing_support
