// Timed waits and the mutex, semaphore and reader/writer lock wrappers.
#include "common/base/locks.h"

#include <chrono>
#include <thread>

#include "common/base/errorlog.h"
#include "common/base/gstr.h"
#include "common/base/threadstate.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/sanitizer.h"

namespace {

// The error-log texts of failed waits: the error number and the call stack
// follow.
constexpr char kLockFailed[] = "GMutex::GLock::GLock failed with errcode %ld. Callstack is:\n%s";
constexpr char kAcquireFailed[] = "GMutex::Acquire failed with errcode %ld. Callstack is:\n%s";
constexpr char kReadDataFailed[] = "GRWLock::GReadLock::GReadLock mutex failed with errcode %ld. Callstack is:\n%s";
constexpr char kReadEventFailed[] =
    "GRWLock::GReadLock::GReadLock readerevent failed with errcode %ld. Callstack is:\n%s";
constexpr char kWriteMutexFailed[] =
    "GRWLock::GWriteLock::GWriteLock writermutex failed with errcode %ld. Callstack is:\n%s";
constexpr char kWriteDataFailed[] = "GRWLock::GWriteLock::GWriteLock mutex failed with errcode %ld. Callstack is:\n%s";
constexpr char kSemaphoreReleaseFailed[] =
    "GSemaphore::Release failed with errcode %ld. Previous count = %d. Callstack is:\n%s";

// The calling thread's script call stack for a failure report.
GStr CallStack() { return GThreadState::Current(true)->GetCallStack(true); }

}  // namespace

GWaitTimer::GWaitTimer(uint32_t timeout_ms) : timeout_ms_(timeout_ms), start_ms_(platform::clock_ms()) {}

uint32_t GWaitTimer::Remaining() const {
  if (timeout_ms_ == platform::kInfinite) return platform::kInfinite;
  // The early return at the time-out keeps the subtraction below from wrapping under zero. With a
  // time-out of 500 and 200 ms gone, 300 is left; from 500 ms on the answer is 0.
  const int64_t elapsed = platform::clock_ms() - start_ms_;
  if (elapsed >= timeout_ms_) return 0;
  return timeout_ms_ - static_cast<uint32_t>(elapsed);
}

int GTimedWait(platform::Waitable* const* handles, uint32_t count, const GWaitTimer& timer, bool alertable,
               const char* failure_text) {
  // A spent timer still gets one wait of 0 ms here, so a handle that is free is taken; only the
  // repeat after a completion routine stops at 0.
  uint32_t wait_ms = timer.Remaining();
  for (;;) {
    const uint32_t result = count == 1 ? platform::WaitForSingleObjectEx(handles[0], wait_ms, alertable)
                                       : platform::WaitForMultipleObjectsEx(count, handles, wait_ms, alertable);
    if (result < platform::kWaitObject0 + count) return static_cast<int>(result - platform::kWaitObject0);
    // An abandoned mutex now belongs to this thread just as after a normal wait, so it is reported
    // by the same kind of index and the caller has to release it. With two handles,
    // kWaitAbandoned0 + 1 gives 1.
    if (result >= platform::kWaitAbandoned0 && result < platform::kWaitAbandoned0 + count) {
      return static_cast<int>(result - platform::kWaitAbandoned0);
    }
    if (result == platform::kWaitTimeout) return -1;
    if (result == platform::kWaitIoCompletion) {
      wait_ms = timer.Remaining();
      if (wait_ms == 0) return -1;
      continue;
    }
    // Read before the call stack is gathered and logged, since platform calls made there could
    // replace the thread's last error.
    const unsigned error = platform::GetLastError();
    LogError(GStr::Printf(failure_text, static_cast<long>(error), CallStack().c_str()));
    return -1;
  }
}

GSync::GSync() : mutex_(platform::CreateMutex(false)) {}

GSync::~GSync() {
  if (mutex_) platform::CloseHandle(mutex_);
}

bool GMutex::Acquire(platform::Waitable* handle, uint32_t timeout_ms) {
  return GTimedWait(&handle, 1, GWaitTimer(timeout_ms), false, kAcquireFailed) >= 0;
}

GMutex::GLock::GLock(const GSync& sync, uint32_t timeout_ms) {
  platform::Waitable* const mutex = sync.GetHandle();
  // handle_ stays null unless the wait succeeded, so Release and the destructor never release a
  // mutex this guard did not take.
  if (GTimedWait(&mutex, 1, GWaitTimer(timeout_ms), false, kLockFailed) >= 0) handle_ = mutex;
}

GMutex::GLock::~GLock() { Release(); }

void GMutex::GLock::Release() {
  if (!handle_) return;
  platform::ReleaseMutex(handle_);
  handle_ = nullptr;
}

GTimedMutex::GLock::GLock(GTimedMutex& mutex, uint32_t timeout_ms) {
  std::recursive_timed_mutex& held = mutex.mutex_;
  // The plain try settles the uncontended case and is the whole attempt when timeout_ms is 0.
  // kInfinite must go to lock, because as a number of milliseconds it would be a finite limit.
  bool taken = held.try_lock();
  if (!taken && timeout_ms == platform::kInfinite) {
    held.lock();
    taken = true;
  } else if (!taken && timeout_ms != 0) {
    taken = platform::TryLockWithin(held, std::chrono::milliseconds(timeout_ms));
  }
  if (taken) mutex_ = &mutex;
}

GTimedMutex::GLock::~GLock() {
  if (mutex_) mutex_->mutex_.unlock();
}

