// Waitable objects as the Windows kernel offers them: owned recursive
// mutexes that report abandonment, manual- and auto-reset events, counting
// semaphores with a maximum, and waits for one of several of them with a
// time-out in milliseconds, optionally alertable.
//
// An object is reached through a Waitable pointer (its handle) made by one
// of the Create functions and freed by CloseHandle. Failures return false,
// null or kWaitFailed and leave the Windows error number in GetLastError().
#pragma once

#include <cstdint>
#include <memory>

#include "platform/winerror.h"

namespace platform {

class Waitable;

// Time-out values and the results of the wait functions.
constexpr uint32_t kInfinite = 0xFFFFFFFF;
constexpr uint32_t kWaitObject0 = 0;
constexpr uint32_t kWaitAbandoned0 = 0x80;
constexpr uint32_t kWaitIoCompletion = 0xC0;
constexpr uint32_t kWaitTimeout = WAIT_TIMEOUT;
constexpr uint32_t kWaitFailed = 0xFFFFFFFF;

// The most handles one wait accepts.
constexpr uint32_t kMaximumWaitObjects = 64;

// A mutex owned by the thread that takes it, recursively: each take needs
// one ReleaseMutex. When the owning thread ends without releasing it, the
// next wait that takes it reports kWaitAbandoned0 (+ index) and owns it.
Waitable* CreateMutex(bool initially_owned);

// An event. A manual-reset event stays signalled until ResetEvent; an
// auto-reset event lets one waiter through and falls back to unsignalled.
Waitable* CreateEvent(bool manual_reset, bool initially_signalled);

// A semaphore with count initial_count and at most maximum_count; a wait
// takes one count. Bad counts give null with error 87.
Waitable* CreateSemaphore(long initial_count, long maximum_count);

// Drops the handle; the object lives on while a thread owns it. The handle
// must not be used (nor be in a wait) afterwards. Null: false, error 6.
bool CloseHandle(Waitable* handle);

// A handle closed with CloseHandle when its owner goes.
struct WaitableCloser {
  void operator()(Waitable* handle) const { CloseHandle(handle); }
};
using UniqueWaitable = std::unique_ptr<Waitable, WaitableCloser>;

// Releases one take of a mutex. Not owned by the calling thread: false with
// error 288.
bool ReleaseMutex(Waitable* mutex);

// Signals or unsignals an event.
bool SetEvent(Waitable* event);
bool ResetEvent(Waitable* event);

// Adds release_count to a semaphore and stores the count before it in
// previous_count (may be null). Going over the maximum changes nothing and
// fails with error 298; a count below 1 fails with error 87.
bool ReleaseSemaphore(Waitable* semaphore, long release_count, long* previous_count);

// Waits until one of the count handles can be taken, takes the first such in
// order and returns kWaitObject0 + its index (kWaitAbandoned0 + index for an
// abandoned mutex). A time-out of 0 tries once; kInfinite waits without
// limit; a time-out gives kWaitTimeout. An alertable wait that finds
// completion routines queued to the calling thread (platform/apc.h) runs them
// all and returns kWaitIoCompletion. A bad handle or count gives kWaitFailed.
// The handles must stay open during the wait.
uint32_t WaitForMultipleObjectsEx(uint32_t count, Waitable* const* handles, uint32_t timeout_ms, bool alertable);

// The same wait for one handle.
uint32_t WaitForSingleObjectEx(Waitable* handle, uint32_t timeout_ms, bool alertable);

}  // namespace platform
