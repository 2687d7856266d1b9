// The thread's pool of expression lexers.
#include "common/page/pagethread.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "common/host/thread.h"

namespace {

// Takes lexers from a pool and gives them back, comparing pointers to see which are handed out
// again, first with an overfilled local pool and then through the calling thread's context.
TEST(LexerPoolTest, SeventeenReleasedLexersKeepSixteen) {
  ZenLexerPool pool;
  std::vector<ZenLexer*> taken;
  for (int i = 0; i < 17; ++i) taken.push_back(pool.Get());
  EXPECT_EQ(std::set<ZenLexer*>(taken.begin(), taken.end()).size(), 17u) << "an empty pool makes new ones";
  for (ZenLexer* lexer : taken) pool.Release(lexer);
  EXPECT_EQ(pool.Cached(), ZenLexerPool::kSlots);
  // The first 16 released fill the slots, so taken[16] is not kept; the loops below stop at kSlots
  // and leave that pointer alone.
  const std::set<ZenLexer*> kept(taken.begin(), taken.begin() + 16);
  for (size_t i = 0; i < ZenLexerPool::kSlots; ++i) {
    ZenLexer* again = pool.Get();
    EXPECT_EQ(kept.count(again), 1u) << "a cached lexer is handed out again";
    taken[i] = again;
  }
  EXPECT_EQ(pool.Cached(), 0u);
  for (size_t i = 0; i < ZenLexerPool::kSlots; ++i) pool.Release(taken[i]);
}

TEST(LexerPoolTest, TheThreadContextKeepsAPool) {
  GThread::Current(true);
  GPageThreadLink* link = GPageThreadLink::Current(true);
  ASSERT_NE(link, nullptr);
  // The link is the thread's own context object seen through another type.
  EXPECT_EQ(link, static_cast<GPageThreadLink*>(GThread::Current(false)));
  ZenLexer* lexer = link->GetLexer();
  link->ReleaseLexer(lexer);
  EXPECT_EQ(link->GetLexer(), lexer);
  link->ReleaseLexer(lexer);
}

}  // namespace
