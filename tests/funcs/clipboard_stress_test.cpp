// Two threads run pages that put their own text on the clipboard and read
// it back, 10,000 times each: every read gives one of the two texts whole,
// and the store is never left open.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/clipboard.h"
#include "tests/page/page_runner.h"

namespace {

using testing_support::PageInput;
using testing_support::PageRun;
using testing_support::PageRunner;

constexpr int kClipboardRuns = 100;
// Each run puts and gets 100 times; a read that is neither text is shown.
constexpr char kClipboardPage[] =
    "${i = 0}<zwhile cond='i < 100'>${clipboard_put(me)}${got = clipboard_get()}"
    "${got == 'first text' || got == 'second text' ? '' : '[' + got + ']'}${i = i + 1}</zwhile>done";

TEST(ClipboardStress, TwoThreadsPutAndGetWithoutTearing) {
  PageRunner runner;
  runner.WriteFile("/clip.zml", kClipboardPage);
  std::atomic<int> wrong{0};
  auto worker = [&](const char* text) {
    const PageInput input{{{"me", text}}, {}, false, ""};
    for (int run = 0; run < kClipboardRuns; ++run) {
      const PageRun outcome = runner.Run("/clip.zml", input);
      if (outcome.exception || outcome.output != "done") ++wrong;
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(worker, "first text");
  threads.emplace_back(worker, "second text");
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(platform::OpenClipboard());
  EXPECT_TRUE(platform::CloseClipboard());
}

}  // namespace
