// db_create_record against a scripted "Microsoft SQL Server" 9: the lock
// hint of the key checks, the OUTPUT clause into a table variable whose row
// is read back, "SELECT @@IDENTITY" without it, SET IDENTITY_INSERT around
// an insert with a generated identity key, the bound on a key that never
// becomes free, and a key text that is no number refused before any SQL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "tests/db/odbc_env.h"
#include "tests/page/page_runner.h"
#include "tests/temp_dir.h"

namespace testing_support {
namespace {

// A server of version 9 with four tables: "orders" (integer key id,
// title), "tickets" (identity key id, title), "docs" (GUID key id, title)
// and "stamps" (integer key id, title, a read-only stamp).
constexpr const char* kDbCreateScript =
    "info SQL_DBMS_NAME Microsoft SQL Server\n"
    "info SQL_DBMS_VER 09.00.1399\n"
    "catalog SQLColumns orders\n"
    "  row \\N|dbo|orders|id|4|int|10|4|0|10|0|\\N|\\N|4|\\N|\\N|1|NO\n"
    "  row \\N|dbo|orders|title|12|varchar|40|40|0|10|1|\\N|\\N|12|\\N|\\N|2|YES\n"
    "catalog SQLPrimaryKeys orders\n"
    "  row \\N|dbo|orders|id|1|pk_orders\n"
    "catalog SQLColumns tickets\n"
    "  row \\N|dbo|tickets|id|4|int identity|10|4|0|10|0|\\N|\\N|4|\\N|\\N|1|NO\n"
    "  row \\N|dbo|tickets|title|12|varchar|40|40|0|10|1|\\N|\\N|12|\\N|\\N|2|YES\n"
    "catalog SQLPrimaryKeys tickets\n"
    "  row \\N|dbo|tickets|id|1|pk_tickets\n"
    "catalog SQLColumns docs\n"
    "  row \\N|dbo|docs|id|-11|uniqueidentifier|36|16|0|10|0|\\N|\\N|-11|\\N|\\N|1|NO\n"
    "  row \\N|dbo|docs|title|12|varchar|40|40|0|10|1|\\N|\\N|12|\\N|\\N|2|YES\n"
    "catalog SQLPrimaryKeys docs\n"
    "  row \\N|dbo|docs|id|1|pk_docs\n"
    "catalog SQLColumns stamps\n"
    "  row \\N|dbo|stamps|id|4|int|10|4|0|10|0|\\N|\\N|4|\\N|\\N|1|NO\n"
    "  row \\N|dbo|stamps|title|12|varchar|40|40|0|10|1|\\N|\\N|12|\\N|\\N|2|YES\n"
    "  row \\N|dbo|stamps|stamp|4|int|10|4|0|10|1|\\N|\\N|4|\\N|\\N|3|YES\n"
    "catalog SQLPrimaryKeys stamps\n"
    "  row \\N|dbo|stamps|id|1|pk_stamps\n"
    "sql SELECT * FROM \"stamps\" WHERE 1 = 2\n"
    "  column id 4\n"
    "  column title 12 size=40\n"
    "  column stamp 4 updatable=0\n"
    "sql-prefix SELECT COUNT(*) FROM \"stamps\"\n"
    "  column n 4\n"
    "  row 0\n"
    "sql SELECT * FROM \"docs\" WHERE 1 = 2\n"
    "  column id -11 size=36\n"
    "  column title 12 size=40\n"
    "sql SELECT * FROM \"orders\" WHERE 1 = 2\n"
    "  column id 4\n"
    "  column title 12 size=40\n"
    "sql SELECT * FROM \"tickets\" WHERE 1 = 2\n"
    "  column id 4 autoinc=1\n"
    "  column title 12 size=40\n"
    "sql-prefix SELECT MAX(\n"
    "  column m 4\n"
    "  row 5\n"
    "sql-prefix SELECT COUNT(*) FROM \"orders\"\n"
    "  column n 4\n"
    "  row 1\n"
    "sql-prefix SELECT COUNT(*) FROM \"tickets\"\n"
    "  column n 4\n"
    "  row 0\n"
    "sql SELECT @@IDENTITY\n"
    "  column i 8\n"
    "  row 43\n"
    "sql-prefix DECLARE @T\n"
    "  more\n"
    "  column id 4\n"
    "  row 42\n"
    "sql-prefix INSERT\n"
    "  rowcount 1\n"
    "sql-prefix SET IDENTITY_INSERT\n"
    "  rowcount 1\n";

class DbCreateScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string registry = registry_dir_.path() + "/registry.reg";
    WriteFile(registry, "Windows Registry Editor Version 5.00\n\n");
    ::setenv("FENNOR_REGISTRY", registry.c_str(), 1);
    OdbcEnv::Get().WriteScript(kDbCreateScript);
    runner_ = std::make_unique<PageRunner>();
    runner_->Engine().SetDBContextsPath(kContextsPath);
    runner_->Engine().SetDefaultContextName("scripted");
    ASSERT_TRUE(runner_->Engine().GetDBContext(nullptr, (std::string("DSN=") + kScriptDsn).c_str(), false));
  }

  // Runs the page in the input scope: its outcome, and the driver's call
  // log of that run as one text.
  std::string Run(const std::string& body, std::string* log) {
    OdbcEnv::Get().WriteScript(kDbCreateScript);
    const PageRun run = runner_->RunText("<zscope newscope='input'>" + body + "</zscope>");
    log->clear();
    for (const std::string& line : OdbcEnv::Get().CallLog()) *log += line + "\n";
    return run.Outcome();
  }

  TempDir registry_dir_{"fennor_createreg_"};
  std::unique_ptr<PageRunner> runner_;
};

