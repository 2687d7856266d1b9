// db_get_record and db_count_records on SQLite and PostgreSQL: a row chosen
// by a condition or by the single integral key, the key forms refused, the
// counts of conditions, the table a count makes the page depend on, and
// the argument forms of the record functions.
#include <gtest/gtest.h>

#include <string>

#include "common/page/zenfuncs.h"
#include "tests/lib/db_func_fixture.h"

namespace testing_support {
namespace {

class DbReadTest : public DbFuncTest {
 protected:
  void SetUp() override {
    DbFuncTest::SetUp();
    Sql({"DROP TABLE IF EXISTS rdr_people", "CREATE TABLE rdr_people (id integer primary key, name varchar(20))",
         "INSERT INTO rdr_people VALUES (1, 'ann')", "INSERT INTO rdr_people VALUES (2, 'bob')",
         "INSERT INTO rdr_people VALUES (3, 'cy')", "DROP TABLE IF EXISTS rdr_pair",
         "CREATE TABLE rdr_pair (a integer not null, b integer not null, PRIMARY KEY (a, b))",
         "DROP TABLE IF EXISTS rdr_named", "CREATE TABLE rdr_named (code varchar(10) primary key)"});
  }
};

TEST_P(DbReadTest, GetRecordReadsTheFirstRowSelected) {
  const struct {
    const char* call;
    const char* shown;
  } cases[] = {
      {"db_get_record('rdr_people', 'id > 1 ORDER BY id')", "bob/1"},
      {"db_get_record('rdr_people', 3)", "cy/1"},
      {"db_get_record('rdr_people', 9)", "/0"},
      {"db_get_record('rdr_people', 'id > 7')", "/0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(std::string("${r = ") + c.call + "}${r.name}/${length(r) > 0 ? 1 : 0}"), c.shown) << c.call;
  }
}

// A condition that matches nothing gives an empty list and says so in the
// trace; a key that is found does not.
TEST_P(DbReadTest, GetRecordTracesAMissingRecord) {
  const struct {
    const char* argument;
    bool traced;
  } cases[] = {{"'id > 7'", true}, {"9", true}, {"3", false}};
  for (const auto& c : cases) {
    const std::string trace =
        Traced(std::string("${r = db_get_record('rdr_people', ") + c.argument + ")}${length(r) > 0 ? 1 : 0}");
    EXPECT_EQ(trace.find("No record found.\n") != std::string::npos, c.traced) << c.argument << "\n" << trace;
    EXPECT_EQ(trace.back(), c.traced ? '0' : '1') << c.argument;
  }
}

TEST_P(DbReadTest, GetRecordRefusesKeysThatAreNoSingleIntegralColumn) {
  const struct {
    const char* call;
    const char* code;
    const char* detail;
  } cases[] = {
      {"db_get_record('rdr_people', 0)", "D026", ""},
      {"db_get_record('rdr_pair', 1)", "D027", "The table has 2 PK-columns."},
      {"db_get_record('rdr_named', 1)", "D027", "The PK-column is not an integral type: VARCHAR(10)"},
      {"db_get_record('rdr_nosuch', 1)", "D001", ""},
  };
  for (const auto& c : cases) {
    const PageRun run = runner_.RunText(std::string("${") + c.call + "}");
    ASSERT_TRUE(run.exception) << c.call << " " << run.output;
    EXPECT_EQ(run.Code(), c.code) << c.call;
    EXPECT_EQ(run.Param("func"), "db_get_record") << c.call;
    EXPECT_NE(std::string(run.exception->GetMessage()->GetDetails().c_str()).find(c.detail), std::string::npos)
        << c.call << ": " << run.exception->GetMessage()->GetDetails().c_str();
  }
  // The condition form writes the table text into the statement: the
  // driver's failure names the function and the table.
  const PageRun run = runner_.RunText("${db_get_record('rdr_nosuch', 'id = 1')}");
  ASSERT_TRUE(run.exception);
  EXPECT_EQ(run.Param("func"), "db_get_record");
  EXPECT_EQ(run.Param("table"), "rdr_nosuch");
}

TEST_P(DbReadTest, CountRecordsCountsTheRowsOfACondition) {
  const struct {
    const char* call;
    const char* count;
  } cases[] = {
      {"db_count_records('rdr_people')", "3"},
      {"db_count_records('rdr_people', '')", "3"},
      {"db_count_records('rdr_people', 'id >= 2')", "2"},
      {"db_count_records('rdr_people', 'id > 7')", "0"},
      {"db_count_records('rdr_people', 'id > 1') + 1", "3"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(std::string("${") + c.call + "}"), c.count) << c.call;
  const PageRun run = runner_.RunText("${db_count_records('rdr_people', 'nosuch = 1')}");
  ASSERT_TRUE(run.exception);
  EXPECT_EQ(run.Param("func"), "db_count_records");
  EXPECT_EQ(run.Param("table"), "rdr_people");
}

// A counted table that is one identifier, with or without enclosing
// double quotes, is what the generated page depends on.
TEST_P(DbReadTest, CountRecordsMakesThePageDependOnAnIdentifierTable) {
  Sql({"DROP TABLE IF EXISTS rdr_orders", "CREATE TABLE rdr_orders (id integer)",
       "DROP TABLE IF EXISTS \"rdr order items\"", "CREATE TABLE \"rdr order items\" (id integer)"});
  const struct {
    const char* table;
    const char* uses;
  } cases[] = {
      {"rdr_orders", "rdr_orders\n"},
      {"\"rdr_orders\"", "rdr_orders\n"},
      {"\"rdr order items\"", ""},
  };
  int page_number = 0;
  for (const auto& c : cases) {
    const std::string name = "/count" + std::to_string(++page_number) + ".zml";
    std::string outcome;
    EXPECT_EQ(UsesOfGenerated(name, std::string("${db_count_records('") + c.table + "')}", &outcome), c.uses)
        << c.table;
    EXPECT_EQ(outcome, "0") << c.table;
  }
}

// The record functions' argument forms, as pages call them.
TEST(DbRecordRowsTest, EachFunctionTakesItsArgumentForms) {
  PageRunner runner;
  const ZenFuncs& funcs = *runner.Engine().ZenFuncPtr();
  const struct {
    const char* name;
    const char* signatures;
  } cases[] = {
      {"db_count_records", "DB_COUNT_RECORDS(string), DB_COUNT_RECORDS(string,string)"},
      {"db_delete_records", "DB_DELETE_RECORDS(string,string), DB_DELETE_RECORDS(string,string,bool)"},
      {"db_get_record", "DB_GET_RECORD(string,string), DB_GET_RECORD(string,number)"},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(funcs.GetSignatures(c.name).c_str()), c.signatures);
  // Updating and deleting one record take the twelve forms of creating one.
  const std::string create = funcs.GetSignatures("db_create_record").c_str();
  for (const char* name : {"DB_UPDATE_RECORD", "DB_DELETE_SINGLE_RECORD"}) {
    std::string expected = create;
    for (size_t at = expected.find("DB_CREATE_RECORD"); at != std::string::npos;
         at = expected.find("DB_CREATE_RECORD", at)) {
      expected.replace(at, 16, name);
    }
    EXPECT_EQ(std::string(funcs.GetSignatures(name).c_str()), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, DbReadTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendName);

}  // namespace
}  // namespace testing_support
