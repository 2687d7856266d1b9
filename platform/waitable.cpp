// Mutexes, events and semaphores with Windows wait semantics.
//
// Every object keeps the wake-ups (ApcQueue) of the threads waiting for it
// and wakes them when it may have become free; a woken thread tries its
// objects again in order. A mutex is a robust recursive pthread mutex: a
// wait for that one mutex, not alertable, blocks in the pthread mutex
// itself. The mutexes a thread owns are listed so that a thread-exit hook
// can abandon them: the next owner learns of it from a flag, or from
// EOWNERDEAD when the owner vanished without running its exit hooks.
#include "platform/waitable.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/apc.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/sanitizer.h"
#include "platform/winerror.h"

namespace platform {

namespace {

constexpr unsigned kNotOwner = 288;

// What one attempt to take an object gave.
enum class Take { kTaken, kAbandoned, kBusy, kFailed };

// A process-unique number for the calling thread (never reused, unlike tids).
uint64_t ThisThreadNumber() {
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t number = next.fetch_add(1);
  return number;
}

}  // namespace

// The common part of every object: its reference count and the wake-ups of
// the threads waiting for it.
class Waitable {
 public:
  Waitable() = default;
  virtual ~Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

  // Takes the object for the calling thread if it is free.
  virtual Take TryTake() = 0;

  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // Registers (or removes) a waiting thread's wake-up.
  void AddWaiter(ApcQueue* waiter) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      waiters_.push_back(waiter);
    }
    waiter_count_.fetch_add(1, std::memory_order_acq_rel);
  }
  void RemoveWaiter(ApcQueue* waiter) {
    std::lock_guard<std::mutex> hold(lock_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
    waiter_count_.fetch_sub(1, std::memory_order_relaxed);
  }

 protected:
  // Wakes every registered waiter. Caller holds lock_.
  void WakeWaitersLocked() {
    for (ApcQueue* waiter : waiters_) waiter->Wake();
  }

  std::mutex lock_;  // guards waiters_ and the state of events and semaphores
  std::atomic<int> waiter_count_{0};  // the size of waiters_, read without lock_

 private:
  std::vector<ApcQueue*> waiters_;
  std::atomic<int> refs_{1};
};

namespace {

class Mutex;

// The mutexes the calling thread owns, linked through the mutexes.
thread_local Mutex* t_owned_head = nullptr;

void AbandonOwnedMutexes(void*);

// The key whose destructor abandons a thread's mutexes at its exit. A
// pthread key (not a thread_local object) so that registering it allocates
// nothing per thread.
pthread_key_t OwnedMutexKey() {
  static const pthread_key_t key = [] {
    pthread_key_t made;
    pthread_key_create(&made, AbandonOwnedMutexes);
    return made;
  }();
  return key;
}

// An owned recursive mutex. depth_, abandoned_ and the list links belong to
// the owning thread; owner_ is read by others only to compare with
// themselves.
class Mutex : public Waitable {
 public:
  Mutex() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~Mutex() override { pthread_mutex_destroy(&mutex_); }

  Take TryTake() override { return Took(pthread_mutex_trylock(&mutex_)); }

  // Waits for this mutex alone, not alertable, in the pthread mutex.
  uint32_t WaitAlone(uint32_t timeout_ms) {
    Take take;
    if (timeout_ms == 0) {
      take = TryTake();
    } else if (timeout_ms == kInfinite) {
      take = Took(pthread_mutex_lock(&mutex_));
    } else {
      take = Took(TimedLock(timeout_ms));
    }
    switch (take) {
      case Take::kTaken:
        return kWaitObject0;
      case Take::kAbandoned:
        return kWaitAbandoned0;
      case Take::kBusy:
        return kWaitTimeout;
      case Take::kFailed:
        break;
    }
    return kWaitFailed;
  }

  bool Release() {
    if (owner_.load(std::memory_order_relaxed) != ThisThreadNumber()) {
      SetLastError(kNotOwner);
      return false;
    }
    const bool last = --depth_ == 0;
    if (last) {
      owner_.store(0, std::memory_order_relaxed);
      Unlink();
    }
    pthread_mutex_unlock(&mutex_);
    if (last) {
      WakeWaiters();
      Unref();
    }
    return true;
  }

  // Called on the owning thread as it ends: lets go of every take and marks
  // the mutex abandoned for its next owner.
  void Abandon() {
    const long takes = depth_;
    depth_ = 0;
    owner_.store(0, std::memory_order_relaxed);
    abandoned_ = true;
    Unlink();
    for (long i = 0; i < takes; ++i) pthread_mutex_unlock(&mutex_);
    WakeWaiters();
    Unref();
  }

  Mutex* NextOwned() const { return next_owned_; }

