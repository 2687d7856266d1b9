// Stored sessions on real databases (SQLite and PostgreSQL, at session table
// levels 0, 1 and 2): the row inserted at creation, the sweep that writes
// changed sessions once idle for 30 s, a row deleted elsewhere, the busy
// and run-time limits, the reload (obsolete rows, other servers' rows,
// damaged records, URL numbers, the initializer on first lookup), database
// errors, and the forced flush of the engine's teardown.
#include <gtest/gtest.h>
#include <sqlext.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/base/datetime.h"
#include "common/base/exceptions.h"
#include "common/db/dbconn.h"
#include "common/db/dbcontext.h"
#include "common/db/dbstmt.h"
#include "common/host/global.h"
#include "common/request/session.h"
#include "tests/db/ident_fixture.h"
#include "tests/gstr_print.h"
#include "platform/clock.h"

namespace testing_support {
namespace {


// One row of the session table as the test reads it.
struct StoredRow {
  std::string id;
  std::string last_used;
  // Empty below level 2, where the table has no servername column and the query selects '' in its
  // place.
  std::string server;
  std::string data;
};

using StoreParam = std::tuple<Backend, int>;

// Most cases build a GSessionManager of their own on the stack instead of asking the engine for
// one, so they decide themselves when a reload or a sweep happens. The parameter pairs the backend
// with the session table level.
class SessionStoreTest : public DbTest, public ::testing::WithParamInterface<StoreParam> {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    connection_string_ = std::string("DSN=") + kSqliteDsn;
    if (backend() == Backend::kPostgres) {
      ASSERT_TRUE(OdbcEnv::PostgresRunning());
      const PostgresSchema schema = MakePostgresSchema("sessions_");
      connection_string_ = schema.connection_string;
      drop_schema_ = schema.drop;
    }
    const bool pg = backend() == Backend::kPostgres;
    // Level 0 keeps a table the engine must leave alone.
    const std::string server_column = level() == 2 ? "servername varchar(64), " : "";
    // The servername column exists at level 2 alone, so Rows and StoreRow choose their SQL by
    // level. Where it exists it comes first, which means an insert has to name its columns rather
    // than rely on their position.
    Sql({"DROP TABLE IF EXISTS session",
         "CREATE TABLE session (" + server_column + "session_id varchar(15) PRIMARY KEY, created " +
             (pg ? "timestamp" : "varchar(19)") + ", last_used " + (pg ? "timestamp" : "varchar(19)") +
             ", identity_id integer, session_data " + (pg ? "bytea" : "blob") + ")"});
    global_->SetDefaultContextName("appdb");
    ASSERT_TRUE(global_->GetDBContext(nullptr, connection_string_.c_str(), false));
    global_->SetSessionTable(level());
    // The clock is set last because the SQL and the context set up above may have moved it to the
    // real time.
    At(0);
  }

  // The engine time the tests count from: a day ago. Each new database
  // transaction sets the engine clock to the real time, which is therefore
  // never earlier than the test's times.
  const int64_t base_ = platform::NowSeconds() - 86400;

  void TearDown() override {
    // drop_schema_ stays empty for SQLite, which has no schema to remove. The drop runs through
    // the general PostgreSQL DSN, not through the connection string made for the schema itself.
    if (!drop_schema_.empty()) RunCommitted(std::string("DSN=") + kPostgresDsn, {drop_schema_});
    DbTest::TearDown();
  }

  Backend backend() const { return std::get<0>(GetParam()); }
  int level() const { return std::get<1>(GetParam()); }
  // Negative values give times before base_. Any database work between this call and the code
  // under test can move the clock again, so cases call it directly before the sweep or reload that
  // depends on it.
  void At(int64_t seconds) { global_->SetNow(base_ + seconds); }
  void Sql(const std::vector<std::string>& statements) const { RunCommitted(connection_string_, statements); }

  std::string TimeText(int64_t seconds) const {
    GDateTime time;
    time.SetUnixTime(base_ + seconds, false);
    return time.Format(nullptr, 0).c_str();
  }

