// Whether the thread or the address sanitizer is built in (GCC and Clang
// tell it apart). Timed mutex takes must use the real-time clock under the
// thread sanitizer: it does not see takes through pthread_mutex_clocklock,
// which try_lock_for uses (TryLockWithin takes them so).
// Under either, the heap is the sanitizer's, which mallinfo2 does not see.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define FENNOR_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FENNOR_THREAD_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define FENNOR_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FENNOR_ADDRESS_SANITIZER 1
#endif
#endif

#include <chrono>

namespace platform {

// Takes a timed lockable (a timed mutex, or a unique_lock over one) within
// wait; whether it was taken. Under the thread sanitizer the wait is counted
// on the real-time clock, whose take the sanitizer sees.
template <class Lockable>
bool TryLockWithin(Lockable& lockable, std::chrono::milliseconds wait) {
#if defined(FENNOR_THREAD_SANITIZER)
  return lockable.try_lock_until(std::chrono::system_clock::now() + wait);
#else
  return lockable.try_lock_for(wait);
#endif
}

}  // namespace platform
