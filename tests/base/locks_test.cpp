// Lock wrappers: silent time-outs, logged failures, abandonment, alertable
// waits that resume after completion routines, and the reader/writer lock.
#include "common/base/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

#include "platform/apc.h"
#include "platform/clock.h"
#include "tests/base/engine_fixture.h"

namespace {

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Runs f on a thread of its own and returns what it gives.
template <class F>
auto OnOtherThread(F f) {
  // The async launch policy forces a new thread, and get() blocks until f is done, so f may
  // capture the caller's locals by reference. An exception thrown in f comes out here.
  return std::async(std::launch::async, f).get();
}

// Holds a lock on a thread of its own from construction until Stop().
class Holder {
 public:
  // The body must set held once it has its lock: the constructor polls for that and does not
  // return before, so a test never starts against a lock that is still free.
  explicit Holder(std::function<void(std::atomic<bool>& held, std::atomic<bool>& stop)> body)
      : thread_([this, body] { body(held_, stop_); }) {
    while (!held_) SleepMs(1);
  }
  // Joins even when a failed ASSERT leaves the test early, since destroying a joinable std::thread
  // ends the process.
  ~Holder() { Stop(); }
  // May be called again, as the destructor does after an explicit call: a joined thread is no
  // longer joinable.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Both flags stand before thread_ because members are initialised in this order and the thread
  // uses them as soon as it starts.
  std::atomic<bool> held_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Waits on the holder's thread until told to stop, with the hold in scope.
void HoldUntilStopped(std::atomic<bool>& held, std::atomic<bool>& stop) {
  // Callers take their guard first and keep it in the enclosing scope, so it is released on the
  // holder's thread after this returns.
  held = true;
  while (!stop) SleepMs(1);
}

class LocksTest : public EngineTest {};

// Each way of waiting for a lock that another thread holds.
struct BusyCase {
  const char* name;
  // Tries to get the busy lock within timeout and tells whether it did. Each case uses just the
  // one lock it needs and ignores the others.
  std::function<bool(GMutex& mutex, GSemaphore& empty, GRWLock& lock, uint32_t timeout)> acquire;
  // Says what the Holder must take so that acquire finds its lock busy.
  enum class Holds { kMutex, kSemaphore, kRead, kWrite } holds;
};

class LocksTimeout : public LocksTest, public ::testing::WithParamInterface<std::tuple<BusyCase, uint32_t>> {};

TEST_P(LocksTimeout, TimeOutLeavesTheGuardEmptyAndLogsNothing) {
  const BusyCase& c = std::get<0>(GetParam());
  const uint32_t timeout = std::get<1>(GetParam());
  GMutex mutex;
  // Starts with a count of 0, so a wait on it blocks without anyone holding it; the kSemaphore
  // holder therefore takes nothing.
  GSemaphore empty(0, 1);
  GRWLock lock;
  // Declared after the locks, so that it is destroyed, and its thread joined, before the locks
  // that thread uses.
  Holder holder([&](std::atomic<bool>& held, std::atomic<bool>& stop) {
    switch (c.holds) {
      case BusyCase::Holds::kMutex: {
        // Nobody else uses the lock yet, so a time-out of 0 is enough to get it.
        GMutex::GLock hold(mutex, 0);
        HoldUntilStopped(held, stop);
        break;
      }
      case BusyCase::Holds::kSemaphore:
        HoldUntilStopped(held, stop);
        break;
      case BusyCase::Holds::kRead: {
        GRWLock::GReadLock hold(lock, 0);
        HoldUntilStopped(held, stop);
        break;
      }
      case BusyCase::Holds::kWrite: {
        GRWLock::GWriteLock hold(lock, 0);
        HoldUntilStopped(held, stop);
        break;
      }
    }
  });
  // Read only after the holder has its lock, so the elapsed time covers the wait and not the start
  // of the thread.
  const int64_t start = platform::clock_ms();
  EXPECT_FALSE(c.acquire(mutex, empty, lock, timeout));
  const int64_t elapsed = platform::clock_ms() - start;
  EXPECT_GE(elapsed, timeout);
  // The holder never lets go: the wait ends at its time-out, on a busy
  // machine a little later.
  EXPECT_LT(elapsed, timeout + 3000);
  EXPECT_EQ(ErrorLog(), "");
}

const BusyCase kBusyCases[] = {
    {"Lock",
     [](GMutex& mutex, GSemaphore&, GRWLock&, uint32_t timeout) {
       GMutex::GLock hold(mutex, timeout);
       return hold.GetHandle() != nullptr;
     },
     BusyCase::Holds::kMutex},
    {"AcquireMutex",
     [](GMutex& mutex, GSemaphore&, GRWLock&, uint32_t timeout) {
       return GMutex::Acquire(mutex.GetHandle(), timeout);
     },
     BusyCase::Holds::kMutex},
    {"AcquireSemaphore",
     [](GMutex&, GSemaphore& empty, GRWLock&, uint32_t timeout) {
       return GMutex::Acquire(empty.GetHandle(), timeout);
     },
     BusyCase::Holds::kSemaphore},
    {"WriteWhileRead",
     [](GMutex&, GSemaphore&, GRWLock& lock, uint32_t timeout) {
       GRWLock::GWriteLock hold(lock, timeout);
       return hold.GetLock() != nullptr;
     },
     BusyCase::Holds::kRead},
    {"WriteWhileWrite",
     [](GMutex&, GSemaphore&, GRWLock& lock, uint32_t timeout) {
       GRWLock::GWriteLock hold(lock, timeout);
       return hold.GetLock() != nullptr;
     },
     BusyCase::Holds::kWrite},
    {"ReadWhileWrite",
     [](GMutex&, GSemaphore&, GRWLock& lock, uint32_t timeout) {
       GRWLock::GReadLock hold(lock, timeout);
       return hold.GetLock() != nullptr;
     },
     BusyCase::Holds::kWrite},
};

// Six cases with two time-outs each give twelve tests: 0 must give up at once, 150 must really
// wait.
INSTANTIATE_TEST_SUITE_P(Cases, LocksTimeout, ::testing::Combine(::testing::ValuesIn(kBusyCases),
                                                                 ::testing::Values(0u, 150u)),
                         [](const auto& info) {
                           // Gives names such as Lock_0 and WriteWhileRead_150. The case names
                           // must be unique and hold only letters, digits or underscores, as gtest
                           // demands.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST_F(LocksTest, GuardIsRecursiveAndReleasesOnce) {
  GMutex mutex;
  // Probes from another thread because the mutex is recursive: this thread would get in again
  // despite its own hold. The guard is a temporary, so a successful probe lets go at once.
  auto taken_elsewhere = [&] { return OnOtherThread([&] { return GMutex::GLock(mutex, 0).GetHandle() != nullptr; }); };
  {
    GMutex::GLock outer(mutex, 0);
    ASSERT_EQ(outer.GetHandle(), mutex.GetHandle());
    {
      GMutex::GLock inner(mutex, 0);
      ASSERT_TRUE(inner.GetHandle());
      inner.Release();
      EXPECT_EQ(inner.GetHandle(), nullptr);
      // Must do nothing. If it gave up a second hold, outer's would be gone and the probe below
      // would get the mutex.
      inner.Release();
    }
    EXPECT_FALSE(taken_elsewhere()) << "the outer hold remains";
  }
  EXPECT_TRUE(taken_elsewhere());
}

TEST_F(LocksTest, AbandonedMutexCountsAsAcquired) {
  GMutex mutex;
  // Acquire returns no guard, so the thread ends still owning the mutex. The join makes sure it
  // has ended before the wait below.
  std::thread([&] { EXPECT_TRUE(GMutex::Acquire(mutex.GetHandle(), 0)); }).join();
  GMutex::GLock hold(mutex, 1000);
  EXPECT_EQ(hold.GetHandle(), mutex.GetHandle());
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(LocksTest, AlertableWaitResumesForTheRemainingTime) {
  GMutex mutex;
  Holder holder([&](std::atomic<bool>& held, std::atomic<bool>& stop) {
    GMutex::GLock hold(mutex, 0);
    HoldUntilStopped(held, stop);
  });
  // Taken on the thread that will wait, so that the poster's routine is queued to this thread and
  // not to its own.
  const platform::ApcThread waiter = platform::ApcQueue::Current();
  const std::thread::id waiting_thread = std::this_thread::get_id();
  const int64_t start = platform::clock_ms();
  std::atomic<int64_t> ran_at{-1};
  std::thread::id ran_on;
  // The routine comes half way through a 3 s wait: run at once it runs
  // long before the end; a new time-out after it would end no sooner than
  // 4.5 s. The margins leave room for a loaded machine.
  std::thread poster([&] {
    SleepMs(1500);
    waiter->Post([&] {
      ran_on = std::this_thread::get_id();
      ran_at = platform::clock_ms() - start;
    });
  });
  platform::Waitable* const handle = mutex.GetHandle();
  // A result of -1 is the time-out; the test below gets 0, the index of the handle, from the same
  // kind of wait.
  EXPECT_EQ(GTimedWait(&handle, 1, GWaitTimer(3000), true, "unused %ld %s"), -1);
  const int64_t elapsed = platform::clock_ms() - start;
  poster.join();
  EXPECT_EQ(ran_on, waiting_thread);
  // Leaves 10 ms below the poster's sleep of 1500 ms for differences between the two clocks.
  EXPECT_GE(ran_at, 1490);
  EXPECT_LT(ran_at, 2500);
  EXPECT_GE(elapsed, 3000);
  EXPECT_LT(elapsed, 4000) << "the wait went on for the remaining time, not a new time-out";
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(LocksTest, AlertableWaitTakesTheLockAfterARoutine) {
  // With a count of 0 the wait has to block until the helper releases, which it does after the
  // routine has run.
  GSemaphore semaphore(0, 1);
  const platform::ApcThread waiter = platform::ApcQueue::Current();
  std::atomic<bool> ran{false};
  std::thread helper([&] {
    SleepMs(50);
    waiter->Post([&] { ran = true; });
    // The semaphore is released once the routine has run (or after 10 s):
    // released while the routine still waits, the wait takes the semaphore
    // first and the routine is left for later.
    const int64_t give_up = platform::clock_ms() + 10000;
    while (!ran && platform::clock_ms() < give_up) SleepMs(1);
    GSemaphore::Release(semaphore.GetHandle());
  });
  platform::Waitable* const handle = semaphore.GetHandle();
  EXPECT_EQ(GTimedWait(&handle, 1, GWaitTimer(5000), true, "unused %ld %s"), 0);
  helper.join();
  EXPECT_TRUE(ran);
}

TEST_F(LocksTest, EngineLockWaitsRunNoCompletionRoutines) {
  GMutex mutex;
  Holder holder([&](std::atomic<bool>& held, std::atomic<bool>& stop) {
    GMutex::GLock hold(mutex, 0);
    HoldUntilStopped(held, stop);
  });
  const platform::ApcThread self = platform::ApcQueue::Current();
  bool ran = false;
  // Queued to this very thread before it waits, so an alertable wait would run it and set ran.
  self->Post([&] { ran = true; });
  EXPECT_FALSE(GMutex::GLock(mutex, 100).GetHandle());
  EXPECT_FALSE(GMutex::Acquire(mutex.GetHandle(), 0));
  EXPECT_FALSE(ran);
  // The result of 1 shows that the routine was still queued. Running it here also empties the
  // queue while ran, which it captures by reference, still exists.
  EXPECT_EQ(self->RunPending(), 1);
  EXPECT_TRUE(ran);
}

TEST_F(LocksTest, FailedWaitsAreLoggedWithTheirTexts) {
  EXPECT_FALSE(GMutex::Acquire(nullptr, 1000));
  GRWLock closed;
  closed.Close();
  EXPECT_FALSE(GRWLock::GReadLock(closed, 1000).GetLock());
  EXPECT_FALSE(GRWLock::GWriteLock(closed, 1000).GetLock());
  const std::string log = ErrorLog();
  // The texts differ in the wait they name: the reader fails at mutex, the writer already at
  // writermutex. They begin at the bracket, so whatever the log puts before it is not compared.
  for (const char* text : {"] GMutex::Acquire failed with errcode 6. Callstack is:\n\n",
                           "] GRWLock::GReadLock::GReadLock mutex failed with errcode 6. Callstack is:\n\n",
                           "] GRWLock::GWriteLock::GWriteLock writermutex failed with errcode 6. Callstack is:\n\n"}) {
    EXPECT_NE(log.find(text), std::string::npos) << text << "\nin\n" << log;
  }
}

TEST_F(LocksTest, SemaphoreReleaseOverItsMaximumFailsAndLogs) {
  // The count goes 1, 0 after the first acquire, stays 0 when the second times out, then 1 and 2
  // with the two releases. The third release would make it 3, over the maximum of 2.
  GSemaphore semaphore(1, 2);
  EXPECT_TRUE(GMutex::Acquire(semaphore.GetHandle(), 0));
  EXPECT_FALSE(GMutex::Acquire(semaphore.GetHandle(), 0));
  EXPECT_TRUE(GSemaphore::Release(semaphore.GetHandle()));
  EXPECT_TRUE(GSemaphore::Release(semaphore.GetHandle()));
  // Checked before the failing release, so it also shows that the timed-out acquire logged
  // nothing.
  EXPECT_EQ(ErrorLog(), "");
  EXPECT_FALSE(GSemaphore::Release(semaphore.GetHandle()));
  EXPECT_NE(ErrorLog().find("] GSemaphore::Release failed with errcode 298. Previous count = -1. Callstack is:\n\n"),
            std::string::npos)
      << ErrorLog();
}

// The reader/writer lock, each read or write taken with time-out 0 unless
// said otherwise.
class RWLockTest : public LocksTest {
 protected:
  // Tells whether another thread could read now. The guard is gone before this returns, so the
  // probe leaves the lock as it found it.
  bool ReadElsewhere(uint32_t timeout = 0) {
    return OnOtherThread([&] { return GRWLock::GReadLock(lock_, timeout).GetLock() != nullptr; });
  }
  bool WriteElsewhere(uint32_t timeout = 0) {
    return OnOtherThread([&] { return GRWLock::GWriteLock(lock_, timeout).GetLock() != nullptr; });
  }

  GRWLock lock_;
};

TEST_F(RWLockTest, ReadersShareAndAWriterWaitsForTheLastOne) {
  // Held through pointers so that each read can be released at a chosen moment, not at the end of
  // the scope.
  auto first = std::make_unique<GRWLock::GReadLock>(lock_, 0);
  ASSERT_TRUE(first->GetLock());
  auto second = std::make_unique<GRWLock::GReadLock>(lock_, 0);
  ASSERT_TRUE(second->GetLock());
  EXPECT_TRUE(ReadElsewhere());

  std::atomic<bool> released{false};
  auto writer = std::async(std::launch::async, [&] {
    GRWLock::GWriteLock hold(lock_, 5000);
    return hold.GetLock() != nullptr && released.load();
  });
  // Gives the writer time to start waiting while both reads are held.
  SleepMs(100);
  first.reset();
  SleepMs(50);
  // Set before the last read is released. A writer let in too early, during the 50 ms after the
  // first release, still sees false and fails the test.
  released = true;
  second.reset();
  EXPECT_TRUE(writer.get()) << "the writer got in only after the last reader left";
}

TEST_F(RWLockTest, WriterTimeOutLeavesReadersAndWriterMutexAlone) {
  {
    GRWLock::GReadLock read(lock_, 0);
    ASSERT_TRUE(read.GetLock());
    EXPECT_FALSE(WriteElsewhere(100));
    // The writer that gave up must not keep new readers out while the first read is still held.
    EXPECT_TRUE(ReadElsewhere());
  }
  EXPECT_TRUE(WriteElsewhere()) << "the timed-out writer released writer_mutex";
  EXPECT_TRUE(ReadElsewhere());
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(RWLockTest, ReaderTimeOutsWhileAWriterHoldsKeepExclusion) {
  {
    GRWLock::GWriteLock write(lock_, 0);
    ASSERT_TRUE(write.GetLock());
    // Two readers queue and give up, the last leaving the count at -1.
    auto first = std::async(std::launch::async, [&] { return GRWLock::GReadLock(lock_, 100).GetLock() != nullptr; });
    // Lets the first reader queue ahead of the second. It gives up at about 100 ms, the second at
    // about 220 ms, so the second is still waiting when the first leaves.
    SleepMs(20);
    auto second = std::async(std::launch::async, [&] { return GRWLock::GReadLock(lock_, 200).GetLock() != nullptr; });
    EXPECT_FALSE(first.get());
    EXPECT_FALSE(second.get());
    EXPECT_FALSE(ReadElsewhere()) << "a reader that gave up handed out the writer's hold";
    EXPECT_FALSE(ReadElsewhere(50));
  }
  EXPECT_TRUE(ReadElsewhere());
  // A writer gets in only with no reader counted, so a count left wrong by the two time-outs would
  // show here.
  EXPECT_TRUE(WriteElsewhere()) << "the readers' count is back to none";
  EXPECT_EQ(ErrorLog(), "");
}

TEST_F(RWLockTest, ReaderQueuedBehindAFirstReaderThatGaveUpStillGetsIn) {
  std::atomic<bool> write_released{false};
  // Declared outside the block because the future of std::async waits for its thread when
  // destroyed. Inside, after the write guard, it would wait for a reader that the guard itself
  // keeps out.
  std::future<bool> patient;
  {
    GRWLock::GWriteLock write(lock_, 0);
    ASSERT_TRUE(write.GetLock());
    auto first = std::async(std::launch::async, [&] { return GRWLock::GReadLock(lock_, 100).GetLock() != nullptr; });
    SleepMs(20);
    patient = std::async(std::launch::async, [&] {
      GRWLock::GReadLock hold(lock_, 10000);
      return hold.GetLock() != nullptr && write_released.load();
    });
    EXPECT_FALSE(first.get());
    SleepMs(50);
    // Set while the write is still held, so the patient reader sees true only if it got in after
    // the release and not when the first reader gave up.
    write_released = true;
  }
  EXPECT_TRUE(patient.get());
  EXPECT_TRUE(WriteElsewhere());
}

TEST_F(RWLockTest, ReadHoldMayBeReleasedByAnotherThread) {
  auto read = std::make_unique<GRWLock::GReadLock>(lock_, 0);
  ASSERT_TRUE(read->GetLock());
  // The join ends the release before the writer tries with a time-out of 0.
  std::thread([&] { read.reset(); }).join();
  EXPECT_TRUE(WriteElsewhere());
}

TEST_F(RWLockTest, WriterExcludesWritersUntilReleased) {
  {
    GRWLock::GWriteLock write(lock_, platform::kInfinite);
    ASSERT_TRUE(write.GetLock());
    EXPECT_FALSE(WriteElsewhere(50));
  }
  EXPECT_TRUE(WriteElsewhere());
  EXPECT_TRUE(ReadElsewhere());
}

}  // namespace
