// Waitable objects: mutex ownership and abandonment, events, semaphores,
// multi-object waits, time-outs and completion routines in alertable waits.
#include "platform/waitable.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/apc.h"
#include "platform/clock.h"
#include "platform/lasterror.h"

#if defined(__SANITIZE_THREAD__)
#define THREAD_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define THREAD_SANITIZER_BUILD 1
#endif
#endif

namespace {

using platform::Waitable;

// Closes a handle at the end of a test.
struct HandleCloser {
  void operator()(Waitable* handle) const { platform::CloseHandle(handle); }
};
using Handle = std::unique_ptr<Waitable, HandleCloser>;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Whether another thread can take the object at once (it lets a mutex go
// again before it ends).
bool TakenElsewhere(Waitable* handle) {
  uint32_t result = 0;
  std::thread([&] {
    result = platform::WaitForSingleObjectEx(handle, 0, false);
    if (result == platform::kWaitObject0 || result == platform::kWaitAbandoned0) platform::ReleaseMutex(handle);
  }).join();
  return result == platform::kWaitObject0 || result == platform::kWaitAbandoned0;
}

TEST(WaitableMutex, IsRecursiveForItsOwnerAndReleasedOnlyByIt) {
  Handle mutex(platform::CreateMutex(false));
  ASSERT_EQ(platform::WaitForSingleObjectEx(mutex.get(), 0, false), platform::kWaitObject0);
  ASSERT_EQ(platform::WaitForSingleObjectEx(mutex.get(), 0, true), platform::kWaitObject0);
  EXPECT_FALSE(TakenElsewhere(mutex.get()));

  bool released_elsewhere = true;
  unsigned error = 0;
  std::thread([&] {
    released_elsewhere = platform::ReleaseMutex(mutex.get());
    error = platform::GetLastError();
  }).join();
  EXPECT_FALSE(released_elsewhere);
  EXPECT_EQ(error, 288u);

  ASSERT_TRUE(platform::ReleaseMutex(mutex.get()));
  EXPECT_FALSE(TakenElsewhere(mutex.get())) << "one take is still held";
  ASSERT_TRUE(platform::ReleaseMutex(mutex.get()));
  EXPECT_TRUE(TakenElsewhere(mutex.get()));
  EXPECT_FALSE(platform::ReleaseMutex(mutex.get()));
  EXPECT_EQ(platform::GetLastError(), 288u);
}

TEST(WaitableMutex, InitiallyOwnedBelongsToItsCreator) {
  Handle mutex(platform::CreateMutex(true));
  EXPECT_FALSE(TakenElsewhere(mutex.get()));
  EXPECT_TRUE(platform::ReleaseMutex(mutex.get()));
  EXPECT_TRUE(TakenElsewhere(mutex.get()));
}

TEST(WaitableMutex, ClosedWhileOwnedLivesUntilReleased) {
  Waitable* mutex = platform::CreateMutex(true);
  ASSERT_TRUE(platform::CloseHandle(mutex));
  EXPECT_TRUE(platform::ReleaseMutex(mutex));
  EXPECT_FALSE(platform::CloseHandle(nullptr));
  EXPECT_EQ(platform::GetLastError(), 6u);
}

// How the next owner waits for a mutex whose owner ended holding it (twice,
// to check that the abandonment is reported once).
struct AbandonCase {
  const char* name;
  bool alertable;
  bool as_second_handle;
  bool blocked_before_exit;
};

class WaitableAbandon : public ::testing::TestWithParam<AbandonCase> {};

TEST_P(WaitableAbandon, NextWaitOwnsItAndReportsAbandonedOnce) {
  const AbandonCase& c = GetParam();
  Handle mutex(platform::CreateMutex(false));
  Handle never(platform::CreateEvent(true, false));
  Waitable* handles[] = {never.get(), mutex.get()};
  const uint32_t index = c.as_second_handle ? 1 : 0;
  Waitable* const* waited = c.as_second_handle ? handles : &handles[1];
  const uint32_t count = c.as_second_handle ? 2 : 1;

  std::atomic<bool> taken{false};
  std::atomic<bool> may_end{!c.blocked_before_exit};
  std::thread owner([&] {
    platform::WaitForSingleObjectEx(mutex.get(), platform::kInfinite, false);
    platform::WaitForSingleObjectEx(mutex.get(), platform::kInfinite, false);
    taken = true;
    while (!may_end) SleepMs(1);
  });
  while (!taken) SleepMs(1);
  if (c.blocked_before_exit) {
    std::thread release_later([&] {
      SleepMs(50);
      may_end = true;
    });
    EXPECT_EQ(platform::WaitForMultipleObjectsEx(count, waited, 5000, c.alertable), platform::kWaitAbandoned0 + index);
    release_later.join();
  } else {
    owner.join();
    EXPECT_EQ(platform::WaitForMultipleObjectsEx(count, waited, 0, c.alertable), platform::kWaitAbandoned0 + index);
  }
  if (owner.joinable()) owner.join();
  EXPECT_FALSE(TakenElsewhere(mutex.get())) << "the abandoned mutex now belongs to the waiter";
  EXPECT_EQ(platform::WaitForMultipleObjectsEx(count, waited, 0, c.alertable), platform::kWaitObject0 + index);
  EXPECT_TRUE(platform::ReleaseMutex(mutex.get()));
  EXPECT_TRUE(platform::ReleaseMutex(mutex.get()));
  EXPECT_TRUE(TakenElsewhere(mutex.get()));
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitableAbandon,
                         ::testing::Values(AbandonCase{"Single", false, false, false},
                                           AbandonCase{"SingleAlertable", true, false, false},
                                           AbandonCase{"SecondOfTwo", false, true, false},
                                           AbandonCase{"BlockedSingle", false, false, true},
                                           AbandonCase{"BlockedSecondOfTwo", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A thread that takes the mutex and leaves by the exit system call, so that
// none of its exit hooks run: only the kernel's robust-mutex list knows.
void* TakeAndVanish(void* mutex) {
  platform::WaitForSingleObjectEx(static_cast<Waitable*>(mutex), platform::kInfinite, false);
  syscall(SYS_exit, 0);
  return nullptr;
}

// Runs in a child process: a thread ending this way leaves the address
// sanitizer's thread records stale, so the process makes no thread after it.
[[noreturn]] void VanishedOwnerChild() {
  Waitable* mutex = platform::CreateMutex(false);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, TakeAndVanish, mutex) != 0) _exit(2);
  pthread_join(thread, nullptr);
  if (platform::WaitForSingleObjectEx(mutex, 1000, false) != platform::kWaitAbandoned0) _exit(3);
  if (!platform::ReleaseMutex(mutex)) _exit(4);
  if (platform::WaitForSingleObjectEx(mutex, 0, false) != platform::kWaitObject0) _exit(5);
  _exit(0);
}

TEST(WaitableMutex, OwnerVanishingWithoutExitHooksIsStillAbandonment) {
#if defined(THREAD_SANITIZER_BUILD)
  GTEST_SKIP() << "the thread sanitizer never sees such a thread end and waits for it forever";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(VanishedOwnerChild(), ::testing::ExitedWithCode(0), "");
}

TEST(WaitableEvent, ManualResetStaysSignalledAutoResetLetsOneThrough) {
  Handle manual(platform::CreateEvent(true, true));
  EXPECT_EQ(platform::WaitForSingleObjectEx(manual.get(), 0, false), platform::kWaitObject0);
  EXPECT_EQ(platform::WaitForSingleObjectEx(manual.get(), 0, false), platform::kWaitObject0);
  ASSERT_TRUE(platform::ResetEvent(manual.get()));
  EXPECT_EQ(platform::WaitForSingleObjectEx(manual.get(), 0, false), platform::kWaitTimeout);

  Handle automatic(platform::CreateEvent(false, true));
  EXPECT_EQ(platform::WaitForSingleObjectEx(automatic.get(), 0, false), platform::kWaitObject0);
  EXPECT_EQ(platform::WaitForSingleObjectEx(automatic.get(), 0, false), platform::kWaitTimeout);
  ASSERT_TRUE(platform::SetEvent(automatic.get()));
  EXPECT_EQ(platform::WaitForSingleObjectEx(automatic.get(), 0, false), platform::kWaitObject0);
}

TEST(WaitableEvent, SetWakesABlockedWaiter) {
  Handle event(platform::CreateEvent(false, false));
  std::thread setter([&] {
    SleepMs(50);
    platform::SetEvent(event.get());
  });
  EXPECT_EQ(platform::WaitForSingleObjectEx(event.get(), 5000, false), platform::kWaitObject0);
  setter.join();
}

TEST(WaitableEvent, EventCallsOnOtherObjectsFail) {
  Handle mutex(platform::CreateMutex(false));
  EXPECT_FALSE(platform::SetEvent(mutex.get()));
  EXPECT_EQ(platform::GetLastError(), 6u);
  EXPECT_FALSE(platform::ResetEvent(nullptr));
  EXPECT_FALSE(platform::ReleaseMutex(nullptr));
}

TEST(WaitableSemaphore, CountsUpToItsMaximum) {
  Handle semaphore(platform::CreateSemaphore(1, 2));
  EXPECT_EQ(platform::WaitForSingleObjectEx(semaphore.get(), 0, false), platform::kWaitObject0);
  EXPECT_EQ(platform::WaitForSingleObjectEx(semaphore.get(), 0, false), platform::kWaitTimeout);

  long previous = -1;
  ASSERT_TRUE(platform::ReleaseSemaphore(semaphore.get(), 2, &previous));
  EXPECT_EQ(previous, 0);

  previous = -1;
  EXPECT_FALSE(platform::ReleaseSemaphore(semaphore.get(), 1, &previous));
  EXPECT_EQ(platform::GetLastError(), 298u);
  EXPECT_EQ(previous, -1);
  EXPECT_FALSE(platform::ReleaseSemaphore(semaphore.get(), 0, nullptr));
  EXPECT_EQ(platform::GetLastError(), 87u);

  EXPECT_EQ(platform::WaitForSingleObjectEx(semaphore.get(), 0, false), platform::kWaitObject0);
  EXPECT_EQ(platform::WaitForSingleObjectEx(semaphore.get(), 0, false), platform::kWaitObject0);
  EXPECT_EQ(platform::WaitForSingleObjectEx(semaphore.get(), 0, false), platform::kWaitTimeout);
}

TEST(WaitableSemaphore, BadCountsAreRefused) {
  struct Counts {
    long initial;
    long maximum;
  };
  for (const Counts c : {Counts{0, 0}, Counts{-1, 3}, Counts{4, 3}, Counts{0, -2}}) {
    EXPECT_EQ(platform::CreateSemaphore(c.initial, c.maximum), nullptr) << c.initial << "/" << c.maximum;
    EXPECT_EQ(platform::GetLastError(), 87u);
  }
}

TEST(WaitableWait, TakesTheFirstSignalledHandleOnly) {
  Handle first(platform::CreateEvent(false, false));
  Handle second(platform::CreateEvent(false, true));
  Handle third(platform::CreateEvent(false, true));
  Waitable* handles[] = {first.get(), second.get(), third.get()};
  EXPECT_EQ(platform::WaitForMultipleObjectsEx(3, handles, 0, false), platform::kWaitObject0 + 1);
  EXPECT_EQ(platform::WaitForMultipleObjectsEx(3, handles, 0, false), platform::kWaitObject0 + 2);
  EXPECT_EQ(platform::WaitForMultipleObjectsEx(3, handles, 0, false), platform::kWaitTimeout);
}

TEST(WaitableWait, WakesForALaterHandle) {
  Handle first(platform::CreateEvent(false, false));
  Handle semaphore(platform::CreateSemaphore(0, 1));
  Waitable* handles[] = {first.get(), semaphore.get()};
  std::thread releaser([&] {
    SleepMs(50);
    platform::ReleaseSemaphore(semaphore.get(), 1, nullptr);
  });
  EXPECT_EQ(platform::WaitForMultipleObjectsEx(2, handles, 5000, false), platform::kWaitObject0 + 1);
  releaser.join();
}

TEST(WaitableWait, MutexReleasedElsewhereWakesAnAlertableWaiter) {
  Handle mutex(platform::CreateMutex(false));
  std::atomic<bool> taken{false};
  std::thread owner([&] {
    platform::WaitForSingleObjectEx(mutex.get(), 0, false);
    taken = true;
    SleepMs(50);
    platform::ReleaseMutex(mutex.get());
  });
  while (!taken) SleepMs(1);
  EXPECT_EQ(platform::WaitForSingleObjectEx(mutex.get(), 5000, true), platform::kWaitObject0);
  owner.join();
  EXPECT_TRUE(platform::ReleaseMutex(mutex.get()));
}

TEST(WaitableWait, TimeOutsAreHonoured) {
  Handle event(platform::CreateEvent(true, false));
  Handle mutex(platform::CreateMutex(false));
  std::atomic<bool> taken{false};
  std::atomic<bool> done{false};
  std::thread owner([&] {
    platform::WaitForSingleObjectEx(mutex.get(), 0, false);
    taken = true;
    while (!done) SleepMs(1);
    platform::ReleaseMutex(mutex.get());
  });
  while (!taken) SleepMs(1);
  for (Waitable* handle : {event.get(), mutex.get()}) {
    for (const bool alertable : {false, true}) {
      int64_t start = platform::clock_ms();
      EXPECT_EQ(platform::WaitForSingleObjectEx(handle, 0, alertable), platform::kWaitTimeout);
      // One try, not a wait; the bound is generous for a loaded machine.
      EXPECT_LT(platform::clock_ms() - start, 2000);
      start = platform::clock_ms();
      EXPECT_EQ(platform::WaitForSingleObjectEx(handle, 100, alertable), platform::kWaitTimeout);
      EXPECT_GE(platform::clock_ms() - start, 100);
    }
  }
  done = true;
  owner.join();
}

TEST(WaitableWait, BadArgumentsFail) {
  Handle event(platform::CreateEvent(true, true));
  Waitable* with_null[] = {event.get(), nullptr};
  EXPECT_EQ(platform::WaitForMultipleObjectsEx(2, with_null, 0, false), platform::kWaitFailed);
  EXPECT_EQ(platform::GetLastError(), 6u);
  EXPECT_EQ(platform::WaitForSingleObjectEx(nullptr, 0, false), platform::kWaitFailed);
  EXPECT_EQ(platform::GetLastError(), 6u);
  EXPECT_EQ(platform::WaitForMultipleObjectsEx(0, with_null, 0, false), platform::kWaitFailed);
  EXPECT_EQ(platform::GetLastError(), 87u);
  std::vector<Waitable*> too_many(platform::kMaximumWaitObjects + 1, event.get());
  EXPECT_EQ(platform::WaitForMultipleObjectsEx(static_cast<uint32_t>(too_many.size()), too_many.data(), 0, false),
            platform::kWaitFailed);
  EXPECT_EQ(platform::GetLastError(), 87u);
}

TEST(WaitableApc, QueuedRoutinesRunOnlyInAnAlertableWait) {
  Handle event(platform::CreateEvent(true, false));
  const platform::ApcThread self = platform::ApcQueue::Current();
  ASSERT_TRUE(self);
  std::vector<int> ran;
  ASSERT_TRUE(self->Post([&] {
    ran.push_back(1);
    self->Post([&] { ran.push_back(3); });
  }));
  ASSERT_TRUE(self->Post([&] { ran.push_back(2); }));

  EXPECT_EQ(platform::WaitForSingleObjectEx(event.get(), 50, false), platform::kWaitTimeout);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(platform::WaitForSingleObjectEx(event.get(), platform::kInfinite, true), platform::kWaitIoCompletion);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(platform::WaitForSingleObjectEx(event.get(), 0, true), platform::kWaitTimeout);
}

TEST(WaitableApc, RoutinePostedDuringAWaitRunsOnTheWaitingThread) {
  Handle event(platform::CreateEvent(true, false));
  const platform::ApcThread waiter = platform::ApcQueue::Current();
  const std::thread::id waiting_thread = std::this_thread::get_id();
  std::thread::id ran_on;
  std::thread poster([&] {
    SleepMs(50);
    waiter->Post([&] { ran_on = std::this_thread::get_id(); });
  });
  EXPECT_EQ(platform::WaitForSingleObjectEx(event.get(), 5000, true), platform::kWaitIoCompletion);
  poster.join();
  EXPECT_EQ(ran_on, waiting_thread);
}

TEST(WaitableApc, PostingToAnEndedThreadFails) {
  platform::ApcThread ended;
  std::thread([&] { ended = platform::ApcQueue::Current(); }).join();
  ASSERT_TRUE(ended);
  bool ran = false;
  EXPECT_FALSE(ended->Post([&] { ran = true; }));
  EXPECT_EQ(platform::GetLastError(), 6u);
  EXPECT_FALSE(ran);
}

}  // namespace
