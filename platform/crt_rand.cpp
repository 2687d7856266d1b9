// Per-thread linear congruential generator of the C runtime.
#include "platform/crt_rand.h"

namespace platform {
namespace {

// Multiplier and increment of the runtime's generator; the state is 32 bits
// and the result is bits 16..30 of the new state.
constexpr unsigned kMultiplier = 214013u;
constexpr unsigned kIncrement = 2531011u;

thread_local unsigned t_state = 1;

}  // namespace

void CrtSrand(unsigned seed) { t_state = seed; }

int CrtRand() {
  t_state = t_state * kMultiplier + kIncrement;
  return static_cast<int>((t_state >> 16) & kCrtRandMax);
}

}  // namespace platform
