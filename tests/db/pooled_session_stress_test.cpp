// Pages served on several threads at once share an SQLite context's pool:
// some change their connection's busy time-out with a lone PRAGMA, the
// others read it. Each reader must see the data source's own time-out,
// whichever connection the pool hands it, while the housekeeping pass
// closes idle connections beside them; run under ThreadSanitizer, an
// unguarded use of the pool shows as a report.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/host/global.h"
#include "tests/db/db_fixture.h"
#include "tests/request/ecb_host.h"
#include "tests/request/served_app.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::ServedApp;
using testing_support::ServerAnswer;

constexpr int kSessionPageThreads = 6;
constexpr int kSessionPageRounds = 40;

TEST(PooledSessionStress, PagesThatChangeTheirConnectionBesidePagesThatReadIt) {
  ServedApp app;
  std::string failure;
  ASSERT_TRUE(app.Start(&failure)) << failure;
  app.LogIn();
  testing_support::TempDir dir("fennor_sessionstress_");
  const std::string connection_string =
      std::string("DRIVER=") + FENNOR_SQLITE3_ODBC_DRIVER + ";Database=" + (dir / "app.db") + ";Timeout=5000";
  app.Engine().GetDBContext("app", connection_string.c_str(), false);
  testing_support::RunCommitted(connection_string, {"CREATE TABLE items (id INTEGER)"});
  app.Write("/set.zml", "<zsql dbcontext='app' query='PRAGMA busy_timeout = 1'/>set");
  app.Write("/read.zml", "<zsql dbcontext='app' query='SELECT timeout AS v FROM pragma_busy_timeout'>$v</zsql>");

  std::atomic<bool> running{true};
  std::thread housekeeping([&] {
    while (running.load()) app.Engine().GC(false);
  });
  std::vector<std::string> first_failure(kSessionPageThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kSessionPageThreads; ++t) {
    threads.emplace_back([&, t] {
      const bool sets = t % 2 == 0;
      for (int round = 0; round < kSessionPageRounds && first_failure[t].empty(); ++round) {
        const ServerAnswer answer = app.Get(sets ? "/set.zml" : "/read.zml");
        if (answer.status != "200 OK" || answer.body != (sets ? "set" : "5000")) first_failure[t] = answer.written;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  running.store(false);
  housekeeping.join();
  for (int t = 0; t < kSessionPageThreads; ++t) {
    EXPECT_EQ(first_failure[t], "") << "thread " << t;
  }
}

}  // namespace
