// The application parameters and error texts loaded from the engine's own
// tables on SQLite and PostgreSQL: the "param" table over the registry, the
// per-identity tables, the "errors" table by language, the texts coded
// messages take from it, the failures that keep the values in use, and (on
// the scripted driver) an application data file that keeps the table unread.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/cache/c_errors.h"
#include "common/cache/c_param.h"
#include "common/cache/cache.h"
#include "common/request/httpreq.h"
#include "tests/db/db_fixture.h"
#include "tests/db/odbc2.h"
#include "tests/reg_lines.h"

namespace testing_support {
namespace {

// The calling thread serves a request of its own for the life of the
// object (the thread's stand-alone request keeps values other tests set).
class OwnRequest {
 public:
  // Hands the thread a bare pointer while request_ holds the reference, so the request lives at
  // least as long as this object. Declare one before any lookup that goes through the thread's
  // request, such as Param().
  OwnRequest() : request_(new GHttpRequest(GThread::Current(true), false)) {
    GThread::Current(true)->SetRequest(request_.get());
  }
  // The body runs before request_ is released, so the thread lets go of the request while it still
  // exists.
  ~OwnRequest() { GThread::Current(true)->SetRequest(nullptr); }
  // Not copyable: the end of a copy would take the request off the thread while the first object
  // still counts on it.
  OwnRequest(const OwnRequest&) = delete;
  OwnRequest& operator=(const OwnRequest&) = delete;
  GHttpRequest* operator->() const { return request_.get(); }

 private:
  refptr<GHttpRequest> request_;
};

// The engine's tables have fixed names, and the test processes share one
// PostgreSQL database: a test holds this lock, on a connection of its own,
// while it uses them there.
class SharedTablesLock {
 public:
  // pg_advisory_lock waits until no other session holds the same number, so each process must ask
  // for the same one. The lock belongs to the PostgreSQL session: no unlock statement is needed,
  // and the connection has to stay open as long as the tables are in use.
  SharedTablesLock() {
    // EXPECT and not ASSERT, because a constructor cannot hold the return that ASSERT makes. After
    // a failure the test is marked failed but runs on without the lock.
    EXPECT_EQ(SQL_SUCCESS, connection_.Connect(kPostgresDsn)) << Describe(connection_.Errors());
    Odbc2Statement statement(connection_);
    EXPECT_TRUE(SQL_SUCCEEDED(statement.ExecDirect("SELECT pg_advisory_lock(2900)")))
        << Describe(statement.Errors());
  }

 private:
  // Declared before connection_, whose initializer takes it; members end in reverse order, so the
  // connection goes first.
  Odbc2Env env_;
  Odbc2Connection connection_{env_};
};

// The parameter is the data source a TEST_P runs on. The TEST_F cases below share the fixture but
// have no parameter: they must not call GetParam() and name their source to UseApp themselves.
class AppTablesTest : public DbTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // The default context "app" on the data source, and the registry's
  // "Param" subkey with the value lines.
  void UseApp(const char* source, const std::string& params = "") {
    // Compared as std::string, since two const char* would compare addresses. The lock is taken
    // once per test: a second one from another connection would wait for the first, which this
    // same test holds, and never return.
    if (std::string(source) == kPostgresDsn && !shared_tables_) shared_tables_ = std::make_unique<SharedTablesLock>();
    source_ = source;
    // The text in params follows the Param key's heading directly, so its lines become values of
    // that key; with the default it stays empty.
    UseRegistry(ContextSection("app", std::string("\"Database Source\"=\"") + source + "\"\n") +
                "[HKEY_LOCAL_MACHINE\\" + kEngineKey + "\\Param]\n" + params + "\n");
    global_->SetRegKey(kEngineKey);
    global_->SetDefaultContextName("app");
  }

  // Runs the statements on the data source and commits.
  void Run(const std::vector<std::string>& statements) { RunCommitted(std::string("DSN=") + source_, statements); }

