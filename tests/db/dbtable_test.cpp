// Table metadata read from the catalogs of PostgreSQL and SQLite (keys,
// references with their rules, identity columns, defaults, the version
// column, tables the catalog does not know), next IDs by key type and under
// threads, next IDs counted on the table's own context, the order in which
// demanded tables are read, and a lookup that waits for its table.
#include "common/db/dbtable.h"

#include <gtest/gtest.h>
#include <sqlext.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "common/db/dbcontext.h"
#include "common/db/dbstmt.h"
#include "common/db/dbtrans.h"
#include "common/host/bgthread.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "common/page/scope.h"
#include "common/request/httpreq.h"
#include "platform/clock.h"
#include "tests/db/db_fixture.h"
#include "tests/db/direct_sql.h"
#include "tests/db/odbc2.h"

namespace testing_support {
namespace {

// A column as text: name, type, size, digits, nullable, key, identity,
// updatable, reference and default.
std::string ColumnText(const GDBColumn& column) {
  return std::string(column.name.c_str()) + " " + std::to_string(column.type) +
         " nullable=" + std::to_string(column.nullable) + (column.key ? " key" : "") +
         (column.auto_increment ? " identity" : "") + (column.updatable ? "" : " readonly") +
         (column.reference.IsEmpty() ? "" : " ") + column.reference.c_str() +
         (column.default_value.IsEmpty() ? "" : " default=") + column.default_value.c_str();
}

std::vector<std::string> Columns(GDBTable& table) {
  std::vector<std::string> shown;
  for (int i = 0; i < table.GetColumnCount(); ++i) shown.push_back(ColumnText(*table.GetColumn(i)));
  return shown;
}

class TableTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    thread_ = GThread::Current(true);
  }
  void TearDown() override {
    while (thread_->GetTransaction()) thread_->EndTransaction();
    DbTest::TearDown();
  }

  // Registers the contexts (name and data source) with the first as the
  // default.
  void UseContexts(const std::vector<std::pair<std::string, std::string>>& contexts) {
    std::string sections;
    for (const auto& [name, dsn] : contexts) {
      sections += ContextSection(name, "\"Database Source\"=\"" + dsn + "\"\n");
    }
    UseRegistry(sections);
    global_->SetDefaultContextName(contexts.front().first.c_str());
  }

  // The table of the context, read.
  refptr<GDBTable> Read(const char* context, const char* name) {
    refptr<GDBTable> table = global_->GetDBContext(context, GStr(), false)->DBTable(name, false);
    table->Init();
    return table;
  }

  GThread* thread_ = nullptr;
};

// Test processes share the PostgreSQL database: each names its tables
// "tm<pid>_..." in place of the "tm_" the texts below are written with.
std::string Own(const std::string& text) {
  static const std::string prefix = "tm" + std::to_string(::getpid()) + "_";
  std::string result;
  size_t from = 0;
  for (size_t at; (at = text.find("tm_", from)) != std::string::npos; from = at + 3) {
    result += text.substr(from, at - from) + prefix;
  }
  return result + text.substr(from);
}

std::vector<std::string> Own(const std::vector<std::string>& texts) {
  std::vector<std::string> result;
  for (const std::string& text : texts) result.push_back(Own(text));
  return result;
}

const std::vector<std::string> kPgTables = {
    "DROP TABLE IF EXISTS tm_child",
    "DROP TABLE IF EXISTS tm_par",
    "DROP TABLE IF EXISTS \"tm_a_b\"",
    "DROP TABLE IF EXISTS tm_axb",
    "CREATE TABLE tm_par (id serial PRIMARY KEY, label varchar(20))",
    "CREATE TABLE tm_child (id integer PRIMARY KEY, par integer REFERENCES tm_par (id) ON UPDATE SET NULL ON DELETE "
    "CASCADE, \"_VER\" integer, amount numeric(10,2) NOT NULL DEFAULT 0)",
    "CREATE TABLE tm_a_b (x integer)",
    "CREATE TABLE tm_axb (y integer, z integer)"};

