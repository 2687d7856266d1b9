// Record pages served on several threads at once on PostgreSQL: each
// request creates a record and updates it, on connections the pool hands
// from thread to thread together with the prepared statements they keep.
// Every record must be stored with its update; run under ThreadSanitizer,
// an unguarded use of a connection's statements by two threads shows as a
// report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/host/global.h"
#include "tests/db/db_fixture.h"
#include "tests/request/ecb_host.h"
#include "tests/request/served_app.h"

namespace {

using testing_support::ServedApp;
using testing_support::ServerAnswer;

constexpr int kRecordPageThreads = 6;
constexpr int kRecordPageRounds = 25;

TEST(RecordPagesStress, CreateAndUpdateOnSeveralThreadsThroughThePool) {
  const char* port = std::getenv("FENNOR_PG_PORT");
  ASSERT_TRUE(port && *port) << "no PostgreSQL server: FENNOR_PG_PORT is not set";
  ServedApp app;
  std::string failure;
  ASSERT_TRUE(app.Start(&failure)) << failure;
  app.LogIn();
  const std::string connection_string = std::string("DRIVER=") + FENNOR_PSQL_ODBC_DRIVER +
                                        ";Servername=127.0.0.1;Port=" + port +
                                        ";Database=fennor_test;Username=postgres;BoolsAsChar=0";
  const std::string table = "stress_recs_" + std::to_string(::getpid());
  testing_support::RunCommitted(connection_string, {"DROP TABLE IF EXISTS " + table,
                                                    "CREATE TABLE " + table +
                                                        " (code varchar(20) primary key, title varchar(20))"});
  app.Engine().GetDBContext("recs", connection_string.c_str(), false);
  const std::string options = "[commit => true, dbcontext => 'recs', use_current_transaction => false]";
  app.Write("/rec.zml", "${db_create_record('" + table + "', [code => input::code, title => 'a'], " + options +
                            ")}${db_update_record('" + table + "', [code => input::code, title => 'b'], " +
                            options + ")}");

  std::vector<std::string> first_failure(kRecordPageThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kRecordPageThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRecordPageRounds && first_failure[t].empty(); ++round) {
        const ServerAnswer answer = app.Get("/rec.zml", "code=t" + std::to_string(t) + "r" + std::to_string(round));
        if (answer.status != "200 OK" || answer.body != "truetrue") first_failure[t] = answer.written;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kRecordPageThreads; ++t) {
    EXPECT_EQ(first_failure[t], "") << "thread " << t;
  }
  EXPECT_EQ(testing_support::NumberRead(connection_string, "SELECT COUNT(*) FROM " + table + " WHERE title = 'b'"),
            kRecordPageThreads * kRecordPageRounds);
  testing_support::RunCommitted(connection_string, {"DROP TABLE " + table});
}

}  // namespace
