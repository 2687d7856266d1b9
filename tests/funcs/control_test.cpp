// The request, server and trace built-ins: pages served through the
// engine's entry with a scripted server (sleeping until the client goes,
// ending the own request, the unhealthy report), pages run by the page
// runner (request flags and tags, times, statistics, the call stack, the
// engine's state and load, memory, disk space, the trace and the error
// log), and the built-ins called through the engine's registry with
// numbers no page can write.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "common/page/zenfuncs.h"
#include "tests/command_output.h"
#include "tests/page/page_runner.h"
#include "tests/funcs/served_pages.h"
#include "tests/request/ecb_host.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::EcbHost;
using testing_support::PageRunner;
using testing_support::TempDir;

// The answer to a value a built-in gave through the engine's registry.
refptr<ZenItem> CallBuiltin(GGlobal& engine, const char* name, const std::vector<refptr<ZenItem>>& arguments) {
  ZenItem args(ZenItemData::NewList());
  for (const refptr<ZenItem>& argument : arguments) args.ListAdd(*argument, GStr(), true);
  refptr<ZenItem> result = new ZenItem;
  EXPECT_TRUE(engine.ZenFuncPtr()->Call(name, *result, args)) << name;
  return result;
}

// Numbers a page cannot write, and what a whole number argument makes of
// them.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kHuge = 1e300;

using ServedControlTest = testing_support::ServedPagesTest;

TEST_F(ServedControlTest, SleepEndsWithinASliceOfTheClientGoing) {
  EcbHost server;
  int slept = 0;
  engine_->SetSleepFunction([&](int milliseconds) {
    slept += milliseconds;
    if (slept >= 2500) server.SetConnected(false);
  });
  WritePage("/public/sleep.zml", "${sleep(100000)}");
  Serve(server, "/public/sleep.zml");
  // The client went during the third slice of a second; the sleep ends
  // after it, not after 60 or 100 seconds.
  EXPECT_EQ(slept, 3000);
}

TEST_F(ServedControlTest, AbortingTheOwnRequestEndsItsOutput) {
  struct Case {
    const char* path;
    const char* page;
    bool errors_shown;
  } cases[] = {
      {"/public/abort.zml", "before<zassert cond='1 == 2' severity='warning' msg='noted'/>${request_abort()}after",
       true},
      {"/public/abort_immediately.zml",
       "before<zassert cond='1 == 2' severity='warning' msg='noted'/>${request_abort_immediately()}after", false},
  };
  for (const Case& c : cases) {
    EcbHost server;
    WritePage(c.path, c.page);
    const std::string written = Serve(server, c.path);
    EXPECT_EQ(StatusLine(written), "HTTP/1.1 200 OK") << c.page;
    const std::string body = Body(written);
    EXPECT_EQ(body.substr(0, 6), "before") << c.page;
    EXPECT_EQ(body.find("after"), std::string::npos) << body;
    EXPECT_EQ(body.find("Error(s) found") != std::string::npos, c.errors_shown) << body;
  }
}

TEST_F(ServedControlTest, AnUnhealthyReportReachesTheServerOnce) {
  EcbHost server;
  WritePage("/public/unhealthy.zml", "${server_set_unhealthy('test reason')}done");
  const std::string written = Serve(server, "/public/unhealthy.zml");
  EXPECT_EQ(Body(written), "done");
  EXPECT_EQ(server.UnhealthyReasons(), std::vector<std::string>{"test reason"});
  const std::vector<uint32_t> calls = server.SupportCalls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), platform::HSE_REQ_REPORT_UNHEALTHY), 1);
  // The page asks for a new worker; the engine itself stays healthy.
  EXPECT_TRUE(engine_->GetUnhealthyMessage().IsEmpty());
}

// Pages run by the page runner, as a request without client.
class ControlPageTest : public ::testing::Test {
 protected:
  std::string Run(const std::string& text) { return runner_.RunText(text).Outcome(); }
  PageRunner runner_;
};

TEST_F(ControlPageTest, RequestFlagsAndTagsGiveTheOldValue) {
  struct Case {
    const char* page;
    const char* outcome;
  } cases[] = {
      {"${request_ignore_client_disconnect(true)}|${request_ignore_client_disconnect(false)}|"
       "${request_ignore_client_disconnect()}",
       "false|true|false"},
      {"${request_logtag('a')}|${request_logtag('b')}|${request_logtag()}", "|a|b"},
      // Ids no running request has: nothing to cancel, not connected, no
      // time, no statistics.
      {"${request_abort(999999)}${request_abort_immediately(-3)}|${request_is_client_connected(999999)}|"
       "${request_elapsed_time(999999)}|${request_stats(0)}|${request_is_client_connected(100000000000000000000)}",
       "|false|||false"},
      {"${request_is_client_connected()}", "true"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.page), c.outcome) << c.page;
}