  // Runs body on a connection of a context of the test's own and commits.
  template <typename Body>
  void OnConnection(Body&& body) const {
    // A separate context keeps the test's own reads and writes out of the default context's count
    // of connections in use, on which the sweep's busy limit depends.
    refptr<GDBContext> setup = new GDBContext("setup", connection_string_.c_str(), false);
    GDBConn* connection = setup->GetDBConn(nullptr, false, "");
    {
      // The inner block ends the statement before its connection is committed and handed back.
      GDBStmt statement(connection);
      body(statement);
    }
    connection->Commit();
    setup->ReleaseDBConn(connection, 0, false);
  }

  // The rows of the table, by id.
  std::vector<StoredRow> Rows() const {
    std::vector<StoredRow> rows;
    OnConnection([&](GDBStmt& statement) {
      // Both queries return four columns in the same order, so the reading loop below needs no
      // branch on the level. Sorting by id lets cases compare rows by index.
      statement.ExecDirect(level() == 2
                               ? "SELECT session_id, last_used, servername, session_data FROM session ORDER BY 1"
                               : "SELECT session_id, last_used, '', session_data FROM session ORDER BY 1");
      while (statement.Fetch()) {
        StoredRow row;
        row.id = statement.ReadData(1, SQL_VARCHAR, 0)->GetCStr().c_str();
        row.last_used = statement.ReadData(2, SQL_VARCHAR, 0)->GetCStr().c_str();
        row.server = statement.ReadData(3, SQL_VARCHAR, 0)->GetCStr().c_str();
        const refptr<ZenItem> data = statement.ReadData(4, SQL_LONGVARBINARY, 0);
        // The item may have no data pointer, so an empty string stands in for it; the length is
        // then expected to be 0.
        row.data.assign(data->GetBinaryData() ? data->GetBinaryData() : "", static_cast<size_t>(data->GetBinaryLength()));
        rows.push_back(row);
      }
    });
    return rows;
  }
  // Reads the whole table again on each call, so it sees what has been committed by then, and it
  // uses a new connection, which can move the engine clock. A missing row fails the test but still
  // returns an empty row, so the caller goes on.
  StoredRow RowOf(const GStr& id) const {
    for (const StoredRow& row : Rows()) {
      if (row.id == id.c_str()) return row;
    }
    ADD_FAILURE() << "no row " << id.c_str();
    return StoredRow();
  }

  // Stores a row written by hand: the record, last used at the time, of
  // the server (level 2; "" for NULL).
  void StoreRow(const std::string& id, const std::string& record, int64_t last_used,
                const std::string& server = std::string()) const {
    OnConnection([&](GDBStmt& statement) {
      const std::string time = "'" + TimeText(last_used) + "'";
      std::string columns = "session_id, created, last_used, identity_id, session_data";
      std::string values = "'" + id + "', " + time + ", " + time + ", 0, ?";
      if (level() == 2) {
        columns += ", servername";
        values += server.empty() ? ", NULL" : ", '" + server + "'";
      }
      statement.Prepare(("INSERT INTO session (" + columns + ") VALUES (" + values + ")").c_str());
      // The record is sent while the statement runs. Execute stops with SQL_NEED_DATA, the first
      // ParamData asks for the one parameter, PutData supplies it, and the second ParamData
      // completes the insert and ends the loop.
      statement.BindParameterAtExec(1, SQL_C_BINARY, nullptr, static_cast<SQLLEN>(record.size()));
      ASSERT_EQ(statement.Execute(), SQL_NEED_DATA);
      SQLPOINTER token = nullptr;
      while (statement.ParamData(&token) == SQL_NEED_DATA) {
        statement.PutData(record.data(), static_cast<SQLLEN>(record.size()));
      }
    });
  }

  // A record as the engine writes it: no identity, host, times, timeout,
  // counter, token, the saved URLs and one scope variable "v".
  std::string Record(const std::string& separator, const std::vector<std::pair<std::string, int>>& urls) {
    std::ostringstream record;
    record << "0:10.0.0.7" << '\0' << base_ << separator << base_ << ",0,3#tok" << '\0' << urls.size() << '{';
    for (const auto& [url, number] : urls) record << url << '\0' << number << '#';
    record << '}';
    const refptr<GTSScope> scope = new GTSScope("session", false, false, true);
    scope->SetVar("v", ZenItem::String("kept").get());
    scope->WriteVars(record);
    return record.str();
  }

  // The manager's record of the session, as Save writes it.
  static std::string Saved(GSession& session) {
    std::ostringstream out;
    session.Save(out);
    return out.str();
  }

