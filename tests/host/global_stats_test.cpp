// The minute statistics of the engine object, on a fixed wall clock and a
// processor clock the test moves: minute boundaries, the time-weighted queue
// length, held records that keep the finished chain from being taken, and
// the load averages of busy threads.
#include <gtest/gtest.h>

#include <vector>

#include "common/host/global.h"
#include "common/host/rrdstats.h"
#include "tests/base/engine_fixture.h"
#include "tests/scoped_clock.h"

namespace {

// The processor clock the statistics read.
int64_t g_clock_ms = 0;
// A plain function has no access to the fixture, so the value it returns is kept at namespace
// scope, and SetUp has to reset it for each test.
int64_t TestClock() { return g_clock_ms; }

// A whole minute in seconds since 1970 (a Monday, 12:00 UTC).
constexpr int64_t kMinute = 1700481600;
// The tests write times as offsets from kMinute and expect minutes to end at +60, +120 and so on,
// which holds only if kMinute is itself a whole minute.
static_assert(kMinute % 60 == 0);

class GlobalStatsTest : public EngineTest {
 protected:
  // The engine must exist before it can be given the clock. The first At finds now_ at 0 and
  // leaves the processor clock at its starting value. Every test thus begins ten seconds into a
  // minute.
  void SetUp() override {
    EngineTest::SetUp();
    g_clock_ms = 5000000;
    global_->SetStatsClockForTest(TestClock);
    At(kMinute + 10);
  }
  void TearDown() override {
    platform::ClearNowForTest();
    EngineTest::TearDown();
  }

  // Moves the wall clock to the second, and the processor clock along.
  void At(int64_t seconds) {
    // Skipped on the first call, where the difference would be the whole time since 1970. Later,
    // going from kMinute + 10 to kMinute + 40 adds 30000 ms, so both clocks advance by the same
    // amount.
    if (now_ > 0) g_clock_ms += (seconds - now_) * 1000;
    now_ = seconds;
    platform::SetNowForTest(seconds * 1000);
  }

  // The ends of the records of a chain, which it frees.
  static std::vector<int64_t> Ends(RRDStatsRecord* chain) {
    // The next pointers are read before FreeChain, after which no record of the chain may be
    // touched. A null chain gives an empty list.
    std::vector<int64_t> ends;
    for (RRDStatsRecord* record = chain; record; record = record->next) ends.push_back(record->end);
    FreeChain(chain);
    return ends;
  }

