// A table's self-check under threads that read its metadata and forget it
// again while others look the table up (each lookup checks the table): no
// lookup may take the rewriting of the table for memory corruption. SQLite
// is named by its driver's path, so the test needs no ODBC configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "common/db/dbcontext.h"
#include "common/db/dbstmt.h"
#include "common/db/dbtable.h"
#include "common/db/dbtrans.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "tests/base/engine_fixture.h"
#include "tests/temp_dir.h"

namespace {

constexpr int kTableThreads = 8;
// Readings of the table by each rewriting thread; the others look it up
// until the rewriting ends.
constexpr int kRewrites = 10;

using TableStress = EngineTest;

TEST_F(TableStress, RereadingATableNeverLooksLikeCorruption) {
  testing_support::TempDir dir("fennor_tablestress_");
  const std::string connection_string =
      std::string("DRIVER=") + FENNOR_SQLITE3_ODBC_DRIVER + ";Database=" + (dir / "stress.db");
  refptr<GDBContext> context = global_->GetDBContext("stress", connection_string.c_str(), false);
  ASSERT_TRUE(context);
  {
    GThread::Current(true);
    GDBStmt statement(false, "stress");
    statement.ExecDirect("CREATE TABLE st (id INTEGER PRIMARY KEY, a TEXT DEFAULT 'x', b REAL, c BLOB)", 0, nullptr);
    GThread::Current(true)->GetTransaction()->Commit();
  }
  std::atomic<int> failures{0};
  std::latch start(kTableThreads);
  std::atomic<int> rewriting{kTableThreads / 4};
  std::vector<std::thread> threads;
  for (int index = 0; index < kTableThreads; ++index) {
    threads.emplace_back([&, index] {
      GThread::Current(true);
      start.arrive_and_wait();
      const bool rewrites = index % 4 == 0;
      for (int round = 0; rewrites ? round < kRewrites : rewriting.load() > 0; ++round) {
        try {
          if (rewrites) {
            context->DBTable("st", false)->Init();
            context->DBTable("st", false, true);
          } else {
            context->DBTable("st", false)->GetColumnCount();
          }
        } catch (GFatalExc* failure) {
          GExcHolder hold(failure);
          ++failures;
        }
      }
      if (rewrites) rewriting.fetch_sub(1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_FALSE(global_->HasFailed());
  refptr<GDBTable> table = context->DBTable("st", false);
  table->Init();
  EXPECT_EQ(4, table->GetColumnCount());
}

}  // namespace