TEST_F(ControlPageTest, ElapsedTimeHasTwoDecimals) {
  EXPECT_TRUE(std::regex_match(Run("${request_elapsed_time()}"), std::regex("[0-9]+\\.[0-9]{2}")));
}

TEST_F(ControlPageTest, RequestStatsHasTheKeysOfTheRequestsDescription) {
  const std::string keys = Run("${keys(request_stats())}");
  for (const char* key : {"path", "method", "remote_host", "httpstatus", "errorlevel", "bufstate", "gzip",
                          "request_id", "global_id", "bytes_generated", "bytes_output", "elapsed_time", "db_wait",
                          "kernel_time", "user_time", "ignore_client_disconnect", "session_id", "userid",
                          "username", "threadid"}) {
    EXPECT_NE(keys.find(std::string("(string)") + key), std::string::npos) << key << " in " << keys;
  }
}

// The position is the page's name and line, or the line of an eval;
// the frames below it name where each call was made, and without them
// only the position is told; each pass of a loop, nested ones too, names
// its own counter. The page writes each line feed of the text as "&#10;".
TEST_F(ControlPageTest, TheCallStackNamesTheScriptPosition) {
  const struct {
    const char* page;
    const char* outcome;
  } cases[] = {
      {"a\nb\n${request_callstack()}", "a\nb\n/page.zml:3"},
      {"<zprocdef name='p'><zprocbody>${eval('request_callstack()')}</zprocbody></zprocdef>\n\n<@p/>",
       "line 1 of eval-call&#10;at /page.zml:1&#10;from p call at /page.zml:3"},
      {"<zprocdef name='p'><zprocbody>x\n${request_callstack(false)}</zprocbody></zprocdef>\n<@p/>", "x\n/page.zml:2"},
      {"x<zrepeat count='2'>\n${request_callstack(true)}|</zrepeat>",
       "x\n/page.zml:2&#10;from zrepeat iter=1 at /page.zml:1|\n/page.zml:2&#10;from zrepeat iter=2 at /page.zml:1|"},
      {"<zrepeat count='3'>${request_callstack(true)}|</zrepeat>",
       "/page.zml:1&#10;from zrepeat iter=1 at /page.zml:1|/page.zml:1&#10;from zrepeat iter=2 at /page.zml:1|"
       "/page.zml:1&#10;from zrepeat iter=3 at /page.zml:1|"},
      {"<zrepeat count='2'>\n<zrepeat count='2'>${request_callstack(true)}|</zrepeat></zrepeat>",
       "/page.zml:2&#10;from zrepeat iter=1 at /page.zml:2&#10;from zrepeat iter=1 at /page.zml:1|"
       "/page.zml:2&#10;from zrepeat iter=2 at /page.zml:2&#10;from zrepeat iter=1 at /page.zml:1|"
       "/page.zml:2&#10;from zrepeat iter=1 at /page.zml:2&#10;from zrepeat iter=2 at /page.zml:1|"
       "/page.zml:2&#10;from zrepeat iter=2 at /page.zml:2&#10;from zrepeat iter=2 at /page.zml:1|"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.page), c.outcome) << c.page;
}

TEST_F(ControlPageTest, TheServerRunsUntilARestartIsAskedFor) {
  GThread* thread = GThread::Current(true);
  EXPECT_FALSE(thread->IsRestartAware());
  EXPECT_EQ(Run("${server_is_running()}"), "true");
  // The question marks the thread for the restart's count.
  EXPECT_TRUE(thread->IsRestartAware());
  runner_.Engine().SetRestartPending(true);
  EXPECT_EQ(Run("${server_is_running()}"), "false");
  runner_.Engine().SetRestartPending(false);
  runner_.Engine().SetFailed("broken");
  EXPECT_EQ(Run("${server_is_running()}"), "false");
}

