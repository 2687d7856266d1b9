// The C runtime's random generator as the original platform has it: one
// state per thread, 15-bit results, the same linear congruential sequence.
// Unique file names, temporary-name probes and salts that only need to
// differ (not to be secret) draw from it; anything that must not be guessed
// comes from the operating system's generator instead.
#pragma once

namespace platform {

// Largest value CrtRand returns.
inline constexpr int kCrtRandMax = 0x7FFF;

// Seeds the calling thread's generator (srand). A thread that never seeds
// starts from seed 1.
void CrtSrand(unsigned seed);

// The next number of the calling thread's generator, 0..kCrtRandMax (rand).
int CrtRand();

}  // namespace platform
