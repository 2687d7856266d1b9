// The end of a request: the result columns of the request-log line (their
// 19 characters for any bytes, status and time), the flag character, the
// patch into the line, what the engine is told, and the
// wait for an asynchronous write that never completes.
#include <gtest/gtest.h>

#include <string>

#include "tests/request/request_fixture.h"

namespace {

using testing_support::EcbHost;
using testing_support::kLogResultColumn;
using testing_support::RequestTest;

// Two tables check the static formatters by value alone, with no request. The two fixture tests
// then take a request over a scripted EcbHost through HttpOK to Completed and look at what reaches
// the logs and the engine. The result is a fixed-width field inside a longer line, so the table
// and the patch test both measure against this width. Completed comes last in each, because it
// takes the control block away from the request.
constexpr size_t kResultWidth = 19;

TEST(LogResultTest, TheColumnsKeepTheirWidth) {
  struct Case {
    int status;
    // Zero prints no level at all; 3 turns the status into 500/3.
    int level;
    // Up to six digits print in full. Larger counts are cut to whole units: 1234567 / 1024 =
    // 1205.6 gives 1205k, and 4000000000 / 1048576 = 3814.7 gives 3814M.
    uint32_t bytes;
    char flag;
    // Decimals give way as the number grows: 0.250, 12.50, then 1000.0 for 999.96 after rounding.
    // 1234567 is held at 999999 to stay within six characters.
    double seconds;
    const char* text;
  } cases[] = {
      {200, 0, 1234, 'z', 0.25, "200     1234z 0.250"},
      {500, 3, 1234, '=', 0.25, "500/3   1234= 0.250"},
      {200, 0, 999999, ' ', 12.5, "200   999999  12.50"},
      {200, 0, 1234567, '+', 0.25, "200    1205k+ 0.250"},
      {200, 0, 4000000000u, '-', 0.25, "200    3814M- 0.250"},
      {1000, 0, 0, ' ', 0.25, "999        0  0.250"},
      {200, 0, 0, ' ', 999.96, "200        0 1000.0"},
      {200, 0, 0, ' ', 1234567.0, "200        0 999999"},
  };
  for (const Case& c : cases) {
    const GStr text = GHttpRequest::FormatLogResult(c.status, c.level, c.bytes, c.flag, c.seconds);
    EXPECT_EQ(std::string(text.c_str()), c.text);
    EXPECT_EQ(text.GetLength(), kResultWidth) << c.text;
  }
}

TEST(LogResultTest, TheFlagTellsChunkingKeepAliveCompressionAndFailure) {
  struct Case {
    // Failure overrides the other three, so it is tried with all of them set and with none.
    bool chunked, keepalive, compressed, failed;
    char flag;
  } cases[] = {
      {true, true, true, false, '%'},   {true, true, false, false, '+'},  {true, false, true, false, '/'},
      {true, false, false, false, '-'}, {false, true, true, false, 'z'},  {false, false, true, false, 'c'},
      {false, true, false, false, '='}, {false, false, false, false, ' '}, {true, true, true, true, '.'},
      {false, false, false, true, '.'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GHttpRequest::LogFlag(c.chunked, c.keepalive, c.compressed, c.failed), c.flag)
        << c.chunked << c.keepalive << c.compressed << c.failed;
  }
}

class CompletedTest : public RequestTest {};

TEST_F(CompletedTest, TheResultIsPatchedIntoTheLineAndTheEngineIsTold) {
  EcbHost server(engine_.get());
  server.SetRequest("GET", "/a.zml", "");
  server.SetVariable("REMOTE_ADDR", "192.0.2.1");
  const refptr<GHttpRequest> request = Make(server);
  request->HttpOK("200 OK");
  request->Write("hello", 5);
  request->Close(false, false);
  request->Completed();
  const std::string line = RequestLog();
  ASSERT_GT(line.size(), kLogResultColumn + kResultWidth);
  // Twelve characters of status and bytes, the flag and one space make 14; the comparison stops
  // before the digits of the time, which vary from run to run.
  EXPECT_EQ(line.substr(kLogResultColumn, 14), "200        5= ") << line;
  EXPECT_EQ(line.substr(kLogResultColumn + kResultWidth, 2), "s ") << "the columns after the result stay";
  EXPECT_EQ(engine_->Rows(), std::vector<std::string>{"200"});
  EXPECT_EQ(engine_->Stats(), std::vector<std::string>{"0 0"});
  EXPECT_EQ(engine_->Levels(), std::vector<int>{0});
  EXPECT_EQ(engine_->Left(), 1);
  EXPECT_EQ(request->GetThread(), nullptr) << "detached";
  EXPECT_EQ(request->GetECB(), nullptr);
}

TEST_F(CompletedTest, AWriteThatNeverCompletesIsGivenUpWithACrashAlert) {
  EcbHost server(engine_.get());
  server.SetRequest("GET", "/a.zml", "");
  const refptr<GHttpRequest> request = Make(server);
  request->SetOutputWaitForTest(50);
  request->HttpOK("200 OK");
  // The semaphore is held as by a write in flight whose completion never
  // comes.
  ASSERT_TRUE(GMutex::Acquire(request->OutputSemaphoreForTest(), 0));
  // Completed needs this semaphore and nobody releases it, so it can return only by giving up
  // after the wait set above.
  request->Completed();
  EXPECT_NE(ErrorLog().find("CRASH ALERT: Timeout while waiting for callback from asynchronous write!"),
            std::string::npos);
  EXPECT_EQ(request->GetECB(), nullptr) << "detached all the same";
  EXPECT_NE(request->GetOutputError(), 0u) << "a late completion writes nothing";
}

}  // namespace
