// Whether the thread or the address sanitizer is built in (GCC and Clang
// tell it apart). Timed mutex takes must use the real-time clock under the
// thread sanitizer: it does not see takes through pthread_mutex_clocklock.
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
