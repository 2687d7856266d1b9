// The record built-ins take a table name from a request: on SQLite and
// PostgreSQL a text that is no SQL identifier is refused with D001 before
// any statement runs, a quoted identifier that merely looks hostile names
// no table, and the table the texts aim at is intact afterwards.
#include <gtest/gtest.h>

#include <string>

#include "tests/lib/db_func_fixture.h"

namespace testing_support {
namespace {

class DbTableNameTest : public DbFuncTest {};

TEST_P(DbTableNameTest, HostileTableNamesLeaveTheTableIntact) {
  const struct {
    const char* table;
    bool refused;  // false: an identifier that names no table
  } names[] = {
      {"items; DROP TABLE items; COMMIT", true},
      {"items WHERE 1 = 0; DELETE FROM items; --", true},
      {"items--", true},
      {"items/**/", true},
      {"\"items\"; DROP TABLE items", true},
      {"\"items\" x", true},
      {"\"items", true},
      {"items.", true},
      {"\"\"", true},
      {"", true},
      {"\"items\"\"; DROP TABLE items; --\"", false},
      {"nosuch.items$1", false},
  };
  const char* const calls[] = {
      "db_count_records(t)",
      "db_count_records(t, 'id > 0')",
      "db_get_record(t, 'id = 1')",
      "db_get_record(t, 1)",
      "db_delete_records(t, 'id > 0')",
      "db_create_record(t, [id => 9], [commit => true])",
      "db_update_record(t, [id => 1, name => 'x'], [commit => true])",
      "db_delete_single_record(t, [id => 1], [commit => true])",
      "db_columns(t)",
  };
  for (const auto& name : names) {
    for (const char* call : calls) {
      PageInput input;
      input.variables = {{"t", name.table}};
      const PageRun run = runner_.RunText(std::string("${") + call + "}", input);
      const std::string rows = Committed("SELECT COUNT(*) FROM " + Table("items"));
      EXPECT_TRUE(run.exception) << call << " of " << name.table << ": " << run.output;
      if (run.exception && name.refused) {
        EXPECT_EQ(run.Code(), "D001") << call << " of " << name.table;
        EXPECT_EQ(run.Param("table"), name.table) << call;
      }
      ASSERT_EQ(rows, "5") << call << " of " << name.table;
    }
  }
}

// A table is still named as SQL names it: plain, quoted, qualified by its
// schema.
TEST_P(DbTableNameTest, IdentifierTableNamesStillWork) {
  const std::string qualified = Table("items");
  const std::string quoted_qualified = schema_.empty() ? "\"items\"" : "\"" + schema_ + "\".\"items\"";
  for (const std::string& table : {std::string("items"), std::string("\"items\""), std::string("ITEMS"), qualified,
                                   quoted_qualified}) {
    PageInput input;
    input.variables = {{"t", table}};
    EXPECT_EQ(runner_.RunText("${db_count_records(t, 'id > 1')}/${db_get_record(t, 'id = 2').name}",
                              input)
                  .Outcome(),
              "4/n2")
        << table;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, DbTableNameTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         BackendName);

}  // namespace
}  // namespace testing_support
