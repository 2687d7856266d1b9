// What a request costs in CPU-time readings: the thread's kernel and user
// times are read once when the request starts and once when it ends; the
// page's and its component's timers take theirs from the clock.
#include <gtest/gtest.h>

#include <string>

#include "platform/threadtimes.h"
#include "tests/request/served_app.h"

namespace {

using testing_support::ServedApp;
using testing_support::ServerAnswer;

TEST(RequestCpuReadingsTest, APageRequestReadsTheThreadsCpuTimesTwice) {
  ServedApp app;
  std::string failure;
  ASSERT_TRUE(app.Start(&failure)) << failure;
  // A fixed clock: no minute of the statistics ends during the request.
  app.PassSeconds(0);
  app.Write("/public/hello.zml", "${n = 2}Hello <zif cond=\"n > 1\">world</zif>");
  // The first request compiles the page.
  ASSERT_EQ(app.Get("/public/hello.zml").body, "Hello world");
  const uint64_t before = platform::ThreadTimesReads();
  const ServerAnswer answer = app.Get("/public/hello.zml");
  EXPECT_EQ(platform::ThreadTimesReads() - before, 2u);
  EXPECT_EQ(answer.status, "200 OK");
  EXPECT_EQ(answer.body, "Hello world");
}

}  // namespace
