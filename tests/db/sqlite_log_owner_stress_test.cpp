// Connections on several threads, half through the SQLite ODBC driver and
// half directly, opened all at once as pages open them after a start,
// beside the log another file left at the database's path (as a process
// killed while its file was deleted leaves it): exactly one of them moves
// that log aside, none reads it, every row lands in the file there now and
// the file stays whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sqlitedirect.h"
#include "tests/command_output.h"
#include "tests/db/driver_sqlite_connection.h"
#include "tests/db/sqlite_notices.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr int kOwnerStressThreads = 8;
constexpr int kOwnerStressRounds = 4;

// A direct connection to the file at path in write-ahead mode, as the
// engine opens one; null when refused.
std::unique_ptr<platform::SqliteConnection> OpenOwnerStressConnection(const fs::path& path) {
  platform::SqliteSettings settings;
  settings.database = path;
  settings.timeout_ms = 5000;
  settings.journal_mode = "WAL";
  auto connection = std::make_unique<platform::SqliteConnection>();
  return connection->Open(settings) == SQL_SUCCESS ? std::move(connection) : nullptr;
}

// Runs sql on a direct connection; whether it succeeded.
bool RunOwnerStressStatement(platform::SqliteConnection& connection, const std::string& sql) {
  platform::SqliteStatement statement(connection);
  return SQL_SUCCEEDED(statement.ExecDirect(sql.c_str(), SQL_NTS));
}

// Writes one row on a fresh connection, through the driver (as a
// connection string names it) or directly (no driver); whether it was
// committed.
bool WriteOwnerStressRow(const fs::path& path, const std::string& driver, const std::string& value) {
  const std::string sql = "INSERT INTO t VALUES ('" + value + "')";
  if (!driver.empty()) {
    // Two threads in unixODBC's connect at the same instant race inside the
    // driver manager (ThreadSanitizer sees it in libodbc, apart from
    // SQLite): the driver's connections are made one at a time, each at
    // once with the direct ones.
    static std::mutex making;
    std::unique_lock<std::mutex> one_at_a_time(making);
    testing_support::DriverSqliteConnection connection(path, driver);
    one_at_a_time.unlock();
    return connection.connected() && connection.Run(sql).empty();
  }
  std::unique_ptr<platform::SqliteConnection> connection = OpenOwnerStressConnection(path);
  return connection && RunOwnerStressStatement(*connection, sql);
}

// Leaves at path the log of another file, as a killed process leaves it:
// a file whose rows wait in its log is held while the log gets a second
// name, closed (SQLite removes the log at the path), and deleted; a new
// file with the one row "new" is made beside and moved into place, and the
// log is put back at its path under its first identity.
void LeaveAnotherFilesLog(const fs::path& path) {
  const std::string log = path.string() + "-wal";
  const std::string kept = path.string() + ".kept";
  {
    std::unique_ptr<platform::SqliteConnection> old = OpenOwnerStressConnection(path);
    ASSERT_TRUE(old);
    ASSERT_TRUE(RunOwnerStressStatement(*old, "CREATE TABLE t (name TEXT)"));
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(RunOwnerStressStatement(*old, "INSERT INTO t VALUES ('old')"));
    ASSERT_EQ(::link(log.c_str(), kept.c_str()), 0);
  }
  fs::remove(path);
  ASSERT_EQ(testing_support::ProgramOutput({"sqlite3", "-bail", path.string() + ".new",
                                            "CREATE TABLE t (name TEXT); INSERT INTO t VALUES ('new')"},
                                           {.errors_in_output = true}),
            "");
  fs::rename(path.string() + ".new", path);
  fs::rename(kept, log);
}

TEST(SqliteLogOwnerStressTest, ConnectionsOpenedAtOnceBesideAnotherFilesLogNeverReadIt) {
  testing_support::SqliteNotices notices;
  // The driver's library by another name than its own, which is read
  // directly: through unixODBC.
  testing_support::TempDir drivers("fennor_sqlite owner stress driver ");
  const fs::path driver = fs::path(drivers.path()) / "sqlite3odbc_by_manager.so";
  fs::create_symlink(FENNOR_SQLITE3_ODBC_DRIVER, driver);
  for (int round = 0; round < kOwnerStressRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testing_support::TempDir dir("fennor_sqlite owner stress ");
    const fs::path path = fs::path(dir.path()) / "app.db";
    LeaveAnotherFilesLog(path);
    notices.Clear();

    std::latch start(kOwnerStressThreads);
    std::vector<std::thread> threads;
    std::vector<int> written(kOwnerStressThreads, 0);
    for (int t = 0; t < kOwnerStressThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        written[t] = WriteOwnerStressRow(path, t % 2 ? driver.string() : "", "thread" + std::to_string(t));
      });
    }
    for (std::thread& thread : threads) thread.join();

    for (int t = 0; t < kOwnerStressThreads; ++t) EXPECT_EQ(written[t], 1) << "thread " << t;
    const auto sqlite = [&](const std::string& sql) {
      return testing_support::ProgramOutput({"sqlite3", "-bail", path.string(), sql}, {.errors_in_output = true});
    };
    EXPECT_EQ(sqlite("PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(sqlite("SELECT count(*) FROM t WHERE name = 'new'"), "1\n");
    EXPECT_EQ(sqlite("SELECT count(*) FROM t WHERE name = 'old'"), "0\n");
    EXPECT_EQ(sqlite("SELECT count(*) FROM t WHERE name LIKE 'thread%'"), std::to_string(kOwnerStressThreads) + "\n");
    EXPECT_EQ(notices.Texts().size(), 1u);
  }
}

}  // namespace
