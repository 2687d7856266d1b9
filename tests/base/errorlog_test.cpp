// The error log: duplicate suppression, the event-log fallback, the line
// format, the use-counted streams and the request log.
#include "common/base/errorlog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/base/datetime.h"
#include "common/request/httpreq.h"
#include "platform/eventlog.h"
#include "tests/base/engine_fixture.h"
#include "tests/scoped_clock.h"
#include "tests/temp_dir.h"

namespace {

// The test clock is set in milliseconds, while the steps below and the engine's GetNow count in
// seconds.
constexpr int64_t kSecond = 1000;
// 2020-09-13 12:26:40 UTC.
constexpr int64_t kBaseMs = 1600000000000;

// One entry as the event-log sink receives it, kept so that a test can check what was reported and
// in which order.
struct Event {
  std::string source;
  unsigned type;
  unsigned id;
  std::string text;
};

using testing_support::ReadFile;
using testing_support::WriteFile;

// Lines of a log text that begin an entry.
int EntryCount(const std::string& log) {
  int count = 0;
  for (size_t at = 0; at < log.size(); ++at) {
    // A bracket counts only at the start of the text or right after a line feed, so "[a] x\n[b]
    // y\n" gives 2 and a message's further lines add nothing. A message line that itself began
    // with a bracket would be counted as well.
    if (log[at] == '[' && (at == 0 || log[at - 1] == '\n')) ++count;
  }
  return count;
}

// An engine whose error log goes to a temporary file, with the event log
// captured and the clock fixed.
class ErrorLogTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The sink appends to a member of this fixture, so TearDown has to remove it before the object
    // goes away.
    platform::SetEventLogSinkForTest([this](const std::string& source, unsigned type, unsigned id,
                                            const std::string& text) { events_.push_back({source, type, id, text}); });
  }
  void TearDown() override {
    platform::SetEventLogSinkForTest(nullptr);
    // The fixed clock is not part of the fixture object; left set, it would carry over into the
    // tests that follow.
    platform::ClearNowForTest();
    EngineTest::TearDown();
  }

  // Logs text with the clock at kBaseMs + seconds.
  void LogAt(const std::string& text, int64_t seconds) {
    // The clock is set before logging because both the line's time and the check for repeats
    // depend on it.
    platform::SetNowForTest(kBaseMs + seconds * kSecond);
    LogError(text.c_str());
  }

  std::vector<Event> events_;
  testing_support::TempDir logs_{"fennor_logs_"};
  // Initialised from logs_, so it must stay declared after it.
  const std::string dir_ = logs_.path();
};

// Only the last written text and its time matter. In A4 the line at 4 s is dropped without moving
// the time, so the one at 8 s is 8 s after the last write and goes through. In A5 the lines at 0,
// 5 and 10 s are written. In A8 the time 40 lies before the write at 50 and counts as a repeat, as
// does 54; 55 is written again.
TEST_F(ErrorLogTest, RepeatedTextsAreDroppedForFiveSeconds) {
  // Only the first 256 characters are compared. The full head puts the differing letter at place
  // 257, where it goes unseen; substr(1) leaves 255 characters and moves it to place 256, where it
  // counts.
  const std::string long_head(256, 'x');
  struct Step {
    std::string text;
    int64_t seconds;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    int lines;
  } cases[] = {
      {"three times within 5 s", {{"A1", 0}, {"A1", 1}, {"A1", 4}}, 1},
      {"a different text in between", {{"A2", 0}, {"B2", 1}, {"A2", 2}}, 3},
      {"5 s later", {{"A3", 0}, {"A3", 5}}, 2},
      {"a dropped line does not renew the time", {{"A4", 0}, {"A4", 4}, {"A4", 8}}, 2},
      {"once every 5 s when repeated every second",
       {{"A5", 0}, {"A5", 1}, {"A5", 2}, {"A5", 3}, {"A5", 4}, {"A5", 5}, {"A5", 6}, {"A5", 10}},
       3},
      {"a difference after character 256", {{long_head + "a", 20}, {long_head + "b", 21}}, 1},
      {"a difference at character 256", {{long_head.substr(1) + "a", 30}, {long_head.substr(1) + "b", 31}}, 2},
      {"a clock that went backwards", {{"A8", 50}, {"A8", 40}, {"A8", 54}, {"A8", 55}}, 2},
  };
  for (const Case& c : cases) {
    // All cases share one log file, so each counts only the entries it added. Each also uses texts
    // of its own, so that the last line of one case cannot suppress the first of the next.
    const int before = EntryCount(ErrorLog());
    for (const Step& step : c.steps) LogAt(step.text, step.seconds);
    EXPECT_EQ(EntryCount(ErrorLog()) - before, c.lines) << c.what;
  }
  EXPECT_TRUE(events_.empty());
  // The last step ran at 55 s and the engine reads the same test clock, in whole seconds.
  EXPECT_EQ(global_->GetNow(), kBaseMs / kSecond + 55);
}

