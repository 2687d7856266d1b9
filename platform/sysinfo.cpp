// Machine and account facts from gethostname, mallinfo2, /proc and the
// password database.
#include "platform/sysinfo.h"

#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/lasterror.h"
#include "platform/sanitizer.h"
#include "platform/winerror.h"

#if defined(FENNOR_THREAD_SANITIZER) || defined(FENNOR_ADDRESS_SANITIZER)
// The sanitizer's own count of the bytes its allocator has handed out.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace platform {
namespace {

// Forks of the process so far, counted in the child.
std::atomic<unsigned> g_forks{0};

std::string FullHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

}  // namespace

long CurrentThreadId() {
  // The id is asked for on every engine lookup and log line, and the system
  // call is slow on virtual machines: each thread keeps its id, asked again
  // in a child process after fork (where the thread's id is new).
  struct CachedId {
    long id = 0;
    unsigned forks = 0;
  };
  thread_local CachedId cached;
  static const bool counting_forks = [] {
    pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); });
    return true;
  }();
  (void)counting_forks;
  const unsigned forks = g_forks.load(std::memory_order_relaxed);
  if (cached.id == 0 || cached.forks != forks) {
    cached.id = static_cast<long>(::gettid());
    cached.forks = forks;
  }
  return cached.id;
}

int ProcessId() { return static_cast<int>(::getpid()); }

namespace {

constexpr char kOsReleasePath[] = "/etc/os-release";
constexpr char kPrettyName[] = "PRETTY_NAME=";

std::string& OsReleasePath() {
  static std::string path;
  return path;
}

}  // namespace

void SetOsReleasePathForTest(const std::string& path) { OsReleasePath() = path; }

std::string OperatingSystemName() {
  const std::string& override_path = OsReleasePath();
  std::FILE* file = std::fopen(override_path.empty() ? kOsReleasePath : override_path.c_str(), "re");
  if (!file) return std::string();
  std::string name;
  char line[512];
  while (std::fgets(line, sizeof line, file)) {
    if (std::strncmp(line, kPrettyName, sizeof kPrettyName - 1) != 0) continue;
    name = line + sizeof kPrettyName - 1;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front()) {
      name = name.substr(1, name.size() - 2);
    }
    break;
  }
  std::fclose(file);
  return name;
}

bool NativeArchitectureIsX64() {
#if defined(__x86_64__)
  return true;
#else
  return false;
#endif
}

std::string HostName() {
  const std::string full = FullHostName();
  return full.substr(0, full.find('.'));
}

std::string HostDomain() {
  const std::string full = FullHostName();
  const size_t dot = full.find('.');
  return dot == std::string::npos ? std::string() : full.substr(dot + 1);
}

size_t HeapBytesInUse() {
#if defined(FENNOR_THREAD_SANITIZER) || defined(FENNOR_ADDRESS_SANITIZER)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

uid_t ProcessUser() {
  // /proc/self is the thread group: its "Uid:" line belongs to the main
  // thread, whatever account the calling thread impersonates.
  FILE* status = std::fopen("/proc/self/status", "re");
  if (status) {
    char line[256];
    unsigned real = 0;
    unsigned effective = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, status)) {
      if (std::sscanf(line, "Uid: %u %u", &real, &effective) == 2) {
        found = true;
        break;
      }
    }
    std::fclose(status);
    if (found) return static_cast<uid_t>(effective);
  }
  return ::geteuid();
}

uid_t EffectiveUser() { return ::geteuid(); }

bool ThreadUser(uid_t* user) {
  // The raw call reads the calling thread's own credentials.
  uid_t real = 0;
  uid_t effective = 0;
  uid_t saved = 0;
  if (::syscall(SYS_getresuid, &real, &effective, &saved) == 0 && effective != ProcessUser()) {
    *user = effective;
    return true;
  }
  SetLastError(ERROR_NO_TOKEN);
  return false;
}

bool LookupAccount(uid_t user, std::string* domain, std::string* name) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  while (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (!found) {
    SetLastError(ERROR_NONE_MAPPED);
    return false;
  }
  *name = found->pw_name;
  *domain = HostName();
  return true;
}

}  // namespace platform
