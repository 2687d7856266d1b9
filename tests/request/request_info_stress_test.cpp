// Requests described by other requests while they run: pages on several
// threads set their status, switch compression and write output while
// watching pages list every running request with its figures, as
// session_requests('*') and the threads page do. Run under ThreadSanitizer,
// a figure read unguarded while its own thread changes it shows as a report.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/request/served_app.h"

namespace {

using testing_support::ServedApp;
using testing_support::ServerAnswer;

constexpr int kBusyThreads = 4;
constexpr int kWatchThreads = 2;
constexpr int kInfoRounds = 40;

TEST(RequestInfoStress, RunningRequestsAreDescribedWhileTheyChange) {
  ServedApp app;
  std::string failure;
  ASSERT_TRUE(app.Start(&failure)) << failure;
  app.LogIn();
  app.Write("/busy.zml",
            "<zrepeat count='100'>${http_response('404 Not Found')}${http_compression(true)}"
            "${http_response('201 Created')}${http_compression(false)}</zrepeat>"
            "<zrepeat count='200'>${http_write('abcdefgh')}</zrepeat>done");
  app.Write("/watch.zml", "<zrepeat count='50'>${typeof(session_requests('*'))}</zrepeat>|watched");
  std::vector<std::string> answers(kBusyThreads + kWatchThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kBusyThreads + kWatchThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kInfoRounds; ++round) {
        const ServerAnswer answer = app.Get(t < kBusyThreads ? "/busy.zml" : "/watch.zml");
        // Each thread keeps its first unexpected answer. A busy page's
        // headers leave with the first full buffer, under either status.
        const bool good = t < kBusyThreads ? answer.body.size() > 200 * 8 && answer.body.ends_with("done") &&
                                                 (answer.status == "201 Created" || answer.status == "404 Not Found")
                                           : answer.body.ends_with("|watched");
        if (!good && answers[t].empty()) answers[t] = answer.written.substr(0, 2000);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kBusyThreads + kWatchThreads; ++t) EXPECT_EQ(answers[t], "") << "thread " << t;
}

}  // namespace