 private:
  // Finite waits use pthread_mutex_clocklock on the monotonic clock. The
  // thread sanitizer does not intercept that call, so its builds use
  // pthread_mutex_timedlock with the same time-out on the real-time clock.
  int TimedLock(uint32_t timeout_ms) {
#if defined(FENNOR_THREAD_SANITIZER)
    const clockid_t clock = CLOCK_REALTIME;
#else
    const clockid_t clock = CLOCK_MONOTONIC;
#endif
    timespec deadline{};
    clock_gettime(clock, &deadline);
    deadline.tv_sec += timeout_ms / 1000;
    deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
#if defined(FENNOR_THREAD_SANITIZER)
    return pthread_mutex_timedlock(&mutex_, &deadline);
#else
    return pthread_mutex_clocklock(&mutex_, clock, &deadline);
#endif
  }

  // Turns the result of a pthread lock call into a take and, when the mutex
  // was taken, records the calling thread as its owner.
  Take Took(int result) {
    switch (result) {
      case 0:
        return OnTaken();
      case EOWNERDEAD:
        // The owner vanished without its exit hook: its takes and its list
        // are gone; its reference passes to the new owner with one take.
        pthread_mutex_consistent(&mutex_);
        depth_ = 1;
        owner_.store(ThisThreadNumber(), std::memory_order_relaxed);
        abandoned_ = false;
        Link();
        return Take::kAbandoned;
      case EBUSY:
      case ETIMEDOUT:
        return Take::kBusy;
      default:
        SetLastError(ErrnoToWin32(result));
        return Take::kFailed;
    }
  }

  Take OnTaken() {
    if (depth_++ > 0) return Take::kTaken;
    owner_.store(ThisThreadNumber(), std::memory_order_relaxed);
    Link();
    AddRef();
    if (!abandoned_) return Take::kTaken;
    abandoned_ = false;
    return Take::kAbandoned;
  }

  // Puts the mutex on (or takes it off) the calling thread's owned list.
  void Link() {
    if (!t_owned_head) pthread_setspecific(OwnedMutexKey(), this);
    prev_owned_ = nullptr;
    next_owned_ = t_owned_head;
    if (next_owned_) next_owned_->prev_owned_ = this;
    t_owned_head = this;
  }
  void Unlink() {
    if (prev_owned_) {
      prev_owned_->next_owned_ = next_owned_;
    } else {
      t_owned_head = next_owned_;
    }
    if (next_owned_) next_owned_->prev_owned_ = prev_owned_;
    prev_owned_ = next_owned_ = nullptr;
  }

  // Wakes the threads waiting for this mutex after it was let go. Both this
  // and AddWaiter change waiter_count_ by read-modify-write: whichever comes
  // second sees the other, so a new waiter is either counted here or finds
  // the mutex free when it tries it after registering.
  void WakeWaiters() {
    if (waiter_count_.fetch_add(0, std::memory_order_acq_rel) == 0) return;
    std::lock_guard<std::mutex> hold(lock_);
    WakeWaitersLocked();
  }

  pthread_mutex_t mutex_;
  std::atomic<uint64_t> owner_{0};
  long depth_ = 0;
  bool abandoned_ = false;
  Mutex* prev_owned_ = nullptr;
  Mutex* next_owned_ = nullptr;
};

void AbandonOwnedMutexes(void*) {
  while (Mutex* mutex = t_owned_head) mutex->Abandon();
}

// A manual- or auto-reset event.
class Event : public Waitable {
 public:
  Event(bool manual_reset, bool signalled) : manual_reset_(manual_reset), signalled_(signalled) {}

  Take TryTake() override {
    std::lock_guard<std::mutex> hold(lock_);
    if (!signalled_) return Take::kBusy;
    if (!manual_reset_) signalled_ = false;
    return Take::kTaken;
  }

  void Set() {
    std::lock_guard<std::mutex> hold(lock_);
    signalled_ = true;
    WakeWaitersLocked();
  }

  void Reset() {
    std::lock_guard<std::mutex> hold(lock_);
    signalled_ = false;
  }

 private:
  const bool manual_reset_;
  bool signalled_;
};

// A counting semaphore with a maximum.
class Semaphore : public Waitable {
 public:
  Semaphore(long count, long maximum) : count_(count), maximum_(maximum) {}

  Take TryTake() override {
    std::lock_guard<std::mutex> hold(lock_);
    if (count_ == 0) return Take::kBusy;
    --count_;
    return Take::kTaken;
  }

  bool Release(long release_count, long* previous_count) {
    std::lock_guard<std::mutex> hold(lock_);
    if (release_count > maximum_ - count_) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return false;
    }
    if (previous_count) *previous_count = count_;
    count_ += release_count;
    WakeWaitersLocked();
    return true;
  }

 private:
  long count_;
  const long maximum_;
};