TEST_F(ErrorLogTest, WithoutAnEngineNothingIsLogged) {
  // Drops the engine that SetUp made. Without one, LogError has no fallback either: standard error
  // and the event log stay silent, and both open calls return null.
  global_.reset();
  testing::internal::CaptureStderr();
  LogError("no engine yet");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(ErrorLog(), "");
  EXPECT_EQ(GLog::OpenErrorLog(), nullptr);
  EXPECT_EQ(GLog::AppendRequest(), nullptr);
}

TEST_F(ErrorLogTest, WithoutASettingMessagesGoToTheEventLogAndStandardError) {
  global_->SetErrorLogSetting("");
  testing::internal::CaptureStderr();
  LogAt("nowhere to write", 0);
  // The text is printed twice on standard error but recorded as only one event.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "nowhere to write\nnowhere to write\n");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].source, "Morvance");
  EXPECT_EQ(events_[0].type, 1u);
  EXPECT_EQ(events_[0].id, 1073742824u);
  EXPECT_EQ(events_[0].text, "nowhere to write");
}

TEST_F(ErrorLogTest, AnUnwritableFileIsReportedBeforeTheMessage) {
  // The folder does not exist, so the open fails. The report quotes the setting as written, with
  // %Y not yet replaced by the year.
  const std::string setting = dir_ + "/missing/error-%Y.log";
  global_->SetErrorLogSetting(setting.c_str());
  testing::internal::CaptureStderr();
  LogAt("cannot be written", 0);
  const std::string report = "Unable to open logfile '" + setting + "': ";
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed.rfind(report, 0), 0u) << printed;
  // The leading line feed proves that the report's line was finished before the message was
  // printed.
  EXPECT_NE(printed.find("\ncannot be written\ncannot be written\n"), std::string::npos) << printed;
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].text.rfind(report, 0), 0u);
  // The event carries the system's error number; 2 is ENOENT, a missing file or folder.
  EXPECT_NE(events_[0].text.find("(2)"), std::string::npos) << events_[0].text;
  EXPECT_EQ(events_[1].text, "cannot be written");
}

TEST_F(ErrorLogTest, TheFileNameTakesTheLocalTime) {
  // The name is built from local time, so the zone is fixed to keep the expected file name the
  // same on every machine.
  ScopedTimeZone utc("UTC");
  global_->SetErrorLogSetting((dir_ + "/error-%Y-%m.log").c_str());
  LogAt("dated", 0);
  EXPECT_EQ(EntryCount(ReadFile(dir_ + "/error-2020-09.log")), 1);
  EXPECT_TRUE(events_.empty());
}

// Lines as FormatLine writes them to a stream.
std::string Formatted(const GStr& text) {
  const testing_support::TempDir dir("fennor_line_");
  const std::string path = dir / "line.log";
  std::FILE* stream = std::fopen(path.c_str(), "wb");
  EXPECT_NE(stream, nullptr);
  // ASSERT macros cannot be used in a function that returns a value, so the null stream needs its
  // own way out.
  if (!stream) return "";
  GLog::FormatLine(stream, text);
  // Closing flushes the buffered line; the file must be read only after this.
  std::fclose(stream);
  return ReadFile(path);
}

// A query longer than a line's head shows.
const std::string kLongQuery = "q=" + std::string(300, 'x');

TEST_F(ErrorLogTest, LinesCarryTimeThreadAndTheRequest) {
  ScopedTimeZone utc("UTC");
  ScopedNow now(kBaseMs + 123);
  // The head shows the kernel's thread id in upper-case hexadecimal within braces.
  const std::string thread = GStr::Printf("{%lX}", static_cast<long>(::gettid())).c_str();
  const std::string stamp = "[2020-09-13 12:26:40.123 " + thread;
  // Without a request path the text follows the head on the same line, and line feeds inside the
  // text are kept. With a path, as below, the text starts on a line of its own.
  EXPECT_EQ(Formatted("plain\nsecond line"), stamp + "] plain\nsecond line\n");

  GThread* context = GThread::Current(true);
  refptr<GHttpRequest> request = new GHttpRequest(context, false);
  context->SetRequest(request.get());
  struct Case {
    std::string path;
    std::string query;
    std::string line;
  } cases[] = {
      {"/app/page.zhtml", "a=1&b=2", stamp + " /app/page.zhtml?a=1&b=2]\nmessage\n"},
      {"/app/page.zhtml", "", stamp + " /app/page.zhtml]\nmessage\n"},
      {"", "a=1", stamp + "] message\n"},
      // A client's control bytes cannot break the head or forge a line.
      {"/app/page\r\n[1", "a=\n[2", stamp + " /app/page\\x0D\\x0A[1?a=\\x0A[2]\nmessage\n"},
      // A long query is cut to its first 256 bytes.
      {"/app", kLongQuery, stamp + " /app?" + kLongQuery.substr(0, 256) + "\xE2\x80\xA6]\nmessage\n"},
  };
  // An empty path leaves the request out of the head even when there is a query. kLongQuery has
  // 302 bytes, so the head keeps "q=" and 254 letters, followed by a UTF-8 ellipsis.
  for (const Case& c : cases) {
    request->SetPath(c.path.c_str());
    request->SetQueryString(c.query.c_str());
    EXPECT_EQ(Formatted("message"), c.line) << c.path << "?" << c.query;
  }
  context->SetRequest(nullptr);
}

