// Restarts of the engine: the request for one (which needs the background
// thread), a restart held off by a running request and then done, the
// restart the background thread runs, the reset (twice, and the fresh
// context a thread gets afterwards), the sleep of requests that a pending
// restart or a gone request cuts short, and the background thread's
// writing and closing of the request log.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/cache/cache.h"
#include "common/host/bgthread.h"
#include "common/request/httpreq.h"
#include "common/request/requesthost.h"
#include "tests/base/engine_fixture.h"
#include "tests/temp_dir.h"

namespace {

constexpr char kRestartText[] =
    "The application is currently being restarted.\nPlease wait a moment and then try again!";

// Waits up to 10 s for condition.
template <class Condition>
bool WaitFor(Condition condition) {
  for (int i = 0; i < 200 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return condition();
}

// An engine that has not been started.
using IdleEngineTest = EngineTest;

class RestartTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    global_->SetInitTimeoutForTest(1000);
    ASSERT_TRUE(global_->Init()) << global_->GetFailureText().c_str();
  }
};

TEST_F(IdleEngineTest, ARestartRequestNeedsTheBackgroundThread) {
  refptr<GErrMsg> message = CaughtMessage([&] { global_->RequestRestart(); });
  ASSERT_TRUE(message);
  EXPECT_STREQ("W001", message->GetCode().c_str());
  EXPECT_NE(std::string::npos, std::string(message->GetText().c_str()).find("_bgthread!=NULL"))
      << message->GetText().c_str();
}

TEST_F(RestartTest, ARunningRequestHoldsTheRestartOff) {
  std::promise<void> serving;
  std::promise<void> finish;
  std::thread request_thread([&] {
    GThread* thread = GThread::Current(true);
    refptr<GHttpRequest> request = new GHttpRequest(thread, true);
    thread->SetRequest(request.get());
    serving.set_value();
    finish.get_future().wait();
    thread->SetRequest(nullptr);
  });
  serving.get_future().wait();
  EXPECT_FALSE(global_->Restart()) << "one normal request runs";
  EXPECT_TRUE(global_->IsInitialized());
  EXPECT_EQ(0, global_->GetRestartCount());
  finish.set_value();
  request_thread.join();
  EXPECT_TRUE(global_->Restart());
  EXPECT_FALSE(global_->IsInitialized());
  EXPECT_FALSE(global_->IsReady());
  EXPECT_FALSE(global_->HasFailed()) << "the reset ends the halt";
  EXPECT_EQ(kRestartText, std::string(global_->GetFailureText().c_str()));
  EXPECT_EQ(1, global_->GetRestartCount());
  EXPECT_FALSE(global_->IsRestartPending());
  ASSERT_TRUE(global_->Init()) << "only Init starts the engine again";
  EXPECT_NE(nullptr, global_->GetBackgroundThread(false)) << "a thread of the new generation";
}

TEST_F(RestartTest, TheBackgroundThreadRestartsOnRequest) {
  BackgroundThread* thread = global_->GetBackgroundThread(false);
  ASSERT_NE(nullptr, thread);
  global_->RequestRestart();
  // Pending until the background thread carries it out, which may be at once.
  EXPECT_TRUE(global_->IsRestartPending() || global_->GetRestartCount() == 1);
  ASSERT_TRUE(WaitFor([&] { return global_->GetRestartCount() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return thread->HasEnded(); })) << "a successful restart ends the thread";
  EXPECT_FALSE(global_->IsInitialized());
  EXPECT_EQ(nullptr, global_->GetBackgroundThread(false));
}

TEST_F(RestartTest, AResetTwiceAndTheFreshContextAfterIt) {
  refptr<GThread> before = GThread::Current(true);
  ASSERT_GT(global_->GetCache()->Count(), 0u);
  ASSERT_NE(nullptr, global_->GetParams());
  ASSERT_NE(nullptr, global_->GetSysinfoHosts());
  global_->Reset();
  EXPECT_FALSE(global_->IsInitialized());
  EXPECT_EQ(nullptr, global_->GetParams());
  EXPECT_EQ(nullptr, global_->GetSysinfoHosts()) << "the next start reads the list again";
  EXPECT_NE(before.get(), GThread::Current(true)) << "the thread's context was deleted: a new one is made";
  // The old cache's objects are gone with it (its address may well be
  // reused, so only its contents tell).
  GCache* made = global_->GetCache();
  EXPECT_EQ(0u, made->Count());
  const size_t threads = global_->GetThreadCount();
  global_->Reset();
  EXPECT_EQ(made, global_->GetCache()) << "a reset of an engine that is not initialised changes nothing";
  EXPECT_EQ(threads, global_->GetThreadCount());
}

