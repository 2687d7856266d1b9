// Thread priorities over the per-thread niceness of Linux.
#include "platform/threadpriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/lasterror.h"

namespace platform {

namespace {
// Linux keeps niceness per thread, so PRIO_PROCESS gets the kernel's thread id here; the process
// id would name the main thread.
id_t ThreadId() { return static_cast<id_t>(syscall(SYS_gettid)); }
}  // namespace

int ThreadNiceness() {
  // -1 is also a valid niceness, so only errno, cleared beforehand, tells it from a failure.
  errno = 0;
  return getpriority(PRIO_PROCESS, ThreadId());
}

bool LowerThreadPriority(int increment) {
  if (setpriority(PRIO_PROCESS, ThreadId(), ThreadNiceness() + increment) == 0) return true;
  SetLastErrorFromErrno();
  return false;
}

}  // namespace platform
