// Calls on shared trees: four threads call procedures of one shared
// variant while a clock thread keeps running their resolutions out, and
// two pages that import each other are run and changed from several
// threads at once without waiting for each other's locks, and a called page
// leaves the cache while its procedures are being called, also at the
// moment a call inside it is resolved.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "common/host/global.h"
#include "common/page/pagetree.h"
#include "common/page/pmodel.h"
#include "platform/clock.h"
#include "tests/page/page_runner.h"
#include "tests/scoped_clock.h"

namespace {

using testing_support::PageInput;
using testing_support::PageRun;
using testing_support::PageRunner;

constexpr int kProcThreads = 4;
constexpr int kProcRuns = 200;
constexpr int64_t kProcClockStart = 1'900'000'000;
constexpr int kDropRounds = 300;

TEST(ZProcCallStress, FourThreadsCallOneProcedureWhileItsResolutionExpires) {
  PageRunner runner;
  ScopedNow clock(kProcClockStart * 1000);
  runner.WriteFile("/lib.zml", "<zprocdef name='f'><zprocarg name='a'/><zprocbody>lib${a}</zprocbody></zprocdef>",
                   kProcClockStart - 100'000);
  runner.WriteFile("/page.zml",
                   "<zimport file='lib.zml' prefix='l'/>"
                   "<zprocdef name='g'><zprocarg name='a'/><zprocbody>g${a}</zprocbody></zprocdef>"
                   "<@g a='$id'/>,<@l.f a='$id'/>,<@lib.zml/f a='$id'/>",
                   kProcClockStart - 100'000);
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::latch start(kProcThreads + 1);
  auto caller = [&](int id) {
    const std::string text = std::to_string(id);
    const PageInput input{{{"id", text}}, {}, false, ""};
    const std::string expected = "g" + text + ",lib" + text + ",lib" + text;
    start.arrive_and_wait();
    for (int run = 0; run < kProcRuns; ++run) {
      const PageRun outcome = runner.Run("/page.zml", input);
      if (outcome.exception || outcome.output != expected) ++wrong;
    }
  };
  std::vector<std::thread> threads;
  for (int id = 0; id < kProcThreads; ++id) threads.emplace_back(caller, id);
  std::thread ticker([&] {
    start.arrive_and_wait();
    // Each step passes a resolution's ten seconds.
    for (int64_t step = 1; !done; ++step) {
      platform::SetNowForTest((kProcClockStart + step * 11) * 1000);
      std::this_thread::yield();
    }
  });
  for (std::thread& thread : threads) thread.join();
  done = true;
  ticker.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(runner.Engine().HasFailed()) << "no self-check failed";
}

// Two pages import each other and each calls the other's procedure, which
// calls back into the first; threads run both while another rewrites them,
// so that their models rebuild and their calls resolve anew all the time.
TEST(ZProcCallStress, PagesThatImportEachOtherNeverWaitForEachOther) {
  PageRunner runner;
  const auto page = [](const char* own, const char* other, int version) {
    return std::string("<zimport file='") + other + ".zml' prefix='" + other + "'/>" + "<zprocdef name='leaf'>" +
           "<zprocbody>" + own + std::to_string(version) + "</zprocbody></zprocdef>" +
           "<zprocdef name='call'><zprocbody><@" + other + ".leaf/></zprocbody></zprocdef><@" + other + ".call/>";
  };
  runner.WriteFile("/a.zml", page("a", "b", 0));
  runner.WriteFile("/b.zml", page("b", "a", 0));
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::latch start(kProcThreads + 1);
  auto reader = [&](int id) {
    const char* name = id % 2 ? "/a.zml" : "/b.zml";
    const char own = id % 2 ? 'a' : 'b';
    start.arrive_and_wait();
    for (int run = 0; run < kProcRuns && !done; ++run) {
      const PageRun outcome = runner.Run(name);
      // A page calls the other's call, which calls back the page's leaf.
      if (outcome.exception || outcome.output.empty() || outcome.output[0] != own) {
        if (wrong++ == 0) {
          ADD_FAILURE() << outcome.Outcome() << " " << outcome.Param("expr") << " " << outcome.Param("location");
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int id = 0; id < kProcThreads; ++id) threads.emplace_back(reader, id);
  start.arrive_and_wait();
  // A page file is replaced whole, as an editor saves it: a reader never
  // parses half a file.
  const auto replace = [&runner](const char* name, const std::string& text) {
    runner.WriteFile(std::string(name) + ".new", text);
    std::filesystem::rename(runner.SourceDir() + name + ".new", runner.SourceDir() + name);
  };
  for (int version = 1; version <= 20; ++version) {
    replace("/a.zml", page("a", "b", version));
    replace("/b.zml", page("b", "a", version));
    runner.Model("/a.zml")->SetDirty(true, false);
    runner.Model("/b.zml")->SetDirty(true, false);
    runner.PassPollInterval();
  }
  for (std::thread& thread : threads) thread.join();
  done = true;
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(runner.Engine().HasFailed()) << "no self-check failed";
}

// Callers keep calling a procedure of another page, which calls one of its
// own, while that page's file goes and comes back and its model leaves the
// cache each time (as a request for the missing page makes it): a call
// answers the procedures' text or a clean tag or not-found error, and never
// reaches a freed page.
TEST(ZProcCallStress, CallsIntoAPageThatLeavesTheCacheStaySound) {
  PageRunner runner;
  const std::string lib =
      "<zprocdef name='q'><zprocbody>q</zprocbody></zprocdef>"
      "<zprocdef name='f'><zprocbody>f<@q/></zprocbody></zprocdef>";
  runner.WriteFile("/lib.zml", lib);
  runner.WriteFile("/main.zml", "<@lib.zml/f/>");
  std::atomic<int> wrong{0};
  std::latch start(kProcThreads + 1);
  auto caller = [&] {
    start.arrive_and_wait();
    for (int run = 0; run < kProcRuns; ++run) {
      const PageRun outcome = runner.Run("/main.zml");
      const bool sound = outcome.exception ? outcome.Code() == "H008" || outcome.Code() == "H015"
                                           : outcome.output == "fq";
      if (!sound && wrong++ == 0) ADD_FAILURE() << outcome.Outcome() << " " << outcome.Param("expr");
    }
  };
  std::vector<std::thread> threads;
  for (int id = 0; id < kProcThreads; ++id) threads.emplace_back(caller);
  start.arrive_and_wait();
  for (int round = 0; round < 20; ++round) {
    std::filesystem::remove(runner.SourceDir() + "/lib.zml");
    runner.PassPollInterval();
    runner.Model("/lib.zml")->Detach();
    runner.WriteFile("/lib.zml", lib);
    runner.PassPollInterval();
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(runner.Engine().HasFailed()) << "no self-check failed";
}

// Callers keep running pages whose call finds lib's variant of the moment
// and runs its f, which calls lib's own q, while lib drops its variant
// again and again, at another moment of their runs each round. A dropped
// variant keeps no resolution: neither one that was found before the drop
// and stored after it (the variant would hold itself, a cycle that nothing
// breaks any more) nor one made after it. So at the end each dropped
// variant is held by the test alone.
TEST(ZProcCallStress, ADroppedVariantKeepsNoResolution) {
  PageRunner runner;
  runner.WriteFile("/lib.zml",
                   "<zprocdef name='q'><zprocbody>q</zprocbody></zprocdef>"
                   "<zprocdef name='f'><zprocbody>f<@q/></zprocbody></zprocdef>");
  std::vector<std::string> pages;
  for (int id = 0; id < kProcThreads; ++id) {
    pages.push_back("/main" + std::to_string(id) + ".zml");
    runner.WriteFile(pages.back(), "<@lib.zml/f/>");
  }
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (const std::string& page : pages) {
    callers.emplace_back([&, page] {
      while (!done) {
        // The page's call resolves anew, to lib's variant of the moment.
        runner.Model(page)->LeftCache();
        const PageRun outcome = runner.Run(page);
        if ((outcome.exception || outcome.output != "fq") && wrong++ == 0) ADD_FAILURE() << outcome.Outcome();
      }
    });
  }
  const refptr<GPageModel> lib = runner.Model("/lib.zml");
  std::vector<refptr<GPageTree>> dropped;
  for (int round = 0; round < kDropRounds; ++round) {
    dropped.push_back(GPageTree::Clone(*lib, nullptr));
    for (std::atomic<int> spin{0}; spin.fetch_add(1) < round % 32 * 256;) {
    }
    lib->LeftCache();
  }
  done = true;
  for (std::thread& caller : callers) caller.join();
  for (const std::string& page : pages) runner.Model(page)->LeftCache();
  int kept = 0;
  for (const refptr<GPageTree>& variant : dropped) {
    if (variant->RefCount() == 1) continue;
    ++kept;
    // A variant that holds itself would outlive the test.
    variant->ReleaseCalls();
  }
  EXPECT_EQ(kept, 0) << "dropped variants still held by a resolution, of " << kDropRounds;
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE(runner.Engine().HasFailed()) << "no self-check failed";
}

}  // namespace
