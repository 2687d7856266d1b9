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
// How many times GetThreadTimes has been called in this process, by any
// thread: a system call each, which a request keeps to a fixed few.
uint64_t ThreadTimesReads();

// The calling thread's CPU time, kernel and user together, in nanoseconds:
// the scheduler's running total read up to now (CLOCK_THREAD_CPUTIME_ID),
// exact also over short spans, where the split times above may lag by a
// scheduler tick. 0 when it cannot be read.
int64_t ThreadCpuNanoseconds();

}  // namespace platform
