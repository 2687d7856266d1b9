// The C runtime's per-thread random generator.
#include "platform/crt_rand.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

std::vector<int> Draw(int count) {
  std::vector<int> values;
  for (int i = 0; i < count; ++i) values.push_back(platform::CrtRand());
  return values;
}

TEST(CrtRand, FollowsTheRuntimeSequenceFromItsSeed) {
  // The well-known step of this generator turns seed 1 into 1 * 214013 + 2531011 = 2745024, and
  // bits 16 to 30 of that are 41, the first value expected.
  platform::CrtSrand(1);
  EXPECT_EQ(Draw(5), (std::vector<int>{41, 18467, 6334, 26500, 19169}));
  platform::CrtSrand(12345);
  EXPECT_EQ(Draw(3), (std::vector<int>{7584, 19164, 25795}));
}

TEST(CrtRand, EachThreadHasItsOwnStateStartingAtSeedOne) {
  platform::CrtSrand(777);
  platform::CrtRand();
  std::vector<int> other;
  // The new thread never seeds, so drawing the seed 1 values shows that 777 stayed with its own
  // thread.
  std::thread([&] { other = Draw(3); }).join();
  EXPECT_EQ(other, (std::vector<int>{41, 18467, 6334}));
  for (int v : Draw(1000)) {
    EXPECT_GE(v, 0);
    EXPECT_LE(v, platform::kCrtRandMax);
  }
}

}  // namespace
