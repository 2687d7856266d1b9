// Whether the thread sanitizer is built in (GCC and Clang tell it apart).
// Timed mutex takes must use the real-time clock under it: it does not see
// takes through pthread_mutex_clocklock.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define FENNOR_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FENNOR_THREAD_SANITIZER 1
#endif
#endif