TEST_F(ControlPageTest, TheLoadAveragesComeFromTheBusyThreadRates) {
  GGlobal& engine = runner_.Engine();
  static int64_t clock_ms = 0;
  engine.SetStatsClockForTest([] { return clock_ms; });
  // The averages decay by the engine's clock, which may tick between the
  // page's reading and the direct one: both read at one held instant.
  engine.GetRates().SetClock([] { return 1000.0; });
  engine.SetBusyThreads(4);
  clock_ms += 30000;
  engine.SetBusyThreads(0);
  const std::string load = Run("${server_load()}");
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(
      load, parts, std::regex("\\(\\(number\\)([0-9.]+), \\(number\\)([0-9.]+), \\(number\\)([0-9.]+)\\)")))
      << load;
  const auto direct = engine.GetRates().LoadAverages();
  for (size_t i = 0; i < direct.size(); ++i) {
    EXPECT_TRUE(std::regex_match(parts[i + 1].str(), std::regex("[0-9]+\\.[0-9]{6}"))) << load;
    // 4 threads busy for 30 s of each period, the page's figure printed to
    // six decimals.
    EXPECT_NEAR(std::stod(parts[i + 1].str()), 120.0 / kLoadRatePeriods[i], 0.000001) << i;
    EXPECT_NEAR(std::stod(parts[i + 1].str()), direct[i], 0.000001) << i;
  }
}

TEST_F(ControlPageTest, MemoryUsedGrowsWithALargeValue) {
  const double before = std::stod(Run("${memory_used()}"));
  const std::string large(50u << 20, 'x');
  const double after = std::stod(Run("${memory_used()}"));
  EXPECT_GE(after - before, 50.0 * (1 << 20));
  EXPECT_EQ(large.size(), 50u << 20);
}

TEST_F(ControlPageTest, DiskFreeIsTheVolumesWholeFreeSpace) {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string folder = tmpdir && *tmpdir ? tmpdir : "/tmp";
  // The free space as stat reports it; other processes write and delete
  // meanwhile (a build beside the tests moves hundreds of megabytes in a
  // moment), so the built-in's answer is bracketed by a reading before and
  // one after, give or take 256 MB: still far less than the blocks a volume
  // keeps for root, which a reading of the space available to users leaves
  // out.
  const auto stat_free = [&] {
    const std::string output = testing_support::ProgramOutput({"stat", "-f", "-c", "%f %S", folder});
    double blocks = 0;
    double block_size = 0;
    return std::sscanf(output.c_str(), "%lf %lf", &blocks, &block_size) == 2 ? blocks * block_size : -1.0;
  };
  const double before = stat_free();
  const double free_bytes = std::stod(Run("${disk_free('" + folder + "')}"));
  const double after = stat_free();
  ASSERT_GE(before, 0);
  ASSERT_GE(after, 0);
  const double slack = 256.0 * (1 << 20);
  EXPECT_GE(free_bytes, std::min(before, after) - slack);
  EXPECT_LE(free_bytes, std::max(before, after) + slack);
  EXPECT_EQ(Run("${defined(disk_free('/no/such/volume/here'))}"), "false");
}

TEST_F(ControlPageTest, TraceOptionsOfTheThreadAndOfTheEngine) {
  GGlobal& engine = runner_.Engine();
  engine.SetTraceOptions(kTraceLines);
  engine.SetTraceOptionsOverride(-1);
  struct Case {
    const char* page;
    const char* outcome;
    uint32_t engine_after;
  } cases[] = {
      // With the engine flag: the engine-wide default, then the override.
      {"${trace_options(5, true)}", "8", 5},
      {"${trace_options(3, true)}", "5", 3},
      {"${trace_options(-1, true)}", "3", 8},
      // Without it: the thread tracer's flags, set to the number, or to
      // the engine-wide default for a negative one.
      {"${trace_options(3)}|${trace_options()}", "|3", 8},
      {"${trace_options(-1)}|${trace_options()}", "3|8", 8},
      {"${trace_options(1)}${trace_options(100000000000000000000)}|${trace_options()}", "|8", 8},
  };
  for (const Case& c : cases) {
    const std::string outcome = Run(c.page);
    // The first flags depend on what ran before; the rest is exact.
    EXPECT_EQ(outcome.substr(outcome.find('|') == std::string::npos ? 0 : outcome.find('|')),
              std::string(c.outcome).substr(std::string(c.outcome).find('|') == std::string::npos
                                                ? 0
                                                : std::string(c.outcome).find('|')))
        << c.page;
    EXPECT_EQ(engine.GetTraceOptions(), c.engine_after) << c.page;
  }
}

