// Request threads feed the minute statistics while the wall clock crosses
// minute boundaries and a housekeeping thread takes the finished minutes:
// every request lands in exactly one record and no held record is taken.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/host/global.h"
#include "common/host/rrdstats.h"
#include "platform/clock.h"
#include "tests/base/engine_fixture.h"

namespace {

class GlobalStatsStressTest : public EngineTest {
 protected:
  void TearDown() override {
    platform::ClearNowForTest();
    EngineTest::TearDown();
  }
};

TEST_F(GlobalStatsStressTest, EveryRequestIsCountedOnceAndHeldMinutesStay) {
  constexpr int kThreads = 8;
  constexpr int kRequests = 2000;
  constexpr int64_t kStartMs = 1700481600000;
  platform::SetNowForTest(kStartMs);
  std::atomic<bool> requests_done{false};
  std::atomic<int> taken_requests{0};
  std::atomic<bool> took_held{false};
  auto take = [&] {
    RRDStatsRecord* chain = global_->TakeFinishedStats();
    for (RRDStatsRecord* record = chain; record; record = record->next) {
      if (record->holders.load() != 0) took_held = true;
      taken_requests += record->requests;
    }
    FreeChain(chain);
  };
  // The housekeeper's clock; the final take comes a day after where it
  // stopped (a slow run may step it past a day from the start).
  int64_t now = kStartMs;
  std::thread housekeeper([&] {
    while (!requests_done.load()) {
      // Ten seconds a step: a new minute every sixth step.
      now += 10000;
      platform::SetNowForTest(now);
      take();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kRequests; ++i) {
        RRDStatsRecord* minute = global_->HoldCurrentStats();
        global_->SetBusyThreads(2);
        global_->SetQueueLength(i % 3);
        global_->AddRequestStats(i % 2, 1, 1.0, 0.5, 0.5);
        global_->AddStatsTimes(minute, 0.25, 0.25);
        global_->SetBusyThreads(1);
        minute->holders.fetch_sub(1);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  requests_done = true;
  housekeeper.join();
  platform::SetNowForTest(now + 86400000);
  take();
  EXPECT_EQ(kThreads * kRequests, taken_requests.load());
  EXPECT_FALSE(took_held.load());
}

}  // namespace