  std::string connection_string_;
  // The SQL that removes the PostgreSQL schema, kept from SetUp for TearDown.
  std::string drop_schema_;
};

TEST_P(SessionStoreTest, CreationInsertsTheRowAtOnce) {
  GSessionManager manager;
  const refptr<GSession> session = manager.Create(nullptr, 20);
  // No sweep has run, so a row found below can come from Create alone, and the new session has
  // nothing left to write.
  EXPECT_FALSE(session->IsChanged());
  const std::vector<StoredRow> rows = Rows();
  if (level() == 0) {
    EXPECT_TRUE(rows.empty()) << "nothing is written at level 0";
    return;
  }
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, session->GetId().c_str());
  EXPECT_EQ(rows[0].last_used, TimeText(0));
  EXPECT_EQ(rows[0].server, level() == 2 ? manager.GetServerName().c_str() : "");

  // The copy starts with placeholder arguments, so the token, timeout and creation time checked
  // below must come from the stored record.
  const refptr<GSession> copy = new GSession("x", "", nullptr, 0);
  std::istringstream in(rows[0].data);
  uint32_t highest = 0;
  ASSERT_TRUE(copy->Load(in, &highest));
  EXPECT_EQ(copy->GetToken(), session->GetToken());
  EXPECT_EQ(copy->GetTimeout(), 20);
  EXPECT_EQ(copy->GetCreated(), base_);
}

TEST_P(SessionStoreTest, ChangedSessionsAreWrittenOnceIdleFor30Seconds) {
  GSessionManager manager;
  const refptr<GSession> session = manager.Create(nullptr, 0);
  At(5);
  // The touch moves the last use to second 5, and the idle time counts from there: 34 - 5 = 29 s
  // is too early, while 35 - 5 = 30 s is enough. Saving the URL marks the session changed.
  ASSERT_TRUE(manager.Find(session->GetId(), GSessionManager::kTouch));
  const uint32_t number = session->SaveUrl("/page?a=1", 0);
  const std::string inserted = level() > 0 ? RowOf(session->GetId()).data : std::string();

  At(34);
  manager.GC(false);
  EXPECT_TRUE(session->IsChanged()) << "used 29 s ago: not yet";
  if (level() > 0) {
    EXPECT_EQ(RowOf(session->GetId()).data, inserted);
  }

  // Set again because reading the row above opened a connection.
  At(35);
  manager.GC(false);
  if (level() == 0) {
    EXPECT_TRUE(session->IsChanged()) << "nothing is written at level 0";
    EXPECT_TRUE(Rows().empty());
    return;
  }
  EXPECT_FALSE(session->IsChanged());
  const StoredRow row = RowOf(session->GetId());
  // The row holds the time of the last use, not the time of the sweep that wrote it.
  EXPECT_EQ(row.last_used, TimeText(5));
  EXPECT_EQ(row.data, Saved(*session));
  EXPECT_NE(row.data.find(std::string("/page?a=1") + '\0' + std::to_string(number) + '#'), std::string::npos);

  // A change of the scope alone is written too.
  session->GetScope(false, false)->SetVar("colour", ZenItem::String("blue").get());
  At(70);
  manager.GC(false);
  EXPECT_NE(RowOf(session->GetId()).data.find("colour"), std::string::npos);
}

TEST_P(SessionStoreTest, ARowDeletedElsewhereEndsItsSession) {
  if (level() == 0) GTEST_SKIP() << "no rows at level 0";
  GSessionManager manager;
  const refptr<GSession> gone = manager.Create(nullptr, 0);
  const refptr<GSession> kept = manager.Create(nullptr, 0);
  Sql({"DELETE FROM session WHERE session_id = '" + std::string(gone->GetId().c_str()) + "'"});
  // Both sessions are changed so that the sweep has something to write for them; it is in writing
  // that it meets the missing row.
  gone->SaveUrl("/a", 0);
  kept->SaveUrl("/b", 0);
  At(31);
  manager.GC(false);
  EXPECT_TRUE(gone->IsDestroyed());
  EXPECT_FALSE(kept->IsDestroyed());
  // Find refuses a destroyed session at once, although the manager still holds and counts it until
  // the next sweep.
  EXPECT_EQ(manager.Find(gone->GetId(), GSessionManager::kLookUp), nullptr);
  EXPECT_EQ(manager.GetCount(), 2u) << "it leaves at the next sweep";
  manager.GC(false);
  EXPECT_EQ(manager.GetCount(), 1u);
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows()[0].id, kept->GetId().c_str());
}