TEST_F(TableTest, PostgresCatalog) {
  ASSERT_TRUE(OdbcEnv::PostgresRunning());
  RunDirectAll(kPostgresDsn, Own(kPgTables));
  UseContexts({{"main", kPostgresDsn}});

  refptr<GDBTable> parent = Read("main", Own("tm_par").c_str());
  EXPECT_EQ(Own(std::vector<std::string>(
                {"id 4 nullable=1 key identity default=nextval('tm_par_id_seq'::regclass)", "label 12 nullable=1"})),
            Columns(*parent));
  refptr<GDBTable> child = Read("main", Own("tm_child").c_str());
  EXPECT_EQ(Own(std::vector<std::string>({"id 4 nullable=0 key",
                                      "par 4 nullable=1 REFERENCES tm_par ( id ) ON UPDATE SET NULL ON DELETE CASCADE",
                                      "_VER 4 nullable=1", "amount 2 nullable=1 default=0"})),
            Columns(*child));
  EXPECT_EQ(1, child->GetKeyCount());
  EXPECT_EQ("_VER", std::string(child->GetVersionColumn().c_str()));
  EXPECT_EQ(std::string("par"), child->FindColumn("PAR")->name.c_str());
  EXPECT_EQ(nullptr, child->FindColumn("nothing"));
  EXPECT_EQ(nullptr, child->GetColumn(4));
  EXPECT_EQ(nullptr, child->GetColumn(-1));

  // "_" in a name is a wildcard to the catalog: tm_axb matches tm_a_b.
  EXPECT_EQ(std::vector<std::string>({"x 4 nullable=1"}), Columns(*Read("main", Own("tm_a_b").c_str())));

  refptr<GDBTable> missing = Read("main", Own("tm_missing").c_str());
  EXPECT_TRUE(missing->IsInitialised());
  EXPECT_FALSE(missing->Exists());
  EXPECT_EQ(0, missing->GetColumnCount());
  EXPECT_EQ(-1, missing->GetNextID());
}

// Without the right to read the table the probe fails with 42501: the
// columns are listed all the same, without identity marks.
TEST_F(TableTest, PostgresProbeWithoutPrivileges) {
  ASSERT_TRUE(OdbcEnv::PostgresRunning());
  RunDirectAll(kPostgresDsn, Own(kPgTables));
  UseContexts({{"main", kSqliteDsn}});
  refptr<GDBContext> limited =
      global_->GetDBContext("limited", (std::string("DSN=") + kPostgresDsn + ";Username=limited").c_str(), false);
  ASSERT_TRUE(limited);
  refptr<GDBTable> parent = limited->DBTable(Own("tm_par").c_str(), false);
  parent->Init();
  EXPECT_EQ(Own(std::vector<std::string>(
                {"id 4 nullable=1 key default=nextval('tm_par_id_seq'::regclass)", "label 12 nullable=1"})),
            Columns(*parent));
}

TEST_F(TableTest, SqliteCatalog) {
  std::remove(OdbcEnv::Get().sqlite_database().c_str());
  RunDirectAll(
      kSqliteDsn,
      {"CREATE TABLE s (id INTEGER PRIMARY KEY AUTOINCREMENT, n TEXT DEFAULT NULL, m INTEGER NOT NULL DEFAULT 3)"});
  UseContexts({{"main", kSqliteDsn}});
  EXPECT_EQ(std::vector<std::string>({"id 4 nullable=1 key identity", "n -1 nullable=1", "m 4 nullable=1 default=3"}),
            Columns(*Read("main", "s")));
}

// A table the catalog did not know is asked for again once the verdict
// is older than its lifetime: made after the first lookup (as a table
// renamed back is), it is found with its columns, on SQLite and on
// PostgreSQL.
TEST_F(TableTest, ATableFoundMissingIsFoundOnceItIsMade) {
  ASSERT_TRUE(OdbcEnv::PostgresRunning());
  std::remove(OdbcEnv::Get().sqlite_database().c_str());
  RunDirect(kPostgresDsn, "DROP TABLE IF EXISTS tm_late");
  UseContexts({{"lite", kSqliteDsn}, {"pg", kPostgresDsn}});
  for (const auto& [context, dsn] : {std::pair{"lite", kSqliteDsn}, std::pair{"pg", kPostgresDsn}}) {
    SCOPED_TRACE(context);
    EXPECT_EQ(0, Read(context, "tm_late")->GetColumnCount());
    RunDirect(dsn, "CREATE TABLE tm_late (id integer, label varchar(20))");
    std::this_thread::sleep_for(std::chrono::milliseconds(kMissingTableVerdictMs + 100));
    refptr<GDBTable> table = global_->GetDBContext(context, GStr(), false)->DBTable("tm_late", false);
    EXPECT_TRUE(table->Exists());
    EXPECT_EQ(2, table->GetColumnCount());
  }
  RunDirect(kPostgresDsn, "DROP TABLE tm_late");
}

