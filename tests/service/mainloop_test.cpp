// The main loop on a clock of the test's own: wait times, effective
// priorities, which sections are served, offline waits, completion wakes,
// log closing and memory reports; and the real system's alertable slice.
#include "service/mainloop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/apc.h"
#include "platform/netstate.h"
#include "service/svclog.h"
#include "tests/scoped_clock.h"
#include "tests/service/log_capture.h"

namespace {

// 2024-03-05 10:00:00 UTC.
constexpr int64_t kHour = 1709632800;

int64_t Seconds(int64_t ms) { return ms / 1000; }

// A clock for poll_sections that stands at now.
std::function<int64_t()> At(int64_t now) {
  return [now] { return now; };
}

// A clock that moves only when the loop waits; scripted slice results.
class FakeSystem : public LoopSystem {
 public:
  struct Slice {
    uint32_t result;
    int64_t elapsed_ms;  // how long the slice took
  };

  explicit FakeSystem(int64_t now_ms) : now_ms_(now_ms) {}

  int64_t NowMs() override { return now_ms_; }
  bool GetConnectedState(uint32_t* flags) override {
    *flags = flags_;
    return connected_;
  }
  uint32_t WaitSlice(uint32_t timeout_ms) override {
    events_.push_back("slice " + std::to_string(timeout_ms));
    if (script_.empty()) {
      now_ms_ += timeout_ms;
      return platform::kWaitTimeout;
    }
    const Slice slice = script_.front();
    script_.pop_front();
    now_ms_ += slice.elapsed_ms;
    return slice.result;
  }
  bool DrivesChanged() override {
    if (drive_changes_ == 0) return false;
    --drive_changes_;
    return true;
  }
  bool GetMemoryLoad(uint32_t* percent) override {
    if (loads_.empty()) return false;
    *percent = loads_.front();
    loads_.pop_front();
    return true;
  }
  void LogMemoryStatus() override { events_.push_back("memory"); }
  void CloseLogFile() override { events_.push_back("close"); }

  // How many slices of timeout_ms were waited.
  int Slices(uint32_t timeout_ms) const {
    int count = 0;
    for (const std::string& event : events_) count += event == "slice " + std::to_string(timeout_ms);
    return count;
  }

  int64_t now_ms_;
  bool connected_ = true;
  uint32_t flags_ = platform::INTERNET_CONNECTION_LAN;
  std::deque<Slice> script_;
  int drive_changes_ = 0;
  std::deque<uint32_t> loads_;
  std::vector<std::string> events_;
};

// A section that records its scans and queue runs in a shared trace.
class FakeSection : public Section {
 public:
  FakeSection(const char* name, std::string* trace)
      : Section("SOFTWARE\\Tolvo Software\\Fennor", name), trace_(trace) {}

  void Scan(const char*) override { *trace_ += "scan " + std::string(name.view()) + ";"; }
  bool ProcessQueue() override {
    *trace_ += "run " + std::string(name.view()) + ";";
    return run_result;
  }

  // Gives the section one active queue entry.
  FakeSection& WithEntry() {
    queue.Insert(QueuedFile{});
    return *this;
  }

  bool run_result = false;

 private:
  std::string* trace_;
};

class MainLoopTest : public ::testing::Test {
 protected:
  void TearDown() override { free_sections(); }

  // Adds a section at the end of the active list (list order = order of
  // the calls).
  FakeSection& Add(const char* name) {
    auto section = std::make_unique<FakeSection>(name, &trace_);
    section->next_scan_time = std::numeric_limits<int64_t>::max();  // no scans unless a test asks
    FakeSection& added = *section;
    active_sections().push_back(std::move(section));
    return added;
  }

  std::string Log() const { return log_.Text(); }

  static int Count(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }

