// The engine's housekeeping pass: which steps each pass runs on the
// stagger counter's schedule (an engine that records the steps it runs),
// the thread contexts it inspects and deletes, a thread map held by another
// thread, and the cancel of a request whose session was destroyed.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/host/querylog.h"
#include "common/host/reqlog.h"
#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "common/request/session.h"
#include "platform/winerror.h"
#include "tests/base/engine_fixture.h"
#include "tests/base/recording_engine.h"

namespace {

// Runs the housekeeping on an engine that records the names of its steps, and compares that list
// with the expected schedule. Pass() clears the record, runs one pass and returns its steps, while
// the stagger counter carries on from pass to pass within a test. Other tests start worker threads
// that wait on a future, so that their contexts and requests stay in place while the main thread
// inspects them. Such workers must be released before they are joined, or the test would hang.
class GlobalGCTest : public EngineTest {
 protected:
  GGlobal* MakeEngine() override { return new RecordingEngine; }

  void SetUp() override {
    EngineTest::SetUp();
    // Empty logs: their flushes write nothing.
    global_->SetRequestLog(std::make_unique<DBRequestLog>());
    // The "reqlog" and "querylog" steps are recorded only when the engine has these logs, so the
    // schedule tests depend on both being set.
    global_->SetQueryLog(std::make_unique<DBQueryLog>());
  }

  std::vector<std::string> Pass(bool thorough) {
    engine().steps.clear();
    global_->GC(thorough);
    return engine().steps;
  }

