// Test helpers for logons: a private PAM directory with one service file,
// and the ids a thread runs as, read from the kernel's status of the task.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/logon.h"
#include "tests/temp_dir.h"

namespace testing_support {

// PAM rules that let every password pass, and that refuse every one.
inline constexpr const char kPamPermit[] = "auth required pam_permit.so\naccount required pam_permit.so\n";
inline constexpr const char kPamDeny[] = "auth required pam_deny.so\naccount required pam_deny.so\n";

// Makes PAM read the service "fennor" from a private directory holding the
// rules, for the object's lifetime.
class PamService {
 public:
  explicit PamService(const std::string& rules) {
    WriteFile(dir_ / "fennor", rules);
    platform::SetPamConfigDirectoryForTest(dir_.path());
  }
  ~PamService() { platform::SetPamConfigDirectoryForTest(""); }
  PamService(const PamService&) = delete;
  PamService& operator=(const PamService&) = delete;

 private:
  TempDir dir_{"fennor_pam_"};
};

// A line of /proc/thread-self/status ("Uid", "Gid", "Groups") without its
// name, for the calling thread, or for thread tid of this process.
inline std::string TaskStatus(const std::string& field, long tid = 0) {
  std::ifstream status(tid ? "/proc/self/task/" + std::to_string(tid) + "/status" : "/proc/thread-self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    std::istringstream values(line.substr(field.size() + 1));
    std::string value;
    std::string joined;
    while (values >> value) joined += (joined.empty() ? "" : " ") + value;
    return joined;
  }
  return "";
}

// The effective user id of the calling thread (or of thread tid).
inline std::string EffectiveUid(long tid = 0) {
  std::istringstream ids(TaskStatus("Uid", tid));
  std::string real;
  std::string effective;
  ids >> real >> effective;
  return effective;
}

// Takes the capabilities that change ids out of the calling thread's
// effective set: the thread then plays a process that is not root.
inline bool DropIdentityCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[0].effective &= ~((1u << CAP_SETUID) | (1u << CAP_SETGID));
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace testing_support
