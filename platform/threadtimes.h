// The CPU times of the calling thread, in the units the engine's profiles
// count (100-nanosecond steps, as Windows thread times are given).
#pragma once

#include <cstdint>

namespace platform {

struct ThreadTimes {
  int64_t kernel = 0;  // system time, 100 ns units
  int64_t user = 0;    // user time, 100 ns units
};

// The calling thread's kernel and user times (getrusage RUSAGE_THREAD);
// zeros when they cannot be read.
ThreadTimes GetThreadTimes();

}  // namespace platform