GCritLock::GCritLock(std::recursive_mutex& section, uint32_t timeout_ms) {
  // A free section is taken without reading the clock.
  if (section.try_lock()) {
    section_ = &section;
    return;
  }
  const int64_t start = platform::clock_ms();
  // Each round tries the section before it looks at the clock, so one freed during the last sleep
  // is still taken. With timeout_ms 5, the first failed try at 5 ms or later gives up.
  while (!section.try_lock()) {
    if (platform::clock_ms() - start >= timeout_ms) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  section_ = &section;
}

GCritLock::~GCritLock() { Release(); }

void GCritLock::Release() {
  if (section_) section_->unlock();
  section_ = nullptr;
}

GSemaphore::GSemaphore(long count, long maximum) : semaphore_(platform::CreateSemaphore(count, maximum)) {}

GSemaphore::~GSemaphore() {
  if (semaphore_) platform::CloseHandle(semaphore_);
}

bool GSemaphore::Release(platform::Waitable* semaphore) {
  long previous = -1;
  if (platform::ReleaseSemaphore(semaphore, 1, &previous)) return true;
  const unsigned error = platform::GetLastError();
  LogError(GStr::Printf(kSemaphoreReleaseFailed, static_cast<long>(error), static_cast<int>(previous),
                        CallStack().c_str()));
  return false;
}

GRWLock::GRWLock()
    : reader_event(platform::CreateEvent(true, false)),
      data_event(platform::CreateEvent(false, true)),
      writer_mutex(platform::CreateMutex(false)) {}

GRWLock::~GRWLock() { Close(); }

void GRWLock::Close() {
  // Each handle becomes null as it is closed, so the destructor does nothing more after an
  // explicit Close.
  for (platform::Waitable** handle : {&reader_event, &data_event, &writer_mutex}) {
    if (*handle) platform::CloseHandle(*handle);
    *handle = nullptr;
  }
}

void GRWLock::ReleaseGroupIfEmptyLocked(int32_t members) {
  // A negative count alone is not enough: a lone reader that times out while a writer holds the
  // data also brings readers back to -1, and setting data_event then would let others in beside
  // that writer.
  if (members >= 0 || !group_holds_data_) return;
  group_holds_data_ = false;
  platform::ResetEvent(reader_event);
  platform::SetEvent(data_event);
}

// Joins the reader group when it holds the data. Otherwise waits for
// whichever comes first: data_event, which this reader then takes for the
// group, or reader_event, set when another member has taken it. Every
// waiting reader can take data_event, so readers never wait behind one that
// gave up.
GRWLock::GReadLock::GReadLock(GRWLock& lock, uint32_t timeout_ms) {
  const GWaitTimer timer(timeout_ms);
  // Counting in before the wait keeps the group alive across a handover: with A holding (readers
  // 0) and B just counted (1), A's leaving gives 0, not -1, so the data stays with the group for
  // B. The flag first only selects the failure text.
  const bool first = lock.readers.fetch_add(1) == -1;
  platform::Waitable* const handles[] = {lock.data_event, lock.reader_event};
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(lock.group_lock_);
      if (lock.group_holds_data_) {
        lock_ = &lock;
        return;
      }
    }
    // Result 0 has consumed the auto-reset data_event, so this thread must record the take for the
    // group. Result 1 may be out of date by the time it is seen, so it only leads back to the
    // check under group_lock_.
    const int taken = GTimedWait(handles, 2, timer, false, first ? kReadDataFailed : kReadEventFailed);
    if (taken == 0) {
      std::lock_guard<std::mutex> hold(lock.group_lock_);
      lock.group_holds_data_ = true;
      platform::SetEvent(lock.reader_event);
      lock_ = &lock;
      return;
    }
    if (taken < 0) break;
  }
  // The member that took the data can have left while this reader was still counted, so a reader
  // giving up may be the last one and has to hand the data back.
  std::lock_guard<std::mutex> hold(lock.group_lock_);
  lock.ReleaseGroupIfEmptyLocked(lock.readers.fetch_sub(1) - 1);
}

GRWLock::GReadLock::~GReadLock() {
  if (!lock_) return;
  std::lock_guard<std::mutex> hold(lock_->group_lock_);
  lock_->ReleaseGroupIfEmptyLocked(lock_->readers.fetch_sub(1) - 1);
}

GRWLock::GWriteLock::GWriteLock(GRWLock& lock, uint32_t timeout_ms) {
  // One timer serves both waits: of 500 ms, 200 spent on writer_mutex leave 300 for data_event.
  const GWaitTimer timer(timeout_ms);
  if (GTimedWait(&lock.writer_mutex, 1, timer, false, kWriteMutexFailed) < 0) return;
  // The mutex lets its owner through again but data_event does not, so a write hold cannot be
  // nested on one thread: the second attempt only uses up its time here.
  if (GTimedWait(&lock.data_event, 1, timer, false, kWriteDataFailed) < 0) {
    // Without this, later writers would stay blocked behind a writer that holds nothing.
    platform::ReleaseMutex(lock.writer_mutex);
    return;
  }
  lock_ = &lock;
}

GRWLock::GWriteLock::~GWriteLock() {
  if (!lock_) return;
  // The data is freed first, so the writer that gets writer_mutex next finds data_event set unless
  // a reader group was quicker.
  platform::SetEvent(lock_->data_event);
  platform::ReleaseMutex(lock_->writer_mutex);
}
