// Writers on an SQLite database wait their turn: record pages whose
// ztransaction reads (the record built-in's key check) before it writes,
// served on several threads at once, and a record page while another
// connection holds the write lock, must all be stored, however long the
// writers before them hold the lock within the data source's time-out.
// SQLite refuses a transaction that has read the upgrade to a writer at
// once, without waiting; each case runs on the file read directly and
// through the SQLite ODBC driver, in both journal modes; the many writers'
// case runs each of the four as a case of its own (its writers mostly wait
// for each other, so the four run beside each other).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <ostream>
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

constexpr int kWriterThreads = 8;
constexpr int kWriterRounds = 100;

// An SQLite data source of a test: read directly or through the driver,
// in a journal mode.
struct WriterSource {
  const char* name;
  bool through_driver;
  const char* journal_mode;
};

constexpr WriterSource kWriterSources[] = {
    {"read directly, WAL", false, "WAL"},
    {"read directly, rollback journal", false, "DELETE"},
    {"through the driver, WAL", true, "WAL"},
    {"through the driver, rollback journal", true, "DELETE"},
};

// The source's name in a test's listing and its failures.
void PrintTo(const WriterSource& source, std::ostream* out) { *out << source.name; }

// The page that stores one record in a transaction and shows the request's
// error level after it.
constexpr char kWriterPage[] =
    "<ztransaction>${db_create_record('writes', [thread => input::t, round => input::r])}</ztransaction>"
    "/${request::errorlevel}";

// A fresh database with the table "writes", and the connection string of
// its source: the driver's library by its own name is read directly, by
// another name (a link to it) through unixODBC. The time-out is generous:
// the writers wait for each other, however busy the machine.
class WriterDatabase {
 public:
  explicit WriterDatabase(const WriterSource& source) {
    std::string driver = FENNOR_SQLITE3_ODBC_DRIVER;
    if (source.through_driver) {
      driver = dir_ / "sqlite3odbc_by_manager.so";
      std::filesystem::create_symlink(FENNOR_SQLITE3_ODBC_DRIVER, driver);
    }
    connection_string_ = "DRIVER=" + driver + ";Database=" + path() + ";Timeout=60000;JournalMode=" +
                         source.journal_mode;
    testing_support::RunCommitted(connection_string_,
                                  {"CREATE TABLE writes (id integer primary key, thread integer, round integer)"});
  }

  std::string path() const { return dir_ / "writers.db"; }
  const std::string& connection_string() const { return connection_string_; }

  // The rows of "writes", read on a connection of its own.
  int Rows() const { return testing_support::NumberRead(connection_string_, "SELECT COUNT(*) FROM writes"); }

 private:
  testing_support::TempDir dir_{"fennor sqlite writers "};
  std::string connection_string_;
};

// The test's database, and an app serving the writer page with it as the
// default database context, its client logged in.
class WriterApp {
 public:
  explicit WriterApp(const WriterSource& source) : database_(source) {}

  ::testing::AssertionResult Start() {
    std::string failure;
    if (!app_.Start(&failure)) return ::testing::AssertionFailure() << failure;
    app_.LogIn();
    app_.Engine().SetDefaultContextName("writers");
    if (!app_.Engine().GetDBContext("writers", database_.connection_string().c_str(), false)) {
      return ::testing::AssertionFailure() << "no context on " << database_.connection_string();
    }
    app_.Write("/write.zml", kWriterPage);
    return ::testing::AssertionSuccess();
  }

  // Asks for the writer page storing the record of a thread's round.
  ServerAnswer Write(int thread, int round) {
    return app_.Get("/write.zml", "t=" + std::to_string(thread) + "&r=" + std::to_string(round));
  }
  const WriterDatabase& database() const { return database_; }

 private:
  WriterDatabase database_;
  ServedApp app_;
};

// The many writers' case of each source.
class SqliteWritersStress : public ::testing::TestWithParam<WriterSource> {};

TEST_P(SqliteWritersStress, RecordPagesInTransactionsOnSeveralThreadsAreAllStored) {
  WriterApp writers(GetParam());
  ASSERT_TRUE(writers.Start());

  std::vector<std::string> first_failure(kWriterThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriterThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kWriterRounds && first_failure[t].empty(); ++round) {
        const ServerAnswer answer = writers.Write(t, round);
        if (answer.status != "200 OK" || answer.body != "true/0") first_failure[t] = answer.written;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kWriterThreads; ++t) {
    EXPECT_EQ(first_failure[t], "") << "thread " << t;
  }
  EXPECT_EQ(writers.database().Rows(), kWriterThreads * kWriterRounds);
}

INSTANTIATE_TEST_SUITE_P(Sources, SqliteWritersStress, ::testing::ValuesIn(kWriterSources));

// Another connection holds the write lock for a second: the record page
// waits for it, and is stored after it let go.
TEST(SqliteWritersStress, ARecordPageWaitsForTheWriteLockOfAnotherConnection) {
  for (const WriterSource& source : kWriterSources) {
    SCOPED_TRACE(source.name);
    WriterApp writers(source);
    ASSERT_TRUE(writers.Start());

    std::atomic<bool> locked{false};
    std::atomic<bool> released{false};
    int begun = SQLITE_ERROR;
    std::thread holder([&] {
      sqlite3* db = nullptr;
      sqlite3_open_v2(writers.database().path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
      sqlite3_busy_timeout(db, 60000);
      begun = sqlite3_exec(db, "BEGIN IMMEDIATE; INSERT INTO writes VALUES (1000, -1, -1)", nullptr, nullptr, nullptr);
      locked.store(true);
      if (begun == SQLITE_OK) std::this_thread::sleep_for(std::chrono::seconds(1));
      released.store(true);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    });
    while (!locked.load()) std::this_thread::yield();
    const ServerAnswer answer = writers.Write(0, 0);
    // The page can end only once the lock was let go.
    const bool answered_after_release = released.load();
    holder.join();
    ASSERT_EQ(begun, SQLITE_OK);
    EXPECT_EQ(answer.body, "true/0") << answer.written;
    EXPECT_TRUE(answered_after_release);
    EXPECT_EQ(writers.database().Rows(), 2);
  }
}

}  // namespace
