// db_update_record on SQLite and PostgreSQL: records written only when a
// compared value changed, the version checked and counted up (wrapping to
// 1 at the column's size), records that are missing or have no key, key
// values that are no numbers refused before any SQL, and long texts
// compared whole.
#include <gtest/gtest.h>

#include <string>

#include "tests/lib/db_func_fixture.h"

namespace testing_support {
namespace {

class DbUpdateTest : public DbFuncTest {
 protected:
  void SetUp() override {
    DbFuncTest::SetUp();
    Sql({"DROP TABLE IF EXISTS upd_rec",
         "CREATE TABLE upd_rec (id integer primary key, name varchar(20), modified_at varchar(20), "
         "updated_by varchar(20), _ver integer)",
         "INSERT INTO upd_rec VALUES (1, 'a', 'm1', 'u1', 6)", "INSERT INTO upd_rec VALUES (2, 'b', 'm2', 'u2', 1)"});
  }

  // The stored columns of upd_rec's row id, as "name/modified_at/updated_by/_ver".
  std::string Stored(int id) const {
    const std::string where = " FROM " + Table("upd_rec") + " WHERE id = " + std::to_string(id);
    return Committed("SELECT name" + where) + "/" + Committed("SELECT modified_at" + where) + "/" +
           Committed("SELECT updated_by" + where) + "/" + Committed("SELECT _ver" + where);
  }
};

// The result, the "._ver" variable and the stored row after one update.
TEST_P(DbUpdateTest, WritesTheRecordOnlyWhenAComparedValueChanged) {
  const struct {
    const char* record;
    const char* options;
    const char* outcome;
    const char* stored;
  } cases[] = {
      {"id => 1, name => 'a'", "", "true/6", "a/m1/u1/6"},
      {"id => 1, name => 'a'", "always_true => false", "false/6", "a/m1/u1/6"},
      {"id => 1, name => 'a', modified_at => 'm9', updated_by => 'u9'",
       "always_true => false, skip_compare => ' modified_at,updated_by'", "false/6", "a/m1/u1/6"},
      {"id => 1, name => 'a', modified_at => 'm9', updated_by => 'u9'",
       "always_true => false, skip_compare => 'Modified_At;updated'", "true/7", "a/m9/u9/7"},
      {"id => 1, name => 'a'", "always_true => false, compare_data => false", "true/8", "a/m9/u9/8"},
      {"id => 1, name => 'z', _ver => 8", "always_true => false", "true/9", "z/m9/u9/9"},
      {"id => 1", "always_true => false", "false/9", "z/m9/u9/9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Accepting(std::string("<zscope newscope='input'>${input::rec = [") + c.record +
                        "]}${db_update_record('upd_rec', 'rec', [commit => true" + (*c.options ? ", " : "") +
                        c.options + "])}/${input::rec._ver}</zscope>"),
              c.outcome)
        << c.record << " " << c.options;
    EXPECT_EQ(Stored(1), c.stored) << c.record << " " << c.options;
  }
}

// The trace says whether the record was written; a source that sets
// nothing writes nothing and hands back the stored version.
TEST_P(DbUpdateTest, TheTraceTellsWhetherTheRecordWasWritten) {
  const struct {
    const char* record;
    const char* line;
    const char* outcome;
  } cases[] = {
      {"id => 2, name => 'b'", "No changes\n", "true/1"},
      {"id => 2, name => 'c'", "Update needed\n", "true/2"},
      {"id => 2", "No values specified for update.\n", "true/2"},
  };
  for (const auto& c : cases) {
    const std::string trace = Traced(std::string("<zscope newscope='input'>${input::rec = [") + c.record +
                                     "]}${db_update_record('upd_rec', 'rec', [commit => true])}/${input::rec._ver}"
                                     "</zscope>");
    EXPECT_NE(trace.find(c.line), std::string::npos) << c.record << "\n" << trace;
    EXPECT_EQ(trace.substr(trace.size() - std::string(c.outcome).size()), c.outcome) << c.record;
  }
  EXPECT_EQ(Stored(2), "c/m2/u2/2");
}

TEST_P(DbUpdateTest, RefusesRecordsItCannotWrite) {
  Sql({"DROP TABLE IF EXISTS upd_nokey", "CREATE TABLE upd_nokey (id integer, name varchar(20))",
       "DROP TABLE IF EXISTS upd_plain", "CREATE TABLE upd_plain (id integer primary key, name varchar(20))"});
  const struct {
    const char* call;
    const char* code;
  } cases[] = {
      {"db_update_record('upd_rec', [id => 1, name => 'x', _ver => 5])", "D013"},
      {"db_update_record('upd_rec', [id => 9, name => 'x'])", "D012"},
      {"db_update_record('upd_plain', [id => 9, name => 'x'])", "D012"},
      {"db_update_record('upd_rec', [name => 'x'])", "D004"},
      {"db_update_record('upd_nokey', [id => 1, name => 'x'])", "D028"},
      {"db_update_record('upd_rec', [id => '0 OR 1=1', name => 'x'])", "D007"},
      {"db_update_record('upd_rec', [id => '1--', name => 'x'])", "D007"},
      {"db_update_record('upd_rec', [id => '1;DROP TABLE upd_rec', name => 'x'])", "D007"},
  };
  for (const auto& c : cases) {
    const PageRun run = runner_.RunText(std::string("${") + c.call + "}");
    EXPECT_EQ(run.CodeOrOutput(), c.code) << c.call;
    EXPECT_EQ(run.Param("func"), "db_update_record") << c.call;
  }
  EXPECT_EQ(Stored(1), "a/m1/u1/6");
  EXPECT_EQ(Stored(2), "b/m2/u2/1");
}

// The version counts up to what the column holds, then starts at 1 again.
TEST_P(DbUpdateTest, TheVersionWrapsToOneAtTheColumnsSize) {
  const bool sqlite = GetParam() == Backend::kSqlite;
  const std::string top = sqlite ? "127" : "32767";
  Sql({"DROP TABLE IF EXISTS upd_small",
       std::string("CREATE TABLE upd_small (id integer primary key, name varchar(20), _ver ") +
           (sqlite ? "tinyint" : "smallint") + ")",
       "INSERT INTO upd_small VALUES (1, 'a', " + top + ")", "INSERT INTO upd_small VALUES (2, 'a', NULL)"});
  EXPECT_EQ(Accepting("${db_update_record('upd_small', [id => 1, name => 'b', _ver => " + top +
                      "], [commit => true])}"),
            "true");
  EXPECT_EQ(Committed("SELECT _ver FROM " + Table("upd_small") + " WHERE id = 1"), "1");
  // A version never stored is no conflict, whatever the source gives.
  EXPECT_EQ(Accepting("${db_update_record('upd_small', [id => 2, name => 'b', _ver => 5], [commit => true])}"),
            "true");
  EXPECT_EQ(Committed("SELECT _ver FROM " + Table("upd_small") + " WHERE id = 2"), "1");
}

// The application's collation follows each compared text, unless the
// option names another or none: an unknown one fails at the driver.
TEST_P(DbUpdateTest, TheCollationComesFromTheApplicationUnlessTheOptionSaysOtherwise) {
  const struct {
    const char* options;
    const char* outcome;
    const char* stored;
  } cases[] = {
      {"", "error", "a/m1/u1/6"},
      {", collation => 'upd_nosuch'", "error", "a/m1/u1/6"},
      {", collation => ''", "true", "b/m1/u1/7"},
  };
  PageInput input;
  input.params = {{"db_update_collation", "upd_nosuch"}};
  for (const auto& c : cases) {
    const PageRun run = runner_.RunText(
        std::string("${db_update_record('upd_rec', [id => 1, name => 'b'], [commit => true") + c.options + "])}", input);
    if (run.exception) {
      EXPECT_EQ(std::string("error"), c.outcome) << c.options << " " << run.Code();
      EXPECT_EQ(run.Param("func"), "db_update_record") << c.options;
      EXPECT_EQ(run.Param("table"), "upd_rec") << c.options;
    } else {
      EXPECT_EQ(run.output, c.outcome) << c.options;
    }
    EXPECT_EQ(Stored(1), c.stored) << c.options;
  }
}

// A long text is written whole and compared whole: the second update finds
// nothing changed.
TEST_P(DbUpdateTest, LongTextsAreComparedWhole) {
  Sql({"DROP TABLE IF EXISTS upd_long", "CREATE TABLE upd_long (id integer primary key, body text)",
       "INSERT INTO upd_long VALUES (1, 'short')"});
  const std::string body(5000, 'x');
  for (const char* outcome : {"true", "false"}) {
    EXPECT_EQ(Accepting("${db_update_record('upd_long', [id => 1, body => '" + body +
                        "'], [commit => true, always_true => false])}"),
              outcome);
  }
  EXPECT_EQ(Committed("SELECT LENGTH(body) FROM " + Table("upd_long")), "5000");
  EXPECT_EQ(Committed("SELECT COUNT(*) FROM " + Table("upd_long") + " WHERE body = '" + body + "'"), "1");
}

INSTANTIATE_TEST_SUITE_P(Backends, DbUpdateTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendName);

}  // namespace
}  // namespace testing_support
