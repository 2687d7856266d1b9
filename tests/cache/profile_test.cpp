// Profiles: the figures before and after runs, the timer, and the text
// block, table row and value forms.
#include "common/cache/profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "common/base/strutil.h"
#include "common/base/zendata.h"
#include "common/request/httpreq.h"
#include "platform/threadtimes.h"
#include "tests/cache/cache_fixture.h"

namespace {

// Charges profiles through timers tied to one request and checks the figures, the text block, the
// table row and the value form. The request is shared by the helpers: its output and its counters
// only grow during a test, so each helper works with what was added since it began.
class ProfileTest : public CacheTest {
 protected:
  ProfileTest() : request_(new GHttpRequest(GThread::Current(true), true)) {}

  std::string Text(const GProfile& profile, bool cache_columns) {
    // The output of earlier calls is still there; remembering the length lets the helper return
    // only the new part.
    const size_t start = request_->GetOutput().GetLength();
    profile.DisplayText(request_.get(), true, cache_columns);
    return request_->GetOutput().c_str() + start;
  }
  std::string Row(const GProfile& profile, bool cache_columns) {
    const size_t start = request_->GetOutput().GetLength();
    profile.DisplayText(request_.get(), false, cache_columns);
    return request_->GetOutput().c_str() + start;
  }
  // One run of at least ms milliseconds.
  void Run(GProfile& profile, int ms, double dbwait = 0, uint32_t generated = 0, uint32_t output = 0) {
    // The timer takes its starting readings here, so the wait time and bytes added before Stop()
    // count towards this run.
    GProfileTimer timer(&profile, request_.get());
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    // The request's wait time is a running total, and a run is charged the difference. Adding
    // keeps earlier waits out of later runs: after a run with 4.0, a run with 0 leaves the total
    // at 4.0 and is charged nothing.
    request_->SetDBWaitTime(request_->GetDBWaitTime() + dbwait);
    request_->AddBytes(generated, output);
    timer.Stop();
  }