// Tries the handles in order; true with the wait result when one was taken
// or an attempt failed.
bool TryEach(uint32_t count, Waitable* const* handles, uint32_t* result) {
  for (uint32_t i = 0; i < count; ++i) {
    switch (handles[i]->TryTake()) {
      case Take::kTaken:
        *result = kWaitObject0 + i;
        return true;
      case Take::kAbandoned:
        *result = kWaitAbandoned0 + i;
        return true;
      case Take::kFailed:
        *result = kWaitFailed;
        return true;
      case Take::kBusy:
        break;
    }
  }
  return false;
}

// A waiting thread's wake-up registered with each waited object while it
// sleeps.
class WaiterRegistration {
 public:
  WaiterRegistration(uint32_t count, Waitable* const* handles, ApcQueue* waiter)
      : count_(count), handles_(handles), waiter_(waiter) {
    for (uint32_t i = 0; i < count_; ++i) handles_[i]->AddWaiter(waiter_);
  }
  ~WaiterRegistration() {
    for (uint32_t i = 0; i < count_; ++i) handles_[i]->RemoveWaiter(waiter_);
  }
  WaiterRegistration(const WaiterRegistration&) = delete;
  WaiterRegistration& operator=(const WaiterRegistration&) = delete;

 private:
  const uint32_t count_;
  Waitable* const* const handles_;
  ApcQueue* const waiter_;
};

// The blocking part of a wait: sleeps until a handle is taken, the time is
// up or (alertable) completion routines are queued, which is reported as
// kWaitIoCompletion for the caller to run them once no longer registered.
uint32_t SleepUntilTaken(uint32_t count, Waitable* const* handles, uint32_t timeout_ms, bool alertable,
                         ApcQueue* queue) {
  const int64_t deadline = timeout_ms == kInfinite ? -1 : clock_ms() + timeout_ms;
  WaiterRegistration registration(count, handles, queue);
  for (;;) {
    uint32_t result;
    if (TryEach(count, handles, &result)) return result;
    if (alertable && queue->HasPending()) return kWaitIoCompletion;
    int64_t remaining = -1;
    if (deadline >= 0) {
      remaining = deadline - clock_ms();
      if (remaining <= 0) return kWaitTimeout;
    }
    queue->Sleep(remaining);
  }
}

}  // namespace

Waitable* CreateMutex(bool initially_owned) {
  auto* mutex = new Mutex;
  if (initially_owned) mutex->TryTake();
  return mutex;
}

Waitable* CreateEvent(bool manual_reset, bool initially_signalled) {
  return new Event(manual_reset, initially_signalled);
}

Waitable* CreateSemaphore(long initial_count, long maximum_count) {
  if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return new Semaphore(initial_count, maximum_count);
}

bool CloseHandle(Waitable* handle) {
  if (!handle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  handle->Unref();
  return true;
}

bool ReleaseMutex(Waitable* mutex) {
  auto* as_mutex = dynamic_cast<Mutex*>(mutex);
  if (!as_mutex) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return as_mutex->Release();
}

bool SetEvent(Waitable* event) {
  auto* as_event = dynamic_cast<Event*>(event);
  if (!as_event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  as_event->Set();
  return true;
}

bool ResetEvent(Waitable* event) {
  auto* as_event = dynamic_cast<Event*>(event);
  if (!as_event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  as_event->Reset();
  return true;
}

bool ReleaseSemaphore(Waitable* semaphore, long release_count, long* previous_count) {
  auto* as_semaphore = dynamic_cast<Semaphore*>(semaphore);
  if (!as_semaphore) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (release_count < 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return as_semaphore->Release(release_count, previous_count);
}

uint32_t WaitForMultipleObjectsEx(uint32_t count, Waitable* const* handles, uint32_t timeout_ms, bool alertable) {
  if (count == 0 || count > kMaximumWaitObjects || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return kWaitFailed;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (!handles[i]) {
      SetLastError(ERROR_INVALID_HANDLE);
      return kWaitFailed;
    }
  }
  uint32_t result;
  if (TryEach(count, handles, &result)) return result;
  if (timeout_ms == 0 && !alertable) return kWaitTimeout;
  const std::shared_ptr<ApcQueue> queue = ApcQueue::Current();
  if (!queue) return kWaitFailed;
  if (!(alertable && queue->HasPending())) {
    if (timeout_ms == 0) return kWaitTimeout;
    result = SleepUntilTaken(count, handles, timeout_ms, alertable, queue.get());
    if (result != kWaitIoCompletion) return result;
  }
  queue->RunPending();
  return kWaitIoCompletion;
}

uint32_t WaitForSingleObjectEx(Waitable* handle, uint32_t timeout_ms, bool alertable) {
  if (!alertable) {
    if (auto* mutex = dynamic_cast<Mutex*>(handle)) return mutex->WaitAlone(timeout_ms);
  }
  return WaitForMultipleObjectsEx(1, &handle, timeout_ms, alertable);
}

}  // namespace platform
