// PostgreSQL pages served on several threads through one pool: pages that
// only read, pages whose read hides a write (a function reached through
// attribute notation), and pages that commit a write in a ztransaction.
// The pooled connections turn from reading to writing and back between
// requests; whatever thread last used a connection, a hidden write is
// never kept, a committed one always is, and no connection is left inside
// a transaction. Run under ThreadSanitizer, an unguarded read of what
// another thread changes shows as a report.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/host/global.h"
#include "tests/db/db_fixture.h"
#include "tests/request/served_app.h"

namespace {

using testing_support::NumberRead;
using testing_support::ServedApp;
using testing_support::ServerAnswer;

constexpr int kPgPageThreads = 6;
constexpr int kPgPageRounds = 30;

TEST(PgReadPagesStress, HiddenWritesAreNeverKeptWhileOthersCommit) {
  const char* port = std::getenv("FENNOR_PG_PORT");
  ASSERT_TRUE(port && *port) << "no PostgreSQL server: FENNOR_PG_PORT is not set";
  // Test processes that run at once share the database.
  const std::string table = "read_pages_" + std::to_string(::getpid());
  const std::string source = std::string("DRIVER=") + FENNOR_PSQL_ODBC_DRIVER + ";Servername=127.0.0.1;Port=" +
                             port + ";Database=fennor_test;Username=postgres";
  testing_support::RunCommitted(
      source, {"DROP TABLE IF EXISTS " + table + " CASCADE",
               "CREATE TABLE " + table + " (id integer PRIMARY KEY, n integer)",
               "INSERT INTO " + table + " VALUES (1, 0), (2, 0)",
               "CREATE FUNCTION " + table + "_bump(r " + table + ") RETURNS integer AS $$ UPDATE " + table +
                   " SET n = n + 1 WHERE id = r.id RETURNING n $$ LANGUAGE sql"});
  ServedApp app;
  std::string failure;
  ASSERT_TRUE(app.Start(&failure)) << failure;
  app.LogIn();
  app.Engine().GetDBContext("pg", source.c_str(), false);
  // Each page and the body it must give.
  const struct {
    const char* path;
    std::string page;
    const char* body;
  } pages[] = {
      {"/read.zml", "<zsql dbcontext='pg' query='SELECT n FROM " + table + " WHERE id = 1'>$n</zsql>", "0"},
      {"/hidden.zml",
       "<zsql dbcontext='pg' query='SELECT r." + table + "_bump AS x FROM " + table + " r WHERE r.id = 1'>$x</zsql>",
       "1"},
      {"/commit.zml",
       "<ztransaction dbcontext='pg'>${db_execute('UPDATE " + table +
           " SET n = n + 1 WHERE id = 2', [dbcontext => 'pg'])}</ztransaction>",
       "1"},
  };
  for (const auto& page : pages) app.Write(page.path, page.page);

  std::vector<std::string> first_failure(kPgPageThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kPgPageThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kPgPageRounds && first_failure[t].empty(); ++round) {
        const auto& page = pages[static_cast<size_t>(t + round) % std::size(pages)];
        const ServerAnswer answer = app.Get(page.path);
        if (answer.status != "200 OK" || answer.body != page.body) first_failure[t] = page.path + answer.written;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kPgPageThreads; ++t) {
    EXPECT_EQ(first_failure[t], "") << "thread " << t;
  }
  // Every third request of each thread committed.
  int commits = 0;
  for (int t = 0; t < kPgPageThreads; ++t) {
    for (int round = 0; round < kPgPageRounds; ++round) commits += (t + round) % 3 == 2 ? 1 : 0;
  }
  EXPECT_EQ(NumberRead(source, "SELECT n FROM " + table + " WHERE id = 1"), 0) << "no hidden write kept";
  EXPECT_EQ(NumberRead(source, "SELECT n FROM " + table + " WHERE id = 2"), commits) << "every commit kept";
  EXPECT_EQ(NumberRead(source, "SELECT count(*) FROM pg_stat_activity a JOIN pg_locks l ON l.pid = a.pid "
                               "WHERE a.state LIKE 'idle in transaction%' AND l.relation = '" +
                                   table + "'::regclass"),
            0);
  testing_support::RunCommitted(source, {"DROP TABLE IF EXISTS " + table + " CASCADE"});
}

}  // namespace
