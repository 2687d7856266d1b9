// The random built-in on threads of their own: each thread draws from its
// own generator, so threads seeded alike draw the same sequence however
// their draws interleave.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/crt_rand.h"
#include "tests/funcs/random_draw.h"

namespace {

using testing_support::DrawRandom;

// The draws below 1000 of a thread seeded with seed.
std::vector<double> SeededDraws(unsigned seed, int count) {
  platform::CrtSrand(seed);
  std::vector<double> draws;
  for (int i = 0; i < count; ++i) draws.push_back(DrawRandom(1000));
  return draws;
}

TEST(NumberStress, ThreadsSeededAlikeDrawTheSameSequence) {
  constexpr int kDraws = 20000;
  std::vector<double> first, second, other;
  std::thread a([&] { first = SeededDraws(77, kDraws); });
  std::thread b([&] { second = SeededDraws(77, kDraws); });
  std::thread c([&] { other = SeededDraws(78, kDraws); });
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(first, second);
  EXPECT_NE(first, other);
  // The calling thread's own sequence is not disturbed by theirs.
  EXPECT_EQ(SeededDraws(77, kDraws), first);
}

}  // namespace
