// Thread CPU times over getrusage(RUSAGE_THREAD) and the thread's CPU clock.
#include "platform/threadtimes.h"

#include <sys/resource.h>

#include <atomic>
#include <ctime>

namespace platform {
namespace {

// 1 s and 500 us give 10000000 + 5000 = 10005000 units; the seconds are widened before they are
// multiplied.
int64_t ToHundredNanos(const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 10000000 + t.tv_usec * 10; }

std::atomic<uint64_t> thread_times_reads{0};

}  // namespace

ThreadTimes GetThreadTimes() {
  // Counted before the system call, so a failed read counts too. Relaxed order is enough: the
  // counter guards no other data.
  thread_times_reads.fetch_add(1, std::memory_order_relaxed);
  ThreadTimes times;
  struct rusage usage {};
  if (::getrusage(RUSAGE_THREAD, &usage) != 0) return times;
  times.kernel = ToHundredNanos(usage.ru_stime);
  times.user = ToHundredNanos(usage.ru_utime);
  return times;
}

uint64_t ThreadTimesReads() { return thread_times_reads.load(std::memory_order_relaxed); }

int64_t ThreadCpuNanoseconds() {
  timespec now{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace platform