TEST_P(SessionStoreTest, DestroyedSessionsLoseTheirRows) {
  GSessionManager manager;
  const refptr<GSession> ended = manager.Create(nullptr, 0);
  const refptr<GSession> live = manager.Create(nullptr, 0);
  ASSERT_TRUE(manager.Destroy(ended->GetId()));
  // The clock is not moved forward first: a destroyed session leaves without the 30 s wait that
  // applies to writing changed ones. At level 0 it leaves memory although there is no row to
  // delete.
  manager.GC(false);
  EXPECT_EQ(manager.GetCount(), 1u) << "level " << level();
  const std::vector<StoredRow> rows = Rows();
  ASSERT_EQ(rows.size(), level() == 0 ? 0u : 1u);
  if (level() > 0) {
    EXPECT_EQ(rows[0].id, live->GetId().c_str());
  }
}

TEST_P(SessionStoreTest, HalfTheConnectionsOutPutsTheDatabasePassOff) {
  if (level() == 0) GTEST_SKIP() << "no database pass at level 0";
  GSessionManager manager;
  const refptr<GSession> session = manager.Create(nullptr, 0);
  const refptr<GSession> ended = manager.Create(nullptr, 0);
  session->SaveUrl("/a", 0);
  manager.Destroy(ended->GetId());
  const refptr<GDBContext> context = global_->GetDefaultDBContext();
  std::vector<GDBConn*> out;
  // Exactly half the limit is enough to hold the pass back; with a limit of 10 that is five
  // connections. Returning one of them below brings the count under half, and the same sweep then
  // does its work.
  for (int i = 0; i < context->GetConnectionsLimit() / 2; ++i) out.push_back(context->GetDBConn(nullptr, false, ""));
  // Connections set the engine clock: each sweep sets it again.
  At(31);
  manager.GC(false);
  EXPECT_TRUE(session->IsChanged()) << "still marked";
  // The destroyed session stays counted as well, since it leaves the manager together with its
  // row, and rows are not deleted while the pass is off.
  EXPECT_EQ(manager.GetCount(), 2u);
  EXPECT_EQ(Rows().size(), 2u);

  context->ReleaseDBConn(out.back(), -1, false);
  out.pop_back();
  At(31);
  manager.GC(false);
  EXPECT_FALSE(session->IsChanged());
  EXPECT_EQ(manager.GetCount(), 1u);
  EXPECT_EQ(Rows().size(), 1u);

  // Forced, the busy connections do not count, nor does a recent use.
  out.push_back(context->GetDBConn(nullptr, false, ""));
  session->SaveUrl("/b", 0);
  At(32);
  manager.GC(false, true);
  EXPECT_FALSE(session->IsChanged());
  EXPECT_NE(RowOf(session->GetId()).data.find("/b"), std::string::npos);
  for (GDBConn* connection : out) context->ReleaseDBConn(connection, -1, false);
}

TEST_P(SessionStoreTest, WritingStopsOnceTheRunPasses30SecondsUnlessForced) {
  if (level() == 0) GTEST_SKIP() << "no database pass at level 0";
  GSessionManager manager;
  std::vector<refptr<GSession>> sessions;
  for (int i = 0; i < 3; ++i) {
    // Create inserts a row, and that transaction sets the clock to the real time. Without the
    // reset the later sessions would count as used about a day after base_, and At(31) would not
    // make them idle.
    At(0);
    sessions.push_back(manager.Create(nullptr, 0));
    sessions.back()->SaveUrl("/x", 0);
  }
  At(31);
  int asked = 0;
  // The callback gives the run time in milliseconds and is asked after a session is written. The
  // first write is followed by 29000, which lets the sweep go on, the second by 30001, which is
  // past the limit, so two are written and one is left for a later sweep.
  manager.GC(false, false, [&] {
    ++asked;
    return asked == 1 ? int64_t{29000} : int64_t{30001};
  });
  const auto unwritten = [&] {
    return std::count_if(sessions.begin(), sessions.end(), [](const refptr<GSession>& s) { return s->IsChanged(); });
  };
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(unwritten(), 1);
  manager.GC(false, true, [] { return int64_t{99999}; });
  EXPECT_EQ(unwritten(), 0) << "forced: the run time does not count";
}

