// zcache under contention: requests on several threads ask at once for one
// block that is missing; one of them generates it while the others wait for
// the block's mutex, and every other one replays what it stored.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/cache/c_content.h"
#include "tests/page/page_runner.h"

namespace {

using testing_support::PageInput;
using testing_support::PageRunner;

TEST(ZCacheStressTest, OneGenerationServesTheRequestsThatWaited) {
  constexpr int kThreads = 2;
  PageRunner runner;
  // The body takes a while, so that the second request comes while the
  // first generates.
  runner.WriteFile("/page.zml",
                   "<zcache name='shared'>${i = 0}<zwhile cond='i < 3000'>${i = i + 1}</zwhile>[${n}:${i}]</zcache>");
  std::vector<std::string> outputs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      PageInput input;
      input.variables = {{"n", std::to_string(t)}};
      outputs[t] = runner.Run("/page.zml", input).Outcome();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(outputs[0].find("[") == 0 && outputs[0].find(":3000]") != std::string::npos, true) << outputs[0];
  const refptr<GCContent> content = GCContent::Find("shared");
  EXPECT_EQ(content->GetRuns(), 1u);
  EXPECT_EQ(content->GetHits(), 1u);
}

}  // namespace
