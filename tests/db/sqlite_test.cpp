// The fen_sqlite data source: a fresh database file in the private folder,
// in WAL mode with foreign keys enforced.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/db/odbc2.h"
#include "tests/db/odbc_env.h"

namespace testing_support {
namespace {

TEST(SqliteTest, FreshWalDatabaseWithForeignKeys) {
  Odbc2Env env;
  Odbc2Connection connection(env);
  ASSERT_EQ(SQL_SUCCESS, connection.Connect(kSqliteDsn)) << Describe(connection.Errors());
  EXPECT_TRUE(std::filesystem::exists(OdbcEnv::Get().sqlite_database()));

  Odbc2Statement statement(connection);
  ASSERT_EQ(SQL_SUCCESS, statement.ExecDirect("PRAGMA journal_mode"));
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"wal"}}), statement.FetchAll());
  SQLFreeStmt(statement.handle(), SQL_CLOSE);
  ASSERT_EQ(SQL_SUCCESS, statement.ExecDirect("PRAGMA foreign_keys"));
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"1"}}), statement.FetchAll());
}

}  // namespace
}  // namespace testing_support
