// Initialising database contexts: the isolation levels the driver reports
// and the default isolation, the DBMS flags, the listing of tables with
// their cache placeholders and the schemas it skips (scripted driver), and
// the same against SQLite and PostgreSQL, where a second context on one
// source shares the first one's tables. Also the isolation set by name on a
// connection.
#include <gtest/gtest.h>

#include <sqlext.h>

#include <string>
#include <vector>

#include "common/cache/cache.h"
#include "common/db/dbstmt.h"
#include "common/db/dbtable.h"
#include "tests/db/db_fixture.h"

namespace testing_support {
namespace {

class ContextInitTest : public DbTest {
 protected:
  // The registry file is written before the context is made, with a section of the same name.
  // Extra values are further registry lines, each ending in a newline.
  refptr<GDBContext> Context(const std::string& name, const std::string& source, const std::string& values = "") {
    UseRegistry(ContextSection(name, "\"Database Source\"=\"" + source + "\"\n" + values));
    return new GDBContext(name.c_str(), "", true);
  }

  // The script must be in place before Init connects, since it decides what the driver reports.
  refptr<GDBContext> Scripted(const std::string& script, const std::string& values = "") {
    OdbcEnv::Get().WriteScript(script);
    return Context("scripted", kScriptDsn, values);
  }