  // The cast is unchecked and valid only because MakeEngine() creates a RecordingEngine.
  RecordingEngine& engine() { return static_cast<RecordingEngine&>(*global_); }
};

using Steps = std::vector<std::string>;

TEST_F(GlobalGCTest, TheFirstQuickPassRunsOnlyTheEveryPassSteps) {
  EXPECT_EQ((Steps{"sessions", "dns", "reqlog"}), Pass(false));
  EXPECT_EQ(1, global_->GetGCCounter());
}

// The numbers beside the rows are the last digit of the counter, so the tenth pass is 0. That pass
// adds no step but runs the session step in its thorough form. The test needs a new engine whose
// counter starts at 0.
TEST_F(GlobalGCTest, TenQuickPassesRunEachStaggeredStepOnce) {
  const Steps every_pass = {"sessions", "dns", "reqlog"};
  const std::vector<Steps> expected = {
      every_pass,                                          // 1
      {"sessions", "dns", "reqlog", "querylog"},           // 2
      every_pass,                                          // 3
      {"sessions", "dns", "reqlog", "rates"},              // 4
      every_pass,                                          // 5
      {"sessions", "dns", "reqlog", "cache"},              // 6
      every_pass,                                          // 7
      {"sessions", "dns", "reqlog", "dbcontexts"},         // 8
      every_pass,                                          // 9
      {"sessions thorough", "dns", "reqlog"},              // 0
  };
  for (size_t pass = 0; pass < expected.size(); ++pass) {
    EXPECT_EQ(expected[pass], Pass(false)) << "pass " << pass + 1;
  }
}

// The two quick passes bring the counter to 2, so the thorough one is pass 3, for which the
// schedule has no staggered step. It still runs them all and advances the counter by one like any
// other pass.
TEST_F(GlobalGCTest, AThoroughPassRunsEveryStepWhateverTheCounter) {
  Pass(false);
  Pass(false);
  EXPECT_EQ((Steps{"sessions thorough", "dns", "reqlog", "querylog", "rates", "cache", "dbcontexts"}), Pass(true));
  EXPECT_EQ(3, global_->GetGCCounter());
}

TEST_F(GlobalGCTest, WithoutLogsTheirFlushesAreLeftOut) {
  global_->SetRequestLog(nullptr);
  global_->SetQueryLog(nullptr);
  EXPECT_EQ((Steps{"sessions thorough", "dns", "rates", "cache", "dbcontexts"}), Pass(true));
}

TEST_F(GlobalGCTest, ADeadThreadsContextIsDeletedAndTheOwnOneKept) {
  GThread* own = GThread::Current(true);
  // The thread registers a context and ends at once, which leaves a dead context beside the one of
  // the main thread.
  std::thread([&] { global_->AddThread(); }).join();
  ASSERT_EQ(2u, global_->GetThreadCount());
  Pass(false);
  EXPECT_EQ(1u, global_->GetThreadCount());
  EXPECT_EQ(own, global_->GetThread(false)) << "the calling thread's context is alive";
}

TEST_F(GlobalGCTest, AThreadMapHeldElsewhereEndsThePassBeforeTheThreads) {
  std::thread([&] { global_->AddThread(); }).join();
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread holder([&] {
    // The callback is called for each context, but a promise can be set only once and a second
    // set_value() would throw. Waiting inside the first call keeps the thread map held.
    bool first = true;
    global_->ForEachThread(1000, [&](GThread*) {
      if (!first) return;
      first = false;
      holding.set_value();
      released.wait();
    });
  });
  // Without this wait the pass could start before the holder has the map, and would then run to
  // its end.
  holding.get_future().wait();
  EXPECT_EQ((Steps{"sessions thorough", "dns", "reqlog"}), Pass(true)) << "no staggered step after the thread map";
  release.set_value();
  holder.join();
  EXPECT_EQ(2u, global_->GetThreadCount()) << "the dead context waits for a later pass";
  // With the map free again, the next pass gets as far as the threads and deletes the dead
  // context.
  Pass(true);
  EXPECT_EQ(1u, global_->GetThreadCount());
}

// A request of another thread bound to a session that is destroyed: the
// housekeeping cancels it once the engine time is more than 120 s past the
// destruction, not before.
TEST_F(GlobalGCTest, ARequestOfADestroyedSessionIsCancelledAfterTwoMinutes) {
  global_->SetNow(1000000);
  GSessionManager* sessions = global_->GetSessionManager();
  std::promise<GThread*> started;
  std::promise<void> may_end;
  refptr<GHttpRequest> request;
  refptr<GSession> session;
  // The request is created and set on the worker itself, since a new session is bound to the
  // request of the calling thread.
  std::thread worker([&] {
    GThread* thread = GThread::Current(true);
    request = new GHttpRequest(thread, false);
    request->SetClientConnected(true);
    thread->SetRequest(request.get());
    // The calling request is bound to the session it makes.
    session = sessions->Create(nullptr, 0);
    started.set_value(thread);
    may_end.get_future().wait();
    thread->SetRequest(nullptr);
  });
  // The worker sets the promise after it has filled request and session, so both can be read here
  // without a lock.
  GThread* thread = started.get_future().get();
  ASSERT_EQ(session, request->GetSession());
  ASSERT_TRUE(sessions->Destroy(session->GetId()));
  // The test's own reference keeps the session object usable after Destroy(), so the times below
  // can be counted from its recorded destruction.
  const int64_t destroyed = session->GetDestroyed();
  const struct {
    // The limit is exclusive: at 120 s the request still runs, at 121 s it is cancelled. The times
    // ascend because all cases use the same request.
    int64_t after;
    unsigned error;
  } cases[] = {{0, 0}, {120, 0}, {121, platform::ERROR_CANCELLED}};
  for (const auto& test : cases) {
    global_->SetNow(destroyed + test.after);
    // Called directly on the worker's context, so the check doesn't depend on the schedule of a
    // whole pass.
    thread->GC();
    EXPECT_EQ(test.error, request->GetOutputError()) << test.after << " s after the destruction";
  }
  may_end.set_value();
  worker.join();
}

// The requests of other threads, by their engine id and by session: a
// request without an id (a thread's stand-alone one) is never listed.
TEST_F(GlobalGCTest, RequestsOfTheThreadContextsByIdAndSession) {
  GSessionManager* sessions = global_->GetSessionManager();
  struct Running {
    refptr<GHttpRequest> request;
    refptr<GSession> session;
  };
  Running running[3];
  // Each worker has its own promise to report that it is ready, while one shared future releases
  // all three.
  std::promise<void> ready[3];
  std::promise<void> may_end;
  std::shared_future<void> end = may_end.get_future().share();
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value, because the loop changes i while the workers are already
    // running.
    workers.emplace_back([&, i] {
      GThread* thread = GThread::Current(true);
      running[i].request = new GHttpRequest(thread, false);
      running[i].request->SetGlobalId(static_cast<uint32_t>(i));  // 0: no id
      thread->SetRequest(running[i].request.get());
      // Only the last worker gets a session, so the search by session must find exactly the
      // request with id 2.
      if (i == 2) running[i].session = sessions->Create(nullptr, 0);
      ready[i].set_value();
      end.wait();
      thread->SetRequest(nullptr);
    });
  }
  for (auto& started : ready) started.get_future().wait();
  EXPECT_EQ(running[1].request, global_->FindRequestById(1));
  EXPECT_EQ(running[2].request, global_->FindRequestById(2));
  EXPECT_EQ(nullptr, global_->FindRequestById(7));
  // A null session means no filter: of the three running requests the two with ids 1 and 2 are
  // listed.
  const refptr<ZenItem> all = global_->FindRequests(nullptr);
  EXPECT_EQ(2, all->GetData()->ListCount()) << "the requests with an id";
  const refptr<ZenItem> of_session = global_->FindRequests(running[2].session.get());
  ASSERT_EQ(1, of_session->GetData()->ListCount());
  EXPECT_EQ(2, of_session->GetListItem(0)->GetNamedItem("global_id")->AsNumber());
  may_end.set_value();
  for (std::thread& worker : workers) worker.join();
}

}  // namespace
