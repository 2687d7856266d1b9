// Request threads run one page at once: four threads run its one prepared
// variant a thousand times each and every output is whole, no self-check
// fails and only one variant is made; and while readers run, the page file
// changes and is reparsed, each reader finishing with the variant it holds.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "common/host/global.h"
#include "common/page/pmodel.h"
#include "tests/page/page_runner.h"

namespace {

using testing_support::PageInput;
using testing_support::PageRun;
using testing_support::PageRunner;

constexpr int kPageThreads = 4;
constexpr int kPageRuns = 1000;

// A page with text, quoted and unquoted expressions, a condition and an
// expression alone on its line.
std::string Page(const char* version) {
  return std::string("<html><h1>$title</h1>\n<zif cond=\"n == 'two'\">\n  two: ${1 + 1}\n<zelse>\n  other\n"
                     "</zelse>\n</zif>\n  $empty\n") +
         version + "</html>\n";
}

TEST(PageModelStress, FourThreadsRunOneVariant) {
  PageRunner runner;
  runner.WriteFile("/page.zml", Page("v1"));
  std::atomic<int> wrong{0};
  std::latch start(kPageThreads);
  auto reader = [&](int id) {
    const PageInput input{{{"title", "<T>"}, {"n", id % 2 ? "two" : "one"}, {"empty", ""}}, {}, false, ""};
    const std::string expected = std::string("<html><h1>&lt;T&gt;</h1>\n") + (id % 2 ? "  two: 2\n" : "  other\n") +
                                 "v1</html>\n";
    start.arrive_and_wait();
    for (int run = 0; run < kPageRuns; ++run) {
      const PageRun outcome = runner.Run("/page.zml", input);
      if (outcome.exception || outcome.output != expected) ++wrong;
    }
  };
  std::vector<std::thread> threads;
  for (int id = 0; id < kPageThreads; ++id) threads.emplace_back(reader, id);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(runner.Model("/page.zml")->CountVariants(), 1u);
  EXPECT_FALSE(runner.Engine().HasFailed()) << "no self-check failed";
}

TEST(PageModelStress, ReadersFinishWithTheirVariantWhileThePageIsReparsed) {
  PageRunner runner;
  runner.WriteFile("/page.zml", Page("v0"), 1'000'000'000);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::latch start(kPageThreads);
  auto reader = [&] {
    const PageInput input{{{"title", "t"}, {"n", "two"}, {"empty", ""}}, {}, false, ""};
    start.arrive_and_wait();
    for (int run = 0; run < kPageRuns / 4 && !done; ++run) {
      const PageRun outcome = runner.Run("/page.zml", input);
      const std::string& text = outcome.output;
      const bool whole = text.starts_with("<html><h1>t</h1>\n  two: 2\nv") && text.ends_with("</html>\n");
      if (outcome.exception || !whole) ++wrong;
    }
  };
  std::vector<std::thread> threads;
  for (int id = 1; id < kPageThreads; ++id) threads.emplace_back(reader);
  start.arrive_and_wait();
  // Each change is marked as the engine's watch of the source directory
  // marks it, and the next run reparses.
  const refptr<GPageModel> model = runner.Model("/page.zml");
  int reparsed = 0;
  for (int version = 1; version <= 20; ++version) {
    const refptr<GPageTree> before = model->GetDefaultTree();
    runner.WriteFile("/page.zml", Page(("v" + std::to_string(version)).c_str()));
    model->SetDirty(true, false);
    runner.Run("/page.zml");
    reparsed += model->GetDefaultTree() != before;
  }
  done = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(reparsed, 20);
  EXPECT_TRUE(runner.Run("/page.zml").output.ends_with("v20</html>\n"));
  EXPECT_FALSE(runner.Engine().HasFailed()) << "no self-check failed";
}

}  // namespace