  // The engine's parameter of the name for the calling thread's request,
  // or "(none)".
  static std::string Param(const char* name) {
    // Static, so that a lambda without captures can call it inside Catch. An error raised by a
    // reload passes through to the caller.
    const refptr<ZenItem> value = GThread::Current(true)->GetRequest()->GetParam(name);
    return value ? value->GetCStr().c_str() : "(none)";
  }

  std::string source_;
  // Released when the fixture is destroyed, after TearDown, so the lock covers the clean-up too.
  std::unique_ptr<SharedTablesLock> shared_tables_;
};

// Names from both sources are folded to lower case: "Debug" is found as "debug", while a lookup of
// "Mixed" is not folded and finds nothing. 'Mixed ' and 'MIXED' therefore meet in one entry, where
// the later row wins. A table value beats the registry's and loses its trailing blanks, and the
// 1503 characters of 'long' arrive whole.
TEST_P(AppTablesTest, TheParamTableOverTheRegistry) {
  UseApp(GetParam(), Text("Debug", "registry") + Text("shared", "registry"));
  Run({"DROP TABLE IF EXISTS param", "CREATE TABLE param (name char(20), value varchar(2000))",
       "INSERT INTO param VALUES ('shared', 'database  ')", "INSERT INTO param VALUES ('Mixed ', 'first')",
       "INSERT INTO param VALUES ('MIXED', 'second')",
       "INSERT INTO param VALUES ('long', '" + std::string(1500, 'v') + "end')"});
  // The tables are created before this call, which lists them and leaves a placeholder under each
  // name; InitParameters then puts the loaded object in its place, as the last check shows.
  global_->InitAllTables();
  global_->InitParameters();
  const OwnRequest request;
  const struct {
    const char* name;
    std::string value;
  } cases[] = {
      {"debug", "registry"},
      {"shared", "database"},
      {"mixed", "second"},
      {"Mixed", "(none)"},
      {"long", std::string(1500, 'v') + "end"},
  };
  for (const auto& c : cases) EXPECT_EQ(Param(c.name), c.value) << c.name;
  // The single param table does not count as the per-identity tables.
  EXPECT_FALSE(global_->HasParamTables());
  EXPECT_EQ(global_->GetCache()->GetObj("param", nullptr, nullptr, true).get(), global_->GetParams().get()) << "the listing's placeholder is replaced";
}

TEST_P(AppTablesTest, ABusyWaitRowChangesTheBusyWait) {
  UseApp(GetParam());
  Run({"DROP TABLE IF EXISTS param", "CREATE TABLE param (name varchar(40), value varchar(40))"});
  global_->InitAllTables();
  global_->InitParameters();
  const OwnRequest request;
  // The first two steps of a call still executing: spinning at first, or
  // sleeping from the start when the row says 0.
  const struct {
    // The values of the one row to insert, or null to leave the table empty.
    const char* row;
    std::vector<int> sleeps;
  } cases[] = {
      {nullptr, {}},
      {"'db_max_busywait', '0'", {0, 0}},
  };
  for (const auto& c : cases) {
    Run({"DELETE FROM param"});
    if (c.row) Run({std::string("INSERT INTO param VALUES (") + c.row + ")"});
    // The rows changed behind the cache's back; the mark has them read again, else the second case
    // would still see the first one's values.
    global_->GetCache()->SetDirty("param");
    FakeClock clock;
    // A new wait on a new clock for each case, so that the steps and sleeps of the former one do
    // not count. Without a row two steps record no sleep; with '0' they record two sleeps of 0.
    GDBBusyWait wait(nullptr, clock);
    wait.Wait();
    wait.Wait();
    EXPECT_EQ(clock.sleeps(), c.sleeps) << (c.row ? c.row : "no row");
  }
}

TEST_P(AppTablesTest, AVanishedTableRaisesItsErrorAndKeepsTheValues) {
  UseApp(GetParam());
  Run({"DROP TABLE IF EXISTS param", "CREATE TABLE param (name varchar(40), value varchar(40))",
       "INSERT INTO param VALUES ('debug', '1')"});
  global_->InitAllTables();
  global_->InitParameters();
  const OwnRequest request;
  // Makes sure the value is loaded while the table exists, so that there is something to keep.
  ASSERT_EQ(Param("debug"), "1");
  Run({"DROP TABLE param"});
  global_->GetCache()->SetDirty("param");
  // A value other than 0 or 1, so that resetting the flag to a fixed state instead of restoring it
  // would show.
  request->SetInternalWork(7);
  GExcHolder failure = Catch([] { Param("debug"); });
  ASSERT_TRUE(failure);
  EXPECT_NE(dynamic_cast<GSQLExc*>(failure.get()), nullptr) << CodeOf(failure);
  EXPECT_EQ(request->GetInternalWork(), 7) << "the flag is restored after the failure";
  // The second lookup neither raises the error again nor loses the value, though the table is
  // still gone.
  EXPECT_EQ(Param("debug"), "1");
}

TEST_P(AppTablesTest, ErrorTextsByCodeAndLanguage) {
  UseApp(GetParam());
  Run({"DROP TABLE IF EXISTS errors",
       "CREATE TABLE errors (code char(15), lang char(15), error varchar(1023), info varchar(4000))",
       "INSERT INTO errors VALUES ('H015', 'de', 'Nicht gefunden', 'Die Seite $url fehlt.')",
       "INSERT INTO errors VALUES ('S030', 'en', 'first', 'a')",
       "INSERT INTO errors VALUES ('S030', 'en', 'second', '" + std::string(3000, 'i') + "')"});
  global_->InitAllTables();
  global_->InitErrorTexts();
  const refptr<GCErrors> errors = global_->GetErrorObject();
  ASSERT_TRUE(errors);
  EXPECT_EQ(global_->GetCache()->GetObj("errors", nullptr, nullptr, true).get(), errors.get())
      << "the listing's placeholder is replaced";
  // Three rows make two entries: both S030 rows have the same code and language, and the later one
  // replaces the first.
  EXPECT_EQ(errors->Count(), 2u);
  ASSERT_TRUE(errors->Find('H', 15, "de"));
  // A language without a row is not answered with another language's text.
  EXPECT_FALSE(errors->Find('H', 15, "en"));
  const refptr<ErrorNode> later = errors->Find('S', 30, "en");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->GetError(), "second");
  EXPECT_EQ(later->GetInfo(), GStr(std::string(3000, 'i')));

