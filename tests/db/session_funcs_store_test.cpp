// The session built-ins on an engine that stores its sessions (SQLite and
// PostgreSQL, session table level 1) and reads its identities from the
// database: session_create inserts the row at once and binds the user of a
// known login, session_attach with renew makes the session new and changed,
// and a destroyed session's row goes at the next sweep.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/db/dbstmt.h"
#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "common/request/session.h"
#include "tests/db/ident_fixture.h"
#include "platform/clock.h"
#include "tests/request/ecb_host.h"
#include "tools/zeval_session.h"

namespace testing_support {
namespace {

class SessionFuncStoreTest : public IdentDbTest {
 protected:
  void SetUp() override {
    IdentDbTest::SetUp();
    Sql({"INSERT INTO ident VALUES (5, 'ann', NULL, 'user')", "DROP TABLE IF EXISTS session",
         "CREATE TABLE session (session_id varchar(15) PRIMARY KEY, created varchar(19), last_used varchar(19), "
         "identity_id integer, session_data " +
             std::string(GetParam() == Backend::kPostgres ? "bytea" : "blob") + ")"});
    ident_ = MakeIdent();
    global_->SetSessionTable(1);
    global_->SetNow(base_);
    session_ = std::make_unique<ZEvalSession>();
    server_.SetRequest("GET", "/page.zml", "");
    request_ = new GHttpRequest(server_.Block(), GThread::Current(true));
    GThread::Current(true)->SetRequest(request_.get());
  }

  void TearDown() override {
    session_.reset();
    request_ = nullptr;
    ident_ = nullptr;
    IdentDbTest::TearDown();
  }

  // The first line of the outcome of text in the request.
  std::string Eval(const std::string& text) {
    const std::string outcome = session_->Evaluate(text.c_str()).c_str();
    return outcome.substr(0, outcome.find('\n'));
  }

  // The session ids of the session table, in order.
  std::vector<std::string> StoredIds() const {
    std::vector<std::string> ids;
    refptr<GDBContext> context = new GDBContext("check", connection_string_.c_str(), false);
    GDBConn* connection = context->GetDBConn(nullptr, false, "");
    {
      GDBStmt statement(connection);
      statement.ExecDirect("SELECT session_id FROM session ORDER BY 1");
      while (statement.Fetch()) ids.push_back(statement.ReadData(1, SQL_VARCHAR, 0)->GetCStr().c_str());
    }
    connection->Commit();
    context->ReleaseDBConn(connection, 0, false);
    return ids;
  }

  const int64_t base_ = platform::NowSeconds() - 86400;
  refptr<GCIdentity> ident_;
  std::unique_ptr<ZEvalSession> session_;
  EcbHost server_;
  refptr<GHttpRequest> request_;
};

TEST_P(SessionFuncStoreTest, CreateStoresTheRowAndBindsTheUser) {
  const std::string created = Eval("session_create('ann', 30, 1 == 0)");
  ASSERT_EQ(created.substr(0, 8), "string: ") << created;
  const std::string id = created.substr(8);
  EXPECT_EQ(StoredIds(), std::vector<std::string>{id}) << "inserted at creation";
  ASSERT_TRUE(request_->GetIdentity());
  EXPECT_EQ(request_->GetIdentity()->GetLogin(), GStr("ann"));
  const std::string unknown = Eval("session_create('nobody', 0, 1 == 0)").substr(8);
  const struct {
    std::string expression;
    std::string outcome;
  } cases[] = {
      {"session_info('" + id + "').user", "string: ann"},
      {"typeof(session_info().user)", "string: undef"},
      {"session_listbyuser('ANN')", "list: ((string)" + id + ")"},
      {"session_listbyuser('')", "list: ((string)" + unknown + ")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.expression), c.outcome) << c.expression;
  EXPECT_EQ(StoredIds().size(), 2u);
}

TEST_P(SessionFuncStoreTest, RenewMakesTheSessionNewAndDestroyRemovesItsRow) {
  const std::string id = Eval("session_create('', 0, 1 == 0)").substr(8);
  const refptr<GSession> session = global_->GetSessionManager()->Find(id.c_str(), GSessionManager::kLookUp);
  ASSERT_TRUE(session);
  ASSERT_FALSE(session->IsChanged());
  global_->SetNow(base_ + 100);
  EXPECT_EQ(Eval("session_attach('" + id + "', 1 == 1, 1 == 0, 1 == 0)"), "bool: true");
  // The engine's clock is the one set here, unless the engine's own
  // threads read the real time meanwhile (statistics do): either way the
  // session counts as created at the engine's time of the renewal.
  EXPECT_GE(session->GetCreated(), base_ + 100);
  EXPECT_LE(session->GetCreated(), global_->GetNow());
  EXPECT_TRUE(session->IsChanged());
  EXPECT_EQ(Eval("session_destroy('" + id + "', 1 == 0)"), "bool: true");
  EXPECT_EQ(Eval("session_curid()"), "undef: ");
  global_->GetSessionManager()->GC(true, true);
  EXPECT_TRUE(StoredIds().empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, SessionFuncStoreTest, ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         BackendName);

}  // namespace
}  // namespace testing_support
