// zcache through the page runner: a stored block is replayed without its
// body; names (default and given) and keys choose the block; the age and
// idle limits and the page's file decide how long it lives, on the fixed
// test clock; an expired dependency drops it; varlist restores variables;
// a body that fails stores nothing and leaves the block's mutex free.
#include "common/page/zcache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/base/locks.h"
#include "common/cache/c_content.h"
#include "common/cache/cache.h"
#include "common/host/global.h"
#include "platform/clock.h"
#include "tests/page/page_runner.h"

namespace {

using testing_support::PageInput;
using testing_support::PageRun;
using testing_support::PageRunner;

// The instant the tests fix the clock at, well after the pages' files.
constexpr int64_t kZCacheClockStart = 1'700'000'000;

class ZCacheTest : public ::testing::Test {
 protected:
  ZCacheTest() { SetClock(kZCacheClockStart); }
  ~ZCacheTest() override { platform::ClearNowForTest(); }

  void SetClock(int64_t seconds) {
    platform::SetNowForTest(seconds * 1000);
    runner_.Engine().SetNow(seconds);
  }
  // Runs the page (/page.zml) with n (and the further variables) in the
  // page's scope.
  std::string Run(const std::string& n, testing_support::PageValues more = {}, const char* page = "/page.zml",
                  bool accept_errors = false) {
    PageInput input;
    input.variables = {{"n", n}};
    input.variables.insert(input.variables.end(), more.begin(), more.end());
    input.accept_errors = accept_errors;
    return runner_.Run(page, input).Outcome();
  }
  void Page(const std::string& text, int64_t mtime = 1'000'000'000, const char* page = "/page.zml") {
    runner_.WriteFile(page, text, mtime);
  }

