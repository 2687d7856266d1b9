// The tables a statement reads, writes and alters, as the thread finds them
// in its SQL text, and what it does with them: reads become dependencies of
// the object being generated, writes of statements that changed rows mark
// their tables dirty.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/cache/cache.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "tests/gstr_print.h"

namespace {

// The three lists of an analysis as "reads|writes|alters", names joined
// by ",".
std::string Lists(const refptr<ZenItem>& analysis) {
  std::string text;
  for (int i = 0; i < 3; ++i) {
    refptr<ZenItem> names = analysis->GetListItem(i);
    if (i > 0) text += "|";
    for (int j = 0; j < names->GetData()->ListCount(); ++j) {
      if (j > 0) text += ",";
      text += names->GetListItem(j)->GetCStr().c_str();
    }
  }
  return text;
}

class SqlDepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    global_ = new GGlobal(nullptr, "test");
    thread_ = GThread::Current(true);
  }
  void TearDown() override {
    thread_->SetGenerator(nullptr);
    global_.reset();
  }

  refptr<GGlobal> global_;
  GThread* thread_ = nullptr;
};

TEST_F(SqlDepsTest, FindsTheTablesOfAStatement) {
  const struct {
    const char* sql;
    const char* lists;
  } cases[] = {
      {"SELECT a FROM t1 JOIN t2 ON x WHERE y IN (SELECT b FROM t1)", "t1,t2,t1||"},
      {"SELECT * FROM dbo.[Orders]", "Orders||"},
      {"SELECT * FROM \"s\".\"Orders\" o JOIN \"s\".\"Lines\" l ON 1=1", "Orders,Lines||"},
      {"SELECT * FROM #temp JOIN @list ON 1=1", "||"},
      {"SELECT * FROM t JOIN T ON 1=1 JOIN u ON 1=1 JOIN t ON 1=1", "t,u,t||"},
      {"UPDATE TOP (10) t SET x=1", "|t|"},
      {"INSERT INTO s.t VALUES (1)", "|t|"},
      {"delete from log where id in (select id from old)", "log,old|log|"},
      {"INSERT INTO #scratch SELECT * FROM src", "src||"},
      {"INSERT INTO @t VALUES (1)", "||"},
      {"DELETE FROM @t WHERE a = 1", "||"},
      {"DROP TABLE x -- FROM y", "||x"},
      {"CREATE TABLE #t (a int)", "||"},
      {"ALTER TABLE [dbo].[Items] ADD c int", "||Items"},
      {"SELECT 1 -- FROM a\nFROM b -- JOIN c", "b||"},
  };
  for (const auto& test : cases) EXPECT_EQ(test.lists, Lists(thread_->AnalyzeSQLStatement(test.sql))) << test.sql;
  refptr<ZenItem> analysis = thread_->AnalyzeSQLStatement("SELECT 1");
  EXPECT_EQ("reads", analysis->GetListItem(0)->GetName());
  EXPECT_EQ("writes", analysis->GetListItem(1)->GetName());
  EXPECT_EQ("alters", analysis->GetListItem(2)->GetName());
}

TEST_F(SqlDepsTest, ReadsBecomeDependenciesAndWritesDirtyOnlyWithRows) {
  GCache* cache = global_->GetCache();
  refptr<GCacheObj> page = cache->GetObj("/page.zml", nullptr, GThread::NewCacheObj, false);
  thread_->SetGenerator(page.get());
  thread_->HandleSQLDependencies("SELECT * FROM orders JOIN lines ON 1=1", 0);
  EXPECT_EQ("orders\nlines\n", page->GetUses());
  page->Flush();

  thread_->HandleSQLDependencies("UPDATE orders SET x = 1", 0);
  EXPECT_FALSE(page->IsExpired()) << "no row changed";
  thread_->HandleSQLDependencies("UPDATE orders SET x = 1", 3);
  EXPECT_TRUE(page->IsExpired());

  // A generator that is not cacheable records nothing.
  refptr<GCacheObj> other = cache->GetObj("/other.zml", nullptr, GThread::NewCacheObj, false);
  other->SetCacheable(GCacheObj::kNotCacheable);
  thread_->SetGenerator(other.get());
  thread_->HandleSQLDependencies("SELECT * FROM orders", 0);
  EXPECT_EQ("", other->GetUses());
}

// A context keeps its compiled patterns after the engine object it
// started with is gone: they still find the tables while a second engine
// runs (which gives the thread a context of its own; the first one lives on
// with the thread). The blocks filled with zeros take the place of anything freed with
// the first engine, so a pattern reading freed memory finds no table.
TEST(SqlDepsEngines, TwoEnginesOneAfterTheOtherOnOneThread) {
  GThread* thread = nullptr;
  {
    refptr<GGlobal> first = new GGlobal(nullptr, "first");
    thread = GThread::Current(true);
    EXPECT_EQ("t||", Lists(thread->AnalyzeSQLStatement("SELECT * FROM t")));
  }
  std::vector<std::vector<unsigned char>> zeros;
  for (int i = 0; i < 64; ++i) zeros.emplace_back(1088 + static_cast<size_t>(i) * 16, 0);
  refptr<GGlobal> second = new GGlobal(nullptr, "second");
  ASSERT_NE(thread, GThread::Current(true));
  EXPECT_EQ("orders,lines|items|", Lists(thread->AnalyzeSQLStatement(
                                       "UPDATE items SET n = 1 WHERE id IN (SELECT id FROM orders JOIN lines ON 1=1)")));
  EXPECT_EQ("||Items", Lists(thread->AnalyzeSQLStatement("ALTER TABLE [dbo].[Items] ADD c int")));
}

}  // namespace