TEST_F(ErrorLogTest, KeptOpenErrorLogIsSharedByItsUsers) {
  std::FILE* held = GLog::OpenErrorLog();
  ASSERT_NE(held, nullptr);
  // The second open returns the same stream and takes a second use, so two closes are needed
  // before it is really let go.
  EXPECT_EQ(GLog::OpenErrorLog(), held);
  LogAt("written through the held stream", 0);
  GLog::CloseErrorLog();
  LogAt("still held", 1);
  EXPECT_EQ(EntryCount(ErrorLog()), 2);
  GLog::CloseErrorLog();
  // The engine's reset: its streams closed, the counts start again.
  std::FILE* again = GLog::OpenErrorLog();
  ASSERT_NE(again, nullptr);
  std::fclose(again);
  // The stream was closed directly, behind the log's back, so its count still shows a user.
  // Without the reset the next open would hand out the closed stream.
  GLog::ResetCounts();
  std::FILE* fresh = GLog::OpenErrorLog();
  ASSERT_NE(fresh, nullptr);
  GLog::FormatLine(fresh, "after the reset");
  GLog::CloseErrorLog();
  // Two entries came from LogAt and one from FormatLine.
  EXPECT_EQ(EntryCount(ErrorLog()), 3);

  global_->SetErrorLogSetting("");
  EXPECT_EQ(GLog::OpenErrorLog(), nullptr);
}

TEST_F(ErrorLogTest, AppendErrorLogWritesEveryTimeAndFailsSilently) {
  LogAt("last line", 0);
  // The clock stands still and the text is the same, so LogError would drop both repeats;
  // AppendErrorLog writes them regardless. When the file cannot be opened, the text is lost
  // without a report.
  GLog::AppendErrorLog("last line");
  GLog::AppendErrorLog("last line");
  EXPECT_EQ(EntryCount(ErrorLog()), 3);
  global_->SetErrorLogSetting((dir_ + "/missing/error.log").c_str());
  testing::internal::CaptureStderr();
  GLog::AppendErrorLog("lost");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(events_.empty());
}

TEST_F(ErrorLogTest, TheRequestLogIsNeverCutShort) {
  const std::string path = dir_ + "/request.log";
  global_->SetRequestLogSetting(path.c_str());
  WriteFile(path, "earlier lines\n");
  std::FILE* stream = GLog::AppendRequest();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(GLog::AppendRequest(), stream);
  // Moves to the end explicitly, so that the new line cannot land on the earlier ones wherever the
  // stream stood after opening.
  ASSERT_EQ(std::fseek(stream, 0, SEEK_END), 0);
  std::fputs("new line\n", stream);
  GLog::CloseRequestLog();
  // Matches the second AppendRequest above. The file is read only after both uses are given back.
  GLog::CloseRequestLog();
  EXPECT_EQ(ReadFile(path), "earlier lines\nnew line\n");

  // A missing file is made.
  std::filesystem::remove(path);
  stream = GLog::AppendRequest();
  ASSERT_NE(stream, nullptr);
  std::fputs("first\n", stream);
  GLog::CloseRequestLog();
  EXPECT_EQ(ReadFile(path), "first\n");
}

TEST_F(ErrorLogTest, ARequestLogThatCannotBeOpenedIsLogged) {
  const std::string path = dir_ + "/missing/request.log";
  global_->SetRequestLogSetting(path.c_str());
  EXPECT_EQ(GLog::AppendRequest(), nullptr);
  // The failure is written to the error log, whose file from SetUp can still be opened.
  EXPECT_NE(ErrorLog().find("GLog::AppendRequest: Cannot write to '" + path + "': "), std::string::npos);
  // The failed open took no use: the next call tries again.
  std::filesystem::create_directory(dir_ + "/missing");
  // The open creates the file but not its folder, which is why the folder had to be made first.
  std::FILE* stream = GLog::AppendRequest();
  EXPECT_NE(stream, nullptr);
  GLog::CloseRequestLog();
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
