// The pages of a test on the default database context of a page runner's
// engine: SQLite or PostgreSQL (a schema of the test process's own there).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/host/global.h"
#include "tests/db/ident_fixture.h"
#include "tests/page/page_runner.h"

namespace testing_support {

class PageDbTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    OdbcEnv::Get();
    const std::string registry = registry_dir_ / "registry.reg";
    WriteFile(registry, "Windows Registry Editor Version 5.00\n\n");
    ::setenv("FENNOR_REGISTRY", registry.c_str(), 1);
    runner_.Engine().SetDBContextsPath(kContextsPath);
    connection_string_ = std::string("DSN=") + kSqliteDsn;
    if (GetParam() == Backend::kPostgres) {
      ASSERT_TRUE(OdbcEnv::PostgresRunning());
      schema_ = "pages_" + std::to_string(::getpid());
      RunCommitted(std::string("DSN=") + kPostgresDsn,
                   {"DROP SCHEMA IF EXISTS " + schema_ + " CASCADE", "CREATE SCHEMA " + schema_});
      connection_string_ = std::string("DSN=") + kPostgresDsn + ";ConnSettings=SET search_path TO " + schema_;
      drop_schema_ = "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE";
    }
    runner_.Engine().SetDefaultContextName("appdb");
    ASSERT_TRUE(runner_.Engine().GetDBContext(nullptr, connection_string_.c_str(), false));
  }
  void TearDown() override {
    if (!drop_schema_.empty()) RunCommitted(std::string("DSN=") + kPostgresDsn, {drop_schema_});
  }

  // Runs the statements on the test's database and commits.
  void Sql(const std::vector<std::string>& statements) const { RunCommitted(connection_string_, statements); }
  // The output of a page, or the code of the error that ended it.
  std::string Outcome(const std::string& page, const PageInput& input = {}) {
    const PageRun run = runner_.RunText(page, input);
    return run.exception ? "error " + run.Code() : run.output;
  }

  TempDir registry_dir_{"fennor_pagedbreg_"};
  PageRunner runner_;
  std::string connection_string_;
  // The test's PostgreSQL schema (empty on SQLite).
  std::string schema_;
  std::string drop_schema_;
};

}  // namespace testing_support