TEST_P(SessionStoreTest, ReloadSkipsADamagedRecordAndLoadsTheRest) {
  if (level() == 0) GTEST_SKIP() << "nothing to reload at level 0";
  StoreRow("aaaaaaaaaaaaaaa", Record(",", {{"/one", 41}, {"/two", 57}}), -60);
  StoreRow("bbbbbbbbbbbbbbb", Record(";", {{"/three", 90}}), -60);
  StoreRow("ccccccccccccccc", Record(",", {}), -60);
  // An empty record cannot be loaded either, so of the four rows the first and the third remain,
  // which gives the count of 2.
  StoreRow("ddddddddddddddd", "", -60);

  GSessionManager manager;
  manager.Reload();
  EXPECT_EQ(manager.GetCount(), 2u);
  const refptr<GSession> first = manager.Find("aaaaaaaaaaaaaaa", GSessionManager::kLookUp);
  ASSERT_TRUE(first);
  EXPECT_EQ(manager.Find("bbbbbbbbbbbbbbb", GSessionManager::kLookUp), nullptr) << "';' for ','";
  EXPECT_EQ(first->FetchUrl(57), "/two");
  EXPECT_EQ(first->GetHost(), "10.0.0.7");
  EXPECT_EQ(first->GetToken(), "tok");
  EXPECT_EQ(first->GetRequestCount(), 3u);
  EXPECT_EQ(first->GetScope(false, false)->GetVar("v", -1)->GetCStr(), "kept");
  EXPECT_FALSE(first->IsChanged());
  // The highest number among the loaded records is 57. The 90 belongs to the damaged record and
  // does not count. This call takes 58 itself, so the URL saved next gets 59.
  EXPECT_EQ(global_->NextSerial(), 58u) << "numbers continue above the highest stored one";
  EXPECT_EQ(first->SaveUrl("/new", 0), 59u);
}

TEST_P(SessionStoreTest, ReloadedSessionsRunTheirInitializerOnFirstLookup) {
  if (level() == 0) GTEST_SKIP() << "nothing to reload at level 0";
  StoreRow("aaaaaaaaaaaaaaa", Record(",", {}), -60);
  GSessionManager manager;
  manager.Reload();
  ASSERT_EQ(manager.GetCount(), 1u);
  const refptr<GSession> session = manager.Find("aaaaaaaaaaaaaaa", GSessionManager::kLookUp);
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->IsInitialised()) << "a plain look-up runs it";
  // The row's last_used column says 60 s before base_, while the record inside it says base_. The
  // expected value shows that the session takes its time from the record and that kLookUp does not
  // replace it.
  EXPECT_EQ(session->GetLastUsed(), base_) << "and leaves the session untouched";
}

TEST_P(SessionStoreTest, ReloadDeletesObsoleteRowsAndReadsOnlyThisServersRows) {
  if (level() == 0) GTEST_SKIP() << "nothing to reload at level 0";
  GSessionManager manager;
  const std::string here = manager.GetServerName().c_str();
  // 10080 minutes are 604800 s. The first row below is 60 s beyond that age and is deleted; the
  // second is 60 s short of it and stays.
  const int64_t week = 10080 * 60;
  StoreRow("old000000000000", Record(",", {}), -week - 60, "elsewhere");
  StoreRow("new000000000000", Record(",", {}), -week + 60, here);
  StoreRow("null00000000000", Record(",", {}), -60);
  StoreRow("other0000000000", Record(",", {}), -60, "elsewhere");
  // A new connection sets the engine clock.
  At(0);
  manager.Reload();

  std::vector<std::string> stored;
  for (const StoredRow& row : Rows()) stored.push_back(row.id);
  EXPECT_EQ(stored, (std::vector<std::string>{"new000000000000", "null00000000000", "other0000000000"}))
      << "the row older than the age limit goes, whatever its server";
  EXPECT_TRUE(manager.Find("new000000000000", GSessionManager::kLookUp));
  EXPECT_TRUE(manager.Find("null00000000000", GSessionManager::kLookUp));
  // The other server's row is still in the table at both levels; what differs is whether the
  // reload makes a session of it.
  EXPECT_EQ(manager.Find("other0000000000", GSessionManager::kLookUp) != nullptr, level() == 1)
      << "level 2 reads only this server's rows and rows without a server";
}

