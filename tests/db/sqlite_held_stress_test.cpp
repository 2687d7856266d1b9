// Writers on several threads, half through the SQLite ODBC driver and half
// directly, each opening a connection for each row as pages do, while the
// database file is replaced at its path: each committed row lands in
// exactly one of the two files, both stay whole, and the new file never
// takes a row of the old file's log.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/sqlitedirect.h"
#include "tests/db/driver_sqlite_connection.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs sql on a library connection of its own to the file at path; the
// first column of the first row, or the library's error.
std::string HeldStressQuery(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string result;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    result = std::string("open: ") + sqlite3_errmsg(db);
  } else {
    auto first = [](void* into, int, char** values, char**) {
      std::string& text = *static_cast<std::string*>(into);
      if (text.empty()) text = values[0] ? values[0] : "NULL";
      return 0;
    };
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), first, &result, &error) != SQLITE_OK) result = std::string("error: ") + error;
    sqlite3_free(error);
  }
  sqlite3_close_v2(db);
  return result;
}

// Whether a query's answer is a count.
bool IsHeldStressCount(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Writes one row on a fresh connection to the file at path, through the
// driver (as a connection string names it) or directly (no driver); whether
// it was committed. A connection refused
// (another still holds the old file at the path) writes nothing.
bool WriteHeldStressRow(const fs::path& path, const std::string& driver, const std::string& value) {
  const std::string sql = "INSERT INTO t VALUES ('" + value + "')";
  if (!driver.empty()) {
    testing_support::DriverSqliteConnection connection(path, driver);
    return connection.connected() && connection.Run(sql).empty();
  }
  platform::SqliteSettings settings;
  settings.database = path;
  settings.timeout_ms = 5000;
  settings.journal_mode = "WAL";
  settings.no_create = true;
  platform::SqliteConnection connection;
  if (connection.Open(settings) != SQL_SUCCESS) return false;
  platform::SqliteStatement statement(connection);
  return SQL_SUCCEEDED(statement.ExecDirect(sql.c_str(), SQL_NTS));
}

TEST(SqliteHeldStressTest, RowsWrittenWhileTheFileIsReplacedLandInOneFileEach) {
  constexpr int kWriters = 6;
  constexpr int kRowsAfterReplacing = 30;
  testing_support::TempDir dir("fennor_sqlite held stress ");
  const fs::path path = fs::path(dir.path()) / "app.db";
  const fs::path away = path.string() + ".away";
  const fs::path beside = path.string() + ".new";
  // The driver's library by another name than its own, which is read
  // directly: through unixODBC.
  const fs::path driver = fs::path(dir.path()) / "sqlite3odbc_by_manager.so";
  fs::create_symlink(FENNOR_SQLITE3_ODBC_DRIVER, driver);
  for (const fs::path& file : {path, beside}) {
    testing_support::DriverSqliteConnection maker(file, driver.string());
    ASSERT_TRUE(maker.connected());
    ASSERT_EQ(maker.Run("CREATE TABLE t (value TEXT)"), "");
  }

  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    writers.emplace_back([&, writer] {
      for (int row = 0; !stop; ++row) {
        const std::string value = std::to_string(writer) + "-" + std::to_string(row);
        if (WriteHeldStressRow(path, writer % 2 == 0 ? driver.string() : std::string(), value)) {
          ++written;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }
  // Replaced once rows are being written, as an operator restoring a
  // backup does; then the writers go on until the new file got rows too.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (written < kRowsAfterReplacing && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  fs::rename(path, away);
  fs::rename(beside, path);
  const int written_before = written;
  while (written < written_before + kRowsAfterReplacing && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  for (std::thread& thread : writers) thread.join();

  EXPECT_EQ(HeldStressQuery(path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(HeldStressQuery(away, "PRAGMA integrity_check"), "ok");
  const std::string in_new = HeldStressQuery(path, "SELECT count(*) FROM t");
  const std::string in_old = HeldStressQuery(away, "SELECT count(*) FROM t");
  ASSERT_TRUE(IsHeldStressCount(in_new)) << in_new;
  ASSERT_TRUE(IsHeldStressCount(in_old)) << in_old;
  EXPECT_GT(std::stoi(in_new), 0);
  EXPECT_EQ(std::stoi(in_old) + std::stoi(in_new), written.load());
  // No log is left beside the new file once a connection of its own has
  // closed there. Looked at only now: two of the new file's writers that
  // close at once each find the other's lock, and SQLite leaves their
  // file's log for the next connection, which the reads above were; a log
  // of the old file left there would have shown in the counts.
  EXPECT_FALSE(fs::exists(path.string() + "-wal"));
  EXPECT_FALSE(fs::exists(path.string() + "-shm"));
}

}  // namespace
