// Request threads share the compiled expressions of one prepared page: four
// threads run a loop whose condition and output are compiled, each with
// its own step, and every output is the thread's own; the same with
// expressions that call built-ins, whose argument lists each thread keeps.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/host/global.h"
#include "common/page/zenfuncs.h"
#include "tests/page/page_runner.h"
#include "tests/page/zeval_fixture.h"

namespace {

using testing_support::PageInput;
using testing_support::PageRun;
using testing_support::PageRunner;

constexpr int kCompiledThreads = 4;
constexpr int kCompiledRuns = 300;

// Runs the page path on kCompiledThreads threads at once, kCompiledRuns
// times each; thread i (from 0) runs it with the input and expects the
// output that case(i) gives. The number of runs that failed or wrote
// another output.
template <class Case>
int RunOnThreads(PageRunner& runner, const std::string& path, Case&& case_of) {
  std::atomic<int> wrong{0};
  std::latch start(kCompiledThreads);
  auto reader = [&](int id) {
    const auto [input, expected] = case_of(id);
    start.arrive_and_wait();
    for (int run = 0; run < kCompiledRuns; ++run) {
      const PageRun outcome = runner.Run(path, input);
      if (outcome.exception || outcome.output != expected) ++wrong;
    }
  };
  std::vector<std::thread> threads;
  for (int id = 0; id < kCompiledThreads; ++id) threads.emplace_back(reader, id);
  for (std::thread& thread : threads) thread.join();
  return wrong.load();
}

TEST(CompiledExpressionStress, ThreadsShareOnePagesCompiledForms) {
  PageRunner runner;
  runner.WriteFile("/loop.zml",
                   "${step = (number) s}<zrepeat count='30'><zif cond='iter % page::step == 0 and page::step < iter'>"
                   "${iter / page::step},</zif></zrepeat>");
  EXPECT_EQ(RunOnThreads(runner, "/loop.zml",
                         [](int id) {
                           const int step = id + 2;
                           std::string expected;
                           for (int iter = 2 * step; iter <= 30; iter += step) {
                             expected += std::to_string(iter / step) + ".000000000,";
                           }
                           return std::pair{PageInput{{{"s", std::to_string(step)}}, {}, false, ""}, expected};
                         }),
            0);
  EXPECT_FALSE(runner.Engine().HasFailed()) << "no self-check failed";
}

TEST(CompiledExpressionStress, ThreadsShareOnePagesCompiledCalls) {
  PageRunner runner;
  runner.Engine().ZenFuncPtr()->RegisterScope(nullptr, testing_support::kTestFunctions);
  runner.WriteFile("/calls.zml",
                   "<zrepeat count='30'><zif cond='defined(f(iter)) and iter % 2 == 0'>"
                   "${substr(page::s, iter % 3, 2)}${f(iter, page::s)},</zif></zrepeat>");
  EXPECT_EQ(RunOnThreads(runner, "/calls.zml",
                         [](int id) {
                           const std::string text = std::string("abcdef").substr(static_cast<size_t>(id + 1));
                           std::string expected;
                           for (int iter = 2; iter <= 30; iter += 2) {
                             expected += text.substr(static_cast<size_t>(iter % 3), 2) + "(iter =&gt; (number)" +
                                         std::to_string(iter) + ", page::s =&gt; (string)" + text + "),";
                           }
                           return std::pair{PageInput{{{"s", text}}, {}, false, ""}, expected};
                         }),
            0);
}

}  // namespace
