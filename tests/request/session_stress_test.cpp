// Sessions under concurrent use: eight threads create, find, destroy, list
// and change sessions while another sweeps and expires them, and a request's
// binding changes while another thread describes the request. Run under
// ThreadSanitizer too; every loop is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/cache/c_ident.h"
#include "common/request/httpreq.h"
#include "common/request/session.h"

namespace {

constexpr int kSessionThreads = 8;
constexpr int kSessionRounds = 300;

TEST(SessionStress, ThreadsShareTheManagerWhileItSweeps) {
  GSessionManager manager;
  const refptr<IdentityNode> ann = new IdentityNode(5, "ann", "", "user", false);
  std::atomic<bool> done{false};
  std::atomic<int> found{0};
  std::thread sweeper([&] {
    for (int round = 0; !done.load() && round < 100000; ++round) {
      manager.GC(round % 10 == 0);
      manager.Expire(0);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kSessionThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int round = 0; round < kSessionRounds; ++round) {
        // Sessions with an identity are listed by user but not found: finding
        // one asks the engine's identity object, which there is none of here.
        const bool with_identity = round % 3 == 0;
        const refptr<GSession> session = manager.Create(with_identity ? ann.get() : nullptr, round % 5 - 1);
        const GStr cookie = session->GetId() + session->GetToken();
        for (int mode = 0; !with_identity && mode <= 2; ++mode) {
          if (manager.Find(cookie, mode)) found.fetch_add(1);
        }
        session->SaveUrl(GStr::Printf("/page%d.zml", round % 7), round % 4);
        session->AddRequestRecord(ZenItem::Number(round, 0).get(), session->NextRequestNumber());
        session->GetScope(false, false)->SetVar("n", ZenItem::Number(t, 0).get());
        if (!with_identity && round % 4 == 1) manager.Destroy(session->GetId());
        if (round % 16 == 0) {
          manager.ListAll();
          manager.ListByUser(t % 2 ? "ANN" : "");
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  done.store(true);
  sweeper.join();
  manager.GC(true);
  EXPECT_GT(found.load(), 0);
  EXPECT_LE(manager.GetCount(), static_cast<size_t>(kSessionThreads * kSessionRounds));
}

TEST(SessionStress, ARequestIsDescribedWhileItsBindingChanges) {
  GSessionManager manager;
  const refptr<GHttpRequest> request = new GHttpRequest(nullptr, false);
  std::vector<refptr<GSession>> sessions;
  for (int i = 0; i < 4; ++i) sessions.push_back(manager.Create(nullptr, 0));
  std::vector<refptr<IdentityNode>> identities;
  for (int i = 0; i < 4; ++i) identities.push_back(new IdentityNode(i + 1, GStr::Printf("user%d", i), "", "user", false));
  // The request has a session from the start, and the owner keeps changing
  // the binding until the reader has described the request a few hundred
  // times: on a loaded machine either thread may otherwise finish before
  // the other begins.
  request->SetSession(sessions[0].get(), false);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread owner([&] {
    for (int round = 0; round < 2000 || reads.load() < 300; ++round) {
      request->SetSession(sessions[round % sessions.size()].get(), false);
      request->GetIdentity(round % 5 == 0 ? nullptr : identities[round % identities.size()].get());
    }
    done.store(true);
  });
  int described = 0;
  while (!done.load()) {
    const refptr<ZenItem> info = request->GetInfo();
    if (info->GetNamedItem("session_id")) ++described;
    reads.fetch_add(1);
  }
  owner.join();
  EXPECT_EQ(described, reads.load());
  EXPECT_GE(described, 300);
}

}  // namespace
