// The engine's thread contexts: lookup through the slot and the map, the
// liveness of a context whose thread ended, a recycled thread id, the
// stand-alone request and the map's buckets.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/base/threadstate.h"
#include "common/host/global.h"
#include "common/host/requesthandler.h"
#include "common/host/thread.h"
#include "common/host/threadmap.h"
#include "common/request/httpreq.h"
#include "platform/sysinfo.h"

namespace {

// Contexts of CountingEngine deleted so far (they may outlive their engine
// in a thread's slot).
std::atomic<int> g_deleted{0};

// An engine whose contexts count their deletion.
class CountingEngine : public GGlobal {
 public:
  class Context : public GThread {
   public:
    ~Context() override { g_deleted.fetch_add(1); }
  };

  CountingEngine() : GGlobal(nullptr, "threads") {}
  GThread* CreateThread() override { return new Context; }
};

TEST(ThreadLookupTest, AThreadNeverSeenGetsNothingWithoutCreate) {
  refptr<CountingEngine> engine = new CountingEngine;
  const size_t before = engine->GetThreadCount();
  std::thread([&] {
    EXPECT_EQ(engine->GetThread(false), nullptr);
    EXPECT_EQ(GThread::Current(false), nullptr);
  }).join();
  EXPECT_EQ(engine->GetThreadCount(), before) << "nothing was made";
}

TEST(ThreadLookupTest, AClearedSlotFindsTheSameContextInTheMap) {
  refptr<CountingEngine> engine = new CountingEngine;
  std::thread([&] {
    GThread* made = engine->GetThread(true);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(GThreadState::FromSlot(), made);
    GThreadState::ClearSlot();
    EXPECT_EQ(GThreadState::FromSlot(), nullptr);
    EXPECT_EQ(engine->GetThread(false), made) << "the map still holds it";
    EXPECT_EQ(GThreadState::FromSlot(), made) << "and the slot keeps it again";
    EXPECT_EQ(GThreadState::Current(true), made);
    EXPECT_TRUE(made->IsAlive());
  }).join();
  EXPECT_EQ(engine->GetThreadCount(), 1u);
}

TEST(ThreadLookupTest, TheRequestEntryClearsTheSlotAfterEveryRequest) {
  // Looks the context up, as a request does, and keeps what it found.
  struct Handler : GRequestHandler {
    uint32_t HandleRequest(platform::EXTENSION_CONTROL_BLOCK*) override {
      seen = GThread::Current(true);
      return platform::HSE_STATUS_SUCCESS;
    }
    GThread* seen = nullptr;
  } handler;
  refptr<GGlobal> engine = new GGlobal(nullptr, "threads");
  engine->SetRequestHandler(&handler);
  std::thread([&] {
    EXPECT_EQ(engine->ProcessRequest(nullptr), platform::HSE_STATUS_SUCCESS);
    ASSERT_NE(handler.seen, nullptr);
    EXPECT_EQ(GThreadState::FromSlot(), nullptr) << "the slot is empty between requests";
    engine->ProcessRequest(nullptr);
    EXPECT_EQ(GThreadState::FromSlot(), nullptr);
    EXPECT_EQ(engine->GetThread(false), handler.seen) << "the map gives the same context back";
  }).join();
  engine->SetRequestHandler(nullptr);
}

TEST(ThreadLookupTest, ANewEngineDoesNotHandOutTheContextsOfTheOldOne) {
  GThread* first = nullptr;
  std::thread([&] {
    {
      refptr<GGlobal> engine = new GGlobal(nullptr, "threads");
      first = engine->GetThread(true);
      first->AddException();
    }
    refptr<GGlobal> engine = new GGlobal(nullptr, "threads");
    EXPECT_EQ(engine->GetThread(false), nullptr);
    GThread* second = engine->GetThread(true);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->GetExceptionCount(), 1) << "the live exception moves with the thread";
    second->RemoveException();
  }).join();
}

TEST(ThreadLookupTest, AFoundationContextIsTakenOverOnlyWhenAsked) {
  std::thread([] {
    GThreadState* early = GThreadState::Current(true);
    early->SetLastException("GFuncExc(S004)");
    refptr<GGlobal> engine = new GGlobal(nullptr, "threads");
    // The slot was renewed by the engine: the early context is not handed out.
    EXPECT_EQ(engine->GetThread(false), nullptr);
    GThread* thread = engine->GetThread(true);
    EXPECT_EQ(thread->GetLastException(), "GFuncExc(S004)");
    EXPECT_EQ(GThreadState::Current(false), thread);
  }).join();
}

