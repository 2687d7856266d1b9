// Eight threads share one application scope: each sets, reads back and
// removes variables of its own, walks the whole scope step by step while the
// others change it, and writes the scope's record, which must always read
// back whole.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/zendata.h"
#include "common/page/tsscope.h"

namespace {

constexpr int kScopeThreads = 8;
constexpr int kScopeRounds = 1500;
// The steps of a round's walk. The walk's cursor is the scope's own, so the
// walks of other threads move it too: a walk here is bounded, not counted.
constexpr int kWalkSteps = kScopeThreads * 8;

TEST(GTSScopeStressTest, EightThreadsSetGetUnsetAndWalkOneScope) {
  const refptr<GTSScope> scope = new GTSScope("application", false, false, true);
  std::vector<int> failures(kScopeThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kScopeThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kScopeRounds; ++i) {
        const GStr name = GStr::Printf("t%d_%d", t, i % 8);
        scope->SetVar(name, ZenItem::Number(i, 0).get());
        const refptr<ZenItem> value = scope->GetVar(name, -1);
        if (!value || value->AsDouble() != i) ++failures[t];
        if (i % 4 == 3 && !scope->UnsetVar(name, false, -1)) ++failures[t];
        int steps = 0;
        for (refptr<GVarNode> node = scope->FirstVar(); node && steps < kWalkSteps; node = scope->NextVar()) {
          if (node->GetName().IsEmpty()) ++failures[t];
          ++steps;
        }
        if (i % 50 == 0) {
          std::ostringstream out;
          scope->WriteVars(out);
          const refptr<GTSScope> copy = new GTSScope("copy", false, false, true);
          std::istringstream in(out.str());
          if (!copy->ReadVars(in)) ++failures[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kScopeThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  // Each thread leaves the names it did not remove last: 6 of its 8.
  int count = 0;
  for (refptr<GVarNode> node = scope->FirstVar(); node; node = scope->NextVar()) ++count;
  EXPECT_EQ(count, kScopeThreads * 6);
}

}  // namespace