// Next IDs by key type: an empty table starts at 1, a key type's limit
// ends the series with D038, and keys of other kinds get none.
TEST_F(TableTest, NextIdsByKeyType) {
  std::remove(OdbcEnv::Get().sqlite_database().c_str());
  RunDirectAll(kSqliteDsn,
               {"CREATE TABLE k_int (id INTEGER PRIMARY KEY)", "CREATE TABLE k_small (id SMALLINT PRIMARY KEY)",
                "INSERT INTO k_small VALUES (32766)", "CREATE TABLE k_bit (id BIT PRIMARY KEY)",
                "CREATE TABLE k_pair (a INTEGER, b INTEGER, PRIMARY KEY (a, b))",
                "CREATE TABLE k_dec (id DECIMAL(10,0) PRIMARY KEY)"});
  UseContexts({{"main", kSqliteDsn}});
  const struct {
    const char* table;
    std::vector<double> ids;  // before the end
    const char* limit;        // of D038 after them ("" none)
  } cases[] = {
      {"k_int", {1, 2, 3}, ""}, {"k_small", {32767}, "32767"}, {"k_bit", {1}, "1"},
      {"k_pair", {-1, -1}, ""}, {"k_dec", {-1}, ""},           {"k_none", {-1}, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.table);
    refptr<GDBTable> table = Read("main", test.table);
    for (double id : test.ids) EXPECT_EQ(id, table->GetNextID());
    if (*test.limit) {
      GExcHolder failure = Catch([&] { table->GetNextID(); });
      EXPECT_EQ("D038", CodeOf(failure));
      EXPECT_EQ(test.limit, ParamOf(failure, "limit"));
      EXPECT_EQ(test.table, ParamOf(failure, "table"));
    }
  }
}

