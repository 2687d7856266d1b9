// Stored sessions under threads: requests create sessions (each inserting
// its row) and change them while sweeps write the changed ones back and
// delete the rows of destroyed ones, and the engine's first threads all ask
// for its session manager at once (one manager, one reload). Afterwards a
// forced sweep leaves the table holding exactly the live sessions, each
// with its latest record. SQLite is named by its driver's path, so the test
// needs no ODBC configuration.
#include <gtest/gtest.h>
#include <sqlext.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base/zendata.h"
#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbstmt.h"
#include "common/host/thread.h"
#include "common/request/session.h"
#include "tests/base/engine_fixture.h"
#include "tests/db/db_fixture.h"
#include "tests/temp_dir.h"

namespace {

// Worker threads and one sweeper are released together by a latch, so creation, destruction and
// forced sweeps overlap. Workers keep a reference to the sessions they made in lists of their own,
// destroyed ones included, and the main thread reads those lists once all threads are joined. One
// last forced sweep then settles the table, and the test compares the sessions not destroyed, the
// manager's count and the rows read through a separate database context.
constexpr int kStoredSessionThreads = 6;
constexpr int kStoredSessionRounds = 30;

using SessionStoreStress = EngineTest;

TEST_F(SessionStoreStress, SweepsAndRequestsKeepTheTableRight) {
  testing_support::TempDir dir("fennor_sessionstress_");
  const std::string connection_string =
      std::string("DRIVER=") + FENNOR_SQLITE3_ODBC_DRIVER + ";Database=" + (dir / "sessions.db") + ";Timeout=10000";
  testing_support::RunCommitted(connection_string,
                                {"CREATE TABLE session (session_id varchar(15) PRIMARY KEY, created varchar(19), "
                                 "last_used varchar(19), identity_id integer, session_data blob)"});
  global_->SetDefaultContextName("stress");
  ASSERT_TRUE(global_->GetDBContext(nullptr, connection_string.c_str(), false));
  global_->SetSessionTable(1);

  // Seven parties, the six workers and the sweeper, must arrive before one goes on. Without this
  // the first thread could finish making the manager before the others ask for it, and the race
  // under test would not occur.
  std::latch start(kStoredSessionThreads + 1);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::vector<refptr<GSession>>> made(kStoredSessionThreads);
  std::set<GSessionManager*> managers;
  std::mutex managers_lock;
  std::vector<std::thread> threads;
  for (int t = 0; t < kStoredSessionThreads; ++t) {
    threads.emplace_back([&, t] {
      GThread::Current(true);
      start.arrive_and_wait();
      try {
        GSessionManager* manager = global_->GetSessionManager();
        {
          std::lock_guard<std::mutex> hold(managers_lock);
          managers.insert(manager);
        }
        for (int round = 0; round < kStoredSessionRounds; ++round) {
          const refptr<GSession> session = manager->Create(nullptr, 0);
          session->SaveUrl(GStr::Printf("/t%d/r%d", t, round), 0);
          session->GetScope(false, false)->SetVar("round", ZenItem::Number(round).get());
          // Rounds 4, 9, 14, 19, 24 and 29 destroy their session right after changing it, so 6 of
          // 30 end and 24 stay live per thread.
          if (round % 5 == 4) manager->Destroy(session->GetId());
          // No lock is needed: the outer vector has its full size before the threads start, and a
          // thread appends to its own element alone.
          made[static_cast<size_t>(t)].push_back(session);
        }
      } catch (GFatalExc* failure) {
        GExcHolder hold(failure);
        failure->Handled();
        ADD_FAILURE() << failure->GetText().c_str();
        ++failures;
      }
    });
  }
  std::thread sweeper([&] {
    GThread::Current(true);
    start.arrive_and_wait();
    while (!done.load()) {
      try {
        global_->GetSessionManager()->GC(false, true);
      } catch (GFatalExc* failure) {
        GExcHolder hold(failure);
        failure->Handled();
        ADD_FAILURE() << failure->GetText().c_str();
        ++failures;
      }
    }
  });
  // The workers are joined before the sweeper is told to stop, so sweeps go on until the last
  // request is done. The assertion on failures waits for both joins, because returning with a
  // joinable std::thread would end the process.
  for (std::thread& thread : threads) thread.join();
  done.store(true);
  sweeper.join();
  ASSERT_EQ(failures.load(), 0);
  EXPECT_EQ(managers.size(), 1u) << "one manager for every thread";

  GSessionManager* manager = global_->GetSessionManager();
  manager->GC(false, true);
  std::set<std::string> live;
  for (const auto& sessions : made) {
    for (const refptr<GSession>& session : sessions) {
      if (session->IsDestroyed()) continue;
      EXPECT_FALSE(session->NeedsSaving()) << session->GetId().c_str();
      live.insert(session->GetId().c_str());
    }
  }
  // The product is taken first: 6 * 30 * 4 = 720, and 720 / 5 = 144 live sessions.
  EXPECT_EQ(live.size(), static_cast<size_t>(kStoredSessionThreads * kStoredSessionRounds * 4 / 5));
  EXPECT_EQ(manager->GetCount(), live.size());

  std::set<std::string> stored;
  refptr<GDBContext> reader = new GDBContext("reader", connection_string.c_str(), false);
  GDBConn* connection = reader->GetDBConn(nullptr, false, "");
  {
    GDBStmt statement(connection);
    statement.ExecDirect("SELECT session_id, session_data FROM session");
    while (statement.Fetch()) {
      const GStr id = statement.ReadData(1, SQL_VARCHAR, 0)->GetCStr();
      const refptr<ZenItem> data = statement.ReadData(2, SQL_LONGVARBINARY, 0);
      stored.insert(id.c_str());
      const refptr<GSession> session = manager->Find(id, GSessionManager::kLookUp);
      ASSERT_TRUE(session) << id.c_str();
      std::ostringstream record;
      session->Save(record);
      EXPECT_EQ(std::string(data->GetBinaryData(), static_cast<size_t>(data->GetBinaryLength())), record.str());
    }
  }
  connection->Commit();
  reader->ReleaseDBConn(connection, 0, false);
  // Equal sets rule out both a row left by a destroyed session and a live session without a row.
  EXPECT_EQ(stored, live);
}

}  // namespace
