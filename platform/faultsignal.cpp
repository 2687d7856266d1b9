// Processor-fault reports from signal handlers on alternate stacks.
#include "platform/faultsignal.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/clock.h"
#include "platform/winerror.h"

namespace platform {
namespace {

// The signals handled, and their codes.
struct FaultRow {
  int signal;
  unsigned code;
};
constexpr FaultRow kFaults[] = {
    {SIGSEGV, EXCEPTION_ACCESS_VIOLATION},
    {SIGBUS, EXCEPTION_ACCESS_VIOLATION},
    {SIGFPE, EXCEPTION_INT_DIVIDE_BY_ZERO},
    {SIGILL, EXCEPTION_ILLEGAL_INSTRUCTION},
};

// The alternate stack of a thread.
constexpr size_t kAltStackBytes = 64 * 1024;
// An access this far below the stack's low end (its guard region) counts
// as a stack overflow.
constexpr uintptr_t kGuardReach = 1024 * 1024;
// The longest log file name and heading kept.
constexpr size_t kPathMax = 4096;
constexpr size_t kHeadingMax = 256;
// The room of one report.
constexpr size_t kReportMax = 1024;

// The heading and the log file name the handler reads. The name has two
// buffers: a new name is written into the one not in use, then published.
char g_heading[kHeadingMax];
char g_paths[2][kPathMax];
std::atomic<int> g_path_index{-1};
std::mutex g_path_lock;
// Seconds east of UTC, taken at installation.
long g_utc_offset = 0;

// The calling thread's stack: its low end (0: unknown) and its alternate
// stack, withdrawn and freed when the thread ends.
struct ThreadFaultStack {
  uintptr_t stack_low = 0;
  void* alternate = nullptr;
  ~ThreadFaultStack() {
    if (!alternate) return;
    stack_t none{};
    none.ss_flags = SS_DISABLE;
    sigaltstack(&none, nullptr);
    munmap(alternate, kAltStackBytes);
  }
};
thread_local ThreadFaultStack t_fault_stack;
// Read by the handler: a plain thread-local value, no constructor.
thread_local uintptr_t t_stack_low = 0;

// A report being built in a fixed buffer without allocation.
class ReportText {
 public:
  void Text(const char* text) {
    while (*text && length_ < sizeof(buffer_)) buffer_[length_++] = *text++;
  }
  // Upper-case hexadecimal with at least digits digits.
  void Hex(uint64_t value, int digits) {
    char reversed[16];
    int count = 0;
    do {
      reversed[count++] = "0123456789ABCDEF"[value & 0xF];
      value >>= 4;
    } while (value != 0 && count < 16);
    while (count < digits) reversed[count++] = '0';
    while (count > 0 && length_ < sizeof(buffer_)) buffer_[length_++] = reversed[--count];
  }
  void Decimal(uint64_t value, int digits) {
    char reversed[20];
    int count = 0;
    do {
      reversed[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0 && count < 20);
    while (count < digits) reversed[count++] = '0';
    while (count > 0 && length_ < sizeof(buffer_)) buffer_[length_++] = reversed[--count];
  }
  const char* data() const { return buffer_; }
  size_t size() const { return length_; }

 private:
  char buffer_[kReportMax];
  size_t length_ = 0;
};

// "[YYYY-MM-DD HH:MM:SS {tid}] " in local time (at the offset taken at
// installation), computed without the C library's time zone functions.
void LinePrefix(ReportText& report) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t seconds = static_cast<int64_t>(now.tv_sec) + g_utc_offset;
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int64_t year = 0;
  int month = 0;
  int day = 0;
  CivilFromDays(days, &year, &month, &day);
  report.Text("[");
  report.Decimal(static_cast<uint64_t>(year), 4);
  report.Text("-");
  report.Decimal(static_cast<uint64_t>(month), 2);
  report.Text("-");
  report.Decimal(static_cast<uint64_t>(day), 2);
  report.Text(" ");
  report.Decimal(static_cast<uint64_t>(rest / 3600), 2);
  report.Text(":");
  report.Decimal(static_cast<uint64_t>(rest / 60 % 60), 2);
  report.Text(":");
  report.Decimal(static_cast<uint64_t>(rest % 60), 2);
  report.Text(" {");
  report.Hex(static_cast<uint64_t>(syscall(SYS_gettid)), 1);
  report.Text("}] ");
}

void WriteReport(int fd, const ReportText& report) {
  size_t done = 0;
  while (done < report.size()) {
    const ssize_t written = write(fd, report.data() + done, report.size() - done);
    if (written <= 0) return;
    done += static_cast<size_t>(written);
  }
}

// The address of the faulting instruction.
uint64_t InstructionAddress([[maybe_unused]] const siginfo_t* info, const void* context) {
#if defined(__x86_64__)
  return static_cast<uint64_t>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#else
  (void)context;
  return reinterpret_cast<uintptr_t>(info->si_addr);
#endif
}

// Whether the faulting access was a write (known on x86-64 only).
bool IsWrite(const void* context) {
#if defined(__x86_64__)
  constexpr greg_t kWriteBit = 2;
  return (static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & kWriteBit) != 0;
#else
  (void)context;
  return false;
#endif
}

void OnFault(int signal, siginfo_t* info, void* context) {
  const uintptr_t accessed = reinterpret_cast<uintptr_t>(info->si_addr);
  const bool overflow = signal == SIGSEGV && t_stack_low != 0 && accessed < t_stack_low &&
                        accessed + kGuardReach >= t_stack_low;
  const unsigned code = FaultCode(signal, overflow);
  ReportText report;
  LinePrefix(report);
  report.Text("Microsoft Exception 0x");
  report.Hex(code, 8);
  report.Text("\n");
  LinePrefix(report);
  report.Text(g_heading);
  report.Text("\nGot Microsoft Exception 0x");
  report.Hex(code, 8);
  report.Text(" at address 0x");
  report.Hex(InstructionAddress(info, context), 8);
  report.Text(".");
  if (code == EXCEPTION_ACCESS_VIOLATION) {
    report.Text(" Additional parameters are: 0x");
    report.Hex(IsWrite(context) ? 1 : 0, 4);
    report.Text(", 0x");
    report.Hex(accessed, 4);
  }
  report.Text("\n");
  const int index = g_path_index.load(std::memory_order_acquire);
  if (index >= 0) {
    const int fd = open(g_paths[index], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      WriteReport(fd, report);
      close(fd);
    }
  }
  WriteReport(STDERR_FILENO, report);
  abort();
}

}  // namespace

unsigned FaultCode(int signal, bool stack_overflow) {
  if (stack_overflow) return EXCEPTION_STACK_OVERFLOW;
  for (const FaultRow& row : kFaults) {
    if (row.signal == signal) return row.code;
  }
  return 0;
}

void InstallFaultHandlers(const char* heading) {
  static std::once_flag once;
  std::call_once(once, [heading] {
    std::strncpy(g_heading, heading, kHeadingMax - 1);
    tm local{};
    if (LocalTime(NowSeconds(), &local)) g_utc_offset = local.tm_gmtoff;
    struct sigaction action {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const FaultRow& row : kFaults) sigaction(row.signal, &action, nullptr);
  });
}

void SetFaultLogPath(const char* path) {
  const size_t length = std::strlen(path);
  if (length >= kPathMax) return;
  std::lock_guard<std::mutex> hold(g_path_lock);
  const int current = g_path_index.load(std::memory_order_relaxed);
  if (current >= 0 && std::strcmp(g_paths[current], path) == 0) return;
  if (length == 0) {
    g_path_index.store(-1, std::memory_order_release);
    return;
  }
  const int next = current == 0 ? 1 : 0;
  std::memcpy(g_paths[next], path, length + 1);
  g_path_index.store(next, std::memory_order_release);
}

void EnsureFaultStack() {
  ThreadFaultStack& mine = t_fault_stack;
  if (mine.alternate) return;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    void* low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attributes, &low, &size) == 0) mine.stack_low = reinterpret_cast<uintptr_t>(low);
    pthread_attr_destroy(&attributes);
  }
  t_stack_low = mine.stack_low;
  void* memory = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = kAltStackBytes;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(memory, kAltStackBytes);
    return;
  }
  mine.alternate = memory;
}

}  // namespace platform