  const OwnRequest request;
  // The message takes its language from the thread's request, so this comes before its texts are
  // asked for.
  request->SetLanguage("de");
  refptr<GErrMsg> message = new GErrMsg('H', 15);
  message->SetParam("url", "/shop/cart.zml");
  EXPECT_EQ(message->GetTitle(), "Nicht gefunden");
  EXPECT_EQ(message->GetText(), "Die Seite /shop/cart.zml fehlt.");

  Run({"DROP TABLE errors"});
  global_->GetCache()->SetDirty("errors");
  GExcHolder failure = Catch([&] { errors->Refresh(); });
  EXPECT_NE(dynamic_cast<GSQLExc*>(failure.get()), nullptr) << CodeOf(failure);
  EXPECT_EQ(errors->Count(), 2u) << "a failing reload keeps the texts";
  EXPECT_TRUE(errors->Find('H', 15, "de"));

  Run({"CREATE TABLE errors (code char(15), lang char(15), error varchar(1023), info varchar(4000))"});
  // A new mark makes the refresh read at once although the last try has just failed; without it
  // the retry time would hold it back.
  global_->GetCache()->SetDirty("errors");
  errors->Refresh();
  EXPECT_EQ(errors->Count(), 0u) << "an empty table leaves no text";
  EXPECT_FALSE(errors->Find('H', 15, "de"));
}