TEST_F(TableTest, ThreadsGetDistinctConsecutiveIds) {
  std::remove(OdbcEnv::Get().sqlite_database().c_str());
  RunDirectAll(kSqliteDsn, {"CREATE TABLE seq (id INTEGER PRIMARY KEY)", "INSERT INTO seq VALUES (10)"});
  UseContexts({{"main", kSqliteDsn}});
  refptr<GDBTable> table = Read("main", "seq");
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::vector<double>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int index = 0; index < kThreads; ++index) {
    threads.emplace_back([&, index] {
      GThread::Current(true);
      for (int i = 0; i < kEach; ++i) ids[index].push_back(table->GetNextID());
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<double> all;
  for (const auto& some : ids) all.insert(all.end(), some.begin(), some.end());
  std::sort(all.begin(), all.end());
  std::vector<double> want;
  for (int i = 0; i < kThreads * kEach; ++i) want.push_back(11 + i);
  EXPECT_EQ(want, all);
}

// The highest ID is read on the table's own context, not on the default
// one: a PostgreSQL table counts in PostgreSQL while the default is SQLite
// (with a table of the same name), and inside a transaction on its context
// it sees that transaction's own rows.
TEST_F(TableTest, NextIdCountsInTheTablesOwnDatabase) {
  ASSERT_TRUE(OdbcEnv::PostgresRunning());
  std::remove(OdbcEnv::Get().sqlite_database().c_str());
  RunDirectAll(kSqliteDsn, {"CREATE TABLE tm_ids (id INTEGER PRIMARY KEY)", "INSERT INTO tm_ids VALUES (7)"});
  RunDirectAll(kPostgresDsn, {"DROP TABLE IF EXISTS tm_ids", "CREATE TABLE tm_ids (id integer PRIMARY KEY)",
                              "INSERT INTO tm_ids VALUES (41)"});
  UseContexts({{"main", kSqliteDsn}, {"pg", kPostgresDsn}});
  EXPECT_EQ(42, Read("pg", "tm_ids")->GetNextID());
  EXPECT_EQ(8, Read("main", "tm_ids")->GetNextID());

  ASSERT_TRUE(thread_->BeginTransaction2("pg", GStr(), GStr()));
  {
    GDBStmt insert(true, "pg");
    insert.ExecDirect("INSERT INTO tm_ids VALUES (100)", 0, nullptr);
  }
  refptr<GDBTable> fresh = global_->GetDBContext("pg", GStr(), false)->DBTable("tm_ids", false, true);
  fresh->Init();
  EXPECT_EQ(101, fresh->GetNextID()) << "the transaction's own row counts";
  thread_->RollbackTransaction();
  thread_->EndTransaction();
}

// Scripted tables whose catalogs answer nothing: every reading fails, yet
// one pass reads each table once, the most demanded first.
TEST_F(TableTest, DemandedTablesAreReadFirstAndEachOnce) {
  OdbcEnv::Get().WriteScript("");
  UseContexts({{"main", kScriptDsn}});
  refptr<GDBContext> context = global_->GetDBContext("main", GStr(), false);
  const struct {
    const char* name;
    int demands;
  } tables[] = {{"zero", 0}, {"three", 3}, {"one", 1}};
  for (const auto& table : tables) {
    refptr<GDBTable> made = context->DBTable(table.name, false);
    for (int i = 0; i < table.demands; ++i) EXPECT_FALSE(made->IsReady(true));
    EXPECT_EQ(table.demands, made->GetRequestCount());
  }
  OdbcEnv::Get().WriteScript("");
  context->InitAllTables(true);
  std::vector<std::string> listed;
  for (const std::string& line : OdbcEnv::Get().CallLog()) {
    if (line.rfind("SQLColumns", 0) == 0) listed.push_back(line);
  }
  EXPECT_EQ(std::vector<std::string>({"SQLColumns - - three -", "SQLColumns - - one -", "SQLColumns - - zero -"}),
            listed);
}

// A lookup that waits returns once another thread reads the tables; one
// without columns gives none.
TEST_F(TableTest, WaitingLookupReturnsOnceTheTableIsRead) {
  std::remove(OdbcEnv::Get().sqlite_database().c_str());
  RunDirectAll(kSqliteDsn, {"CREATE TABLE w (id INTEGER PRIMARY KEY, v TEXT)"});
  UseContexts({{"main", kSqliteDsn}});
  refptr<GDBContext> context = global_->GetDBContext("main", GStr(), false);
  refptr<GDBTable> listed = context->DBTable("w", false);
  ASSERT_FALSE(listed->IsReady(false));
  std::thread reader([&] {
    GThread::Current(true);
    // Starts once the waiting lookup has counted its first demand.
    while (listed->GetRequestCount() == 0) std::this_thread::yield();
    context->InitAllTables(true);
  });
  refptr<GDBTable> table = global_->GetTable("w", "main", true);
  reader.join();
  ASSERT_TRUE(table);
  EXPECT_EQ(2, table->GetColumnCount());
}

// With a background thread, a waiting lookup wakes it and the thread reads
// the table; the wait still has a bound for a table whose reading keeps
// failing (a scripted one whose catalogs answer nothing).
TEST_F(TableTest, TheBackgroundThreadReadsTheTableAWaitingLookupAsksFor) {
  std::remove(OdbcEnv::Get().sqlite_database().c_str());
  RunDirectAll(kSqliteDsn, {"CREATE TABLE w (id INTEGER PRIMARY KEY, v TEXT)"});
  OdbcEnv::Get().WriteScript("");
  UseContexts({{"main", kSqliteDsn}, {"scripted", kScriptDsn}});
  global_->GetDBContext("main", GStr(), false)->DBTable("w", false);
  ASSERT_TRUE(global_->GetBackgroundThread(true));
  refptr<GDBTable> table = global_->GetTable("w", "main", true);
  ASSERT_TRUE(table) << "read by the thread";
  EXPECT_EQ(2, table->GetColumnCount());

  // Once the lookup has begun waiting, the engine's time jumps 31 s on and
  // then runs on a second every 100 ms (too slow to make the thread look
  // stuck): the lookup gives up at the jump.
  refptr<GDBContext> scripted = global_->GetDBContext("scripted", GStr(), false);
  ASSERT_EQ(0u, scripted->GetTableCount());
  std::atomic<bool> done{false};
  std::thread clock([&] {
    while (!done.load() && scripted->GetTableCount() == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int64_t now = platform::NowMs() + 31000;
    while (!done.load()) {
      platform::SetNowForTest(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      now += 1000;
    }
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(global_->GetTable("unreadable", "scripted", true));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  done = true;
  clock.join();
  platform::ClearNowForTest();
}

// A full flush asks the background thread for a table pass: the tables are
// read without anybody waiting for them.
TEST_F(TableTest, AFullFlushStartsATablePass) {
  std::remove(OdbcEnv::Get().sqlite_database().c_str());
  RunDirectAll(kSqliteDsn, {"CREATE TABLE w (id INTEGER PRIMARY KEY, v TEXT)"});
  UseContexts({{"main", kSqliteDsn}});
  ASSERT_TRUE(global_->GetBackgroundThread(true));
  global_->SetAllDirty();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  refptr<GDBTable> table;
  while (std::chrono::steady_clock::now() < deadline) {
    table = global_->GetDBContext(nullptr, GStr(), false)->DBTable("w", false);
    if (table->IsReady(false)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(table->IsReady(false));
  EXPECT_EQ(2, table->GetColumnCount());
}

// The context's section of the sysinfo page with and without its tables,
// compared byte for byte with stored pages; names, references and
// defaults from the database are shown escaped.
TEST_F(TableTest, ContextAndTableSections) {
  std::remove(OdbcEnv::Get().sqlite_database().c_str());
  RunDirectAll(kSqliteDsn,
               {"CREATE TABLE \"p<b>\" (id INTEGER PRIMARY KEY)",
                "CREATE TABLE shown (\"c<i>\" INTEGER PRIMARY KEY, p INTEGER REFERENCES \"p<b>\" (id) ON DELETE "
                "CASCADE, v VARCHAR(20) NOT NULL DEFAULT '<s>', r REAL)",
                "INSERT INTO shown VALUES (4, NULL, 'x', 1)"});
  UseContexts({{"main", kSqliteDsn}});
  refptr<GDBContext> context = global_->GetDBContext("main", GStr(), false);
  refptr<GDBTable> shown = Read("main", "shown");
  EXPECT_EQ(5, shown->GetNextID());
  const struct {
    const char* details;
    const char* page;
  } cases[] = {{"MAIN", "context_details.html"}, {"other", "context_link.html"}};
  for (const auto& test : cases) {
    refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
    request->SetScriptName("/app");
    request->SetUrl("/sysinfo/db<x>.txt");
    refptr<GScope> input = new GScope("input", "", false, false);
    input->SetVar("details", ZenItem::String(test.details).get());
    request->PushScope(input.get());
    context->Display(request.get(), 1);
    const std::string page = request->GetOutput().c_str();
    const std::string path = std::string(FENNOR_FIXTURES_DIR) + "/db_pages/" + test.page;
    if (std::getenv("FENNOR_UPDATE_PAGES")) std::ofstream(path, std::ios::binary) << page;
    EXPECT_EQ(page, ReadFile(path)) << test.page;
  }
}

// On PostgreSQL the table rows show a serial key as IDENTITY, the
// reference with its rules and the column default.
TEST_F(TableTest, ContextSectionOnPostgres) {
  ASSERT_TRUE(OdbcEnv::PostgresRunning());
  RunDirectAll(kPostgresDsn, Own(kPgTables));
  UseContexts({{"main", kPostgresDsn}});
  refptr<GDBContext> context = global_->GetDBContext("main", GStr(), false);
  Read("main", Own("tm_par").c_str());
  Read("main", Own("tm_child").c_str());
  refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
  refptr<GScope> input = new GScope("input", "", false, false);
  input->SetVar("details", ZenItem::String("main").get());
  request->PushScope(input.get());
  context->Display(request.get(), 1);
  const std::string page = request->GetOutput().c_str();
  EXPECT_NE(page.find("DBMS Name:           PostgreSQL"), std::string::npos) << page;
  for (const std::string& row : Own(std::vector<std::string>(
           {"<tr><td>id</td><td>INTEGER NULL</td><td>PRIMARY KEY IDENTITY</td>"
            "<td>DEFAULT nextval(&#39;tm_par_id_seq&#39;::regclass)</td></tr>",
            "<td>REFERENCES tm_par ( id ) ON UPDATE SET NULL ON DELETE CASCADE</td>",
            "<td>DEFAULT 0</td>"}))) {
    EXPECT_NE(page.find(row), std::string::npos) << row << "\n" << page;
  }
}

}  // namespace
}  // namespace testing_support
