// The expression log on SQLite and PostgreSQL: overlapping requests flush
// once with every entry, missing texts are stored as NULL, and a flush that
// fails loses its batch without troubling the request.
#include <gtest/gtest.h>

#include <string>

#include "common/host/thread.h"
#include "common/page/exprlog.h"
#include "tests/db/page_db_fixture.h"

namespace testing_support {
namespace {

class ExprlogTest : public PageDbTest {
 protected:
  void SetUp() override {
    PageDbTest::SetUp();
    GThread::Current(true);
    Sql({"DROP TABLE IF EXISTS exprlog", kCreate});
  }

  // A chain of count entries of the request, lines 1..count.
  static ExprLogEntry* Chain(int request_id, int count, const char* source = "/page.zml") {
    ExprLogEntry* first = nullptr;
    for (int line = count; line >= 1; --line) {
      auto* entry = new ExprLogEntry;
      entry->request_id = request_id;
      entry->source = source;
      entry->line = line;
      entry->expression = "a + " + GStr::Printf("%d", line);
      entry->duration = 0.5;
      entry->next = first;
      first = entry;
    }
    return first;
  }
  // The stored rows as "req:line:source:expr" in order.
  std::string Rows() {
    return Outcome(
        "<zsql query=\"SELECT req_id, line, COALESCE(source, 'NULL') AS src, expr FROM exprlog "
        "ORDER BY req_id, line\">${req_id}:${line}:${src}:${expr};</zsql>");
  }

  static constexpr const char* kCreate =
      "CREATE TABLE exprlog (req_id integer, source varchar(255), line integer, expr varchar(1000), "
      "duration float)";
};

TEST_P(ExprlogTest, OverlappingRequestsFlushOnceWithBothSets) {
  Exprlog log;
  log.AddUse();
  log.AddUse();
  log.Append(Chain(1, 2));
  log.DropUse();
  EXPECT_EQ(Rows(), "");
  log.Append(Chain(2, 1));
  log.DropUse();
  EXPECT_EQ(log.GetUseCount(), 0);
  EXPECT_EQ(Rows(), "1:1:/page.zml:a + 1;1:2:/page.zml:a + 2;2:1:/page.zml:a + 1;");
}

TEST_P(ExprlogTest, AMissingSourceIsStoredAsNull) {
  Exprlog log;
  log.AddUse();
  log.Append(Chain(7, 1, ""));
  log.DropUse();
  EXPECT_EQ(Rows(), "7:1:NULL:a + 1;");
}

TEST_P(ExprlogTest, AFailedFlushLosesItsBatchQuietly) {
  Sql({"DROP TABLE exprlog"});
  Exprlog log;
  log.AddUse();
  log.Append(Chain(3, 2));
  EXPECT_NO_THROW(log.DropUse());
  EXPECT_EQ(GThread::Current(true)->GetExceptionCount(), 0);
  Sql({kCreate});
  log.AddUse();
  log.Append(Chain(4, 1));
  log.DropUse();
  EXPECT_EQ(Rows(), "4:1:/page.zml:a + 1;");
}

INSTANTIATE_TEST_SUITE_P(Backends, ExprlogTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres), BackendName);

}  // namespace
}  // namespace testing_support
