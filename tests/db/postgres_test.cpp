// The test PostgreSQL server and the fen_pg data source: the server listens
// on 127.0.0.1 only, on the start script's port, has the role "limited"
// without privileges, and psqlODBC runs with the data source's settings.
#include <gtest/gtest.h>

#include <string>

#include "tests/db/odbc2.h"
#include "tests/db/odbc_env.h"

namespace testing_support {
namespace {

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OdbcEnv::PostgresRunning());
    ASSERT_EQ(SQL_SUCCESS, connection_.Connect(kPostgresDsn)) << Describe(connection_.Errors());
  }

  // The rows of a query, "a,b;c,d".
  std::string Query(const std::string& sql) {
    Odbc2Statement statement(connection_);
    SQLRETURN rc = statement.ExecDirect(sql);
    if (!SQL_SUCCEEDED(rc)) return "rc=" + std::to_string(rc) + " " + Describe(statement.Errors());
    return RowsText(statement.FetchAll());
  }

  Odbc2Env env_;
  Odbc2Connection connection_{env_};
};

TEST_F(PostgresTest, ListensOnLoopbackOnlyOnItsOwnPort) {
  EXPECT_EQ("127.0.0.1", Query("SHOW listen_addresses"));
  std::string port = std::to_string(OdbcEnv::PostgresPort());
  EXPECT_NE("5432", port);
  EXPECT_EQ("127.0.0.1," + port, Query("SELECT inet_server_addr(), inet_server_port()"));

  Odbc2Connection elsewhere(env_);
  EXPECT_EQ(SQL_ERROR,
            elsewhere.DriverConnect(std::string("DSN=") + kPostgresDsn + ";Servername=127.0.0.2"));
  std::vector<OdbcError> errors = elsewhere.Errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ("08001", errors[0].state);
}

TEST_F(PostgresTest, RoleLimitedLogsInWithoutPrivileges) {
  EXPECT_EQ("1,0", Query("SELECT rolcanlogin, rolsuper FROM pg_roles WHERE rolname = 'limited'"));
  Odbc2Connection limited(env_);
  ASSERT_EQ(SQL_SUCCESS,
            limited.DriverConnect(std::string("DSN=") + kPostgresDsn + ";Username=limited"))
      << Describe(limited.Errors());
  Odbc2Statement statement(limited);
  EXPECT_EQ(SQL_ERROR, statement.ExecDirect("SELECT * FROM pg_authid"));
  std::vector<OdbcError> errors = statement.Errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ("42501", errors[0].state);
}

// Protocol=7.4-2: a failed statement is rolled back alone and the
// transaction goes on; BoolsAsChar=0: booleans are SQL_BIT columns.
TEST_F(PostgresTest, DataSourceSettingsTakeEffect) {
  ASSERT_EQ(SQL_SUCCESS,
            SQLSetConnectOption(connection_.handle(), SQL_AUTOCOMMIT, SQL_AUTOCOMMIT_OFF));
  EXPECT_EQ("", Query("CREATE TEMPORARY TABLE kept (n integer)"));
  EXPECT_EQ("", Query("INSERT INTO kept VALUES (1)"));
  EXPECT_EQ("rc=-1", Query("SELECT 1 / 0").substr(0, 5));
  EXPECT_EQ("", Query("INSERT INTO kept VALUES (2)"));
  ASSERT_EQ(SQL_SUCCESS, SQLTransact(env_.handle(), connection_.handle(), SQL_COMMIT));
  EXPECT_EQ("1;2", Query("SELECT n FROM kept ORDER BY n"));

  Odbc2Statement statement(connection_);
  ASSERT_EQ(SQL_SUCCESS, statement.ExecDirect("SELECT true"));
  SQLSMALLINT type = 0;
  SQLDescribeCol(statement.handle(), 1, nullptr, 0, nullptr, &type, nullptr, nullptr, nullptr);
  EXPECT_EQ(SQL_BIT, type);
}

}  // namespace
}  // namespace testing_support