TEST_F(IdleEngineTest, SleepSlices) {
  std::vector<int> slices;
  global_->SetSleepFunction([&](int milliseconds) { slices.push_back(milliseconds); });
  global_->Sleep(-5, nullptr);
  EXPECT_EQ(std::vector<int>{0}, slices) << "a negative time sleeps 0 ms once";
  slices.clear();
  global_->Sleep(2500, nullptr);
  EXPECT_EQ((std::vector<int>{1000, 1000, 500}), slices);
  const struct {
    const char* what;
    std::function<void(GHttpRequest*)> spoil;
  } gone[] = {
      {"aborted", [](GHttpRequest* r) { r->SetAborted(true); }},
      {"cancelled", [](GHttpRequest* r) { r->SetOutputError(1223); }},
      {"closed with a client", [](GHttpRequest* r) { r->SetConnected(false); }},
  };
  for (const auto& test : gone) {
    refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), false);
    request->SetConnected(true);
    request->SetClientConnected(true);
    test.spoil(request.get());
    slices.clear();
    global_->Sleep(5000, request.get());
    EXPECT_EQ(std::vector<int>{1000}, slices) << test.what;
  }
  refptr<GHttpRequest> internal = new GHttpRequest(GThread::Current(true), true);
  internal->SetConnected(false);
  slices.clear();
  global_->Sleep(3000, internal.get());
  EXPECT_EQ((std::vector<int>{1000, 1000, 1000}), slices) << "an internal request sleeps on when closed";
}

TEST_F(IdleEngineTest, APendingRestartEndsASleepAtTheNextSlice) {
  global_->SetSleepFunction(nullptr);
  const auto start = std::chrono::steady_clock::now();
  std::thread sleeper([&] { global_->Sleep(10000, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  global_->SetRestartPending(true);
  sleeper.join();
  const auto slept = std::chrono::steady_clock::now() - start;
  // The slice of one second in which the restart came, not the ten seconds
  // asked for; room beyond the slice for a busy machine.
  EXPECT_LT(slept, std::chrono::milliseconds(6000));
  EXPECT_GE(slept, std::chrono::milliseconds(900));
}

TEST_F(RestartTest, TheBackgroundThreadWritesAndClosesTheRequestLog) {
  testing_support::TempDir dir{"fennor_reqlog_"};
  const std::string path = dir / "request.log";
  global_->SetRequestLogSetting(path.c_str());
  BackgroundThread* thread = global_->GetBackgroundThread(false);
  ASSERT_NE(nullptr, thread);
  EXPECT_EQ(0, thread->WriteRequestLog("GET /a 200\n", -1));
  thread->Wake();
  EXPECT_TRUE(WaitFor([&] { return testing_support::ReadFile(path) == "GET /a 200\n"; }))
      << "the first pass without requests closes the file";
  thread->EnterRequest();
  EXPECT_EQ(11, thread->WriteRequestLog("GET /b 000\n", -1));
  thread->Wake();
  EXPECT_TRUE(WaitFor([&] { return testing_support::ReadFile(path) == "GET /a 200\nGET /b 000\n"; }))
      << "with a request active the bytes are written, the file stays open";
  EXPECT_EQ(18, thread->WriteRequestLog("404", 18)) << "still in the buffer";
  thread->LeaveRequest();
  thread->Wake();
  EXPECT_TRUE(WaitFor([&] { return testing_support::ReadFile(path) == "GET /a 200\nGET /b 404\n"; }));
  EXPECT_EQ(std::string::npos, ErrorLog().find("requested to update")) << ErrorLog();
}

// A request's log line reaches the file through the engine, which hands it
// to its housekeeping thread's writer.
TEST_F(RestartTest, RequestsWriteTheirLogLinesThroughTheEngine) {
  testing_support::TempDir dir{"fennor_reqlog_"};
  const std::string path = dir / "request.log";
  global_->SetRequestLogSetting(path.c_str());
  GRequestHost* host = GRequestHost::Get();
  ASSERT_EQ(static_cast<GRequestHost*>(global_.get()), host);
  EXPECT_EQ(0, host->WriteRequestLog("GET /a 200\n", -1));
  EXPECT_EQ(11, host->WriteRequestLog("GET /b 200\n", -1));
  EXPECT_EQ(18, host->WriteRequestLog("404", 18)) << "a patch of a buffered line";
  global_->GetBackgroundThread(false)->Wake();
  EXPECT_TRUE(WaitFor([&] { return testing_support::ReadFile(path) == "GET /a 200\nGET /b 404\n"; }));
}

}  // namespace
