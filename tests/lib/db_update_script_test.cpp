// db_update_record against a scripted "Microsoft SQL Server" 9: the UPDATE
// text with its change conditions, a collation option after a compared
// text, long texts compared with NOT LIKE and their wildcards escaped, and
// a long text past the comparable size that is written without comparison.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/db/odbc_env.h"
#include "tests/page/page_runner.h"
#include "tests/temp_dir.h"

namespace testing_support {
namespace {

// A server of version 9 with the table "notes" (integer key id, a varchar
// title and an ntext body) that holds the record 1.
constexpr const char* kDbUpdateScript =
    "info SQL_DBMS_NAME Microsoft SQL Server\n"
    "info SQL_DBMS_VER 09.00.1399\n"
    "catalog SQLColumns notes\n"
    "  row \\N|dbo|notes|id|4|int|10|4|0|10|0|\\N|\\N|4|\\N|\\N|1|NO\n"
    "  row \\N|dbo|notes|title|12|varchar|40|40|0|10|1|\\N|\\N|12|\\N|\\N|2|YES\n"
    "  row \\N|dbo|notes|body|-10|ntext|1073741823|2147483646|0|10|1|\\N|\\N|-10|\\N|\\N|3|YES\n"
    "catalog SQLPrimaryKeys notes\n"
    "  row \\N|dbo|notes|id|1|pk_notes\n"
    "sql SELECT * FROM \"notes\" WHERE 1 = 2\n"
    "  column id 4\n"
    "  column title 12 size=40\n"
    "  column body -10 size=1073741823\n"
    "sql-prefix SELECT COUNT(*) FROM \"notes\"\n"
    "  column n 8\n"
    "  row 1\n"
    "sql-prefix UPDATE\n"
    "  rowcount 1\n";

class DbUpdateScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string registry = registry_dir_.path() + "/registry.reg";
    WriteFile(registry, "Windows Registry Editor Version 5.00\n\n");
    ::setenv("FENNOR_REGISTRY", registry.c_str(), 1);
    OdbcEnv::Get().WriteScript(kDbUpdateScript);
    runner_ = std::make_unique<PageRunner>();
    runner_->Engine().SetDBContextsPath(kContextsPath);
    runner_->Engine().SetDefaultContextName("scripted");
    ASSERT_TRUE(runner_->Engine().GetDBContext(nullptr, (std::string("DSN=") + kScriptDsn).c_str(), false));
  }

  // Runs the page: its outcome, and the driver's call log of that run as
  // one text.
  std::string Run(const std::string& page, std::string* log) {
    OdbcEnv::Get().WriteScript(kDbUpdateScript);
    const PageRun run = runner_->RunText(page);
    log->clear();
    for (const std::string& line : OdbcEnv::Get().CallLog()) *log += line + "\n";
    return run.Outcome();
  }

  TempDir registry_dir_{"fennor_updatereg_"};
  std::unique_ptr<PageRunner> runner_;
};

TEST_F(DbUpdateScriptTest, ChangeConditionsOfTheServerDialect) {
  const std::string long_body(5000, 'x');
  struct Case {
    std::string record;
    std::string options;
    std::string statement;  // the UPDATE the log must hold
  };
  const Case cases[] = {
      {"[id => 1, title => 'a']", "[commit => true, collation => 'Latin1_General_CI_AS']",
       "SQLPrepare UPDATE \"notes\" SET \n\t\"title\"=?\nWHERE \"id\"=1 AND (\n\t\"title\"<>'a' "
       "COLLATE Latin1_General_CI_AS OR \"title\" IS NULL\n)\n"},
      {"[id => 1, title => 'a', body => \"50%_[x]'s\"]", "[commit => true, collation => '']",
       "SQLPrepare UPDATE \"notes\" SET \n\t\"title\"=?,\n\t\"body\"=?\nWHERE \"id\"=1 AND (\n\t\"title\"<>'a' OR "
       "\"title\" IS NULL\n\tOR \"body\" NOT LIKE '50[%][_][[]x]''s' OR \"body\" IS NULL\n)\n"},
      {"[id => 1, title => 'a', body => '" + long_body + "']", "[commit => true]",
       "SQLPrepare UPDATE \"notes\" SET \n\t\"title\"=?,\n\t\"body\"=?\nWHERE \"id\"=1 AND (\n\t1=1\n)\n"},
  };
  for (const Case& c : cases) {
    std::string log;
    EXPECT_EQ(Run("${db_update_record('notes', " + c.record + ", " + c.options + ")}", &log), "true")
        << c.record.substr(0, 60);
    EXPECT_NE(log.find(c.statement), std::string::npos) << c.record.substr(0, 60) << "\n" << log.substr(0, 3000);
  }
}

// A key text that is no number never reaches a statement.
TEST_F(DbUpdateScriptTest, KeysThatAreNoNumbersReachNoStatement) {
  for (const char* key : {"0 OR 1=1", "1--", "1;DROP TABLE notes"}) {
    std::string log;
    EXPECT_EQ(Run(std::string("${db_update_record('notes', [id => '") + key + "', title => 'a'])}", &log), "D007")
        << key;
    EXPECT_EQ(log.find("SELECT COUNT"), std::string::npos) << log;
    EXPECT_EQ(log.find("UPDATE"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace testing_support
