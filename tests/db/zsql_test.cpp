// The database tags and the SQL result scope on SQLite and PostgreSQL, as
// pages run through the page runner: rows as variables, start rows and
// loop limits, result sets without columns, column descriptions, error
// handling inside zsql, and ztransaction's commit, rollback and errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/zendata.h"
#include "common/page/sqlscope.h"
#include "common/page/zdbtags.h"
#include "tests/db/page_db_fixture.h"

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
};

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

TEST_P(ZSqlTest, UseCurrentTransactionWithoutAnOpenOneBeginsANewOne) {
  EXPECT_EQ(Outcome("<ztransaction use_current_transaction=\"true\">"
                    "<zsql query=\"INSERT INTO notes VALUES ('g', 'h')\" use_current_transaction=\"true\"></zsql>"
                    "</ztransaction>"),
            "");
  EXPECT_EQ(Notes(), "g|h;");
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

// The database layer reports the failed connection without its text; the
// tag's own message masks passwords (MaskConnectionPasswords below).
TEST_P(ZSqlTest, AConnectionStringThatFailsIsShownWithoutItsPassword) {
  const PageRun run =
      runner_.RunText("<ztransaction connstr=\"DSN=fen_nosuch;UID=u;PWD=secret;Password = other\">x</ztransaction>");
  ASSERT_TRUE(run.exception);
  const std::string text = run.exception->GetText().c_str();
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("other"), std::string::npos) << text;
}

TEST_P(ZSqlTest, TheScopeDescribesItsColumns) {
  GSQLScope scope("", "", false, false, false, nullptr, nullptr, -1, -1);
  scope.Init("SELECT id, name, price FROM items", "", false, true);
  ASSERT_EQ(scope.GetColumnCount(), 3);
  const refptr<ZenItem> price = scope.FindColumn("PRICE");
  ASSERT_TRUE(price);
  // SQLite's driver describes a DECIMAL column by the affinity it stores.
  if (GetParam() == Backend::kPostgres) {
    EXPECT_GE(price->GetList()->FindName("decimals"), 0);
  }
  const refptr<ZenItem> id = scope.FindColumn("ID");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->GetList()->FindName("decimals"), -1);
  EXPECT_EQ(scope.GetColumnInfo()->GetList()->Count(), 3);
  EXPECT_FALSE(scope.DescribeColumn(3));
  scope.Init("UPDATE items SET name = 'x' WHERE id < 3", "", false, false);
  EXPECT_EQ(scope.GetColumnCount(), 0);
  EXPECT_EQ(scope.GetRowsAffected(), 2);
}

TEST(ConnectionPasswordMask, HidesPwdAndPasswordInAnyCase) {
  EXPECT_EQ(MaskConnectionPasswords("DSN=a;pwd=x;Uid=u;PASSWORD={a;b};Password=c").c_str(),
            std::string("DSN=a;pwd=***;Uid=u;PASSWORD=***;Password=***"));
}

INSTANTIATE_TEST_SUITE_P(Backends, ZSqlTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendName);

}  // namespace
}  // namespace testing_support
