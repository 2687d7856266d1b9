// The high-resolution performance counter: a monotonic count and its
// frequency in counts per second. Used to time trace lines and durations.
#pragma once

#include <cstdint>

namespace platform {

// The counter's current value (the monotonic clock in nanoseconds).
int64_t QueryPerformanceCounter();

// Counts per second, or 0 when the system has no high-resolution counter
// (a monotonic clock coarser than a microsecond). Read once.
int64_t QueryPerformanceFrequency();

}  // namespace platform
