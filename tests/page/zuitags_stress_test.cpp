// Two threads run one zul page at once: each request sees the list the
// page's parse made and changes only its own copy of it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/page/page_runner.h"

namespace {

TEST(ZulStressTest, TwoThreadsShareTheListAndChangeOnlyTheirCopies) {
  testing_support::PageRunner runner;
  runner.WriteFile("/page.zml",
                   "<zul target='n'><a label='L'/><b/></zul>${n[0]{'label'}}${n[0]{'label'} = 'changed'}"
                   "${n[0]{'label'}}");
  ASSERT_EQ(runner.Run("/page.zml").Outcome(), "Lchanged");
  constexpr int kRuns = 50;
  std::vector<std::string> outcomes[2];
  std::vector<std::thread> threads;
  for (std::vector<std::string>& mine : outcomes) {
    threads.emplace_back([&runner, &mine] {
      for (int i = 0; i < kRuns; ++i) mine.push_back(runner.Run("/page.zml").Outcome());
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::vector<std::string>& mine : outcomes) {
    ASSERT_EQ(mine.size(), static_cast<size_t>(kRuns));
    for (const std::string& outcome : mine) EXPECT_EQ(outcome, "Lchanged");
  }
}

}  // namespace