TEST(ThreadLivenessTest, AnEndedThreadLeavesADeadContextThatARecycledIdNeverReceives) {
  refptr<CountingEngine> engine = new CountingEngine;
  const int deleted_before = g_deleted.load();
  GThread* ended = nullptr;
  long ended_id = 0;
  std::thread([&] {
    ended = engine->GetThread(true);
    ended_id = ended->GetThreadId();
    EXPECT_TRUE(ended->IsAlive());
  }).join();
  // The map still holds the context of the ended thread, marked dead.
  ASSERT_EQ(engine->GetThreadCount(), 1u);
  EXPECT_FALSE(ended->IsAlive());
  EXPECT_EQ(g_deleted.load(), deleted_before);

  // A thread that comes with the same id gets a context of its own, and the
  // dead one is deleted.
  std::thread([&] {
    GThread* fresh = engine->AddThread(static_cast<uint32_t>(ended_id));
    EXPECT_NE(fresh, ended);
    EXPECT_TRUE(fresh->IsAlive());
    EXPECT_EQ(g_deleted.load(), deleted_before + 1);
    EXPECT_EQ(GThreadState::Current(false), fresh);
  }).join();
  EXPECT_EQ(engine->GetThreadCount(), 1u) << "the entry was replaced, not added";
}

// A dead context whose recorded id is the calling thread's own (the system
// gave the ended thread's id to the new one) is not handed out either.
TEST(ThreadLivenessTest, ADeadContextWithTheCallersRecordedIdIsReplaced) {
  refptr<CountingEngine> engine = new CountingEngine;
  GThread* ended = nullptr;
  long ended_id = 0;
  std::thread([&] {
    ended = engine->GetThread(true);
    ended_id = ended->GetThreadId();
  }).join();
  ASSERT_FALSE(ended->IsAlive());
  std::thread([&] {
    ended->SetThreadIdForTest(platform::CurrentThreadId());
    GThread* fresh = engine->AddThread(static_cast<uint32_t>(ended_id));
    EXPECT_NE(fresh, ended);
    EXPECT_TRUE(fresh->IsAlive());
    EXPECT_EQ(GThreadState::Current(false), fresh);
  }).join();
  EXPECT_EQ(engine->GetThreadCount(), 1u);
}

TEST(ThreadLivenessTest, TheCallingThreadsOwnContextIsAlive) {
  refptr<CountingEngine> engine = new CountingEngine;
  EXPECT_TRUE(engine->GetThread(true)->IsAlive());
}

TEST(StandaloneRequestTest, OutsideAnyRequestTheSameStandaloneRequestComesBack) {
  refptr<CountingEngine> engine = new CountingEngine;
  std::thread([&] {
    GThread* thread = engine->GetThread(true);
    GHttpRequest* standalone = thread->GetRequest();
    EXPECT_EQ(thread->GetRequest(), standalone);
    refptr<GHttpRequest> running = new GHttpRequest(thread, true);
    thread->SetRequest(running.get());
    EXPECT_EQ(thread->GetRequest(), running.get());
    thread->SetRequest(nullptr);
    EXPECT_EQ(thread->GetRequest(), standalone);
  }).join();
}

TEST(ThreadMapTest, HashIsFnv1aOfTheFourBytes) {
  EXPECT_EQ(GThreadMap::HashId(0), 0x4B95F515u);
  EXPECT_EQ(GThreadMap::HashId(1), 0xFB69B604u);
  EXPECT_NE(GThreadMap::HashId(0x100), GThreadMap::HashId(1));
}

TEST(ThreadMapTest, BucketsGrowBeforeEntriesOutnumberThem) {
  GThreadMap map;
  EXPECT_EQ(map.BucketCount(), 8u);
  for (uint32_t id = 1; id <= 9; ++id) {
    map.Set(id, nullptr);
    EXPECT_LE(map.Count(), map.BucketCount());
  }
  EXPECT_EQ(map.Count(), 9u);
  EXPECT_EQ(map.BucketCount(), 64u);
  for (uint32_t id = 1; id <= 9; ++id) EXPECT_NE(map.Find(id), nullptr) << id;
  EXPECT_EQ(map.Find(10), nullptr);
  EXPECT_EQ(map.Remove(3), nullptr);
  EXPECT_EQ(map.Find(3), nullptr);
  EXPECT_EQ(map.Count(), 8u);
}

}  // namespace