  refptr<GHttpRequest> request_;
};

TEST_F(ProfileTest, ANeverChargedProfile) {
  GProfile profile;
  // A tiny negative value stands for "no run yet" and prints as "-0.00" with two decimals.
  EXPECT_DOUBLE_EQ(profile.GetAverageRun(), -0.000001);
  EXPECT_DOUBLE_EQ(profile.GetFastestRun(), -0.000001);
  EXPECT_DOUBLE_EQ(profile.GetSlowestRun(), -0.000001);
  EXPECT_EQ(GStr::Printf("%.2lf", profile.GetFastestRun()), "-0.00");
  EXPECT_EQ(profile.GetTotalTime(), 0);
  // No requests at all gives -1, which differs from 0, the ratio of a profile with runs but no
  // hits.
  EXPECT_EQ(profile.GetCacheHitRatio(), -1);
  EXPECT_EQ(Text(profile, true), "");
  // Callers have to expect a null pointer from a profile that was never charged.
  EXPECT_EQ(profile.GetInfo(), nullptr);
  EXPECT_EQ(Row(profile, true), "<td colspan=\"11\">&nbsp;</td></tr>");
  EXPECT_EQ(Row(profile, false), "<td colspan=\"8\">&nbsp;</td></tr>");
}

TEST_F(ProfileTest, HitsWithoutRuns) {
  GProfile profile;
  profile.AddHit();
  profile.AddHit();
  // Requests are hits plus runs, so two hits without a run give 2 / 2 = 1, shown as 100%.
  EXPECT_EQ(profile.GetCacheHitRatio(), 1);
  const std::string text = Text(profile, true);
  EXPECT_NE(text.find("\tRequests:                   2\n"), std::string::npos) << text;
  EXPECT_NE(text.find(GStr::Printf("\t%-20s %8.0lf%%\n", "Client cache hits:", 100.0).c_str()), std::string::npos)
      << text;
  EXPECT_NE(text.find("\tTimes generated:            0\n"), std::string::npos) << text;
  for (const char* label : {"Fastest run:", "Average run:", "Slowest run:"}) {
    EXPECT_NE(text.find(GStr::Printf("\t%-20s %11s ms\n", label, "-0.00").c_str()), std::string::npos) << label;
  }
  EXPECT_NE(text.find(GStr::Printf("\t%-20s %11.2lf ss\n", "Total time:", 0.0).c_str()), std::string::npos) << text;
  // Four filled cells and one spanning seven make up the 11 columns. Without the cache columns it
  // is one cell and seven, which makes 8.
  EXPECT_EQ(Row(profile, true),
            "<td align=\"right\">2</td><td align=\"right\">100%</td><td align=\"right\" nowrap>0.000 s</td>"
            "<td align=\"right\">0</td><td colspan=\"7\">&nbsp;</td>\n");
  EXPECT_EQ(Row(profile, false), "<td align=\"right\">2</td><td colspan=\"7\">&nbsp;</td>\n");
  // Without the cache columns the hit lines stay out of the text block.
  EXPECT_EQ(Text(profile, false).find("Client cache hits:"), std::string::npos);
}

TEST_F(ProfileTest, RunsSetFastestSlowestAndTheirSums) {
  GProfile profile;
  Run(profile, 30, 4.0, 2000, 500);
  const double first = profile.GetSlowestRun();
  // A sleep may last longer than asked but not shorter, so only a lower bound can be tested.
  EXPECT_GE(first, 30.0);
  EXPECT_DOUBLE_EQ(profile.GetFastestRun(), first);
  Run(profile, 60, 0.0, 1000, 250);
  // A shorter run lowers the fastest only, a slower one raises the slowest
  // only. The second run is the shorter unless the machine is so busy that
  // its sleep of 1 ms outlasts the first run's 30 ms, so its own time is
  // taken from the total.
  const double second = profile.GetTotalTime() - first;
  // The second time comes from a subtraction, so a small tolerance allows for rounding.
  EXPECT_NEAR(profile.GetSlowestRun(), std::max(first, second), 1e-6);
  EXPECT_NEAR(profile.GetFastestRun(), std::min(first, second), 1e-6);
  EXPECT_EQ(profile.GetRuns(), 2u);
  EXPECT_NEAR(profile.GetTotalTime(), profile.GetAverageRun() * 2, 1e-9);
  // Waits of 4.0 and 0.0 over two runs.
  EXPECT_DOUBLE_EQ(profile.GetAverageDBWait(), 2.0);
  EXPECT_EQ(profile.GetCacheHitRatio(), 0);

  const std::string text = Text(profile, true);
  EXPECT_NE(text.find("\tAverage DB wait:"), std::string::npos) << text;
  // 3000 bytes divided by 1024 give 2.93k, and the 750 bytes of output are 25% of the 3000
  // generated.
  EXPECT_NE(text.find(GStr::Printf("\t%-20s %9s\n", "Bytes generated:", "2.93k").c_str()), std::string::npos) << text;
  EXPECT_NE(text.find(GStr::Printf("\t%-20s %8.0lf%%\n", "Output ratio:", 25.0).c_str()), std::string::npos) << text;
  EXPECT_NE(text.find("bytes/sec\n"), std::string::npos) << text;

  refptr<ZenItem> info = profile.GetInfo();
  ASSERT_NE(info, nullptr);
  struct Expect {
    const char* name;
    double value;
    // Number of decimals the item carries along with its value.
    int precision;
  } expects[] = {{"requests", 2, 0},          {"cache_hits", 0, 0},    {"generated", 2, 0},
                 {"average_db_wait", 2, 2},   {"bytes_generated", 3000, 0}, {"bytes_output", 750, 0}};
  for (const Expect& e : expects) {
    refptr<ZenItem> item = info->GetNamedItem(e.name);
    ASSERT_NE(item, nullptr) << e.name;
    EXPECT_DOUBLE_EQ(item->AsDouble(), e.value) << e.name;
    EXPECT_EQ(item->GetData()->Precision(), e.precision) << e.name;
  }
  EXPECT_EQ(info->GetNamedItem("slowest_run")->GetData()->Precision(), 2);
  EXPECT_EQ(info->GetNamedItem("total_time")->GetData()->Precision(), 3);
  // Guards the whole set of items; adding a figure to GetInfo means changing this count.
  EXPECT_EQ(info->GetData()->ListCount(), 12);
}

TEST_F(ProfileTest, NoDatabaseWaitHidesItsLineButNotItsCell) {
  GProfile profile;
  Run(profile, 0);
  EXPECT_EQ(Text(profile, false).find("Average DB wait:"), std::string::npos);
  const std::string row = Row(profile, true);
  size_t cells = 0;
  for (size_t at = row.find(" ms</td>"); at != std::string::npos; at = row.find(" ms</td>", at + 1)) ++cells;
  // The row keeps the cell of the database wait even when it is zero, since leaving it out would
  // shift the cells after it under the wrong headings.
  EXPECT_EQ(cells, 6u) << row;
  EXPECT_EQ(row.rfind(" s</td></tr>\n"), row.size() - std::string(" s</td></tr>\n").size()) << row;
}

// A page and its component are one span: one timer charges both with the
// same readings; either profile may be missing.
TEST_F(ProfileTest, ATimerOfTwoProfilesChargesBothWithTheSameRun) {
  GProfile page;
  GProfile component;
  {
    // There is no Stop() here: the timer charges both profiles when the block ends, so they have
    // to be declared outside it.
    GProfileTimer timer(&page, &component, request_.get());
    // Volatile keeps the compiler from dropping the loop, so the run has some work to measure.
    volatile double spin = 0;
    for (int i = 0; i < 2000000; ++i) spin = spin + i;
    request_->SetDBWaitTime(request_->GetDBWaitTime() + 3.0);
    request_->AddBytes(100, 40);
  }
  const refptr<ZenItem> page_info = page.GetInfo();
  const refptr<ZenItem> component_info = component.GetInfo();
  ASSERT_NE(page_info, nullptr);
  ASSERT_NE(component_info, nullptr);
  for (const char* name : {"generated", "slowest_run", "average_db_wait", "average_kernel_time", "average_user_time",
                           "bytes_generated", "bytes_output", "total_time"}) {
    // Both profiles get the same readings, so even the measured times have to agree.
    EXPECT_DOUBLE_EQ(page_info->GetNamedItem(name)->AsDouble(), component_info->GetNamedItem(name)->AsDouble())
        << name;
  }
  EXPECT_DOUBLE_EQ(page_info->GetNamedItem("bytes_generated")->AsDouble(), 100);
  GProfile alone;
  // The first profile may be null. Stop() charges the run, and the destructor of the temporary
  // that follows does not charge it again.
  GProfileTimer(nullptr, &alone, request_.get()).Stop();
  EXPECT_EQ(alone.GetRuns(), 1u);
}

// A run reads no CPU times: it is charged its elapsed time in the shares
// the thread's last request measured, or wholly as user time before any.
TEST_F(ProfileTest, ARunIsChargedItsElapsedTimeInTheThreadsCpuShares) {
  // Compared again at the end to show that none of the runs in between read the thread's CPU
  // times.
  const uint64_t reads = platform::ThreadTimesReads();
  GProfile unshared;
  // Shares belong to a thread, so a new one is certain to have none set. It is joined before the
  // profile is read.
  std::thread([&] { Run(unshared, 5); }).join();
  EXPECT_EQ(unshared.GetAverageKernel(), 0);
  EXPECT_DOUBLE_EQ(unshared.GetAverageUser(), unshared.GetAverageRun());
  // A quarter goes to kernel time and half to user time, and the rest to neither: an average run
  // of 8 ms would show 2 ms and 4 ms.
  GProfileTimer::SetThreadCpuShares(0.25, 0.5);
  GProfile shared;
  Run(shared, 5);
  Run(shared, 10);
  // Puts this thread back to all user time, as before any measured request, so that later tests
  // are not affected.
  GProfileTimer::SetThreadCpuShares(0, 1);
  EXPECT_NEAR(shared.GetAverageKernel(), shared.GetAverageRun() / 4, 1e-9);
  EXPECT_NEAR(shared.GetAverageUser(), shared.GetAverageRun() / 2, 1e-9);
  EXPECT_EQ(platform::ThreadTimesReads(), reads);
}

TEST_F(ProfileTest, StopTwiceChargesOnceAndANullProfileIsIgnored) {
  GProfile profile;
  // A timer works without a request too and still counts the run.
  GProfileTimer timer(&profile, nullptr);
  timer.Stop();
  timer.Stop();
  EXPECT_EQ(profile.GetRuns(), 1u);
  GProfileTimer nothing(nullptr, request_.get());
  nothing.Stop();
}

TEST_F(ProfileTest, FrequencyZeroGivesZeroRunTimes) {
  // With no frequency, ticks cannot be turned into time. The figures then become 0, including the
  // fastest run of an uncharged profile, which is otherwise slightly negative.
  global_->SetQpcFrequency(0);
  GProfile profile;
  EXPECT_EQ(profile.GetFastestRun(), 0);
  Run(profile, 2);
  for (double figure : {profile.GetAverageRun(), profile.GetFastestRun(), profile.GetSlowestRun(),
                        profile.GetTotalTime()}) {
    EXPECT_EQ(figure, 0);
  }
  EXPECT_EQ(Text(profile, false).find("Generating speed:"), std::string::npos);
}

TEST_F(ProfileTest, HeaderCellsAreSortLinks) {
  const size_t start = request_->GetOutput().GetLength();
  GProfile::DisplayHeader(request_.get(), "r", "&show=x", true);
  const std::string header = request_->GetOutput().c_str() + start;
  size_t cells = 0;
  for (size_t at = header.find("<th>"); at != std::string::npos; at = header.find("<th>", at + 1)) ++cells;
  // Has to match the 11 columns of a row shown with the cache columns.
  EXPECT_EQ(cells, 11u) << header;
  // Position 4 is directly behind the opening "<th>", so this link is in the first cell.
  EXPECT_EQ(header.find(MakeSortLink("Requests", 'r', "r", "&show=x").c_str()), 4u) << header;
  EXPECT_NE(header.find(MakeSortLink("Total", 'z', "r", "&show=x").c_str()), std::string::npos);
  EXPECT_EQ(header.substr(header.size() - 6), "</tr>\n");
}

}  // namespace
