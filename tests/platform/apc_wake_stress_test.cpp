// A thread that waits alertably while its queue watches a descriptor is
// woken by an event set at any moment of its wait: checking the watched
// descriptors for input before it sleeps must not take away the wake-up
// that the event's setter sent meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "platform/apc.h"
#include "platform/waitable.h"

namespace {

constexpr int kWakeRounds = 20000;
// A wait whose wake-up was lost lasts this long; every other ends within
// microseconds.
constexpr uint32_t kLostWakeMs = 20000;
// The setter waits up to this many spins after the waiter began a round,
// so that its Set meets every step of the wait.
constexpr int kMaxSpins = 4000;

TEST(ApcWakeStress, AnEventSetDuringAWatchingWaitAlwaysWakesIt) {
  platform::UniqueWaitable event(platform::CreateEvent(false, false));
  int never_written[2];
  ASSERT_EQ(::pipe(never_written), 0);
  std::atomic<int> round_begun{-1};
  std::atomic<bool> stalled{false};
  std::thread waiter([&] {
    const platform::ApcThread self = platform::ApcQueue::Current();
    self->WatchInput(never_written[0], [] {});
    for (int round = 0; round < kWakeRounds && !stalled.load(); ++round) {
      round_begun.store(round);
      const auto started = std::chrono::steady_clock::now();
      const uint32_t reason = platform::WaitForSingleObjectEx(event.get(), kLostWakeMs, true);
      const auto waited = std::chrono::steady_clock::now() - started;
      if (reason != platform::kWaitObject0 || waited >= std::chrono::milliseconds(kLostWakeMs)) {
        ADD_FAILURE() << "round " << round << ": reason " << reason << " after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
        stalled.store(true);
      }
    }
  });
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> spins(0, kMaxSpins);
  for (int round = 0; round < kWakeRounds && !stalled.load(); ++round) {
    while (round_begun.load() < round && !stalled.load()) std::this_thread::yield();
    // A volatile count, so that the compiler keeps every spin.
    volatile int spin = spins(random);
    while (spin > 0) spin = spin - 1;
    platform::SetEvent(event.get());
    // The next round begins once the waiter took this Set.
  }
  waiter.join();
  ::close(never_written[0]);
  ::close(never_written[1]);
}

}  // namespace
