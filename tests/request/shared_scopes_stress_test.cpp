// Pages that share variables through the application and session scopes,
// requested through the engine's entry by eight threads at once with one
// session cookie: a counter read and assigned in either scope, a list
// appended to, rewritten by position and walked by a loop, and a flag
// compared and stored by zonchange. Every answer is the page's own, none an
// error page; run under ThreadSanitizer and AddressSanitizer, a value freed
// while another request reads it shows as a report or a crash.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/request/served_app.h"

namespace {

using testing_support::ServedApp;
using testing_support::ServerAnswer;

constexpr int kSharedScopeThreads = 8;
constexpr int kSharedScopeRounds = 400;

// The pages, each ending in "ok" when it ran through.
struct SharedPage {
  const char* path;
  const char* text;
};
const SharedPage kSharedPages[] = {
    {"/app_counter.zml", "${application::n = application::n + 1}${application::n}ok"},
    {"/session_counter.zml", "${session::n = session::n + 1}${session::n}ok"},
    {"/list_append.zml", "${application::list += [application::n]}${application::list[0] = 'first'}ok"},
    {"/list_walk.zml", "<zrepeat array=\"application::list\" valuevar=\"v\">${v}.</zrepeat>ok"},
    {"/flag.zml",
     "<zonchange usescope=\"application\" name=\"flag\" value=\"application::n % 3\">"
     "c</zonchange>${application::flag}ok"},
};
constexpr int kSharedPageCount = sizeof(kSharedPages) / sizeof(kSharedPages[0]);
// Sent every 16th round instead, so that the list grows in between.
const SharedPage kListReset = {"/list_reset.zml", "${application::list = [1, 2, 3]}ok"};

TEST(SharedScopesStress, EightThreadsReadAndAssignApplicationAndSessionVariables) {
  ServedApp app;
  std::string failure;
  ASSERT_TRUE(app.Start(&failure)) << failure;
  app.LogIn();
  for (const SharedPage& page : kSharedPages) app.Write(page.path, page.text);
  app.Write(kListReset.path, kListReset.text);
  app.Write("/setup.zml", "${application::n = 0}${session::n = 0}${application::list = [0]}ok");
  ASSERT_EQ(app.Get("/setup.zml").body, "ok");

  std::vector<int> failures(kSharedScopeThreads, 0);
  std::vector<std::string> first_failure(kSharedScopeThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kSharedScopeThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kSharedScopeRounds; ++round) {
        const SharedPage& page = round % 16 == 15 ? kListReset : kSharedPages[(round + t) % kSharedPageCount];
        const ServerAnswer answer = app.Get(page.path);
        const bool good = answer.status.starts_with("200") && answer.body.ends_with("ok") &&
                          answer.body.find("rror") == std::string::npos;
        if (!good && failures[t]++ < 3) first_failure[t] += page.path + (": " + answer.written);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kSharedScopeThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t << ": " << first_failure[t];
  // The counters hold numbers still (increments of overlapping requests may
  // overwrite each other; none may make them undef).
  const ServerAnswer counters = app.Get("/app_counter.zml");
  EXPECT_EQ(counters.status, "200 OK");
  EXPECT_TRUE(app.Get("/session_counter.zml").body.ends_with("ok"));
}

}  // namespace
