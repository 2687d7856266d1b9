// The high-resolution performance counter: a monotonic count and its
// frequency in counts per second. Used to time trace lines, durations and
// every database call, so a read must cost little.
#pragma once

#include <cstdint>

namespace platform {

// The counter's current value. On an x86-64 processor whose time-stamp
// counter runs at a constant rate in every power state, it is that counter,
// read without entering the kernel; elsewhere it is the monotonic clock in
// nanoseconds. The values one thread reads never go back.
int64_t QueryPerformanceCounter();

// Counts per second, or 0 when the system has no high-resolution counter
// (a monotonic clock coarser than a microsecond). The time-stamp counter's
// rate is measured once against the monotonic clock, in the first call of
// either function (a pause of about two milliseconds).
int64_t QueryPerformanceFrequency();

}  // namespace platform
