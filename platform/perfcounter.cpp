// The performance counter over the processor's invariant time-stamp counter,
// or over CLOCK_MONOTONIC where there is none.
#include "platform/perfcounter.h"

#include <ctime>

#if defined(__x86_64__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace platform {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr long kFinestUsefulResolutionNs = 1000;
// The time-stamp counter is compared with the monotonic clock over this
// interval: with reads good to some tens of nanoseconds, the measured rate
// is good to about one part in 10^5.
constexpr long kCalibrationNs = 2000000;
// A pair of reads further apart than this was interrupted and is read again.
constexpr uint64_t kMaxPairTicks = 20000;
constexpr int kPairAttempts = 10;

int64_t MonotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

int64_t MonotonicFrequency() {
  timespec resolution{};
  if (::clock_getres(CLOCK_MONOTONIC, &resolution) != 0) return 0;
  const bool fine = resolution.tv_sec == 0 && resolution.tv_nsec <= kFinestUsefulResolutionNs;
  return fine ? kNanosPerSecond : 0;
}

// Where the counter's values come from, chosen once per process.
struct CounterSource {
  bool tsc = false;
  int64_t frequency = 0;
};

#if defined(__x86_64__)
// CPUID 0x80000007, EDX bit 8: the counter runs at a constant rate through
// frequency changes and sleep states.
bool HasInvariantTsc() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(0x80000000, &eax, &ebx, &ecx, &edx) || eax < 0x80000007) return false;
  if (!__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx)) return false;
  return (edx & (1u << 8)) != 0;
}

// A time-stamp count and the monotonic time read together; false when no
// attempt was left uninterrupted.
bool ReadPair(uint64_t* ticks, int64_t* ns) {
  for (int attempt = 0; attempt < kPairAttempts; ++attempt) {
    const uint64_t before = __rdtsc();
    const int64_t now = MonotonicNs();
    const uint64_t after = __rdtsc();
    if (after - before <= kMaxPairTicks) {
      *ticks = before + (after - before) / 2;
      *ns = now;
      return true;
    }
  }
  return false;
}

// The time-stamp counter's rate in ticks per second, or 0 when it cannot be
// measured.
int64_t MeasureTscFrequency() {
  uint64_t ticks0 = 0, ticks1 = 0;
  int64_t ns0 = 0, ns1 = 0;
  if (!ReadPair(&ticks0, &ns0)) return 0;
  timespec pause{0, kCalibrationNs};
  while (::nanosleep(&pause, &pause) != 0) {
  }
  if (!ReadPair(&ticks1, &ns1) || ns1 - ns0 < kCalibrationNs / 2 || ticks1 <= ticks0) return 0;
  return static_cast<int64_t>(static_cast<double>(ticks1 - ticks0) * kNanosPerSecond / static_cast<double>(ns1 - ns0) +
                              0.5);
}
#endif

CounterSource ChooseSource() {
  CounterSource source;
#if defined(__x86_64__)
  if (HasInvariantTsc()) {
    source.frequency = MeasureTscFrequency();
    source.tsc = source.frequency > 0;
  }
#endif
  if (!source.tsc) source.frequency = MonotonicFrequency();
  return source;
}

const CounterSource& Source() {
  static const CounterSource source = ChooseSource();
  return source;
}

}  // namespace

int64_t QueryPerformanceCounter() {
  // A thread moved to another processor may read a counter a little behind
  // the one it left; elapsed times measured on one thread stay >= 0.
  thread_local int64_t last = 0;
  int64_t now;
#if defined(__x86_64__)
  now = Source().tsc ? static_cast<int64_t>(__rdtsc()) : MonotonicNs();
#else
  now = MonotonicNs();
#endif
  if (now < last) return last;
  last = now;
  return now;
}

int64_t QueryPerformanceFrequency() { return Source().frequency; }

}  // namespace platform
