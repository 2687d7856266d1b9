// Writers on an SQLite database wait their turn: record pages whose
// ztransaction reads (the record built-in's key check) before it writes,
// served on several threads at once, and a record page while another
// connection holds the write lock, must all be stored, however long the
// writers before them hold the lock within the data source's time-out.
// SQLite refuses a transaction that has read the upgrade to a writer at
// once, without waiting; each case runs on the file read directly and
// through the SQLite ODBC driver, in both journal modes; the many writers'
// cases run each of the four as a case of its own (their writers mostly
// wait for each other, so the four run beside each other). Another process
// that opens, reads, writes and backs up the file meanwhile, as a
// `sqlite3` session does, shares the file's locks with the engine and
// changes none of its work.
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
#include "tests/command_output.h"
#include "tests/db/db_fixture.h"
#include "tests/request/ecb_host.h"
#include "tests/request/served_app.h"
#include "tests/service/program.h"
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
  std::filesystem::path dir() const { return dir_.path(); }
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

  // Asks for the writer page on kWriterThreads threads at once, each
  // storing kWriterRounds records in turn, and expects every one stored.
  void WriteOnAllThreads() {
    std::vector<std::string> first_failure(kWriterThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriterThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < kWriterRounds && first_failure[t].empty(); ++round) {
          const ServerAnswer answer = Write(t, round);
          if (answer.status != "200 OK" || answer.body != "true/0") first_failure[t] = answer.written;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kWriterThreads; ++t) {
      EXPECT_EQ(first_failure[t], "") << "thread " << t;
    }
  }

 private:
  WriterDatabase database_;
  ServedApp app_;
};

// The many writers' cases of each source.
class SqliteWritersStress : public ::testing::TestWithParam<WriterSource> {};

TEST_P(SqliteWritersStress, RecordPagesInTransactionsOnSeveralThreadsAreAllStored) {
  WriterApp writers(GetParam());
  ASSERT_TRUE(writers.Start());

  writers.WriteOnAllThreads();
  EXPECT_EQ(writers.database().Rows(), kWriterThreads * kWriterRounds);
}

// The other process of the next test, in Python's sqlite3 module: each
// round opens the database afresh (as each `sqlite3` command does), reads
// it, stores a row of its own in the table "outside", or backs it up into
// a copy, and closes it again, every 20 ms, until the stop file is there
// (at most 30,000 rounds, 10 minutes); it says "started" after one round
// of each kind and at the end how many rows it stored.
constexpr char kOutsideProcessScript[] = R"(import os, sqlite3, sys, time
database, copy, stop = sys.argv[1:4]
stored = 0
deadline = time.monotonic() + 600
for round in range(30000):
    if round >= 3 and (os.path.exists(stop) or time.monotonic() > deadline):
        break
    db = sqlite3.connect(database, timeout=60, isolation_level=None)
    if round % 3 == 0:
        db.execute('SELECT count(*) FROM writes').fetchone()
    elif round % 3 == 1:
        db.execute('INSERT INTO outside (round) VALUES (?)', (round,))
        stored += 1
    else:
        backup = sqlite3.connect(copy)
        db.backup(backup)
        backup.close()
    db.close()
    if round == 2:
        print('started', flush=True)
    time.sleep(0.02)
print('stored %d' % stored, flush=True)
)";

// What sqlite3 says of the database file at path.
std::string OutsideIntegrity(const std::string& path) {
  return testing_support::ProgramOutput({"/usr/bin/sqlite3", path, "PRAGMA integrity_check"});
}

// While another process opens, reads, writes and backs up the database
// over and over, the record pages on eight threads are all stored, as are
// the other process's rows, and the file and its copy are whole: the
// engine's connections keep their locks on the file and its wal-index
// throughout, so the other process never takes itself for the file's only
// user (which would rebuild the index the engine has mapped).
TEST_P(SqliteWritersStress, RecordPagesAreAllStoredWhileAnotherProcessReadsWritesAndBacksUpTheFile) {
  WriterApp writers(GetParam());
  const WriterDatabase& database = writers.database();
  testing_support::RunCommitted(database.connection_string(),
                                {"CREATE TABLE outside (id integer primary key, round integer)"});
  ASSERT_TRUE(writers.Start());
  const std::filesystem::path stop = database.dir() / "stop";
  const std::filesystem::path copy = database.dir() / "copy.db";
  std::filesystem::create_directories(database.dir() / "outside");
  testing_support::Program outside(database.dir() / "outside",
                                   {"/usr/bin/python3", "-c", kOutsideProcessScript, database.path(), copy, stop},
                                   {}, database.dir());
  ASSERT_TRUE(outside.WaitForOutput("started", 120000)) << outside.Err();

  writers.WriteOnAllThreads();
  testing_support::WriteFile(stop, "");
  ASSERT_TRUE(outside.Wait(120000));
  EXPECT_EQ(outside.exit_code(), 0) << outside.Err();
  EXPECT_EQ(database.Rows(), kWriterThreads * kWriterRounds);
  const int outside_rows = testing_support::NumberRead(database.connection_string(), "SELECT COUNT(*) FROM outside");
  EXPECT_EQ(outside.Out(), "started\nstored " + std::to_string(outside_rows) + "\n");
  EXPECT_EQ(OutsideIntegrity(database.path()), "ok\n");
  EXPECT_EQ(OutsideIntegrity(copy), "ok\n");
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
