// Test helper: lets permission bits bind a process running as root.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testing_support {

// Drops from the effective set the capabilities that let root read, search
// and write past permission bits, so the modes bind this process as they
// bind any owner. For a child process of a test: they do not come back.
inline bool DropPermissionOverride() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[2] = {};
  if (::syscall(SYS_capget, &header, caps) != 0) return false;
  caps[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
  return ::syscall(SYS_capset, &header, caps) == 0;
}

}  // namespace testing_support
