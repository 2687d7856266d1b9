// The three data sources of the private ODBC configuration connect through
// unixODBC with their drivers, and the test PostgreSQL server is the private
// one the start script made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/db/odbc2.h"
#include "tests/db/odbc_env.h"

namespace testing_support {
namespace {

// Reads the settings back through OdbcEnv::Setting and compares them with what the environment
// object reports, so a setup that fell back to another ODBC configuration would show here.
TEST(OdbcEnvTest, PointsUnixOdbcAtItsOwnFolder) {
  const OdbcEnv& env = OdbcEnv::Get();
  EXPECT_EQ(env.dir(), std::getenv("ODBCSYSINI"));
  EXPECT_EQ(env.dir() + "/odbc.ini", std::getenv("ODBCINI"));
  EXPECT_NE(ReadFile(env.dir() + "/odbcinst.ini").find("[FennorScript]"), std::string::npos);
  EXPECT_EQ(env.sqlite_database(), OdbcEnv::Setting(kSqliteDsn, "Database"));
  EXPECT_EQ("WAL", OdbcEnv::Setting(kSqliteDsn, "JournalMode"));
  EXPECT_EQ(env.script_path(), OdbcEnv::Setting(kScriptDsn, "Script"));
  // Port 0 means there is no server to describe, so these checks are skipped, whereas ConnectTest
  // fails for the PostgreSQL source when the server is not running.
  if (OdbcEnv::PostgresPort()) {
    EXPECT_EQ(std::to_string(OdbcEnv::PostgresPort()), OdbcEnv::Setting(kPostgresDsn, "Port"));
    EXPECT_EQ("7.4-2", OdbcEnv::Setting(kPostgresDsn, "Protocol"));
  }
}

// A data source and the DBMS name its driver reports.
struct DataSource {
  const char* dsn;
  const char* dbms_name;
};

// GoogleTest finds this by argument-dependent lookup and prints the source name instead of the
// struct's bytes.
void PrintTo(const DataSource& source, std::ostream* out) { *out << source.dsn; }

class ConnectTest : public ::testing::TestWithParam<DataSource> {};

TEST_P(ConnectTest, ConnectsAndNamesItsDbms) {
  if (std::string(GetParam().dsn) == kPostgresDsn) {
    ASSERT_TRUE(OdbcEnv::PostgresRunning());
  }
  OdbcEnv::Get().WriteScript("info SQL_DBMS_NAME Scripted DBMS\n");
  // Declared before the connection and so destroyed after it; ODBC wants connections freed before
  // their environment.
  Odbc2Env env;
  Odbc2Connection connection(env);
  ASSERT_TRUE(SQL_SUCCEEDED(connection.Connect(GetParam().dsn))) << Describe(connection.Errors());
  char name[256] = "";
  SQLSMALLINT length = 0;
  // Plain SQL_SUCCESS is required because SQL_SUCCESS_WITH_INFO would mean, for instance, a name
  // cut to fit the buffer.
  ASSERT_EQ(SQL_SUCCESS,
            SQLGetInfo(connection.handle(), SQL_DBMS_NAME, name, sizeof name, &length));
  EXPECT_STREQ(GetParam().dbms_name, name);
}

// The data source name becomes the test name's suffix, so it may hold letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(DataSources, ConnectTest,
                         ::testing::Values(DataSource{kSqliteDsn, "SQLite"},
                                           DataSource{kPostgresDsn, "PostgreSQL"},
                                           DataSource{kScriptDsn, "Scripted DBMS"}),
                         [](const auto& info) { return std::string(info.param.dsn); });

}  // namespace
}  // namespace testing_support