TEST_F(DbCreateScriptTest, StatementTextsOfTheServerDialect) {
  struct Case {
    const char* page;
    const char* outcome;
    const char* statement;  // a text the log must hold
    const char* absent;     // a text it must not hold ("" for none)
  };
  const Case cases[] = {
      {"${input::rec = [title => 'a']}${db_create_record('tickets', 'rec', [output_clause => true, commit => true])}"
       "/${input::rec.id}",
       "true/42",
       "SQLExecDirect DECLARE @T TABLE (\n\t\"id\" INTEGER\n)\nINSERT INTO \"tickets\"\n(\n\t\"title\"\n)\n"
       "OUTPUT INSERTED.\"id\" INTO @T\nVALUES\n(\n\t?);\nSELECT * FROM @T\n",
       "SELECT @@IDENTITY"},
      {"${input::rec = [title => 'a']}${db_create_record('tickets', 'rec', [commit => true])}/${input::rec.id}",
       "true/43", "SQLExecDirect INSERT INTO \"tickets\"\n(\n\t\"title\"\n)\nVALUES\n(\n\t?\n)\n",
       "OUTPUT"},
      {"${input::rec = [title => 'a']}"
       "${db_create_record('tickets', 'rec', [identity_insert => true, commit => true])}/${input::rec.id}",
       "true/6",
       "SQLExecDirect SET IDENTITY_INSERT \"tickets\" ON;\nINSERT INTO \"tickets\"\n(\n\t\"id\",\n\t\"title\"\n)\n"
       "VALUES\n(\n\t6,\n\t?\n);\nSET IDENTITY_INSERT \"tickets\" OFF\n",
       "SELECT @@IDENTITY"},
      {"${db_create_record('tickets', [id => 9, title => 'a'], [identity_insert => true, commit => true])}",
       "true",
       "SQLExecDirect SELECT COUNT(*) FROM \"tickets\" WITH (UPDLOCK,SERIALIZABLE) WHERE \"id\"=9\n", ""},
  };
  for (const Case& c : cases) {
    std::string log;
    EXPECT_EQ(Run(c.page, &log), c.outcome) << c.page;
    EXPECT_NE(log.find(c.statement), std::string::npos) << c.page << "\n" << log;
    if (*c.absent) {
      EXPECT_EQ(log.find(c.absent), std::string::npos) << c.page << "\n" << log;
    }
  }
}

// A read-only column with a value is refused (an error without field text
// or detail line) and nothing is inserted; with ignore_nonupdatable the
// column is left out of the insert.
TEST_F(DbCreateScriptTest, ReadOnlyColumnsAreRefusedOrLeftOut) {
  OdbcEnv::Get().WriteScript(kDbCreateScript);
  const PageRun refused = runner_->RunText("${db_create_record('stamps', [id => 1, stamp => 5, title => 'a'])}");
  ASSERT_TRUE(refused.exception) << refused.output;
  EXPECT_EQ(refused.Code(), "D036");
  EXPECT_EQ(refused.Param("field"), "stamp");
  EXPECT_EQ(refused.Param("table"), "stamps");
  // Neither a field text nor the detail line naming the table and the
  // record source (the page adds the expression's line).
  const std::string details = refused.exception->GetMessage()->GetDetails().c_str();
  EXPECT_EQ(std::string(refused.exception->GetMessage()->GetField().c_str()), "");
  EXPECT_EQ(details.find("table: "), std::string::npos) << details;
  std::string log;
  for (const std::string& line : OdbcEnv::Get().CallLog()) log += line + "\n";
  EXPECT_EQ(log.find("INSERT"), std::string::npos) << log;
  EXPECT_EQ(Run("${db_create_record('stamps', [id => 1, stamp => 5, title => 'a'], [ignore_nonupdatable => true, "
                "commit => true])}",
                &log),
            "true");
  EXPECT_NE(log.find("SQLExecDirect INSERT INTO \"stamps\"\n(\n\t\"id\",\n\t\"title\"\n)\nVALUES\n(\n\t1,\n\t?\n)\n"),
            std::string::npos)
      << log;
}

// A GUID key without a value gets a new GUID, sent as a parameter without
// its braces, which the key variable receives.
TEST_F(DbCreateScriptTest, GuidKeysAreMadeWithoutBraces) {
  std::string log;
  const std::string outcome =
      Run("${input::rec = [title => 'a']}${db_create_record('docs', 'rec', [commit => true])}/${input::rec.id}", &log);
  EXPECT_TRUE(std::regex_match(outcome, std::regex("true/[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << outcome;
  EXPECT_NE(log.find("SQLExecDirect INSERT INTO \"docs\"\n(\n\t\"id\",\n\t\"title\"\n)\nVALUES\n(\n\t?,\n\t?\n)\n"),
            std::string::npos)
      << log;
}

// The server says every key is taken: the call gives up with D023 instead
// of spinning; a key text that is no number never reaches a statement.
TEST_F(DbCreateScriptTest, KeysThatCannotBeUsedEndTheCall) {
  std::string log;
  EXPECT_EQ(Run("${db_create_record('orders', [title => 'a'], [commit => true])}", &log), "D023");
  EXPECT_NE(log.find("SQLExecDirect SELECT COUNT(*) FROM \"orders\" WITH (UPDLOCK,SERIALIZABLE) WHERE \"id\" = 6\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("INSERT"), std::string::npos) << log;
  EXPECT_EQ(Run("${db_create_record('orders', [id => '0 OR 1=1', title => 'a'], [commit => true])}", &log), "D007");
  EXPECT_EQ(log.find("SELECT COUNT"), std::string::npos) << log;
  EXPECT_EQ(log.find("INSERT"), std::string::npos) << log;
}

}  // namespace
}  // namespace testing_support