  PageRunner runner_;
};

TEST_F(ZCacheTest, AStoredBlockIsReplayedWithoutItsBody) {
  Page("a<zcache name='c'>[${n}]</zcache>b");
  EXPECT_EQ(Run("1"), "a[1]b");
  EXPECT_EQ(Run("2"), "a[1]b");
  const refptr<GCContent> content = GCContent::Find("c");
  EXPECT_EQ(content->GetHits(), 1u);
  EXPECT_EQ(content->GetRuns(), 1u);
}

TEST_F(ZCacheTest, KeysChooseTheBlock) {
  // A key with "$" is interpolated; any other is evaluated.
  Page("<zcache name='k' key='${n}'>[${n}]</zcache>", 1'000'000'000, "/k.zml");
  Page("<zcache name='e' key='n'>[${n}]</zcache>", 1'000'000'000, "/e.zml");
  for (const char* page : {"/k.zml", "/e.zml"}) {
    EXPECT_EQ(Run("1", {}, page), "[1]") << page;
    EXPECT_EQ(Run("2", {}, page), "[2]") << page;
    EXPECT_EQ(Run("1", {}, page), "[1]") << page;
  }
  // Without a key every request shares one block.
  Page("<zcache name='none'>[${n}]</zcache>");
  EXPECT_EQ(Run("1"), "[1]");
  EXPECT_EQ(Run("2"), "[1]");
}

TEST_F(ZCacheTest, DefaultNamesDifferByLineAndPage) {
  Page("<zcache>[${n}]</zcache>\n<zcache>{${n}}</zcache>");
  EXPECT_EQ(Run("1"), "[1]\n{1}");
  EXPECT_EQ(Run("2"), "[1]\n{1}");
  Page("<zcache>[${n}]</zcache>\n<zcache>{${n}}</zcache>", 1'000'000'000, "/other.zml");
  EXPECT_EQ(Run("3", {}, "/other.zml"), "[3]\n{3}");
  EXPECT_EQ(Run("4", {}, "/other.zml"), "[3]\n{3}");
}

TEST_F(ZCacheTest, AnEmptyNameIsAnError) {
  Page("<zcache name='${empty}'>x</zcache>");
  EXPECT_EQ(Run("1"), "H008 ZCache cannot have an empty name!");
}

TEST_F(ZCacheTest, MaxAgeCountsFromTheBlocksCreation) {
  Page("<zcache name='age' maxage='10' ttl='0'>[${n}]</zcache>");
  EXPECT_EQ(Run("1"), "[1]");
  SetClock(kZCacheClockStart + 10);
  EXPECT_EQ(Run("2"), "[1]");
  SetClock(kZCacheClockStart + 11);
  EXPECT_EQ(Run("3"), "[3]");
  EXPECT_EQ(Run("4"), "[3]");
}

TEST_F(ZCacheTest, TtlCountsFromTheLastUse) {
  Page("<zcache name='idle' ttl='10'>[${n}]</zcache>");
  EXPECT_EQ(Run("1"), "[1]");
  SetClock(kZCacheClockStart + 8);
  EXPECT_EQ(Run("2"), "[1]");
  SetClock(kZCacheClockStart + 16);
  EXPECT_EQ(Run("3"), "[1]");
  SetClock(kZCacheClockStart + 27);
  EXPECT_EQ(Run("4"), "[4]");
}

TEST_F(ZCacheTest, WithoutLimitsTheBlockLivesUntilThePageChanges) {
  Page("<zcache name='long' maxage='0' ttl='0'>[${n}]</zcache>");
  EXPECT_EQ(Run("1"), "[1]");
  SetClock(kZCacheClockStart + 1'000'000);
  EXPECT_EQ(Run("2"), "[1]");
  // The page's file changes after the block was made: the block is stale.
  Page("<zcache name='long' maxage='0' ttl='0'>[${n}]</zcache>", kZCacheClockStart + 1'000'001);
  SetClock(kZCacheClockStart + 1'000'100);
  EXPECT_EQ(Run("3"), "[3]");
  EXPECT_EQ(Run("4"), "[3]");
}

TEST_F(ZCacheTest, AnExpiredDependencyDropsTheBlock) {
  Page("<zcache name='dep' deps='orders, items'>[${n}]</zcache>");
  EXPECT_EQ(Run("1"), "[1]");
  EXPECT_EQ(Run("2"), "[1]");
  EXPECT_TRUE(runner_.Engine().GetCache()->SetExpired("items"));
  EXPECT_EQ(Run("3"), "[3]");
  EXPECT_EQ(Run("4"), "[3]");
}

TEST_F(ZCacheTest, AHitRestoresOrDeletesTheListedVariables) {
  Page("<zcache name='v' vars='a, b'>${a = n}[${n}]</zcache>{${a}}{${b}}{${c}}");
  EXPECT_EQ(Run("1"), "[1]{1}{}{}");
  // a comes back as it was, b did not exist then and goes, c is not listed.
  EXPECT_EQ(Run("2", {{"a", "x"}, {"b", "y"}, {"c", "z"}}), "[1]{1}{}{z}");
  // Without a list nothing is restored.
  Page("<zcache name='w'>${a = n}[${n}]</zcache>{${a}}", 1'000'000'000, "/w.zml");
  EXPECT_EQ(Run("1", {}, "/w.zml"), "[1]{1}");
  EXPECT_EQ(Run("2", {{"a", "x"}}, "/w.zml"), "[1]{x}");
}

TEST_F(ZCacheTest, AFailedBodyStoresNothingAndFreesTheBlock) {
  Page("<zcache name='f'>[${n}]<zassert cond=\"n != '1'\"/></zcache>");
  EXPECT_EQ(Run("1"), "Z002");
  // Another thread finds the block's mutex free and nothing stored.
  const refptr<ContentNode> node = GCContent::Find("f")->GetNode("");
  std::thread([&] {
    GMutex::GLock free(node->Mutex(), 0);
    EXPECT_NE(free.GetHandle(), nullptr);
    EXPECT_FALSE(node->HasOutput());
  }).join();
  EXPECT_EQ(Run("2"), "[2]");
}

TEST_F(ZCacheTest, ANestedBlockOfTheSameNameAndKeyReentersItsMutex) {
  Page("<zcache name='same'>a<zcache name='same'>[${n}]</zcache>b</zcache>");
  EXPECT_EQ(Run("1"), "a[1]b");
  EXPECT_EQ(Run("2"), "a[1]b");
}

}  // namespace
