// The profile of a request: nodes fed by profiled operations and the report
// they become, as golden texts.
#include <gtest/gtest.h>

#include "common/base/tracer.h"
#include "common/host/profnode.h"
#include "common/host/thread.h"
#include "tests/base/engine_fixture.h"
#include "tests/gstr_print.h"

namespace {

// A counter of one tick per microsecond.
constexpr int64_t kMicroseconds = 1000000;

// Books one operation on the thread, taking the next sequence number.
void Book(GThread& thread, const char* name, int64_t ticks) {
  // Each call takes a number, but only a new node keeps it: booking the same name again adds ticks
  // and a count to the old node, and the number goes unused.
  thread.GetProfNode(thread.NextProfileSeq(), name, ticks);
}

// Books on the context of the test's own thread with a counter of known speed, so ticks turn into
// exact times: 10000 ticks at 1000000 per second print as 10.0ms.
class ProfileTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    global_->SetQpcFrequency(kMicroseconds);
    thread_ = GThread::Current(true);
  }
  void TearDown() override {
    // An empty text clears the nodes and numbers without a note in the trace, so no profile is
    // left on this thread for the next test.
    thread_->DumpProfile(GStr());
    EngineTest::TearDown();
  }

  GThread* thread_ = nullptr;
};

TEST_F(ProfileTest, ReportsFollowTheFirstOperationsOrder) {
  const struct {
    const char* name;
    void (*feed)(GThread&);
    const char* report;
  } cases[] = {
      {"nested nodes under a root, one fed twice",
       [](GThread& t) {
         // Both bookings of ..b land on one node: 500 + 500 ticks make 1.0ms, which is 10.0% of
         // page's 10.0ms, and a count of 2 gives 0.5ms each.
         Book(t, "page", 10000);
         Book(t, ".a", 4000);
         Book(t, "..b", 500);
         Book(t, "..b", 500);
       },
       "            Total time     Count    Per count\n"
       "==============================================\n"
       "page 100.0%       10.0ms      1        10.0ms\n"
       ".a    40.0%        4.0ms      1         4.0ms\n"
       "..b   10.0%        1.0ms      2         0.5ms\n"
       "----------------------------------------------\n\n\n"},
      {"fed in another order, still in start order",
       [](GThread& t) {
         // The zero-tick bookings fix the order as page 0, .a 1, ..b 2. If .a took the 7 passed
         // later, it would print below ..b.
         Book(t, "page", 0);
         Book(t, ".a", 0);
         Book(t, "..b", 1000);
         t.GetProfNode(7, ".a", 4000);  // an existing node keeps its number
         t.GetProfNode(0, "page", 10000);
       },
       "            Total time     Count    Per count\n"
       "==============================================\n"
       "page 100.0%       10.0ms      2         5.0ms\n"
       ".a    40.0%        4.0ms      2         2.0ms\n"
       "..b   10.0%        1.0ms      1         1.0ms\n"
       "----------------------------------------------\n\n\n"},
      {"0.05 ms is left out, exactly 0.1 ms is not",
       [](GThread& t) {
         Book(t, "root", 1000);
         Book(t, ".fast", 50);
         Book(t, ".edge", 100);
       },
       "             Total time     Count    Per count\n"
       "===============================================\n"
       "root  100.0%        1.0ms      1         1.0ms\n"
       ".edge  10.0%        0.1ms      1         0.1ms\n"
       "-----------------------------------------------\n\n\n"},
      {"a reference total of 0 gives shares of 0.0",
       [](GThread& t) {
         // At 0 ticks page gets no row of its own but is still the reference, so the share of .a
         // prints as 0.0% instead of dividing by zero.
         Book(t, "page", 0);
         Book(t, ".a", 200);
       },
       "            Total time     Count    Per count\n"
       "==============================================\n"
       ".a     0.0%        0.2ms      1         0.2ms\n"
       "----------------------------------------------\n\n\n"},
      {"no nodes", [](GThread&) {}, ""},
  };
  for (const auto& c : cases) {
    c.feed(*thread_);
    EXPECT_EQ(thread_->PrintProfile(), c.report) << c.name;
    thread_->DumpProfile(GStr());
    // This check takes number 0 itself, so the dump after it lets the next case start from 0
    // again.
    EXPECT_EQ(thread_->NextProfileSeq(), 0u) << "the dump starts the numbers again";
    thread_->DumpProfile(GStr());
  }
}

TEST_F(ProfileTest, TheDumpEmptiesTheProfileAndNotesTheReport) {
  Book(*thread_, "page", 2000);
  const GStr report = thread_->PrintProfile();
  ASSERT_FALSE(report.IsEmpty());
  // Taken after printing, so the comparison below shows just what the dump adds.
  const GStr before = thread_->GetTracer()->MarkKeep();
  thread_->DumpProfile(report);
  EXPECT_EQ(thread_->PrintProfile(), "");
  EXPECT_EQ(thread_->GetTracer()->MarkKeep(), before + "Profiling data for current request:\n\n" + report);
}

TEST_F(ProfileTest, WithoutACounterTheReportIsEmptyAndNothingIsNoted) {
  // At a frequency of 0 ticks cannot be turned into time, so the report stays empty although a
  // node is booked.
  global_->SetQpcFrequency(0);
  Book(*thread_, "page", 2000);
  const GStr report = thread_->PrintProfile();
  EXPECT_EQ(report, "");
  const GStr before = thread_->GetTracer()->MarkKeep();
  thread_->DumpProfile(report);
  EXPECT_EQ(thread_->GetTracer()->MarkKeep(), before);
}

}  // namespace
