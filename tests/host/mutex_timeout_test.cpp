// The lock time-out report: the open trace scopes of the other threads, and
// the report without them when the thread map stays locked.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>

#include "common/base/tracer.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "tests/base/trace_fixture.h"
#include "tests/gstr_print.h"

namespace {

using testing_support::ReadFile;

class MutexTimeoutTest : public TraceTest {
 protected:
  void SetUp() override {
    TraceTest::SetUp();
    global_->SetTraceOptions(kTraceScopes | kTracePrintf);
  }

  // The report of a time-out raised on a thread of its own (whose tracer,
  // made now, writes into the test's folder); its id in *caller.
  refptr<GErrMsg> TimeoutOnOwnThread(const char* source_file, int line, long* caller) {
    refptr<GErrMsg> error;
    std::thread([&] {
      *caller = GThread::Current(true)->GetThreadId();
      error = CaughtMessage([&] { global_->ThrowMutexTimeout(source_file, line); });
    }).join();
    return error;
  }

  // Every trace file of the folder, one after the other.
  std::string AllTraces() const {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) text += ReadFile(entry.path().string());
    return text;
  }
};

TEST_F(MutexTimeoutTest, ThreadInfoHoldsTheOtherThreadsOpenScopes) {
  std::latch inside(1);
  std::latch finish(1);
  long worker_id = 0;
  std::thread worker([&] {
    GThread* thread = GThread::Current(true);
    worker_id = thread->GetThreadId();
    GTraceScope outer(thread->GetTracer(), "Worker::Run", "job=%d", 4);
    GTraceScope inner(thread->GetTracer(), "Worker::Step");
    inside.count_down();
    finish.wait();
  });
  inside.wait();
  long caller = 0;
  const refptr<GErrMsg> error = TimeoutOnOwnThread("dbcontext", 77, &caller);
  finish.count_down();
  worker.join();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), "W002");
  const std::string info(error->GetParam("threadinfo")->GetCStr().view());
  const std::string heading = GStr::Printf("Stack dump of thread %4lX:\n", worker_id).c_str();
  EXPECT_EQ(info.find(heading), 0u) << info;
  EXPECT_NE(info.find("Worker::Run"), std::string::npos) << info;
  EXPECT_NE(info.find("Worker::Step"), std::string::npos) << info;
  EXPECT_EQ(info.find(GStr::Printf("thread %4lX:", caller).c_str()), std::string::npos)
      << "the calling thread's own stack is not listed";
  EXPECT_NE(AllTraces().find(GStr::Printf("Getting info for thread %lX", worker_id).c_str()), std::string::npos)
      << AllTraces();
}

TEST_F(MutexTimeoutTest, AHeldThreadMapLeavesTheInfoEmpty) {
  std::latch caller_ready(1);
  std::latch holding(1);
  std::latch release(1);
  refptr<GErrMsg> error;
  // The caller has its context before the map is held: looking it up would
  // wait for the map.
  std::thread caller([&] {
    GThread::Current(true);
    caller_ready.count_down();
    holding.wait();
    error = CaughtMessage([&] { global_->ThrowMutexTimeout("global", 12); });
    release.count_down();
  });
  caller_ready.wait();
  std::thread holder([&] {
    std::atomic<bool> held{false};
    global_->ForEachThread(0, [&](GThread*) {
      if (held.exchange(true)) return;
      holding.count_down();
      release.wait();
    });
  });
  caller.join();
  holder.join();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), "W002");
  EXPECT_EQ(error->GetParam("threadinfo")->GetCStr(), "");
  EXPECT_NE(AllTraces().find("_threadcs locked, unable to fetch info about other threads!"), std::string::npos)
      << AllTraces();
}

}  // namespace
