// The performance counter: its measured rate agrees with the monotonic
// clock, and a thread's readings never go back, even across processors.
#include "platform/perfcounter.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

// Over 200 ms of sleep the counter agrees with the monotonic clock to well
// within one percent (a badly measured rate is off by far more). Each
// counter reading is bracketed by two clock readings, so a pause between
// them widens the allowed range instead of failing the test.
TEST(PerfCounterTest, ItsRateAgreesWithTheMonotonicClock) {
  using Clock = std::chrono::steady_clock;
  const int64_t frequency = platform::QueryPerformanceFrequency();
  ASSERT_GT(frequency, 1000000);
  const Clock::time_point before_start = Clock::now();
  const int64_t start = platform::QueryPerformanceCounter();
  const Clock::time_point after_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Clock::time_point before_end = Clock::now();
  const int64_t end = platform::QueryPerformanceCounter();
  const Clock::time_point after_end = Clock::now();
  const auto ms = [](Clock::duration span) { return std::chrono::duration<double, std::milli>(span).count(); };
  const double counter_ms = static_cast<double>(end - start) * 1000.0 / static_cast<double>(frequency);
  EXPECT_GE(counter_ms, ms(before_end - after_start) * 0.995);
  EXPECT_LE(counter_ms, ms(after_end - before_start) * 1.005);
}

// A thread moved from processor to processor between its reads still sees
// the counter advance or stand still.
TEST(PerfCounterTest, AThreadsReadingsNeverGoBack) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  int64_t previous = platform::QueryPerformanceCounter();
  for (int round = 0; round < 200; ++round) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpus[static_cast<size_t>(round) % cpus.size()], &one);
    sched_setaffinity(0, sizeof one, &one);
    const int64_t now = platform::QueryPerformanceCounter();
    EXPECT_GE(now, previous);
    previous = now;
  }
  sched_setaffinity(0, sizeof allowed, &allowed);
}

}  // namespace
