// The performance counter: its measured rate agrees with the monotonic
// clock, and a thread's readings never go back, even across processors.
#include "platform/perfcounter.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

// Over 200 ms of sleep the counter and the monotonic clock agree to well
// within one percent (a badly measured rate is off by far more).
TEST(PerfCounterTest, ItsRateAgreesWithTheMonotonicClock) {
  const int64_t frequency = platform::QueryPerformanceFrequency();
  ASSERT_GT(frequency, 1000000);
  const auto clock_start = std::chrono::steady_clock::now();
  const int64_t start = platform::QueryPerformanceCounter();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int64_t end = platform::QueryPerformanceCounter();
  const double clock_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - clock_start).count();
  const double counter_ms = static_cast<double>(end - start) * 1000.0 / static_cast<double>(frequency);
  EXPECT_NEAR(counter_ms, clock_ms, clock_ms * 0.005 + 0.5);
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
