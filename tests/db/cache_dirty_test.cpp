// cache_dirty as pages call it on SQLite and PostgreSQL: a mark made inside
// an open ztransaction waits for its commit (also when no statement ran in
// it) and is dropped with a rollback, the immediate form acts at once, and
// the whole flush drops the database contexts.
#include <gtest/gtest.h>

#include <string>

#include "common/cache/cache.h"
#include "common/cache/cacheobj.h"
#include "common/db/dbcontext.h"
#include "common/host/thread.h"
#include "tests/db/page_db_fixture.h"

namespace testing_support {
namespace {

class CacheDirtyTest : public PageDbTest {
 protected:
  void SetUp() override {
    PageDbTest::SetUp();
    // A table name of its own: the engine's connection is opened before this
    // set-up and SQLite checks a connection's cached schema only for some
    // prepare errors, so had it known another test's two-column table of the
    // same name, it would refuse the one-value INSERT.
    Sql({"DROP TABLE IF EXISTS dirty_marks", "CREATE TABLE dirty_marks (name varchar(20))"});
  }
  // A built plain object of the engine's cache.
  refptr<GCacheObj> Plain(const char* name) {
    return runner_.Engine().GetCache()->GetObj(name, nullptr, GThread::NewCacheObj, false);
  }
};

TEST_P(CacheDirtyTest, AMarkInsideATransactionWaitsForItsCommit) {
  // Each page reports the object's dirty flag inside the transaction and
  // after it ended.
  const std::string write =
      "<zsql query=\"INSERT INTO dirty_marks VALUES ('a')\" use_current_transaction=\"true\"></zsql>";
  const std::string fail = "<zsql query=\"SELECT nosuch FROM dirty_marks\" use_current_transaction=\"true\"></zsql>";
  struct Case {
    std::string page;
    const char* output;
    bool dirty;
  } cases[] = {
      {"<ztransaction>" + write + "${cache_dirty('orders')}${cache_info('orders').is_dirty}</ztransaction>|"
       "${cache_info('orders').is_dirty}",
       "truefalse|true", true},
      {"<ztransaction>${cache_dirty('orders', false)}${cache_info('orders').is_dirty}</ztransaction>|"
       "${cache_info('orders').is_dirty}",
       "truefalse|true", true},
      {"<ztransaction>" + write + "${cache_dirty('orders', true)}${cache_info('orders').is_dirty}</ztransaction>|"
       "${cache_info('orders').is_dirty}",
       "truetrue|true", true},
      // The failing statement rolls the transaction back, and the mark with
      // it; so does one without any statement.
      {"<ztransaction>" + write + "${cache_dirty('orders')}" + fail + "</ztransaction>|${cache_info('orders').is_dirty}",
       "true|false", false},
      {"<ztransaction>${cache_dirty('orders')}" + fail + "</ztransaction>|${cache_info('orders').is_dirty}",
       "true|false", false},
  };
  for (const Case& c : cases) {
    const refptr<GCacheObj> orders = Plain("orders");
    ASSERT_FALSE(orders->IsDirty());
    const PageRun run = runner_.RunText(c.page);
    EXPECT_FALSE(run.exception) << run.Outcome();
    EXPECT_EQ(run.output, c.output) << c.page;
    EXPECT_EQ(orders->IsDirty(), c.dirty) << c.page;
  }
}

TEST_P(CacheDirtyTest, TheWholeFlushMarksEveryObjectAndDropsTheContexts) {
  // The flush opens the default context again from the registry.
  WriteFile(registry_dir_ / "registry.reg",
            "Windows Registry Editor Version 5.00\n\n" +
                ContextSection("appdb", std::string("\"Database Source\"=\"") +
                                            (GetParam() == Backend::kSqlite ? kSqliteDsn : kPostgresDsn) + "\"\n"));
  const refptr<GCacheObj> orders = Plain("orders");
  const refptr<GDBContext> before = runner_.Engine().GetDBContext(nullptr, connection_string_.c_str(), false);
  ASSERT_TRUE(before);
  EXPECT_EQ(Outcome("${cache_dirty()}"), "true");
  EXPECT_TRUE(orders->IsDirty());
  EXPECT_NE(runner_.Engine().GetDBContext(nullptr, connection_string_.c_str(), false).get(), before.get());
}

INSTANTIATE_TEST_SUITE_P(Backends, CacheDirtyTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         BackendName);

}  // namespace
}  // namespace testing_support
