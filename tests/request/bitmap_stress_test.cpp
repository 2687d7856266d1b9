// Generated button images drawn by several threads at once: the image lock
// serialises libgd and FreeType, so every thread gets the same bytes for
// the same parameters and nothing races.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/base/zendata.h"
#include "common/request/bitmap.h"
#include "tests/scoped_env.h"
#include "tests/temp_dir.h"

namespace testing_support {
namespace {

std::vector<unsigned char> DrawButton(const char* text) {
  GBitMap bitmap(nullptr);
  bitmap.SetParam("text", *ZenItem::String(text));
  bitmap.SetParam("type", *ZenItem::String("button"));
  bitmap.SetParam("underline", *ZenItem::String("a"));
  bitmap.Create();
  return bitmap.GetPng();
}

TEST(BitMapStressTest, ThreadsDrawingAtOnceGetTheSameImages) {
  // An empty registry: the fonts are the system's.
  const TempDir dir;
  const ScopedEnv registry("FENNOR_REGISTRY", dir / "registry.reg");
  const std::vector<unsigned char> expected = DrawButton("Save data");
  constexpr int kThreads = 4;
  constexpr int kRounds = 15;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (DrawButton("Save data") != expected) ++mismatches[t];
        DrawButton(t % 2 ? "Cancel" : "Delete all");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << t;
}

}  // namespace
}  // namespace testing_support