TEST_P(AppTablesTest, AFlushOfEverythingBringsTheChangedTextsAtOnce) {
  UseApp(GetParam());
  Run({"DROP TABLE IF EXISTS errors", "DROP TABLE IF EXISTS param",
       "CREATE TABLE errors (code char(15), lang char(15), error varchar(1023), info varchar(4000))",
       "CREATE TABLE param (name varchar(40), value varchar(40))",
       "INSERT INTO errors VALUES ('H015', 'de', 'Nicht gefunden', 'alt')", "INSERT INTO param VALUES ('debug', '1')"});
  global_->InitAllTables();
  global_->InitParameters();
  global_->InitErrorTexts();
  const refptr<GCErrors> errors = global_->GetErrorObject();
  ASSERT_TRUE(errors);
  const OwnRequest request;
  request->SetLanguage("de");
  // Brings the old text into use first, so that "neu" below can only come from a reload.
  ASSERT_EQ(refptr<GErrMsg>(new GErrMsg('H', 15))->GetText(), "alt");

  Run({"UPDATE errors SET info = 'neu'", "INSERT INTO errors VALUES ('S030', 'de', 'zweiter', 'z')",
       "UPDATE param SET value = '2'"});
  // No Refresh follows: the flush must itself reload both objects, including the changed text, the
  // added row and the parameter.
  global_->SetAllDirty();
  EXPECT_FALSE(errors->IsDirty()) << "brought up to date by the flush itself";
  EXPECT_FALSE(global_->GetParams()->IsDirty());
  EXPECT_EQ(refptr<GErrMsg>(new GErrMsg('H', 15))->GetText(), "neu");
  EXPECT_TRUE(errors->Find('S', 30, "de"));
  EXPECT_EQ(Param("debug"), "2");
}

TEST_P(AppTablesTest, AFailedReloadOfTheErrorTextsIsTriedAgainAfterTheRetryTime) {
  UseApp(GetParam());
  Run({"DROP TABLE IF EXISTS errors",
       "CREATE TABLE errors (code char(15), lang char(15), error varchar(1023), info varchar(4000))",
       "INSERT INTO errors VALUES ('H015', 'de', 'Nicht gefunden', 'alt')"});
  global_->InitAllTables();
  global_->InitErrorTexts();
  const refptr<GCErrors> errors = global_->GetErrorObject();
  ASSERT_TRUE(errors);
  Run({"DROP TABLE errors"});
  global_->GetCache()->SetDirty("errors");
  ASSERT_TRUE(Catch([&] { errors->Refresh(); }));
  // The failure stamped the engine time.
  const int64_t failed_at = global_->GetNow();
  // The table is still missing, so a read would raise the error; its absence shows that none was
  // tried.
  EXPECT_FALSE(Catch([&] { errors->Refresh(); })) << "not asked again before the retry time";
  EXPECT_TRUE(errors->Find('H', 15, "de")) << "the texts in use stay";

  // The table is back without anyone marking the object: the next refresh
  // after the retry time reads it.
  Run({"CREATE TABLE errors (code char(15), lang char(15), error varchar(1023), info varchar(4000))",
       "INSERT INTO errors VALUES ('H015', 'de', 'Nicht gefunden', 'neu')"});
  // Moves the engine's time by hand instead of waiting, to exactly the retry time: the limit
  // itself already allows the next try.
  global_->SetNow(failed_at + GCacheObj::kRetrySeconds);
  errors->Refresh();
  const refptr<ErrorNode> node = errors->Find('H', 15, "de");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->GetInfo(), "neu");
}

INSTANTIATE_TEST_SUITE_P(Sources, AppTablesTest, ::testing::Values(kSqliteDsn, kPostgresDsn),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           // Test names may hold only letters, digits and underscores, so the data
                           // source's text is not used as it is.
                           return std::string(info.param) == kSqliteDsn ? "SQLite" : "PostgreSQL";
                         });