  int64_t now_ = 0;
};

TEST_F(GlobalStatsTest, AMinuteEndsAtTheNextWholeMinute) {
  RRDStatsRecord* first = global_->GetCurrentStats();
  EXPECT_EQ(kMinute + 60, first->end);
  // Each argument is added to its own field: 10 + 30 gives 40 of wall time, 2 + 1 gives 3 of
  // kernel time and 3 + 1 gives 4 of user time.
  global_->AddRequestStats(1, 0, 10.0, 2.0, 3.0);
  global_->AddRequestStats(0, 1, 30.0, 1.0, 1.0);
  EXPECT_EQ(2, first->requests);
  EXPECT_EQ(1, first->cache_hits);
  EXPECT_EQ(1, first->parsed_requests);
  EXPECT_DOUBLE_EQ(40.0, first->wall_time);
  EXPECT_DOUBLE_EQ(3.0, first->kernel_time);
  EXPECT_DOUBLE_EQ(4.0, first->user_time);
  global_->SetQueueLength(2);
  At(kMinute + 59);
  EXPECT_EQ(first, global_->GetCurrentStats()) << "the last second still belongs to the minute";
  // The end is exclusive: at exactly +60 the next call for the current record closes the first
  // minute and opens another.
  At(kMinute + 60);
  RRDStatsRecord* second = global_->GetCurrentStats();
  EXPECT_NE(first, second);
  EXPECT_EQ(kMinute + 120, second->end);
  EXPECT_EQ(2, second->queue_length) << "a new minute starts with the queue length";
  EXPECT_EQ(0, second->requests);
  EXPECT_EQ(kMinute + 60, global_->GetNow());
  // Only the finished minute is handed out, the running one stays with the engine. Taking it also
  // removes it, so the next call returns null.
  EXPECT_EQ((std::vector<int64_t>{kMinute + 60}), Ends(global_->TakeFinishedStats()));
  EXPECT_EQ(nullptr, global_->TakeFinishedStats());
}

TEST_F(GlobalStatsTest, TheQueueLengthIsWeightedByTime) {
  // The length counts from +10 to +40: 3 * 30 / 60 = 1.5. Setting it to 0 at +40 closes that
  // stretch.
  global_->SetQueueLength(3);
  At(kMinute + 40);
  global_->SetQueueLength(0);
  RRDStatsRecord* record = global_->GetCurrentStats();
  EXPECT_DOUBLE_EQ(1.5, record->queued) << "3 for 30 seconds";
  global_->SetQueueLength(4);
  // The length of 4 has stood since +40, and nothing ends the minute until the call at +70. All 30
  // seconds go to the old record, including the ten past its end, which adds 2 for a total of 3.5.
  At(kMinute + 70);
  global_->GetCurrentStats();
  RRDStatsRecord* finished = global_->TakeFinishedStats();
  ASSERT_EQ(record, finished);
  EXPECT_DOUBLE_EQ(1.5 + 4 * 30.0 / 60.0, finished->queued) << "closed with the time up to the call that ends it";
  EXPECT_EQ(4, finished->queue_length);
  FreeChain(finished);
}

TEST_F(GlobalStatsTest, HeldMinutesAreTakenOnlyOnceTheOldestIsFree) {
  // Holding raises the record's holders count; whoever holds it has to lower the count again, as
  // the fetch_sub calls below do.
  RRDStatsRecord* first = global_->HoldCurrentStats();
  At(kMinute + 70);
  RRDStatsRecord* second = global_->HoldCurrentStats();
  At(kMinute + 130);
  RRDStatsRecord* third = global_->GetCurrentStats();
  At(kMinute + 190);
  global_->AddStatsTimes(first, 5.0, 6.0);
  EXPECT_DOUBLE_EQ(5.0, first->kernel_time) << "a held record takes the times of its request";
  EXPECT_EQ(nullptr, global_->TakeFinishedStats()) << "the oldest is held";
  second->holders.fetch_sub(1);
  EXPECT_EQ(nullptr, global_->TakeFinishedStats()) << "released out of order: the oldest is still held";
  first->holders.fetch_sub(1);
  EXPECT_EQ((std::vector<int64_t>{kMinute + 60, kMinute + 120, kMinute + 180}), Ends(global_->TakeFinishedStats()));
  (void)third;
}

// Of the three finished minutes only the middle one is held. The take stops at it, so the free
// minute behind it has to wait as well and the chain stays in order of time.
TEST_F(GlobalStatsTest, TheRunBeforeAHeldRecordIsTaken) {
  global_->GetCurrentStats();
  At(kMinute + 70);
  RRDStatsRecord* held = global_->HoldCurrentStats();
  At(kMinute + 130);
  global_->GetCurrentStats();
  At(kMinute + 190);
  // Nothing asks for the current record after the move to +190, yet the minute ending at +180
  // appears in the second take: taking also closes a minute that is over.
  EXPECT_EQ((std::vector<int64_t>{kMinute + 60}), Ends(global_->TakeFinishedStats()));
  held->holders.fetch_sub(1);
  EXPECT_EQ((std::vector<int64_t>{kMinute + 120, kMinute + 180}), Ends(global_->TakeFinishedStats()));
}

TEST_F(GlobalStatsTest, BusyThreadsGiveThePeakAndTheLoadAverage) {
  global_->SetBusyThreads(3);
  EXPECT_EQ(0u, global_->GetRates().Count()) << "a previous count of 0 feeds no rates";
  EXPECT_EQ(3, global_->GetCurrentStats()->concurrent_peak);
  At(kMinute + 12);
  // The change closes the stretch with 3 busy threads and feeds it to the rates, which now hold
  // three entries.
  global_->SetBusyThreads(1);
  EXPECT_EQ(3, global_->GetCurrentStats()->concurrent_peak) << "the peak stays";
  EXPECT_EQ(3u, global_->GetRates().Count());
  // 3 threads for 2 seconds: 6 thread-seconds, a sixtieth of them per
  // minute.
  EXPECT_NEAR(0.1, global_->GetRates().Update("sys::load", "requests", 60, 0.0, false)->GetRate(), 1e-5);
  // An amount of 0 reads the rate without adding to it. Over 300 seconds the same 6 thread-seconds
  // give 6 / 300 = 0.02.
  EXPECT_NEAR(0.02, global_->GetRates().Update("sys::load", "requests", 300, 0.0, false)->GetRate(), 1e-5);
}

}  // namespace
