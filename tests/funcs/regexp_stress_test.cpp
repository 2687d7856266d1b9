// Regular expressions on several threads at once, as pages of parallel
// requests make and use them: each thread serves pages that make more
// patterns than a thread keeps compiled (the same texts with other flags
// among them), so that every thread keeps taking and dropping patterns,
// while all of them search with one regexp of the application scope,
// compiled on a thread that has ended. Every replacement must be the one
// its own pattern and flags give.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/funcs/served_pages.h"
#include "tests/request/ecb_host.h"

namespace {

using testing_support::EcbHost;

// Per pass, a pattern of its own, global, and another plain one, then two that
// differ only by the caseless flag; last, the application's regexp.
constexpr int kRegexpPasses = 40;
constexpr char kRegexpPage[] =
    "<zrepeat count='40'>"
    "${replace('a' + (string) iter + (string) iter + 'b' + input::t, regexp('(' + (string) iter + ')+', 'g'), '#')},"
    "${replace('a' + (string) iter + (string) iter + 'b', regexp('(' + (string) iter + ')'), '#')},"
    "${replace('abB', regexp('b', 'gi'), '-')}${replace('abB', regexp('b', 'g'), '-')};"
    "</zrepeat>${replace('x12y34', application::digits, '_')}";
constexpr char kSharedRegexpPage[] = "${application::digits = regexp('[0-9]+', 'g')}made";

// What the page writes for the thread's letter.
std::string ExpectedBody(const std::string& letter) {
  std::string body;
  for (int pass = 1; pass <= kRegexpPasses; ++pass) {
    const std::string number = std::to_string(pass);
    body += "a#b" + letter + ",a#" + number + "b,a--a-B;";
  }
  return body + "x_y_";
}

class RegexpStress : public testing_support::ServedPagesTest {
 protected:
  void SetUp() override {
    ServedPagesTest::SetUp();
    WritePage("/public/regexps.zml", kRegexpPage);
    WritePage("/public/shared.zml", kSharedRegexpPage);
  }

  // Serves the page rounds times as the thread of that letter; the first
  // body that differs from the expected one, or "".
  std::string ServeRounds(const std::string& letter, int rounds) {
    const std::string expected = ExpectedBody(letter);
    for (int round = 0; round < rounds; ++round) {
      EcbHost server;
      const std::string body = Body(Serve(server, "/public/regexps.zml", "t=" + letter));
      if (body != expected) return letter + " round " + std::to_string(round) + ": " + body.substr(0, 400);
    }
    return "";
  }
};

TEST_F(RegexpStress, ParallelPagesEachGetTheirOwnPatterns) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::string made;
  std::thread maker([&] {
    EcbHost server;
    made = Body(Serve(server, "/public/shared.zml"));
  });
  maker.join();
  ASSERT_EQ(made, "made");
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] { failures[static_cast<size_t>(t)] = ServeRounds(std::string(1, static_cast<char>('A' + t)), kRounds); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

}  // namespace