// Selection (7, 2) gives identity 7 the value 2, "dark". Identity 8 has no selection and gets the
// defaults, values 1 and 3: "plain" and "en". The row (0, 4) serves requests without an identity,
// which get "de", and does not reach identity 8.
TEST_F(AppTablesTest, ParametersPerIdentityOnPostgreSQL) {
  ASSERT_TRUE(OdbcEnv::PostgresRunning());
  UseApp(kPostgresDsn);
  Run({"DROP TABLE IF EXISTS param_selection", "DROP TABLE IF EXISTS param_value", "DROP TABLE IF EXISTS param_name",
       "CREATE TABLE param_name (param_name varchar(40), def_param_value_id integer)",
       "CREATE TABLE param_value (param_value_id integer, param_name varchar(40), param_value varchar(40))",
       "CREATE TABLE param_selection (identity_id integer, param_value_id integer)",
       "INSERT INTO param_value VALUES (1, 'theme', 'plain'), (2, 'theme', 'dark'), (3, 'lang', 'en'), "
       "(4, 'lang', 'de')",
       "INSERT INTO param_name VALUES ('theme', 1), ('lang', 3)",
       "INSERT INTO param_selection VALUES (7, 2), (0, 4)"});
  global_->InitAllTables();
  // Set before InitParameters, which is to find the per-identity tables in use.
  global_->SetHaveIdentities(true);
  global_->InitParameters();
  EXPECT_TRUE(global_->HasParamTables());
  const GStr uses = global_->GetParams()->GetUses();
  for (const char* used : {"param_name", "param_value", "param_selection", "ident"}) {
    // The newline ties the match to the end of a name, so "ident" is not found in a longer name
    // such as "identity".
    EXPECT_NE(std::string(uses.c_str()).find(std::string(used) + "\n"), std::string::npos) << used;
  }
  // The identity of the request (0: none), the parameter and its value.
  const struct {
    int identity;
    const char* name;
    const char* value;
  } cases[] = {
      {7, "theme", "dark"}, {8, "theme", "plain"}, {0, "theme", "plain"},
      {0, "lang", "de"},    {8, "lang", "en"},     {7, "missing", "(none)"},
  };
  for (const auto& c : cases) {
    const OwnRequest request;
    if (c.identity) request->SetIdentity(new IdentityNode(c.identity));
    EXPECT_EQ(Param(c.name), c.value) << c.identity << " " << c.name;
  }
  // Reached also when an EXPECT above fails; an ASSERT in the loop would return before it and
  // leave the switch on.
  global_->SetHaveIdentities(false);
}

TEST_F(AppTablesTest, WithADataFileTheErrorTableStaysUnread) {
  // Scripts one answer for both cases, so the entry count depends only on whether the statement is
  // sent: 0 with a data file, 1 without.
  OdbcEnv::Get().WriteScript(
      "sql SELECT \"code\", \"lang\", \"error\", \"info\" FROM \"errors\"\n"
      "  column code 1 size=15\n  column lang 1 size=15\n  column error 12 size=1023\n  column info -1\n"
      "  row H015|de|Nicht gefunden|Seite fehlt\n");
  const struct {
    const char* datafile;
    int reads;
    size_t entries;
  } cases[] = {{"/apps/shop.wad", 0, 0}, {"", 1, 1}};
  for (const auto& c : cases) {
    UseApp(kScriptDsn);
    global_->SetDataFile(c.datafile);
    // Made directly and anew for each case, so it starts without texts and Count() shows this
    // refresh alone.
    const refptr<GCErrors> errors = new GCErrors("errors");
    errors->Refresh();
    EXPECT_EQ(CountLines(OdbcEnv::Get().CallLog(), "SQLExecDirect SELECT \"code\", \"lang\", \"error\", \"info\" FROM "
                                                   "\"errors\""),
              c.reads)
        << c.datafile;
    EXPECT_EQ(errors->Count(), c.entries) << c.datafile;
  }
  global_->SetDataFile("");
}

}  // namespace
}  // namespace testing_support