  testing_support::LogCapture log_;
  std::string trace_;
};

TEST(WaitTime, ClampsTheTimeToTheDueTime) {
  const int64_t now_ms = kHour * 1000 + 900;
  const struct {
    int64_t due;
    int64_t now_ms;
    bool online;
    uint32_t wait_ms;
  } cases[] = {
      {kHour, now_ms, true, 300},               // due now
      {kHour - 50, now_ms, true, 300},          // overdue
      {kHour + 1, now_ms, true, 300},           // 0.1 s away
      {kHour + 2, now_ms, true, 1100},
      {kHour + 600, kHour * 1000, true, 600000},
      {kHour + 601, kHour * 1000, true, 600000},
      {kHour + 100000, now_ms, true, 600000},
      {std::numeric_limits<int64_t>::max(), now_ms, true, 600000},
      {kHour + 2, now_ms, false, 60000},        // offline, whatever the due time
      {kHour - 50, now_ms, false, 60000},
      {kHour + 5000, now_ms, false, 60000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MainLoop::WaitTime(c.due, c.now_ms, c.online), c.wait_ms) << c.due - kHour << " " << c.online;
  }
}

TEST_F(MainLoopTest, EffectivePriorityDividesTheWaitTruncating) {
  const struct {
    int32_t priority;
    int32_t wait_lowers_priority;
    int64_t next_process_offset;  // seconds from now; 0 = not set
    int expected;
  } cases[] = {
      {5, 10, 30, 2},   {5, 10, -30, 8},  {0, 10, 25, -2},  {0, 10, -25, 2}, {0, 10, 9, 0},
      {0, 10, -9, 0},   {5, 0, 30, 5},    {5, 10, 0, 5},    {-3, 4, 7, -4},  {0, -10, 30, 3},
      {INT_MAX, 1, -100, INT_MAX},
  };
  const int64_t now = kHour;
  for (const auto& c : cases) {
    Section section("key", "S");
    section.priority = c.priority;
    section.wait_lowers_priority = c.wait_lowers_priority;
    section.next_process_time = c.next_process_offset == 0 ? 0 : now + c.next_process_offset;
    EXPECT_EQ(effective_priority(section, now), c.expected)
        << c.priority << " " << c.wait_lowers_priority << " " << c.next_process_offset;
  }
}

TEST_F(MainLoopTest, PollServesTheBestEffectivePriorityInListOrder) {
  const int64_t now = kHour;
  FakeSection& low = Add("Low").WithEntry();
  low.priority = 2;
  FakeSection& first = Add("First").WithEntry();
  first.priority = 5;
  FakeSection& idle = Add("Idle");  // priority 7 but nothing queued: does not count
  idle.priority = 7;
  FakeSection& second = Add("Second").WithEntry();
  second.priority = 5;

  poll_sections(true, At(now));
  EXPECT_EQ(trace_, "run First;run Second;");

  trace_.clear();
  first.run_result = true;
  poll_sections(true, At(now));
  EXPECT_EQ(trace_, "run First;");

  // Waiting lowers the priority: First's next try is 30 s ahead.
  trace_.clear();
  first.wait_lowers_priority = 10;
  first.next_process_time = now + 30;
  poll_sections(true, At(now));
  EXPECT_EQ(trace_, "run Second;");
}

// Sections of one effective priority take turns: the pass after one that a
// section's queue run ended starts after that section, so a queue that never
// empties keeps no section after it waiting; a higher priority still goes
// first, and one that has nothing to send passes its turn on.
TEST_F(MainLoopTest, SectionsOfOnePriorityTakeTurns) {
  const int64_t now = kHour;
  FakeSection& busy = Add("Busy").WithEntry();
  busy.run_result = true;
  FakeSection& other = Add("Other").WithEntry();
  other.run_result = true;
  Add("Empty");
  FakeSection& local = Add("Local").WithEntry();
  local.run_result = true;
  const auto passes = [this, now](int count) {
    trace_.clear();
    for (int pass = 0; pass < count; ++pass) poll_sections(true, At(now));
    return trace_;
  };
  EXPECT_EQ(passes(4), "run Busy;run Other;run Empty;run Local;run Busy;");

  // A higher priority is served alone while it has work; then the turns go
  // on after it, and it passes its turn on when it has nothing to send.
  FakeSection& urgent = Add("Urgent").WithEntry();
  urgent.priority = 5;
  urgent.run_result = true;
  EXPECT_EQ(passes(2), "run Urgent;run Urgent;");
  urgent.priority = 0;
  urgent.run_result = false;
  EXPECT_EQ(passes(3), "run Busy;run Other;run Empty;run Local;");
}

// After a pass that sent a file the next pass follows without the wait (one
// slice of no time, which still sees the stop event and the completion
// routines); a pass that tried a file without sending it (found busy) and a
// pass with nothing to do wait as before.
TEST_F(MainLoopTest, APassThatSentAFileIsFollowedAtOnce) {
  FakeSystem system(kHour * 1000);
  FakeSection& section = Add("S").WithEntry();
  section.next_process_time = kHour;
  MainLoop loop(&system);
  const struct {
    const char* pass;
    bool tried;
    bool sent;
    std::vector<std::string> events;
  } cases[] = {
      {"sent", true, true, {"slice 0"}},
      {"sent again", true, true, {"slice 0"}},
      {"found busy", true, false, {"slice 300"}},
      {"nothing due", false, false, {"slice 300"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pass);
    section.run_result = c.tried;
    section.sent_in_last_run = c.sent;
    system.events_.clear();
    loop.RunPass();
    EXPECT_EQ(system.events_, c.events);
  }
  system.events_.clear();
  section.run_result = true;
  section.sent_in_last_run = true;
  system.script_ = {{platform::kWaitObject0, 0}};
  loop.RunPass();
  EXPECT_FALSE(loop.running());
  EXPECT_EQ(system.events_, (std::vector<std::string>{"slice 0"}));
}

TEST_F(MainLoopTest, PollServesNothingBelowZeroAndTheZeroSectionsWhenNoneIsHigher) {
  const int64_t now = kHour;
  FakeSection& negative = Add("Negative").WithEntry();
  negative.priority = -1;
  Add("Zero");
  poll_sections(true, At(now));
  EXPECT_EQ(trace_, "run Zero;");

  // Overdue long enough, the negative section rises above 0.
  trace_.clear();
  negative.wait_lowers_priority = 10;
  negative.next_process_time = now - 25;
  poll_sections(true, At(now));
  EXPECT_EQ(trace_, "run Negative;");
}

TEST_F(MainLoopTest, OfflineOnlyInternalAndNullSectionsSend) {
  const int64_t now = kHour;
  FakeSection& ftp = Add("Ftp").WithEntry();
  ftp.url = "ftp://h/";
  ftp.ftp = true;
  ftp.priority = 9;
  FakeSection& null_url = Add("Null").WithEntry();
  null_url.url = "null";
  null_url.priority = 3;
  FakeSection& source = Add("Source").WithEntry();
  source.url = "null";
  source.ftp_source = true;
  source.priority = 3;
  FakeSection& internal = Add("Internal").WithEntry();
  internal.url = "internal://app/";
  internal.internal = true;
  internal.priority = 3;

  poll_sections(false, At(now));
  EXPECT_EQ(trace_, "run Null;run Internal;");
  trace_.clear();
  poll_sections(true, At(now));
  EXPECT_EQ(trace_, "run Ftp;");
}

TEST_F(MainLoopTest, ScansAreDueByTheirNextScanTime) {
  const int64_t now = kHour;
  FakeSection& due = Add("Due");
  due.next_scan_time = 0;
  due.scan_interval = 60;
  FakeSection& later = Add("Later");
  later.next_scan_time = now + 1;
  FakeSection& once = Add("Once");
  once.next_scan_time = now;
  once.scan_interval = 0;

  poll_sections(true, At(now));
  EXPECT_EQ(trace_, "scan Due;run Due;run Later;scan Once;run Once;");
  EXPECT_EQ(due.next_scan_time, now + 60);
  EXPECT_EQ(later.next_scan_time, now + 1);
  EXPECT_EQ(once.next_scan_time, std::numeric_limits<int64_t>::max());
}

// At start-up no section has been scanned: a busy first section that sends
// a file in every pass must not keep the second one unscanned, and a
// section never scanned is due at once.
TEST_F(MainLoopTest, EverySectionIsScannedInTheFirstPassAndANewSectionIsDueAtOnce) {
  const int64_t now = kHour;
  FakeSection& busy = Add("Busy").WithEntry();
  busy.next_scan_time = 0;
  busy.scan_interval = 600;
  busy.run_result = true;
  FakeSection& second = Add("Second");
  second.next_scan_time = 0;
  second.scan_interval = 600;

  poll_sections(true, At(now));
  EXPECT_EQ(trace_, "scan Busy;run Busy;scan Second;");
  EXPECT_EQ(second.next_scan_time, now + 600);

  FakeSection& added = Add("Added");
  added.next_scan_time = 0;
  EXPECT_GT(next_due_time(true), 0);  // 0 would be nothing due
  EXPECT_LE(next_due_time(true), now);
}

TEST_F(MainLoopTest, NextDueTimeIsTheEarliestSetTime) {
  const int64_t now = kHour;
  EXPECT_EQ(next_due_time(true), 0);
  FakeSection& a = Add("A");
  a.next_scan_time = now + 100;
  a.next_process_time = now + 40;
  FakeSection& b = Add("B");
  b.next_scan_time = now + 30;
  b.next_process_time = -5;  // negative times do not count
  FakeSection& ftp = Add("Ftp");
  ftp.url = "ftp://h/";
  ftp.next_process_time = now + 10;
  ftp.next_scan_time = std::numeric_limits<int64_t>::max();

  EXPECT_EQ(next_due_time(true), now + 10);
  EXPECT_EQ(next_due_time(false), now + 30);  // offline the FTP upload's process time is left out
  a.url = "null";
  a.next_process_time = now + 20;
  EXPECT_EQ(next_due_time(false), now + 20);
}

TEST_F(MainLoopTest, IdleWaitIsSixHundredSlicesAfterTheLogIsClosed) {
  FakeSystem system(kHour * 1000);
  MainLoop loop(&system);
  loop.RunPass();
  ASSERT_GE(system.events_.size(), 2u);
  EXPECT_EQ(system.events_[0], "close");
  EXPECT_EQ(system.Slices(1000), 600);
  EXPECT_EQ(system.events_.size(), 601u);
  EXPECT_EQ(system.now_ms_, (kHour + 600) * 1000);
  EXPECT_TRUE(loop.running());
  const std::string log = Log();
  EXPECT_NE(log.find("About to sleep for 600.0 seconds"), std::string::npos) << log;
  EXPECT_NE(log.find("Sleeping ended due to timeout"), std::string::npos) << log;
}

TEST_F(MainLoopTest, ShortWaitsKeepTheLogOpenUntilTheHourTurns) {
  ScopedTimeZone utc("UTC");
  FakeSystem system((kHour - 3) * 1000 + 500);  // 09:59:57.5
  FakeSection& busy = Add("Busy");
  busy.next_process_time = kHour - 100;  // overdue: 300 ms waits
  MainLoop loop(&system);

  loop.RunPass();
  EXPECT_EQ(system.events_, (std::vector<std::string>{"slice 300"}));
  system.events_.clear();
  system.now_ms_ = kHour * 1000;  // 10:00:00: the first wait of the new hour closes it
  loop.RunPass();
  EXPECT_EQ(system.events_, (std::vector<std::string>{"close", "slice 300"}));
  system.events_.clear();
  loop.RunPass();
  EXPECT_EQ(system.events_, (std::vector<std::string>{"slice 300"}));

  // A wait of 5 s or more closes it every time.
  busy.next_process_time = kHour + 10;
  system.events_.clear();
  loop.RunPass();
  EXPECT_EQ(system.events_[0], "close");
  system.events_.clear();
  busy.next_process_time = Seconds(system.now_ms_) + 4;
  loop.RunPass();
  EXPECT_NE(system.events_[0], "close");
}

TEST_F(MainLoopTest, OfflineWaitsSixtySecondsAndLogsTheChanges) {
  FakeSystem system(kHour * 1000);
  FakeSection& soon = Add("Soon");
  soon.next_process_time = kHour + 2;
  MainLoop loop(&system);

  system.connected_ = false;
  system.flags_ = 0x10;
  loop.RunPass();
  EXPECT_FALSE(loop.online());
  EXPECT_EQ(system.Slices(1000), 60);
  loop.RunPass();  // still offline: no second line
  system.connected_ = false;
  system.flags_ = platform::INTERNET_CONNECTION_CONFIGURED;  // configured counts as online
  loop.RunPass();
  EXPECT_TRUE(loop.online());
  const std::string log = Log();
  EXPECT_EQ(Count(log, "No network connection available. (0x10)"), 1) << log;
  EXPECT_EQ(Count(log, "Network connectivity has been detected!"), 1) << log;
  EXPECT_EQ(Count(log, "About to sleep for 60.0 seconds"), 2) << log;
}

TEST_F(MainLoopTest, CompletionWakeBeforeTheDueTimeWaitsAgainWithoutAPass) {
  FakeSystem system(kHour * 1000);
  FakeSection& section = Add("S");
  section.next_scan_time = 0;
  section.scan_interval = 30;
  MainLoop loop(&system);

  system.script_ = {{platform::kWaitTimeout, 1000}, {platform::kWaitIoCompletion, 200}};
  loop.RunPass();
  EXPECT_EQ(trace_, "scan S;run S;");  // one pass
  // The second wait ends at its deadline in whole seconds: 1 s + 28 s.
  EXPECT_EQ(system.now_ms_, (kHour + 29) * 1000 + 200);
  std::string log = Log();
  EXPECT_EQ(Count(log, "About to sleep for"), 2) << log;
  EXPECT_NE(log.find("Sleeping ended due to other reason (192)"), std::string::npos) << log;
  EXPECT_NE(log.find("About to sleep for 28.8 seconds"), std::string::npos) << log;

  // A completion after the due time ends the wait: the next pass follows.
  system.script_ = {{platform::kWaitIoCompletion, 1500}};
  trace_.clear();
  loop.RunPass();
  EXPECT_EQ(trace_, "run S;");
  EXPECT_EQ(Count(Log(), "About to sleep for"), 3);
  trace_.clear();
  loop.RunPass();
  EXPECT_EQ(trace_, "scan S;run S;");
}

TEST_F(MainLoopTest, StopEventEndsTheLoopAfterThePassAndDrivesEndTheWait) {
  FakeSystem system(kHour * 1000);
  MainLoop loop(&system);
  system.drive_changes_ = 1;
  loop.RunPass();
  EXPECT_EQ(system.Slices(1000), 1);
  EXPECT_TRUE(loop.running());

  system.events_.clear();
  system.script_ = {{platform::kWaitTimeout, 1000}, {platform::kWaitObject0, 10}};
  system.loads_ = {97};
  loop.Run();
  EXPECT_FALSE(loop.running());
  EXPECT_EQ(system.Slices(1000), 2);
  EXPECT_EQ(system.events_.back(), "memory");  // the pass that saw the stop still checks memory
  EXPECT_NE(Log().find("Sleeping ended due to app exit"), std::string::npos);
}

TEST_F(MainLoopTest, MemoryReportLevelFollowsTheLoad) {
  FakeSystem system(kHour * 1000);
  MainLoop loop(&system);
  const struct {
    uint32_t load;
    bool reported;
    uint32_t level;
  } cases[] = {
      {90, false, 95}, {96, true, 96}, {97, true, 97}, {97, false, 97},
      {85, false, 97}, {79, false, 95}, {96, true, 96},
  };
  for (const auto& c : cases) {
    system.events_.clear();
    system.loads_ = {c.load};
    system.script_ = {{platform::kWaitObject0, 0}};
    loop.RunPass();
    EXPECT_EQ(system.events_.back() == "memory", c.reported) << c.load;
    EXPECT_EQ(loop.memory_report_level(), c.level) << c.load;
  }
}

TEST(SystemLoop, CompletionRoutinesRunOnlyInsideTheSlice) {
  platform::Waitable* stop = platform::CreateEvent(true, false);
  ASSERT_NE(stop, nullptr);
  SystemLoop system(stop);
  std::shared_ptr<platform::ApcQueue> queue = platform::ApcQueue::Current();
  ASSERT_NE(queue, nullptr);

  bool ran = false;
  std::thread([&] { queue->Post([&] { ran = true; }); }).join();
  EXPECT_FALSE(ran);  // queued, not run
  EXPECT_EQ(system.WaitSlice(1000), platform::kWaitIoCompletion);
  EXPECT_TRUE(ran);

  EXPECT_EQ(system.WaitSlice(10), platform::kWaitTimeout);
  std::thread([&] { platform::SetEvent(stop); }).join();
  EXPECT_EQ(system.WaitSlice(1000), platform::kWaitObject0);
  EXPECT_FALSE(system.DrivesChanged());
  uint32_t load = 0;
  EXPECT_TRUE(system.GetMemoryLoad(&load));
  EXPECT_LE(load, 100u);
  platform::CloseHandle(stop);
}

}  // namespace
