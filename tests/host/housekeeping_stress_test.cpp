// The housekeeping pass while requests run: six threads send pages with
// loops and procedure calls through the engine's entry, from behind a
// trusted proxy (a host-list lookup on each request), while another thread
// runs every step of the pass over and over, each pass walking the thread
// contexts of the running requests and asking each whether its client is
// still there. Every answer is the page's own; under ThreadSanitizer, a
// context's lock the pass takes unseen, or request state it reads while the
// request's thread changes it, shows as a report.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/request/served_app.h"

namespace {

using testing_support::ClientRequest;
using testing_support::ServedApp;
using testing_support::ServerAnswer;

constexpr int kHousekeepingRequestThreads = 6;
constexpr int kHousekeepingRounds = 150;

TEST(HousekeepingStress, EveryStepRunsWhileRequestsRunPages) {
  ServedApp app(std::vector<std::pair<std::string, std::string>>{{"reverse_proxy", "127.0.0.1, 10.0.0.1"}});
  std::string failure;
  ASSERT_TRUE(app.Start(&failure)) << failure;
  app.LogIn();
  app.Write("/work.zml",
            "<zprocdef name='twice'><zprocarg name='a'/><zprocbody>${(number) a * 2}</zprocbody></zprocdef>"
            "<zrepeat count='20'><@twice a='${iter}'/>,</zrepeat>"
            "<zrepeat array='[1, 2, 3]' valuevar='v'><zif cond='v % 2 == 1'>$v</zif></zrepeat>;"
            "${request::remote_host}ok");
  // The page's own answer to a client of the given address.
  const auto expected = [](const std::string& client) {
    std::string body;
    for (int i = 1; i <= 20; ++i) body += std::to_string(i * 2) + ",";
    return body + "13;" + client + "ok";
  };

  std::atomic<bool> done{false};
  std::atomic<int> passes{0};
  std::thread housekeeper([&] {
    for (int round = 0; !done.load() && round < 1000000; ++round) {
      app.Engine().GC(round % 2 == 0);
      passes.fetch_add(1);
    }
  });
  std::vector<int> failures(kHousekeepingRequestThreads, 0);
  std::vector<std::string> first_failure(kHousekeepingRequestThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kHousekeepingRequestThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kHousekeepingRounds; ++round) {
        ClientRequest request;
        request.path = "/work.zml";
        const std::string client = "192.0.2." + std::to_string(t + 1);
        request.headers = "X-Forwarded-For: " + client + ", 10.0.0.1\r\n";
        const ServerAnswer answer = app.Send(request);
        const bool good = answer.status == "200 OK" && answer.body == expected(client);
        if (!good && failures[t]++ == 0) first_failure[t] = answer.written;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  done.store(true);
  housekeeper.join();
  for (int t = 0; t < kHousekeepingRequestThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t << ": " << first_failure[t];
  }
  EXPECT_GT(passes.load(), 0);
}

}  // namespace
