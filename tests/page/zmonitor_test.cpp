// zmonitor through the page runner: the body runs holding the named lock in
// its mode; a lock another thread holds gives Z001 when the wait runs out
// (at once for a negative or empty timeout) and Z003 when maxqueue requests
// already wait; a body that fails releases the lock and its owner record; a
// nested monitor of the same name goes on.
#include "common/page/zmonitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/base/locks.h"
#include "common/cache/c_mutex.h"
#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "tests/page/page_runner.h"

namespace {

using testing_support::PageRun;
using testing_support::PageRunner;

// Holds the named lock's mutex on a thread of its own, recorded as owned
// by a request of that thread, until the end of the scope.
class LockHolder {
 public:
  explicit LockHolder(const char* name) : lock_(GCMutex::Find(name)) {
    thread_ = std::thread([this] {
      GMutex::GLock hold(lock_->GetMutex(), 0);
      const refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
      lock_->SetOwner(request.get(), "holder.zml:7");
      std::unique_lock<std::mutex> guard(mutex_);
      held_ = hold.GetHandle() != nullptr;
      changed_.notify_all();
      changed_.wait(guard, [this] { return release_; });
      lock_->SetOwner(nullptr, nullptr);
    });
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [this] { return held_.has_value(); });
  }
  ~LockHolder() {
    {
      const std::lock_guard<std::mutex> guard(mutex_);
      release_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  bool Held() const { return held_.value_or(false); }

 private:
  refptr<GCMutex> lock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> held_;
  bool release_ = false;
  std::thread thread_;
};

// Whether another thread can take the named lock's mutex at once.
bool FreeForOthers(const char* name) {
  const refptr<GCMutex> lock = GCMutex::Find(name);
  bool free = false;
  std::thread([&] {
    GMutex::GLock hold(lock->GetMutex(), 0);
    free = hold.GetHandle() != nullptr;
  }).join();
  return free;
}

class ZMonitorTest : public ::testing::Test {
 protected:
  PageRunner runner_;
};

TEST_F(ZMonitorTest, TheBodyRunsHoldingTheLockInItsMode) {
  struct Case {
    const char* page;
    const char* outcome;
  } cases[] = {
      {"a<zmonitor name='m'>[${1 + 1}]</zmonitor>b", "a[2]b"},
      {"<zmonitor name='m' mode='ReadLock'>r</zmonitor>", "r"},
      {"<zmonitor name='m' mode='WRITELOCK' timeout='1'>w</zmonitor>", "w"},
      {"<zmonitor name='m' mode=''>m</zmonitor>", "m"},
      {"<zmonitor name='m' mode='lock'>x</zmonitor>",
       "H008 mode='lock' is not valid! Must be one of 'mutex', 'readlock' or 'writelock'"},
      {"<zmonitor name='${empty}'>x</zmonitor>", "H008 ZMonitor cannot have an empty name!"},
      // The same name again inside the body, and the shared side twice.
      {"<zmonitor name='n'>a<zmonitor name='n' timeout='0'>b</zmonitor>c</zmonitor>", "abc"},
      {"<zmonitor name='n' mode='readlock'>a<zmonitor name='n' mode='readlock' timeout='0'>b</zmonitor></zmonitor>",
       "ab"},
      // No name: the default name of the page and line.
      {"<zmonitor>d</zmonitor>", "d"},
  };
  for (const Case& c : cases) EXPECT_EQ(runner_.RunText(c.page).Outcome(), c.outcome) << c.page;
  EXPECT_TRUE(FreeForOthers("m"));
  EXPECT_FALSE(GCMutex::Find("m")->HasOwner());
}

TEST_F(ZMonitorTest, AHeldLockTimesOutWithZ001) {
  const LockHolder holder("busy");
  ASSERT_TRUE(holder.Held());
  // A negative timeout, one beyond the integer range and an empty one do
  // not wait at all; a short one waits its time.
  for (const char* timeout : {"-5", "-0.001", "10000000000", "", "0.05"}) {
    const PageRun run = runner_.RunText(std::string("<zmonitor name='busy' location='here' timeout='") + timeout +
                                        "'>x</zmonitor>");
    EXPECT_EQ(run.Code(), "Z001") << timeout;
    EXPECT_EQ(run.Param("name"), "busy");
    EXPECT_EQ(run.Param("location"), "here");
    EXPECT_EQ(run.Param("owner"), "anonymous");
    EXPECT_EQ(run.Param("owner_location"), "holder.zml:7");
    EXPECT_EQ(run.Param("waiters"), "0");
    EXPECT_NE(std::string(run.exception->GetText().c_str()).find("Timeout while waiting for the resource 'busy' in here"),
              std::string::npos)
        << run.exception->GetText().c_str();
  }
  EXPECT_EQ(GCMutex::Find("busy")->Waiters().load(), 0u);
}

TEST_F(ZMonitorTest, MaxQueueRefusesWhileTheLockIsHeld) {
  EXPECT_EQ(runner_.RunText("<zmonitor name='q' maxqueue='0'>free</zmonitor>").Outcome(), "free");
  const LockHolder holder("q");
  const PageRun run = runner_.RunText("<zmonitor name='q' maxqueue='0'>x</zmonitor>");
  EXPECT_EQ(run.Code(), "Z003");
  EXPECT_EQ(run.Param("owner"), "anonymous");
  EXPECT_EQ(run.Param("line"), "1");
  EXPECT_NE(std::string(run.exception->GetText().c_str()).find("has too many users waiting for it"), std::string::npos);
  // One waiter allowed: this request waits (and times out).
  EXPECT_EQ(runner_.RunText("<zmonitor name='q' maxqueue='1' timeout='0'>x</zmonitor>").Code(), "Z001");
}

TEST_F(ZMonitorTest, AFailingBodyReleasesTheLockAndItsOwner) {
  for (const char* mode : {"mutex", "writelock"}) {
    EXPECT_EQ(runner_.RunText(std::string("<zmonitor name='f' mode='") + mode + "'><zassert cond='false'/></zmonitor>")
                  .Code(),
              "Z002")
        << mode;
    EXPECT_TRUE(FreeForOthers("f"));
    EXPECT_FALSE(GCMutex::Find("f")->HasOwner());
    EXPECT_EQ(runner_.RunText(std::string("<zmonitor name='f' mode='") + mode + "' timeout='0'>again</zmonitor>")
                  .Outcome(),
              "again");
  }
}

}  // namespace
