// The performance counter over CLOCK_MONOTONIC.
#include "platform/perfcounter.h"

#include <ctime>

namespace platform {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;
constexpr long kFinestUsefulResolutionNs = 1000;

}  // namespace

int64_t QueryPerformanceCounter() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

int64_t QueryPerformanceFrequency() {
  static const int64_t frequency = [] {
    timespec resolution{};
    if (::clock_getres(CLOCK_MONOTONIC, &resolution) != 0) return int64_t{0};
    const bool fine = resolution.tv_sec == 0 && resolution.tv_nsec <= kFinestUsefulResolutionNs;
    return fine ? kNanosPerSecond : int64_t{0};
  }();
  return frequency;
}

}  // namespace platform
