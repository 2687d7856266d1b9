// db_update_record against a scripted "Microsoft SQL Server" 9: the UPDATE
// text with its change conditions, a collation option after a compared
// text, long texts compared with NOT LIKE and their wildcards escaped, a
// long text past the comparable size that is written without comparison,
// and read-only columns refused or read back through the OUTPUT clause.
// db_delete_single_record refuses a DELETE that removed two rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/db/odbc_env.h"
#include "tests/page/page_runner.h"
#include "tests/temp_dir.h"

namespace testing_support {
namespace {

// A server of version 9 with the table "notes" (integer key id, a varchar
// title, an ntext body and a read-only stamp) that holds the record 1; a
// DELETE there removes two rows.
constexpr const char* kDbUpdateScript =
    "info SQL_DBMS_NAME Microsoft SQL Server\n"
    "info SQL_DBMS_VER 09.00.1399\n"
    "catalog SQLColumns notes\n"
    "  row \\N|dbo|notes|id|4|int|10|4|0|10|0|\\N|\\N|4|\\N|\\N|1|NO\n"
    "  row \\N|dbo|notes|title|12|varchar|40|40|0|10|1|\\N|\\N|12|\\N|\\N|2|YES\n"
    "  row \\N|dbo|notes|body|-10|ntext|1073741823|2147483646|0|10|1|\\N|\\N|-10|\\N|\\N|3|YES\n"
    "  row \\N|dbo|notes|stamp|4|int|10|4|0|10|1|\\N|\\N|4|\\N|\\N|4|YES\n"
    "catalog SQLPrimaryKeys notes\n"
    "  row \\N|dbo|notes|id|1|pk_notes\n"
    "sql SELECT * FROM \"notes\" WHERE 1 = 2\n"
    "  column id 4\n"
    "  column title 12 size=40\n"
    "  column body -10 size=1073741823\n"
    "  column stamp 4 updatable=0\n"
    "sql-prefix SELECT COUNT(*) FROM \"notes\"\n"
    "  column n 8\n"
    "  row 1\n"
    "sql-prefix UPDATE\n"
    "  rowcount 1\n"
    "sql-prefix DECLARE @T\n"
    "  more\n"
    "  column stamp 4\n"
    "  row 42\n"
    "sql-prefix DELETE\n"
    "  rowcount 2\n";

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
       "SQLExecDirect UPDATE \"notes\" SET \n\t\"title\"=?\nWHERE \"id\"=1 AND (\n\t\"title\"<>'a' "
       "COLLATE Latin1_General_CI_AS OR \"title\" IS NULL\n)\n"},
      {"[id => 1, title => 'a', body => \"50%_[x]'s\"]", "[commit => true, collation => '']",
       "SQLExecDirect UPDATE \"notes\" SET \n\t\"title\"=?,\n\t\"body\"=?\nWHERE \"id\"=1 AND (\n\t\"title\"<>'a' OR "
       "\"title\" IS NULL\n\tOR \"body\" NOT LIKE '50[%][_][[]x]''s' OR \"body\" IS NULL\n)\n"},
      {"[id => 1, title => 'a', body => '" + long_body + "']", "[commit => true]",
       "SQLExecDirect UPDATE \"notes\" SET \n\t\"title\"=?,\n\t\"body\"=?\nWHERE \"id\"=1 AND (\n\t1=1\n)\n"},
  };
  for (const Case& c : cases) {
    std::string log;
    EXPECT_EQ(Run("${db_update_record('notes', " + c.record + ", " + c.options + ")}", &log), "true")
        << c.record.substr(0, 60);
    EXPECT_NE(log.find(c.statement), std::string::npos) << c.record.substr(0, 60) << "\n" << log.substr(0, 3000);
  }
}

// A read-only column in the source is refused, or with
// ignore_nonupdatable returned through the OUTPUT clause.
TEST_F(DbUpdateScriptTest, ReadOnlyColumnsAreRefusedOrReadBack) {
  std::string log;
  EXPECT_EQ(Run("${db_update_record('notes', [id => 1, title => 'a', stamp => 5])}", &log), "D036");
  EXPECT_EQ(log.find("UPDATE"), std::string::npos) << log;
  EXPECT_EQ(Run("<zscope newscope='input'>${input::rec = [id => 1, title => 'a', stamp => 5]}"
                "${db_update_record('notes', 'rec', [ignore_nonupdatable => true, output_clause => true, "
                "commit => true])}/${input::rec.stamp}</zscope>",
                &log),
            "true/42");
  EXPECT_NE(log.find("SQLExecDirect DECLARE @T TABLE (\n\t\"stamp\" INTEGER\n)\nUPDATE \"notes\" SET \n\t\"title\"=?\n"
                     "OUTPUT INSERTED.\"stamp\" INTO @T\n\nWHERE \"id\"=1 AND (\"title\"<>'a' OR \"title\" IS NULL);\n"
                     "SELECT * FROM @T\n"),
            std::string::npos)
      << log;
}

TEST_F(DbUpdateScriptTest, ADeleteOfTwoRowsIsRefused) {
  const PageRun run = runner_->RunText("${db_delete_single_record('notes', [id => 1])}");
  EXPECT_EQ(run.CodeOrOutput(), "D014");
  EXPECT_EQ(std::string(run.exception ? run.exception->GetMessage()->GetDetails().c_str() : "").find("[after delete]"),
            0u);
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
