// The catalog built-ins on SQLite and PostgreSQL: the tables and views of
// the database, and a table's keys, indexes and column descriptions.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "tests/lib/db_func_fixture.h"

namespace testing_support {
namespace {

class DbCatalogTest : public DbFuncTest {
 protected:
  void SetUp() override {
    DbFuncTest::SetUp();
    Sql({"DROP VIEW IF EXISTS cheap", "DROP TABLE IF EXISTS orders",
         "CREATE TABLE orders (a integer NOT NULL PRIMARY KEY, b integer NOT NULL, c varchar(10), "
         "amount numeric(10,2))",
         "CREATE INDEX orders_cb ON orders (c, b DESC)", "CREATE UNIQUE INDEX orders_amount ON orders (amount)",
         "CREATE VIEW cheap AS SELECT id FROM items WHERE price < 3"});
  }
};

TEST_P(DbCatalogTest, ListsTablesKeysIndexesAndColumns) {
  const bool sqlite = GetParam() == Backend::kSqlite;
  struct Case {
    std::string page;
    std::string outcome;
  };
  const Case cases[] = {
      // The kind is compared with case.
      {"${db_tables('view')}", " S001"},
      {"${join(db_primarykey('orders'), ',')}|${join(db_primarykey('items'), ',')}", "a|"},
      {"${join(db_foreignkeys('items'), ',')}", ""},
      {"${join(db_columns('orders'), ',')}", "a,b,c,amount"},
      // A composite index lists its columns in key order; a second unique
      // index is an item of its own.
      {"${list2query(db_indexes('orders', true).orders_cb)}",
       "index_name=orders_cb&unique=false&type=other"},
      // SQLite's driver reports every key column as ascending.
      {"${join(db_indexes('orders', true).orders_cb.columns[0], ',')}|"
       "${join(db_indexes('orders', true).orders_cb.columns[1], ',')}",
       sqlite ? "c,ASC|b,ASC" : "c,ASC|b,DESC"},
      {"${list2query(db_indexes('orders', true).orders_amount)}", "index_name=orders_amount&unique=true&type=other"},
      {"${list2query(db_columns('orders', true).c)}",
       "name=c&type=VARCHAR%2810%29&size=10&nullable=true&primary_key=false&autoincrement=false&updatable=true&"
       "references=&default="},
      {"${db_columns('nosuch')}", " D001"},
      {"${db_indexes('nosuch')}", " D001"},
  };
  for (const Case& c : cases) EXPECT_EQ(Accepting(c.page), c.outcome) << c.page;
}

// The database may hold tables of other tests besides the fixture's: each
// kind is checked for the fixture's tables and views it must and must not
// hold.
TEST_P(DbCatalogTest, TablesListTheKindAskedFor) {
  struct Case {
    const char* call;
    std::set<std::string> present;
    std::set<std::string> absent;
  };
  const Case cases[] = {
      {"db_tables()", {"items", "orders", "cheap"}, {}},
      {"db_tables('TABLE')", {"items", "orders"}, {"cheap"}},
      {"db_tables('VIEW')", {"cheap"}, {"items", "orders"}},
  };
  for (const Case& c : cases) {
    std::set<std::string> names;
    std::stringstream listed(Accepting(std::string("${join(") + c.call + ", ',')}"));
    for (std::string name; std::getline(listed, name, ',');) names.insert(name);
    for (const std::string& name : c.present) EXPECT_TRUE(names.count(name)) << c.call << " lacks " << name;
    for (const std::string& name : c.absent) EXPECT_FALSE(names.count(name)) << c.call << " holds " << name;
  }
}

// SQLite's driver reads a NUMERIC column as DOUBLE, PostgreSQL's keeps its
// precision and scale.
TEST_P(DbCatalogTest, ANumericColumnHasItsDecimals) {
  const std::string outcome = Accepting("${list2query(db_columns('orders', true).amount)}");
  if (GetParam() == Backend::kSqlite) {
    EXPECT_EQ(outcome, "name=amount&type=DOUBLE&size=2&nullable=true&primary_key=false&autoincrement=false&"
                       "updatable=true&references=&default=");
  } else {
    EXPECT_EQ(outcome, "name=amount&type=NUMERIC%2810%2C2%29&size=10&decimals=2&nullable=true&primary_key=false&"
                       "autoincrement=false&updatable=true&references=&default=");
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, DbCatalogTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         BackendName);

// The system schemas are left out exactly as written; tables owned by dbo
// only on an "Adaptive Server Anywhere" database (scripted driver).
TEST(DbCatalogScriptTest, TablesLeaveOutTheSystemSchemas) {
  const std::string rows =
      "catalog SQLTables\n"
      "  row \\N|INFORMATION_SCHEMA|columns|VIEW|\\N\n"
      "  row \\N|sys|objects|TABLE|\\N\n"
      "  row \\N|SYS|upper_sys|TABLE|\\N\n"
      "  row \\N|information_schema|lower_info|VIEW|\\N\n"
      "  row \\N|dbo|owned|TABLE|\\N\n"
      "  row \\N|\\N|errors|TABLE|\\N\n";
  const struct {
    const char* dbms;
    const char* tables;
  } cases[] = {
      {"FennorScript", "upper_sys,lower_info,owned,errors"},
      {"Adaptive Server Anywhere", "upper_sys,lower_info,errors"},
  };
  for (const auto& c : cases) {
    const TempDir registry_dir("fennor_catalogreg_");
    const std::string registry = registry_dir.path() + "/registry.reg";
    WriteFile(registry, "Windows Registry Editor Version 5.00\n\n");
    ::setenv("FENNOR_REGISTRY", registry.c_str(), 1);
    OdbcEnv::Get().WriteScript(std::string("info SQL_DBMS_NAME ") + c.dbms + "\n" + rows);
    PageRunner runner;
    runner.Engine().SetDBContextsPath(kContextsPath);
    runner.Engine().SetDefaultContextName("scripted");
    ASSERT_TRUE(runner.Engine().GetDBContext(nullptr, (std::string("DSN=") + kScriptDsn).c_str(), false));
    EXPECT_EQ(runner.RunText("${join(db_tables(), ',')}").Outcome(), c.tables) << c.dbms;
  }
}

}  // namespace
}  // namespace testing_support