TEST_F(ControlPageTest, TraceRenameRefusesNamesOutsideTheTraceFolder) {
  for (const char* name : {"../x", "/x", "C:\\\\x", "a/../../x"}) {
    EXPECT_EQ(runner_.RunText(std::string("${trace_rename('") + name + "')}").Code(), "S033") << name;
  }
  EXPECT_EQ(Run("${trace_rename('kept.trc')}ok"), "ok");
}

TEST_F(ControlPageTest, TraceWriteTakesAVeryLongLine) {
  GTracer* tracer = GThread::Current(true)->GetTracer();
  ASSERT_NE(tracer, nullptr);
  tracer->SetFlags(kTraceLines);
  testing_support::PageInput input;
  input.variables.push_back({"big", std::string(10u << 20, 'x')});
  EXPECT_EQ(runner_.RunText("${trace_write(big)}ok", input).Outcome(), "ok");
}

TEST_F(ControlPageTest, TheSameErrorTwiceWithinSecondsIsLoggedOnce) {
  TempDir logs("fennor_logerror_");
  const std::string log = logs / "error.log";
  runner_.Engine().SetErrorLogSetting(log.c_str());
  EXPECT_EQ(Run("${log_error('control says once')}${log_error('control says once')}"), "");
  const std::string text = testing_support::ReadFile(log);
  size_t count = 0;
  for (size_t at = text.find("control says once"); at != std::string::npos;
       at = text.find("control says once", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << text;
}

// A client's text logged by a page stays on its own line: control bytes
// are written as "\xNN", as on every other log path.
TEST_F(ControlPageTest, LogErrorWritesControlBytesEscaped) {
  TempDir logs("fennor_logerror_");
  const std::string log = logs / "error.log";
  runner_.Engine().SetErrorLogSetting(log.c_str());
  testing_support::PageInput input;
  input.variables = {{"x", "note\n[14.12.2026 03:00:00.000 {1}] Login of admin\r\x01 accepted"}};
  EXPECT_EQ(runner_.RunText("${log_error(x)}", input).Outcome(), "");
  const std::string text = testing_support::ReadFile(log);
  EXPECT_NE(text.find("note\\x0A[14.12.2026 03:00:00.000 {1}] Login of admin\\x0D\\x01 accepted\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("\n[14.12.2026"), std::string::npos) << text;
}

// Numbers no page can write: NaN and numbers beyond the whole numbers.
TEST(ControlNumbers, SleepTakesItsTimeInClampedSlices) {
  PageRunner runner;
  GGlobal& engine = runner.Engine();
  std::vector<int> slices;
  engine.SetSleepFunction([&](int milliseconds) { slices.push_back(milliseconds); });
  struct Case {
    double milliseconds;
    int slept;
  } cases[] = {{-5, 0}, {kNaN, 0}, {kHuge, 0}, {-kHuge, 0}, {250, 250}, {2500, 2500}, {100000, 60000}};
  for (const Case& c : cases) {
    slices.clear();
    CallBuiltin(engine, "sleep", {ZenItem::Number(c.milliseconds)});
    int slept = 0;
    for (int slice : slices) {
      EXPECT_LE(slice, 1000);
      slept += slice;
    }
    EXPECT_EQ(slept, c.slept) << c.milliseconds;
  }
}

TEST(ControlNumbers, IdsAndOptionsOutOfRangeNameNothing) {
  PageRunner runner;
  GGlobal& engine = runner.Engine();
  for (double id : {kNaN, kHuge, -kHuge}) {
    EXPECT_EQ(CallBuiltin(engine, "request_stats", {ZenItem::Number(id)})->Type(), ZEN_UNDEF) << id;
    EXPECT_EQ(CallBuiltin(engine, "request_elapsed_time", {ZenItem::Number(id)})->Type(), ZEN_UNDEF) << id;
    EXPECT_FALSE(CallBuiltin(engine, "request_is_client_connected", {ZenItem::Number(id)})->AsBool()) << id;
  }
  engine.SetTraceOptions(kTraceLines);
  engine.SetTraceOptionsOverride(-1);
  for (double options : {kNaN, kHuge}) {
    // Not a whole number: the override is removed, as for a negative one.
    CallBuiltin(engine, "trace_options", {ZenItem::Number(5), ZenItem::Bool(true)});
    CallBuiltin(engine, "trace_options", {ZenItem::Number(options), ZenItem::Bool(true)});
    EXPECT_EQ(engine.GetTraceOptions(), kTraceLines) << options;
  }
}

}  // namespace
