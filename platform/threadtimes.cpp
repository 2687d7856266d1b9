// Thread CPU times over getrusage(RUSAGE_THREAD).
#include "platform/threadtimes.h"

#include <sys/resource.h>

namespace platform {
namespace {

int64_t ToHundredNanos(const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 10000000 + t.tv_usec * 10; }

}  // namespace

ThreadTimes GetThreadTimes() {
  ThreadTimes times;
  struct rusage usage {};
  if (::getrusage(RUSAGE_THREAD, &usage) != 0) return times;
  times.kernel = ToHundredNanos(usage.ru_stime);
  times.user = ToHundredNanos(usage.ru_utime);
  return times;
}

}  // namespace platform
