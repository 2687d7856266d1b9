// db_delete_single_record and db_delete_records on SQLite and PostgreSQL:
// the record deleted once and missed the second time, the version check, key values that are no numbers refused before any
// SQL, and rows deleted by a condition inside or outside a transaction.
#include <gtest/gtest.h>

#include <string>

#include "tests/lib/db_func_fixture.h"

namespace testing_support {
namespace {

class DbDeleteTest : public DbFuncTest {
 protected:
  void SetUp() override {
    DbFuncTest::SetUp();
    Sql({"DROP TABLE IF EXISTS dlt_rec", "CREATE TABLE dlt_rec (id integer primary key, name varchar(20), _ver integer)",
         "INSERT INTO dlt_rec VALUES (1, 'a', 4)", "INSERT INTO dlt_rec VALUES (2, 'b', 1)",
         "INSERT INTO dlt_rec VALUES (3, 'c', 1)", "DROP TABLE IF EXISTS dlt_dup",
         "CREATE TABLE dlt_dup (id integer not null, status varchar(10))", "INSERT INTO dlt_dup VALUES (7, 'old')",
         "INSERT INTO dlt_dup VALUES (7, 'old')", "INSERT INTO dlt_dup VALUES (8, 'new')"});
  }

  // The ids of dlt_rec as a connection of its own sees them.
  std::string StoredIds() const {
    std::string ids;
    for (int id = 1; id <= 3; ++id) {
      if (!Committed("SELECT id FROM " + Table("dlt_rec") + " WHERE id = " + std::to_string(id)).empty()) {
        ids += std::to_string(id);
      }
    }
    return ids;
  }
};

TEST_P(DbDeleteTest, DeletesTheRecordOnceAndMissesItTheSecondTime) {
  EXPECT_EQ(Accepting("${db_delete_single_record('dlt_rec', [id => 3], [commit => true])}"), "true");
  EXPECT_EQ(StoredIds(), "12");
  const PageRun run = runner_.RunText("${db_delete_single_record('dlt_rec', [id => 3], [commit => true])}");
  ASSERT_TRUE(run.exception) << run.output;
  EXPECT_EQ(run.Code(), "D012");
  EXPECT_EQ(run.Param("func"), "db_delete_single_record");
  EXPECT_EQ(std::string(run.exception->GetMessage()->GetDetails().c_str()).find("[after delete] table: dlt_rec"), 0u)
      << run.exception->GetMessage()->GetDetails().c_str();
  EXPECT_EQ(Accepting("${db_delete_single_record('dlt_rec', [id => 3], [always_true => false])}"), "false");
}

TEST_P(DbDeleteTest, ChecksOfTheRecordRefuseTheDelete) {
  const struct {
    const char* table;
    const char* record;
    const char* outcome;
  } cases[] = {
      {"dlt_rec", "[id => 1, _ver => 3]", "D013"},
      {"dlt_rec", "[id => 9, _ver => 1]", "D012"},
      {"dlt_rec", "[name => 'a']", "D004"},
  };
  for (const auto& c : cases) {
    const PageRun run = runner_.RunText(std::string("${db_delete_single_record('") + c.table + "', " + c.record +
                                        ", [commit => true])}");
    EXPECT_EQ(run.CodeOrOutput(), c.outcome) << c.record;
  }
  EXPECT_EQ(StoredIds(), "123");
  EXPECT_EQ(Accepting("${db_delete_single_record('dlt_rec', [id => 9, _ver => 1], [always_true => false])}"),
            "false");
  EXPECT_EQ(Accepting("${db_delete_single_record('dlt_rec', [id => 1, _ver => 4], [commit => true])}"), "true");
  EXPECT_EQ(StoredIds(), "23");
}

// A key value that is no whole number never reaches the statement text.
TEST_P(DbDeleteTest, KeysThatAreNoNumbersAreRefusedBeforeAnySql) {
  for (const char* key : {"0 OR 1=1", "1--", "1;DROP TABLE dlt_rec"}) {
    const PageRun run = runner_.RunText(std::string("${db_delete_single_record('dlt_rec', [id => '") + key +
                                        "'], [commit => true])}");
    EXPECT_EQ(run.CodeOrOutput(), "D007") << key;
    EXPECT_EQ(run.Param("field"), "id") << key;
  }
  EXPECT_EQ(StoredIds(), "123");
}

TEST_P(DbDeleteTest, DeleteRecordsCountsTheRowsOfItsCondition) {
  const struct {
    const char* call;
    const char* outcome;
    const char* left;
  } cases[] = {
      {"db_delete_records('dlt_dup', \"status = 'old'\", false)", "0", "3"},
      {"db_delete_records('dlt_dup', '')", "-1", "3"},
      {"db_delete_records('dlt_dup', \"status = 'old'\")", "2", "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Accepting(std::string("<ztransaction>${") + c.call + "}${db_commit()}</ztransaction>"),
              std::string(c.outcome) + "true")
        << c.call;
    EXPECT_EQ(Committed("SELECT COUNT(*) FROM " + Table("dlt_dup")), c.left) << c.call;
  }
  const PageRun run = runner_.RunText("${db_delete_records('dlt_nosuch', 'id = 1')}");
  EXPECT_EQ(run.CodeOrOutput(), "D001");
  EXPECT_EQ(run.Param("table"), "dlt_nosuch");
}

// Outside a transaction the statement's own one is undone when it ends:
// the count is returned, D029 says so, and the rows are still there.
TEST_P(DbDeleteTest, DeleteRecordsOutsideATransactionIsReportedAndUndone) {
  EXPECT_EQ(Accepting("${db_delete_records('dlt_dup', 'id = 7')}"), "2 D029");
  EXPECT_EQ(Committed("SELECT COUNT(*) FROM " + Table("dlt_dup")), "3");
}

INSTANTIATE_TEST_SUITE_P(Backends, DbDeleteTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendName);

}  // namespace
}  // namespace testing_support
