// Request threads and the database layer call into the housekeeping thread
// while it runs its passes: wake-ups, table-pass requests and the count of
// active requests from several threads at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/host/bgthread.h"
#include "tests/base/engine_fixture.h"

namespace {

class BackgroundThreadStressTest : public EngineTest {};

TEST_F(BackgroundThreadStressTest, CallsFromManyThreadsWhileThePassesRun) {
  BackgroundThread* thread = global_->GetBackgroundThread(true);
  ASSERT_TRUE(thread);
  constexpr int kCallers = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> callers;
  for (int caller = 0; caller < kCallers; ++caller) {
    callers.emplace_back([&, caller] {
      for (int round = 0; round < kRounds; ++round) {
        thread->EnterRequest();
        thread->Wake();
        if (round % 10 == caller) {
          thread->RequestTableReinit();
          global_->RequestTableReinit();
        }
        EXPECT_GE(thread->GetRunTime(), 0);
        EXPECT_EQ(global_->GetBackgroundThread(false), thread);
        EXPECT_TRUE(global_->HasTableReader()) << "another thread than the housekeeping one";
        thread->LeaveRequest();
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_TRUE(thread->IsRunning());
  thread->Stop();
  EXPECT_TRUE(thread->HasEnded());
}

}  // namespace
