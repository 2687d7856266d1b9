// The identity and rights objects on a real database: the engine's default
// context on SQLite or PostgreSQL (a schema of the test process's own there,
// so that parallel test processes do not meet), the tables "ident",
// "group_members", "rights" and an alternative login table, and the objects
// "ident" and "rights" in the engine's cache.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "common/cache/c_ident.h"
#include "common/cache/c_rights.h"
#include "common/cache/cache.h"
#include "common/page/zenfuncs.h"
#include "tests/db/db_fixture.h"

namespace testing_support {

enum class Backend { kSqlite, kPostgres };

inline const char* BackendText(Backend backend) { return backend == Backend::kSqlite ? "SQLite" : "PostgreSQL"; }
inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) { return BackendText(info.param); }
inline void PrintTo(Backend backend, std::ostream* out) { *out << BackendText(backend); }

// A fresh PostgreSQL schema of the test process's own (prefix and the
// process id), so that parallel test processes do not meet: the connection
// string that works in it, and the statement that drops it again.
struct PostgresSchema {
  std::string connection_string;
  std::string drop;
};
inline PostgresSchema MakePostgresSchema(const std::string& prefix) {
  const std::string schema = prefix + std::to_string(::getpid());
  RunCommitted(std::string("DSN=") + kPostgresDsn,
               {"DROP SCHEMA IF EXISTS " + schema + " CASCADE", "CREATE SCHEMA " + schema});
  return {std::string("DSN=") + kPostgresDsn + ";ConnSettings=SET search_path TO " + schema,
          "DROP SCHEMA IF EXISTS " + schema + " CASCADE"};
}

class IdentDbTest : public DbTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    std::string connection_string = std::string("DSN=") + kSqliteDsn;
    if (GetParam() == Backend::kPostgres) {
      ASSERT_TRUE(OdbcEnv::PostgresRunning());
      const PostgresSchema schema = MakePostgresSchema("ident_");
      connection_string = schema.connection_string;
      drop_schema_ = schema.drop;
    }
    connection_string_ = connection_string;
    RunCommitted(connection_string_, {"DROP TABLE IF EXISTS ident", "DROP TABLE IF EXISTS group_members",
                             "DROP TABLE IF EXISTS rights", "DROP TABLE IF EXISTS users_alt",
                             "CREATE TABLE ident (identity_id integer PRIMARY KEY, login varchar(127), "
                             "password varchar(127), type varchar(127))",
                             "CREATE TABLE group_members (group_id integer, member_id integer)",
                             "CREATE TABLE rights (identity_id integer, mode varchar(1), path varchar(255))",
                             "CREATE TABLE users_alt (\"UsrLoginName\" char(8), \"Password\" varchar(127))"});
    global_->SetDefaultContextName("appdb");
    ASSERT_TRUE(global_->GetDBContext(nullptr, connection_string_.c_str(), false));
    global_->SetHaveIdentities(true);
    global_->SetHaveRights(true);
    global_->SetHaveGroupMembers(true);
  }

  void TearDown() override {
    if (!drop_schema_.empty()) RunCommitted(std::string("DSN=") + kPostgresDsn, {drop_schema_});
    DbTest::TearDown();
  }

  // Runs the statements on the test's database and commits.
  void Sql(const std::vector<std::string>& statements) const { RunCommitted(connection_string_, statements); }

  // The cache's "ident" object, made in the given mode, and its "rights"
  // object, both built (as their first use from the cache builds them).
  refptr<GCIdentity> MakeIdent(const char* alternative_table = "") {
    refptr<GCIdentity> ident = new GCIdentity("ident", alternative_table);
    global_->GetCache()->InsertObj(ident.get());
    ident->Refresh();
    return ident;
  }
  refptr<GCRights> MakeRights() {
    refptr<GCRights> rights = new GCRights("rights", nullptr);
    global_->GetCache()->InsertObj(rights.get());
    rights->Refresh();
    return rights;
  }

  // Calls the built-in name through the engine's registry with the
  // arguments, as a page calls it, and gives its result.
  refptr<ZenItem> CallFunction(const char* name, const std::vector<refptr<ZenItem>>& arguments) {
    ZenItem args(ZenItemData::NewList());
    for (const refptr<ZenItem>& argument : arguments) args.ListAdd(*argument, GStr(), true);
    refptr<ZenItem> result = new ZenItem;
    EXPECT_TRUE(global_->ZenFuncPtr()->Call(name, *result, args)) << name;
    return result;
  }

  std::string connection_string_;
  std::string drop_schema_;
};

}  // namespace testing_support
