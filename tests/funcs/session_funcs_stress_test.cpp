// The session built-ins on several threads at once, as pages of parallel
// requests call them: each thread serves requests of its own that create,
// attach, inspect, list and destroy sessions, while the housekeeping
// sweeps the table; every list is whole and every session a request made
// is found until that request destroys it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/funcs/request_funcs_fixture.h"

namespace {

using testing_support::EcbHost;
using testing_support::RequestFuncTest;

class SessionFuncStressTest : public RequestFuncTest {
 protected:
  // Serves rounds requests on the calling thread; each makes a session,
  // finds it, lists it and destroys it. The failures found, as text.
  std::string ServeRequests(int rounds) {
    ZEvalSession evaluation;
    GThread* thread = GThread::Current(true);
    std::string failures;
    for (int round = 0; round < rounds && failures.empty(); ++round) {
      EcbHost server(engine_.get());
      server.SetRequest("GET", "/page.zml", "");
      const refptr<GHttpRequest> request = new GHttpRequest(server.Block(), thread);
      request->PushScope(new GScope("page", "", false, false));
      thread->SetRequest(request.get());
      const auto eval = [&](const std::string& text) {
        const std::string outcome = evaluation.Evaluate(text.c_str()).c_str();
        return outcome.substr(0, outcome.find('\n'));
      };
      const std::string id = eval("session_create('', 0, 1 == 0)").substr(8);
      // Each step's outcome, or for a list a text it holds.
      const struct {
        std::string expression;
        std::string outcome;
        bool holds;
      } steps[] = {
          {"session_attach('" + id + "', 1 == 1, 1 == 1, 1 == 0)", "bool: true", false},
          {"session_info('" + id + "').id", "string: " + id, false},
          {"session_listall()", "(string)" + id, true},
          {"session_listbyuser('')", "(string)" + id, true},
          {"session_destroy('" + id + "', 1 == 0)", "bool: true", false},
          {"session_curid()", "undef: ", false},
          {"session_info('" + id + "')", "undef: ", false},
      };
      for (const auto& step : steps) {
        const std::string outcome = eval(step.expression);
        const bool right = step.holds ? outcome.find(step.outcome) != std::string::npos : outcome == step.outcome;
        if (!right) failures = step.expression + " gave " + outcome.substr(0, 200);
      }
      request->Close(false, false);
      thread->SetRequest(nullptr);
    }
    return failures;
  }
};

TEST_F(SessionFuncStressTest, ParallelRequestsCreateListAndDestroySessions) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 150;
  GSessionManager& sessions = *engine_->GetSessionManager();
  // Sessions that stay for the whole run: every list holds them.
  std::vector<std::string> kept;
  for (int i = 0; i < 50; ++i) kept.push_back(sessions.Create(nullptr, 0)->GetId().c_str());
  std::vector<std::string> failures(kThreads);
  std::atomic<bool> done{false};
  std::atomic<int> short_lists{0};
  std::thread sweeper([&] {
    GThread::Current(true);
    while (!done.load()) {
      sessions.GC(false);
      if (sessions.ListAll()->GetList()->Count() < static_cast<int>(kept.size())) short_lists.fetch_add(1);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { failures[static_cast<size_t>(t)] = ServeRequests(kRounds); });
  for (std::thread& thread : threads) thread.join();
  done.store(true);
  sweeper.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  EXPECT_EQ(short_lists.load(), 0);
  EXPECT_EQ(sessions.ListAll()->GetList()->Count(), static_cast<int>(kept.size()));
}

}  // namespace
