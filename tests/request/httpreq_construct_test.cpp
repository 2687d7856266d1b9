// Construction of a request over scripted control blocks: path info
// normalisation, the abuse limits, the HTTP version, the connection id, the
// support calls and their failures, the counters; and the stand-alone
// request.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/winerror.h"
#include "tests/gstr_print.h"
#include "tests/request/request_fixture.h"

namespace {

using testing_support::EcbHost;
using testing_support::RequestTest;

// Builds requests over scripted control blocks and compares the getters, the support calls and the
// engine's counters with expected values, mostly from tables. The block, the server variables and
// the parameters have to be set before Make, because construction reads them. Each EcbHost is
// declared ahead of its request and so is destroyed after it. The later tests go on to write,
// release or update a request and follow the effect on its statistics record or output error.
class RequestConstructTest : public RequestTest {};

TEST_F(RequestConstructTest, NormalisesThePathInfoWithoutDecoding) {
  const struct {
    // Backslashes become slashes and runs of slashes shrink to one, while a trailing slash stays.
    // %2F and %5C are left encoded, so they do not count as separators.
    const char* raw;
    const char* normal;
  } cases[] = {
      {"\\a\\\\b", "/a/b"},
      {"//x///y/", "/x/y/"},
      {"/a%2F%5Cb/", "/a%2F%5Cb/"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EcbHost server;
    server.SetRequest("GET", c.raw, "q=1");
    const refptr<GHttpRequest> request = Make(server);
    EXPECT_EQ(request->GetUrl(), c.normal) << c.raw;
    EXPECT_EQ(request->GetPath(), c.normal);
    EXPECT_EQ(request->GetQueryString(), "q=1");
    EXPECT_EQ(request->GetMethod(), "GET");
  }
}

TEST_F(RequestConstructTest, ReadsTheAbuseLimitsOfTheParameters) {
  const struct {
    const char* setting;  // null: unset
    int limit;
    // Without a slash in the setting the period stays 60. A given period below 1 is raised to 1,
    // as 20/0 and 3/-5 show; text that is no number leaves both defaults.
    int period;
  } cases[] = {
      {nullptr, 5, 60}, {"20", 20, 60}, {"20/0", 20, 1}, {"7/30", 7, 30}, {"3/-5", 3, 1}, {"x", 5, 60},
  };
  for (const auto& c : cases) {
    if (c.setting) {
      UseParams({{"server_abuse_limit", c.setting}});
    } else {
      UseParams({});
    }
    EcbHost server;
    const refptr<GHttpRequest> request = Make(server);
    EXPECT_EQ(request->GetAbuseLimit(), c.limit) << (c.setting ? c.setting : "unset");
    EXPECT_EQ(request->GetAbusePeriod(), c.period) << (c.setting ? c.setting : "unset");
  }
}

TEST_F(RequestConstructTest, TakesTheHttpVersionFromTheServerProtocol) {
  const struct {
    const char* protocol;  // null: the server lacks the variable
    // Major times 1000 plus minor: HTTP/1.1 gives 1 * 1000 + 1 = 1001. A missing or unrecognised
    // protocol counts as 1000.
    int version;
  } cases[] = {{"HTTP/1.1", 1001}, {"HTTP/1.0", 1000}, {"HTTP/2.0", 2000}, {nullptr, 1000}, {"SPDY", 1000}};
  for (const auto& c : cases) {
    EcbHost server;
    if (c.protocol) server.SetVariable("SERVER_PROTOCOL", c.protocol);
    EXPECT_EQ(Make(server)->GetHttpVersion(), c.version) << (c.protocol ? c.protocol : "none");
  }
}

TEST_F(RequestConstructTest, GivesAConnectionIdOfZeroTheRequestsAddress) {
  EcbHost server;
  // With no id of its own, the block gets one written into it by the request, which is why the
  // test looks at the block after Make.
  server.Block()->ConnID = nullptr;
  server.SetVariable("REMOTE_ADDR", "10.1.2.3");
  const refptr<GHttpRequest> request = Make(server);
  EXPECT_EQ(server.Block()->ConnID, request.get());
  EXPECT_EQ(request->GetRemoteHost(), "10.1.2.3") << "the callbacks reach the server through the new id";

  EcbHost kept;
  // Saved before Make, so that an id the server did supply can be shown to survive construction.
  void* const own = kept.Block()->ConnID;
  Make(kept);
  EXPECT_EQ(kept.Block()->ConnID, own);
}

TEST_F(RequestConstructTest, AsksTheFlushFlagOnlyOfServersAboveVersionSixAndGoesOnAfterFailures) {
  const struct {
    uint32_t major;
    bool fail_completion;
    std::vector<uint32_t> calls;
  } cases[] = {
      {8, false, {platform::HSE_REQ_SET_FLUSH_FLAG, platform::HSE_REQ_IO_COMPLETION}},
      {7, false, {platform::HSE_REQ_SET_FLUSH_FLAG, platform::HSE_REQ_IO_COMPLETION}},
      {6, false, {platform::HSE_REQ_IO_COMPLETION}},
      {5, true, {platform::HSE_REQ_IO_COMPLETION}},
  };
  for (const auto& c : cases) {
    EcbHost server;
    // The major version sits in the high word and the minor in the low one. The minor of 1 makes
    // the third case 6.1, which still gets no flush call: the major alone decides.
    server.Block()->dwVersion = c.major << 16 | 1;
    if (c.fail_completion) server.FailSupport(platform::HSE_REQ_IO_COMPLETION, platform::ERROR_INVALID_PARAMETER);
    const refptr<GHttpRequest> request = Make(server);
    // Compares the order as well: the flush flag is asked for before the completion routine is
    // registered.
    EXPECT_EQ(server.SupportCalls(), c.calls) << c.major;
    if (!c.fail_completion) {
      EXPECT_EQ(server.CompletionContext(), request.get());
      EXPECT_TRUE(server.Completion());
    }
  }
  EXPECT_NE(ErrorLog().find("*** IIS ServerSupportFunction HSE_REQ_IO_COMPLETION failed: "), std::string::npos)
      << ErrorLog();

  // The failing call is now the first of the two, so a count of 2 proves that the completion
  // routine was still registered after it.
  EcbHost flush_fails;
  flush_fails.FailSupport(platform::HSE_REQ_SET_FLUSH_FLAG, platform::ERROR_INVALID_PARAMETER);
  const refptr<GHttpRequest> request = Make(flush_fails);
  EXPECT_EQ(flush_fails.SupportCalls().size(), 2u) << "the request goes on";
  EXPECT_NE(ErrorLog().find("*** IIS ServerSupportFunction HSE_REQ_SET_FLUSH_FLAG failed: "), std::string::npos);
}

TEST_F(RequestConstructTest, TheCompletionRoutineKeepsTheWriteError) {
  EcbHost server;
  const refptr<GHttpRequest> request = Make(server);
  // Has to be set before the flush, whose write reports it. The bytes still arrive in full, so the
  // error can be seen only through GetOutputError.
  server.SetWriteError(10054);
  request->Write("abc");
  request->Flush(false, false);
  const std::string written = server.Written();
  EXPECT_TRUE(written.ends_with("\r\n\r\nabc")) << written;
  EXPECT_EQ(request->GetOutputError(), 10054u);
}

TEST_F(RequestConstructTest, CountsTheRequestsAndHoldsTheMinutesStatistics) {
  EcbHost server;
  server.SetVariable("REMOTE_ADDR", "127.0.0.1");
  // Not const, unlike the second request, because the test drops it below to see its record
  // released.
  refptr<GHttpRequest> first = Make(server);
  const refptr<GHttpRequest> second = Make(server);
  // Ids start at 1; a stand-alone request reports 0.
  EXPECT_EQ(first->GetGlobalId(), 1u);
  EXPECT_EQ(second->GetGlobalId(), 2u);
  EXPECT_EQ(engine_->Entered(), 2);
  EXPECT_EQ(engine_->Wakes(), 2) << "after each log line";
  ASSERT_EQ(engine_->Records().size(), 2u);
  EXPECT_EQ(engine_->Records()[0]->holders.load(), 1);
  // A raw pointer, usable after the request has gone only because the engine goes on owning the
  // record.
  const RRDStatsRecord* held = engine_->Records()[0].get();
  first = nullptr;
  EXPECT_EQ(held->holders.load(), 0) << "a request that goes lets go of its record";
}

TEST_F(RequestConstructTest, UpdateClockBooksThreadTimesIntoAnEndedMinute) {
  // An end of 1 is long past, so the record taken during construction is already over when
  // UpdateClock looks at it. The later INT64_MAX gives the next record an end that is never
  // reached, which keeps the second UpdateClock from changing records.
  engine_->SetStatsEnd(1);
  EcbHost server;
  const refptr<GHttpRequest> request = Make(server);
  ASSERT_EQ(engine_->Records().size(), 1u);
  engine_->SetStatsEnd(INT64_MAX);
  request->UpdateClock();
  ASSERT_EQ(engine_->Records().size(), 2u) << "the current minute's record is held instead";
  EXPECT_EQ(engine_->Records()[0]->holders.load(), 0);
  EXPECT_EQ(engine_->Records()[1]->holders.load(), 1);
  // Both times may still be 0 in so short a test, so only a negative sum fails.
  EXPECT_GE(engine_->Records()[0]->kernel_time + engine_->Records()[0]->user_time, 0);
  request->UpdateClock();
  EXPECT_EQ(engine_->Records().size(), 2u) << "a minute that has not ended stays held";
}

TEST_F(RequestConstructTest, TheStandAloneRequestCountsAndLogsNothing) {
  // The null control block is what makes the request stand-alone: no server to ask, no client, no
  // log line, hence the offset of -1.
  const refptr<GHttpRequest> request = new GHttpRequest(nullptr, GThread::Current(true));
  EXPECT_EQ(request->GetRemoteHost(), "(unknown)");
  EXPECT_EQ(request->GetGlobalId(), 0u);
  EXPECT_EQ(request->GetLogOffset(), -1);
  EXPECT_TRUE(request->HasNoClient());
  EXPECT_EQ(engine_->Entered(), 0);
  EXPECT_EQ(RequestLog(), "");
  // Preset so that a failed lookup that cleared or overwrote the caller's string would show.
  GStr value = "kept";
  EXPECT_FALSE(request->GetServerVariable("URL", value));
  EXPECT_EQ(value, "kept");
}

TEST_F(RequestConstructTest, ServerVariablesGrowTheirBufferAsTheServerAsks) {
  EcbHost server;
  server.SetVariable("URL", std::string(2000, 'u'));
  const refptr<GHttpRequest> request = Make(server);
  GStr value = "kept";
  EXPECT_TRUE(request->GetServerVariable("URL", value));
  EXPECT_EQ(value.GetLength(), 2000u);
  EXPECT_FALSE(request->GetServerVariable("MISSING", value));
  EXPECT_EQ(value.GetLength(), 2000u) << "unchanged for a variable the server lacks";
  const std::vector<std::string> asked = server.VariablesAsked();
  // The entries pair a variable's name with the buffer size offered. 2000 characters and the
  // terminating null make 2001, so the retry used exactly the size needed.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "URL/2001"), asked.end());
  EXPECT_EQ(request->GetScriptName().GetLength(), 2000u) << "the script name is the server's URL";
}

}  // namespace