TEST_P(SessionStoreTest, SessionsSurviveTheEngine) {
  // The engine's manager reloads the table; its teardown writes every
  // changed session, also one used a moment ago.
  GSessionManager* manager = global_->GetSessionManager();
  // The reload's connection set the engine clock.
  At(0);
  const refptr<GSession> session = manager->Create(nullptr, 0);
  // The id and the URL number are copied out because the manager is not to be used once the engine
  // is reset, and both are needed to look for the session in the next engine.
  const GStr id = session->GetId();
  const uint32_t number = session->SaveUrl("/kept", 0);
  session->GetScope(false, false)->SetVar("colour", ZenItem::String("green").get());
  global_.reset();
  StartEngine();
  // The new engine is given the context and the table level again before its session manager is
  // first asked for, because that first request triggers the reload.
  global_->SetDefaultContextName("appdb");
  ASSERT_TRUE(global_->GetDBContext(nullptr, connection_string_.c_str(), false));
  global_->SetSessionTable(level());
  At(1);
  const refptr<GSession> again = global_->GetSessionManager()->Find(id, GSessionManager::kLookUp);
  if (level() == 0) {
    EXPECT_EQ(again, nullptr);
    return;
  }
  ASSERT_TRUE(again);
  EXPECT_EQ(again->FetchUrl(number), "/kept");
  EXPECT_EQ(again->GetScope(false, false)->GetVar("colour", -1)->GetCStr(), "green");
  // A serial at or below the stored number could give a new URL the number of one the session
  // already holds.
  EXPECT_GT(global_->NextSerial(), number);
}

TEST_P(SessionStoreTest, DatabaseErrorsReachTheCaller) {
  if (level() == 0) GTEST_SKIP() << "no database work at level 0";
  // The table is dropped before the manager does anything, so the insert in Create is the first
  // statement to fail.
  Sql({"DROP TABLE session"});
  GSessionManager manager;
  GExcHolder failure = Catch([&] { manager.Create(nullptr, 0); });
  ASSERT_TRUE(failure);
  EXPECT_TRUE(dynamic_cast<GSQLExc*>(failure.get()));
  failure->Handled();
  EXPECT_EQ(manager.GetCount(), 0u) << "no session without its row";

  failure = Catch([&] { manager.Reload(); });
  ASSERT_TRUE(failure);
  EXPECT_TRUE(dynamic_cast<GSQLExc*>(failure.get()));
  failure->Handled();

  // The engine's manager is made here, on first request, and its reload meets the same missing
  // table; the call still has to return a manager.
  EXPECT_TRUE(global_->GetSessionManager()) << "a failed reload leaves the engine its manager";
}

TEST_P(SessionStoreTest, AFailedUpdateKeepsTheSessionsMarked) {
  if (level() == 0) GTEST_SKIP() << "no database work at level 0";
  GSessionManager manager;
  const refptr<GSession> session = manager.Create(nullptr, 0);
  session->SaveUrl("/a", 0);
  // Dropped after the creation, so the insert succeeds and the sweep's update is what fails. The
  // clock is set afterwards because this statement opens a connection of its own.
  Sql({"DROP TABLE session"});
  At(31);
  GExcHolder failure = Catch([&] { manager.GC(false); });
  ASSERT_TRUE(failure);
  EXPECT_TRUE(dynamic_cast<GSQLExc*>(failure.get()));
  failure->Handled();
  // The mark has to outlast the failed write, since a sweep passes over unchanged sessions and the
  // saved URL would otherwise never reach the table.
  EXPECT_TRUE(session->IsChanged()) << "written by a later sweep";
}

// Joins the backend's text and the level, for example a name ending in Level2. GoogleTest needs
// the names to be unique and made of letters, digits and underscores.
std::string StoreName(const ::testing::TestParamInfo<StoreParam>& info) {
  return std::string(BackendText(std::get<0>(info.param))) + "Level" + std::to_string(std::get<1>(info.param));
}

// Two backends times three levels give six runs of a case; many cases skip their level 0 runs.
INSTANTIATE_TEST_SUITE_P(Backends, SessionStoreTest,
                         ::testing::Combine(::testing::Values(Backend::kSqlite, Backend::kPostgres),
                                            ::testing::Values(0, 1, 2)),
                         StoreName);

}  // namespace
}  // namespace testing_support
