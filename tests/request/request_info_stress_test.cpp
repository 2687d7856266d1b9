// Requests described by other requests while they run: pages on several
// threads set their status, switch compression and write output, and short
// pages start and end over and over (a request is listed from its start, while
// it still sets itself up), while watching pages list every running request
// with its figures, as session_requests('*') and the threads page do. Run
// under ThreadSanitizer, a figure read unguarded while its own thread changes
// it shows as a report.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/request/served_app.h"

namespace {

using testing_support::ServedApp;
using testing_support::ServerAnswer;

constexpr int kBusyThreads = 4;
constexpr int kShortThreads = 4;
constexpr int kWatchThreads = 3;
constexpr int kInfoRounds = 40;
constexpr int kShortRounds = 400;

TEST(RequestInfoStress, RunningRequestsAreDescribedWhileTheyChange) {
  ServedApp app;
  std::string failure;
  ASSERT_TRUE(app.Start(&failure)) << failure;
  app.LogIn();
  app.Write("/busy.zml",
            "<zrepeat count='100'>${http_response('404 Not Found')}${http_compression(true)}"
            "${http_response('201 Created')}${http_compression(false)}</zrepeat>"
            "<zrepeat count='200'>${http_write('abcdefgh')}</zrepeat>done");
  app.Write("/short.zml", "short");
  app.Write("/watch.zml", "<zrepeat count='50'>${typeof(session_requests('*'))}</zrepeat>|watched");
  constexpr int kThreads = kBusyThreads + kShortThreads + kWatchThreads;
  std::vector<std::string> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const bool busy = t < kBusyThreads;
      const bool short_page = !busy && t < kBusyThreads + kShortThreads;
      for (int round = 0; round < (short_page ? kShortRounds : kInfoRounds); ++round) {
        const ServerAnswer answer = app.Get(busy ? "/busy.zml" : short_page ? "/short.zml" : "/watch.zml");
        // Each thread keeps its first unexpected answer. A busy page's
        // headers leave with the first full buffer, under either status.
        const bool good = busy ? answer.body.size() > 200 * 8 && answer.body.ends_with("done") &&
                                     (answer.status == "201 Created" || answer.status == "404 Not Found")
                               : answer.body.ends_with(short_page ? "short" : "|watched");
        if (!good && answers[t].empty()) answers[t] = answer.written.substr(0, 2000);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(answers[t], "") << "thread " << t;
}

}  // namespace
