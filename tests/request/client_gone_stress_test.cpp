// Whether the client is still there, asked while pages run on several
// threads at once: each request thread asks its server as its page goes on,
// while the housekeeping pass asks for every thread's request from its own
// thread, as the background thread does. A client that stays gets its page
// whole; one that went away is noticed and its page ends early. Run under
// ThreadSanitizer, an unguarded read of what another thread changes shows
// as a report.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/host/global.h"
#include "tests/request/ecb_host.h"
#include "tests/request/served_app.h"

namespace {

using testing_support::ClientRequest;
using testing_support::EcbHost;
using testing_support::ServedApp;
using testing_support::ServerAnswer;

constexpr int kClientGoneThreads = 6;
constexpr int kClientGoneRounds = 60;
constexpr int kClientGonePasses = 300;
// Every third request comes from a client that has gone away.
constexpr int kClientGoneEvery = 3;

TEST(ClientGoneStress, PagesOnSeveralThreadsNoticeOnlyTheClientsThatWentAway) {
  ServedApp app;
  std::string failure;
  ASSERT_TRUE(app.Start(&failure)) << failure;
  app.LogIn();
  const std::string piece(100, 'x');
  app.Write("/long.zml", "<zrepeat count='" + std::to_string(kClientGonePasses) + "'>" + piece + "|$iter|</zrepeat>done");
  std::string whole;
  for (int pass = 1; pass <= kClientGonePasses; ++pass) whole += piece + "|" + std::to_string(pass) + "|";
  whole += "done";

  std::atomic<bool> running{true};
  std::thread housekeeping([&] {
    while (running.load()) app.Engine().GC(false);
  });
  std::vector<int> failures(kClientGoneThreads, 0);
  std::vector<std::string> first_failure(kClientGoneThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kClientGoneThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kClientGoneRounds; ++round) {
        const bool gone = (round + t) % kClientGoneEvery == 0;
        EcbHost server;
        server.SetConnected(!gone);
        ClientRequest request;
        request.path = "/long.zml";
        request.variables = {{"SERVER_PROTOCOL", "HTTP/1.0"}};
        const ServerAnswer answer = app.Send(server, request);
        const bool good = gone ? answer.written.find("done") == std::string::npos
                               : answer.status == "200 OK" && answer.body == whole;
        if (!good && failures[t]++ == 0) {
          first_failure[t] = (gone ? "gone client answered whole: " : "staying client cut: ") + answer.written;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  running.store(false);
  housekeeping.join();
  for (int t = 0; t < kClientGoneThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t << ": " << first_failure[t].substr(0, 2000);
  }
}

}  // namespace
