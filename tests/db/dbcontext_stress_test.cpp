// A database context's self-check under threads that legally change its
// checked members: reading the DBMS facts through pooled connections and
// switching the query time-out off, while others check it. No check may
// take a legal change for memory corruption. SQLite is named by its driver's
// path, so the test needs no ODBC configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "tests/base/engine_fixture.h"
#include "tests/temp_dir.h"

namespace {

constexpr int kCheckingThreads = 8;
constexpr int kCheckRounds = 1000;

using ContextStress = EngineTest;

TEST_F(ContextStress, LegalChangesNeverLookLikeCorruption) {
  testing_support::TempDir dir("fennor_ctxstress_");
  const std::string connection_string =
      std::string("DRIVER=") + FENNOR_SQLITE3_ODBC_DRIVER + ";Database=" + (dir / "stress.db");
  refptr<GDBContext> context = new GDBContext("stress", connection_string.c_str(), false);
  std::atomic<int> failures{0};
  std::atomic<int> waiting{kCheckingThreads};
  std::vector<std::thread> threads;
  for (int index = 0; index < kCheckingThreads; ++index) {
    threads.emplace_back([&, index] {
      GThread::Current(true);
      // Each reader has its own pooled connection.
      GDBConn* connection = index % 3 == 0 ? context->GetDBConn(nullptr, false, "") : nullptr;
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      for (int round = 0; round < kCheckRounds; ++round) {
        try {
          switch (index % 3) {
            case 0: context->ReadDBMSInfo(connection); break;
            case 1: context->DisableQueryTimeout(); break;
            default: context->CheckSanity(); break;
          }
        } catch (GFatalExc* failure) {
          GExcHolder hold(failure);
          ++failures;
        }
      }
      if (connection) context->ReleaseDBConn(connection, -1, false);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_FALSE(global_->HasFailed());
  GDBConn* connection = context->GetDBConn(nullptr, false, "");
  EXPECT_EQ("SQLite", context->GetDBMSName(*connection));
  EXPECT_EQ(-1, context->GetQueryTimeout());
  context->ReleaseDBConn(connection, -1, false);
  context->CheckSanity();
}

}  // namespace