  // Looks in the engine's cache, which is shared by the contexts, so a hit does not tell which
  // context listed the name.
  bool InCache(const char* name) { return global_->GetCache()->GetObj(name, nullptr, nullptr, true) != nullptr; }
};

TEST_F(ContextInitTest, IsolationLevelsAndDbmsFacts) {
  // Levels are a bit mask: 0x0A is read committed (2) plus serializable (8). A reported 0 becomes
  // 255, a failed query gives -1, and rows that leave the option out get 15. The default isolation
  // is 2 unless the driver reports another, as the first Anywhere row does with 1. The lower-case
  // name shows that the Anywhere check minds case, and version 09.00.1399 yields 9.
  const struct {
    const char* script;
    long levels;
    int isolation;  // the default, from the connection
    bool anywhere;
    int sql_server_version;
  } cases[] = {
      {"info SQL_TXN_ISOLATION_OPTION 0x0A\n", 0x0A, 2, false, 0},
      {"info SQL_TXN_ISOLATION_OPTION 0\n", 255, 2, false, 0},
      {"info-error SQL_TXN_ISOLATION_OPTION HYC00 0 not supported\n", -1, 2, false, 0},
      {"info SQL_DBMS_NAME Adaptive Server Anywhere\ninfo SQL_DEFAULT_TXN_ISOLATION 1\n", 15, 1, true, 0},
      {"info SQL_DBMS_NAME adaptive server anywhere\n", 15, 2, false, 0},
      {"info SQL_DBMS_NAME Microsoft SQL Server\ninfo SQL_DBMS_VER 09.00.1399\n", 15, 2, false, 9},
  };
  for (const auto& test : cases) {
    refptr<GDBContext> context = Scripted(test.script);
    context->Init(nullptr);
    EXPECT_EQ(test.levels, context->GetIsolationLevels()) << test.script;
    EXPECT_EQ(test.isolation, context->GetIsolation()) << test.script;
    EXPECT_EQ(test.anywhere, context->IsAnywhere()) << test.script;
    EXPECT_EQ(test.sql_server_version, context->GetSqlServerVersion()) << test.script;
    EXPECT_EQ(0, context->GetBusyCount()) << test.script;
  }
  EXPECT_NE(std::string::npos,
            ErrorLog().find("DBContext 'scripted': No transaction isolation options available: "));
}

TEST_F(ContextInitTest, UnsupportedDefaultIsolationGivesD033) {
  // The registry values are hexadecimal, so the last one is 0x20. None of the bits 1, 8 and 0x20
  // is in the mask 2 that the driver reports, so Init must refuse each. The shown name is compared
  // exactly, spelling included.
  const struct {
    const char* dword;
    const char* shown;
  } cases[] = {
      {"00000001", "uncommited"},
      {"00000008", "serializable"},
      {"00000020", "snapshot"},
  };
  for (const auto& test : cases) {
    refptr<GDBContext> context =
        Scripted("info SQL_TXN_ISOLATION_OPTION 2\n", std::string("\"Transaction Isolation\"=dword:") + test.dword + "\n");
    GExcHolder failure = Catch([&] { context->Init(nullptr); });
    EXPECT_EQ("D033", CodeOf(failure)) << test.dword;
    EXPECT_EQ(test.shown, ParamOf(failure, "isolation"));
    EXPECT_EQ("scripted", ParamOf(failure, "context"));
    EXPECT_EQ(0, context->GetBusyCount()) << "Init's connection went back";
  }
}

TEST_F(ContextInitTest, ListingSkipsSystemSchemasAndMakesPlaceholders) {
  // The fields follow the SQLTables result: catalog, schema, table name, type and remarks. The
  // errors row has no schema name and is still listed.
  const std::string rows =
      "catalog SQLTables\n"
      "  row \\N|INFORMATION_SCHEMA|columns|VIEW|\\N\n"
      "  row \\N|sys|objects|TABLE|\\N\n"
      "  row \\N|SYS|upper_sys|TABLE|\\N\n"
      "  row \\N|dbo|owned|TABLE|\\N\n"
      "  row \\N|\\N|errors|TABLE|\\N\n";
  // Of five rows the first DBMS drops those in INFORMATION_SCHEMA and sys, leaving three, so
  // upper-case SYS is kept there. Anywhere lists one fewer; the test fixes its count, not which
  // row goes.
  const struct {
    const char* dbms;
    size_t tables;
  } cases[] = {
      {"FennorScript", 3},
      {"Adaptive Server Anywhere", 2},
  };
  for (const auto& test : cases) {
    refptr<GDBContext> context = Scripted(std::string("info SQL_DBMS_NAME ") + test.dbms + "\n" + rows);
    context->Init(nullptr);
    EXPECT_EQ(test.tables, context->GetTableCount()) << test.dbms;
    EXPECT_EQ(0, context->GetBusyCount());
  }
  // Checked after both contexts, so upper_sys is found because the first one listed it.
  EXPECT_TRUE(InCache("upper_sys"));
  EXPECT_TRUE(InCache("owned"));
  EXPECT_TRUE(InCache("errors"));
  EXPECT_FALSE(InCache("columns"));
  EXPECT_FALSE(InCache("objects"));
  // Listing puts only a plain GCacheObj under the name, not a table object.
  EXPECT_EQ("GCacheObj", std::string(global_->GetCache()->GetObj("errors", nullptr, nullptr, true)->ClassName()));
}

TEST_F(ContextInitTest, SqliteLevelsDefaultAndTables) {
  // The table is committed through a separate context before Init, because Init's listing is what
  // puts its name in the cache.
  RunCommitted(std::string("DSN=") + kSqliteDsn, {"CREATE TABLE IF NOT EXISTS init_listed (id INTEGER PRIMARY KEY)"});
  refptr<GDBContext> context = Context("lite", kSqliteDsn);
  context->Init(nullptr);
  // SQLite offers serializable alone, so that is also the default, and asking for a "committed"
  // connection fails with D033.
  EXPECT_EQ(SQL_TXN_SERIALIZABLE, context->GetIsolationLevels());
  EXPECT_EQ(SQL_TXN_SERIALIZABLE, context->GetIsolation());
  EXPECT_EQ("D033", CodeOf(Catch([&] { context->GetDBConn(nullptr, false, "committed"); })));
  EXPECT_TRUE(InCache("init_listed"));
  // Table names ignore case: both spellings must give the same object. Getting it does not make it
  // ready.
  refptr<GDBTable> table = context->DBTable("INIT_LISTED", false);
  EXPECT_EQ(table.get(), context->DBTable("init_listed", false).get());
  EXPECT_FALSE(table->IsReady(true));
  EXPECT_EQ(1, table->GetRequestCount());
}

TEST_F(ContextInitTest, PostgresContextsOnOneSourceShareTheTables) {
  ASSERT_TRUE(OdbcEnv::PostgresRunning());
  RunCommitted(std::string("DSN=") + kPostgresDsn, {"CREATE TABLE IF NOT EXISTS init_shared (id integer)"});
  // Both sections go into one file, since another UseRegistry call would point the engine at a new
  // file without the first section.
  UseRegistry(ContextSection("pg_first", std::string("\"Database Source\"=\"") + kPostgresDsn +
                                             "\"\n\"Database Schema\"=\"public\"\n") +
              ContextSection("pg_second", std::string("\"Database Source\"=\"") + kPostgresDsn + "\"\n"));
  // The order matters: the context set up first holds the tables, and the second, on the same
  // source, refers to it. "PG_Second" finds the section pg_second, so context names ignore case.
  refptr<GDBContext> first = global_->GetDBContext("pg_first", "", false);
  refptr<GDBContext> second = global_->GetDBContext("PG_Second", "", false);
  EXPECT_EQ(0x0F, first->GetIsolationLevels());
  EXPECT_EQ(first.get(), second->GetSharedSchema());
  EXPECT_GE(first->GetTableCount(), 1u);
  // The shared tables are counted in the first context alone.
  EXPECT_EQ(0u, second->GetTableCount());

  // Holding this reference keeps the old table object alive across the flush, so its address
  // cannot be reused and the inequality at the end is meaningful.
  refptr<GDBTable> table = second->DBTable("init_shared", false);
  EXPECT_EQ(table.get(), first->DBTable("init_shared", false).get());
  second->InitAllTables();
  EXPECT_EQ(0u, second->GetTableCount());
  // Flushing the second context must reach the first one's list, as it has none of its own.
  second->Flush();
  // Other tests create and drop tables in the same schema meanwhile: the
  // list is read again, not necessarily of the same length.
  EXPECT_GE(first->GetTableCount(), 1u);
  EXPECT_NE(table.get(), first->DBTable("init_shared", false).get()) << "the flush re-listed the first's tables";
}

TEST_F(ContextInitTest, SetIsolation2MapsNamesThroughTheContext) {
  refptr<GDBContext> context = Scripted("info SQL_TXN_ISOLATION_OPTION 0x0A\n");
  context->Init(nullptr);
  // With the mask 0x0A, "Serializable" (8) is allowed in any case, and an empty name changes
  // nothing. Repeatable read (4) is not in the mask, so it gives D033 and the level stays where it
  // was.
  const struct {
    const char* name;
    long isolation;  // after the call, from read committed
    const char* code;
  } cases[] = {
      {"Serializable", SQL_TXN_SERIALIZABLE, ""},
      {"", SQL_TXN_READ_COMMITTED, ""},
      {"repeatable", SQL_TXN_READ_COMMITTED, "D033"},
      {"dirty", SQL_TXN_READ_COMMITTED, "D033"},
  };
  for (const auto& test : cases) {
    // Asking for "committed" gives each case the same start; the first case leaves its connection
    // at serializable before it goes back to the pool.
    GDBConn* connection = context->GetDBConn(nullptr, false, "committed");
    GExcHolder failure = Catch([&] { connection->SetIsolation2(test.name); });
    EXPECT_EQ(test.code, CodeOf(failure)) << test.name;
    if (failure) {
      EXPECT_EQ(test.name, ParamOf(failure, "isolation"));
    }
    EXPECT_EQ(test.isolation, connection->GetCurrentIsolation()) << test.name;
    context->ReleaseDBConn(connection, -1, false);
  }
}

}  // namespace
}  // namespace testing_support
