// Database pages served on several threads at once: every row a zsql body
// writes is a fetch that books the thread's database wait on the request
// the thread serves, which the thread reads without its context's lock,
// while the housekeeping pass looks at every thread's request from its own
// thread under that lock. Each page must come back whole; run under
// ThreadSanitizer, an unguarded read of what another thread changes shows
// as a report.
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

constexpr int kZsqlPageThreads = 6;
constexpr int kZsqlPageRounds = 40;
constexpr int kZsqlRows = 60;

TEST(ZsqlRequestsStress, DatabasePagesOnSeveralThreadsBesideTheHousekeeping) {
  ServedApp app;
  std::string failure;
  ASSERT_TRUE(app.Start(&failure)) << failure;
  app.LogIn();
  testing_support::TempDir dir("fennor_zsqlstress_");
  const std::string connection_string =
      std::string("DRIVER=") + FENNOR_SQLITE3_ODBC_DRIVER + ";Database=" + (dir / "items.db");
  app.Engine().GetDBContext("items", connection_string.c_str(), false);
  std::string fill = "INSERT INTO items VALUES ";
  for (int row = 1; row <= kZsqlRows; ++row) {
    fill += (row > 1 ? ", (" : "(") + std::to_string(row) + ", 'item" + std::to_string(row) + "')";
  }
  testing_support::RunCommitted(connection_string, {"CREATE TABLE items (id INTEGER, name TEXT)", fill});
  app.Write("/items.zml", "<zsql dbcontext='items' query='SELECT id, name FROM items ORDER BY id'>$id:$name,</zsql>");
  std::string whole;
  for (int row = 1; row <= kZsqlRows; ++row) whole += std::to_string(row) + ":item" + std::to_string(row) + ",";

  std::atomic<bool> running{true};
  std::thread housekeeping([&] {
    while (running.load()) app.Engine().GC(false);
  });
  std::vector<std::string> first_failure(kZsqlPageThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kZsqlPageThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kZsqlPageRounds && first_failure[t].empty(); ++round) {
        const ServerAnswer answer = app.Get("/items.zml");
        if (answer.status != "200 OK" || answer.body != whole) first_failure[t] = answer.written;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  running.store(false);
  housekeeping.join();
  for (int t = 0; t < kZsqlPageThreads; ++t) {
    EXPECT_EQ(first_failure[t], "") << "thread " << t;
  }
}

}  // namespace
