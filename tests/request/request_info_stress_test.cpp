// Requests described by other requests while they run: pages on several
// threads set their status, switch compression and write output, and short
// pages start and end over and over (a request is listed from its start, while
// it still sets itself up), while watching pages list every running request
// with its figures, as session_requests('*') and the threads page do. Run
// under ThreadSanitizer, a figure read unguarded while its own thread changes
// it shows as a report.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "tests/request/served_app.h"

namespace {

using testing_support::ServedApp;
using testing_support::ServerAnswer;

// What one kind of thread does: the page it asks for over and over and that
// page's text, on how many threads, how often each, and which answers the
// page may give.
struct Role {
  const char* page;
  const char* text;
  int threads;
  int rounds;
  bool (*good)(const ServerAnswer&);
};

const Role kRoles[] = {
    // Pages that change their status and compression and write output. Their
    // headers leave with the first full buffer, under either status.
    {"/busy.zml",
     "<zrepeat count='100'>${http_response('404 Not Found')}${http_compression(true)}"
     "${http_response('201 Created')}${http_compression(false)}</zrepeat>"
     "<zrepeat count='200'>${http_write('abcdefgh')}</zrepeat>done",
     4, 40,
     [](const ServerAnswer& answer) {
       return answer.body.size() > 200 * 8 && answer.body.ends_with("done") &&
              (answer.status == "201 Created" || answer.status == "404 Not Found");
     }},
    // Pages that start and end at once, so that listings meet requests that
    // are still setting themselves up.
    {"/short.zml", "short", 4, 400, [](const ServerAnswer& answer) { return answer.body.ends_with("short"); }},
    // Pages that list every running request with its figures.
    {"/watch.zml", "<zrepeat count='50'>${typeof(session_requests('*'))}</zrepeat>|watched", 3, 40,
     [](const ServerAnswer& answer) { return answer.body.ends_with("|watched"); }},
};

TEST(RequestInfoStress, RunningRequestsAreDescribedWhileTheyChange) {
  ServedApp app;
  std::string failure;
  ASSERT_TRUE(app.Start(&failure)) << failure;
  app.LogIn();
  for (const Role& role : kRoles) app.Write(role.page, role.text);
  // Each thread keeps its first unexpected answer, labelled with its page, in
  // a string of its own: a deque keeps its elements in place as it grows.
  std::deque<std::string> unexpected;
  std::vector<std::thread> threads;
  for (const Role& role : kRoles) {
    for (int i = 0; i < role.threads; ++i) {
      threads.emplace_back([&app, &role, &mine = unexpected.emplace_back()] {
        for (int round = 0; round < role.rounds; ++round) {
          const ServerAnswer answer = app.Get(role.page);
          if (!role.good(answer) && mine.empty()) mine = std::string(role.page) + ": " + answer.written.substr(0, 2000);
        }
      });
    }
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& answer : unexpected) EXPECT_EQ(answer, "");
}

}  // namespace
