// The engine's measured bcrypt speed under hashes of several threads at
// once: each passwd_hash with a time budget raises it, none lowers it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/page/zenfuncs.h"
#include "tests/base/engine_fixture.h"

namespace {

using PasswdSpeedStress = EngineTest;

TEST_F(PasswdSpeedStress, ConcurrentHashesOnlyRaiseTheMeasuredSpeed) {
  // A speed far below what any machine reaches (also under the sanitizers
  // and load), so that every hash raises it.
  global_->SetBcryptRateForTest(200);
  std::atomic<bool> done{false};
  std::atomic<int> falls{0};
  // Reads the speed while the hashes raise it.
  std::thread watcher([&] {
    double last = global_->GetBcryptRate();
    while (!done.load()) {
      const double now = global_->GetBcryptRate();
      if (now < last) falls.fetch_add(1);
      last = now;
    }
  });
  std::vector<std::thread> hashers;
  for (int t = 0; t < 4; ++t) {
    hashers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        ZenItem args(ZenItemData::NewList());
        args.ListAdd(*ZenItem::String("pw"), GStr(), true);
        args.ListAdd(*ZenItem::Number(50), GStr(), true);
        ZenItem result;
        ASSERT_TRUE(global_->ZenFuncPtr()->Call("passwd_hash", result, args));
        ASSERT_EQ(result.GetCStr().GetLength(), 56u);
      }
    });
  }
  for (std::thread& hasher : hashers) hasher.join();
  done.store(true);
  watcher.join();
  EXPECT_EQ(falls.load(), 0);
  EXPECT_GT(global_->GetBcryptRate(), 200);
}

}  // namespace
