// The request-log line read back from the file: its fixed columns, the
// offset a long remote host moves, the host column a proxy's client
// address patches; and the elapsed time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>

#include "platform/sysinfo.h"
#include "tests/gstr_print.h"
#include "tests/request/request_fixture.h"

namespace {

using testing_support::EcbHost;
using testing_support::kLogHostColumn;
using testing_support::kLogResultColumn;
using testing_support::kLogUserColumn;
using testing_support::RequestTest;

// Making a request already writes its log line, so Logged sets method, path, query and address
// first and the tests then read the file back. The line starts with placeholders for what is not
// known yet, and GetLogOffset tells where its columns are counted from. Reading the headers may
// later overwrite the host column in place, which must leave the columns behind it where they are.
class RequestLogTest : public RequestTest {
 protected:
  refptr<GHttpRequest> Logged(EcbHost& server, const char* remote, const char* query = "") {
    // The backslash is deliberate: the log shows the path with a slash.
    server.SetRequest("POST", "/app\\page.zml", query);
    server.SetVariable("REMOTE_ADDR", remote);
    return Make(server);
  }
};

TEST_F(RequestLogTest, WritesOneLineOfFixedColumns) {
  EcbHost server;
  const refptr<GHttpRequest> request = Logged(server, "192.0.2.1", "a=1&b=2");
  ASSERT_EQ(request->GetLogOffset(), 0);
  const std::string log = RequestLog();
  // The thread number is upper-case hexadecimal in braces. It is this thread's, because the
  // request is made here.
  const std::string thread = "{" + [] {
    char text[32];
    std::snprintf(text, sizeof text, "%lX", static_cast<unsigned long>(platform::CurrentThreadId()));
    return std::string(text);
  }() + "}";
  EXPECT_EQ(log.substr(0, 23), request->GetStartedText().c_str());
  EXPECT_TRUE(std::regex_match(log.substr(0, 23), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})"))) << log;
  EXPECT_EQ(log.substr(kLogHostColumn, 21), "192.0.2.1            ");
  EXPECT_EQ(log.substr(kLogUserColumn, 17), "?                ");
  // These 20 characters fill places 62 to 81, which puts the dash at 62 + 11 = 73 and the "s" at
  // 62 + 19 = 81. After one blank the thread follows at 83.
  EXPECT_EQ(log.substr(kLogResultColumn, 20), "???        -       s");
  EXPECT_EQ(log[73], '-');
  EXPECT_EQ(log[81], 's');
  // The thread is padded to six characters and never cut. Taking the smaller size keeps the
  // unsigned subtraction from wrapping when the number is longer.
  EXPECT_EQ(log.substr(83), (thread + std::string(6 - std::min<size_t>(6, thread.size()), ' ')) +
                                " POST /app/page.zml?a=1&b=2\r\n");

  EcbHost second;
  const refptr<GHttpRequest> next = Logged(second, "192.0.2.2");
  EXPECT_EQ(next->GetLogOffset(), static_cast<int64_t>(log.size())) << "appended";
  EXPECT_TRUE(RequestLog().ends_with(" POST /app/page.zml\r\n")) << "no \"?\" without a query";
}

// The host column holds 20 characters. A name of 25 is written in full and pushes the rest 5
// places on, so the first line of a file gets offset 5 instead of 0, and the user stands at 50.
TEST_F(RequestLogTest, ALongRemoteHostMovesTheOffsetByItsExcess) {
  UseParams({{"enable_hostname_lookups", "1"}});
  const std::string name = "a-host-name-of-25-letters";
  ASSERT_EQ(name.size(), 25u);
  engine_->SetHostName("192.0.2.1", name);
  EcbHost server;
  const refptr<GHttpRequest> request = Logged(server, "192.0.2.1");
  EXPECT_EQ(request->GetRemoteHost(), name.c_str());
  EXPECT_EQ(request->GetLogOffset(), 5);
  const std::string log = RequestLog();
  EXPECT_EQ(log.substr(kLogHostColumn, 25), name);
  EXPECT_EQ(log.substr(static_cast<size_t>(request->GetLogOffset()) + kLogUserColumn, 2), "? ")
      << "offset + 45: the user";
  EXPECT_EQ(log.substr(static_cast<size_t>(request->GetLogOffset()) + kLogResultColumn, 3), "???")
      << "offset + 62: the result";
}

// The new host is written over the old one and blanks fill the rest: 8 characters and 18 blanks
// cover an old name of 25 and its separator. An address of 38 characters does not fit over one of
// 9, so the column keeps the old host, while GetRemoteHost gives the new one.
TEST_F(RequestLogTest, AProxysClientAddressPatchesTheHostColumn) {
  const struct {
    const char* label;
    const char* proxy_name;  // the proxy's host name, null: none
    const char* forwarded;
    std::string column;  // the host column afterwards, up to the user column
  } cases[] = {
      {"short hosts", nullptr, "10.0.0.5", "10.0.0.5" + std::string(13, ' ') + "?"},
      {"long old host", "a-host-name-of-25-letters", "10.0.0.5", "10.0.0.5" + std::string(18, ' ') + "?"},
      {"new host too long", nullptr, "2001:db8:1111:2222:3333:4444:5555:6666", "192.0.2.1" + std::string(12, ' ') + "?"},
  };
  for (const auto& c : cases) {
    // Each case needs an empty file, because the host column is read below without adding the
    // line's offset.
    std::remove(log_path_.c_str());
    const std::string proxy = c.proxy_name ? c.proxy_name : "192.0.2.1";
    UseParams({{"reverse_proxy", proxy}, {"enable_hostname_lookups", c.proxy_name ? "1" : "0"}});
    if (c.proxy_name) engine_->SetHostName("192.0.2.1", c.proxy_name);
    EcbHost server;
    server.SetVariable("ALL_RAW", std::string("X-Forwarded-For: ") + c.forwarded + "\r\n");
    const refptr<GHttpRequest> request = Logged(server, "192.0.2.1");
    // The line exists by now with the proxy as its host; this call finds the forwarded address and
    // patches it.
    request->ReadHeaders();
    EXPECT_EQ(request->GetRemoteHost(), c.forwarded) << c.label;
    const std::string log = RequestLog();
    EXPECT_EQ(log.substr(kLogHostColumn, c.column.size()), c.column) << c.label;
    EXPECT_EQ(log.substr(static_cast<size_t>(request->GetLogOffset()) + kLogResultColumn, 3), "???") << c.label;
  }
}

TEST_F(RequestLogTest, WithoutARequestLogTheOffsetStaysUnset) {
  engine_.reset();
  engine_ = std::make_unique<testing_support::ScriptedRequestHost>();
  EcbHost server;
  // Here -1 means no line, since 0 is the valid offset of a file's first line.
  EXPECT_EQ(Logged(server, "192.0.2.1")->GetLogOffset(), -1);
  EXPECT_EQ(engine_->Wakes(), 1);
}

TEST_F(RequestLogTest, ElapsedTimeAndThreadTimesGrow) {
  EcbHost server;
  const refptr<GHttpRequest> request = Logged(server, "192.0.2.1");
  const double first = request->GetElapsedMs();
  EXPECT_GE(first, 0);
  // Being volatile keeps the compiler from dropping the loop, which is there to use up time.
  volatile double sink = 0;
  for (int i = 0; i < 2000000; ++i) sink = sink + i;
  EXPECT_GE(request->GetElapsedMs(), first);
  request->UpdateThreadTimes();
  // The sum may well be 0, as thread times can advance in coarse steps.
  EXPECT_GE(request->GetKernelMs() + request->GetUserMs(), 0);

  const refptr<GHttpRequest> threadless = new GHttpRequest(server.Block(), nullptr);
  EXPECT_EQ(threadless->GetElapsedMs(), 0) << "unchanged without a thread";
}

}  // namespace
