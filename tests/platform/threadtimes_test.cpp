// The calling thread's CPU clock: it runs while the thread computes, not
// while it sleeps or waits for another thread, and never ahead of the time
// that passed, also over spans far shorter than a scheduler tick.
#include "platform/threadtimes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int64_t NanosSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// Computes until nanos of wall time passed.
void SpinFor(int64_t nanos) {
  const Clock::time_point start = Clock::now();
  while (NanosSince(start) < nanos) {
  }
}

TEST(ThreadCpuClockTest, CountsOnlyTheThreadsOwnComputing) {
  constexpr int64_t kMs = 1000000;
  const int64_t start = platform::ThreadCpuNanoseconds();
  ASSERT_GT(start, 0);
  // Short spans: the clock moves in each, and by the median span no more
  // than the time that passed (a clock counting in scheduler ticks moves by
  // nothing or by a whole tick). The median, as on a busy machine a single
  // span can be charged a little of what came before it.
  std::vector<double> ratios;
  for (int i = 0; i < 21; ++i) {
    const int64_t before = platform::ThreadCpuNanoseconds();
    const Clock::time_point wall = Clock::now();
    SpinFor(kMs);
    const int64_t spent = platform::ThreadCpuNanoseconds() - before;
    const int64_t passed = NanosSince(wall);
    EXPECT_GT(spent, 0) << i;
    ratios.push_back(static_cast<double>(spent) / static_cast<double>(passed));
  }
  std::sort(ratios.begin(), ratios.end());
  EXPECT_LE(ratios[ratios.size() / 2], 1.1);
  // Sleeping, and waiting for another thread's computing, add next to
  // nothing. (The other thread is started first: making a thread costs its
  // maker some CPU time.)
  std::thread other([] { SpinFor(100 * kMs); });
  const int64_t idle = platform::ThreadCpuNanoseconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  other.join();
  EXPECT_LT(platform::ThreadCpuNanoseconds() - idle, 5 * kMs);
}

}  // namespace
