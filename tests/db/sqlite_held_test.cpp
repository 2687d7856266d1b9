// The direct SQLite connections and a database file deleted, replaced or
// moved away while a connection holds it: the old file's write-ahead log
// and index never pass to a new file at its path. No connection opens the
// path while one still holds the old file; the last close removes the old
// -wal and -shm (and writes their rows into the old file first, so that a
// file moved elsewhere stays whole); a connection opened then reads the
// new file as it was made.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/sqlitedirect.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs sql on a library connection of its own to the file at path; the
// first column of its rows, joined by ",", or the library's error.
std::string HeldTestQuery(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string result;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    result = std::string("open: ") + sqlite3_errmsg(db);
  } else {
    auto collect = [](void* into, int, char** values, char**) {
      std::string& text = *static_cast<std::string*>(into);
      text += (text.empty() ? "" : ",") + std::string(values[0] ? values[0] : "NULL");
      return 0;
    };
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), collect, &result, &error) != SQLITE_OK) result = std::string("error: ") + error;
    sqlite3_free(error);
  }
  sqlite3_close_v2(db);
  return result;
}

// A direct connection to the file at path in write-ahead mode, as the
// engine opens one; null (the failure's message in *message) when refused.
std::unique_ptr<platform::SqliteConnection> OpenHeldTestConnection(const fs::path& path, std::string* message) {
  platform::SqliteSettings settings;
  settings.database = path;
  settings.timeout_ms = 5000;
  settings.journal_mode = "WAL";
  auto connection = std::make_unique<platform::SqliteConnection>();
  if (connection->Open(settings) == SQL_SUCCESS) return connection;
  platform::SqliteDiagnostics::Record record;
  while (connection->diagnostics().Take(&record)) *message += record.message;
  return nullptr;
}

// Runs sql on a direct connection (each statement commits).
void RunHeldTestStatement(platform::SqliteConnection& connection, const std::string& sql) {
  platform::SqliteStatement statement(connection);
  ASSERT_TRUE(SQL_SUCCEEDED(statement.ExecDirect(sql.c_str(), SQL_NTS))) << sql;
}

TEST(SqliteHeldTest, AFileMadeAgainAtThePathNeverTakesTheOldFilesLog) {
  enum class Way { kDeleted, kReplaced, kMovedAway };
  const struct {
    const char* name;
    Way way;
    const char* rows_after;  // at the path once the old connection closed
  } cases[] = {
      {"deleted and made again", Way::kDeleted, "new"},
      {"replaced by a file made beside it", Way::kReplaced, "new"},
      {"moved away, a new file made in its place", Way::kMovedAway, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir("fennor_sqlite held ");
    const fs::path path = fs::path(dir.path()) / "app.db";
    const fs::path wal = path.string() + "-wal";
    const fs::path shm = path.string() + "-shm";
    std::string message;
    std::unique_ptr<platform::SqliteConnection> old = OpenHeldTestConnection(path, &message);
    ASSERT_TRUE(old) << message;
    RunHeldTestStatement(*old, "CREATE TABLE t (name TEXT)");
    for (const char* row : {"old1", "old2", "old3"}) {
      RunHeldTestStatement(*old, std::string("INSERT INTO t VALUES ('") + row + "')");
    }
    // The rows wait in the log, not yet in the file.
    ASSERT_GT(fs::file_size(wal), 0u);

    const fs::path beside = path.string() + ".new";
    ASSERT_EQ(HeldTestQuery(beside, "CREATE TABLE t (name TEXT); INSERT INTO t VALUES ('new')"), "");
    switch (c.way) {
      case Way::kDeleted:
        fs::remove(path);
        break;
      case Way::kReplaced:
        break;
      case Way::kMovedAway:
        fs::rename(path, path.string() + ".away");
        break;
    }
    fs::rename(beside, path);

    // While the old file is held, the new one is not opened.
    message.clear();
    EXPECT_FALSE(OpenHeldTestConnection(path, &message));
    EXPECT_NE(message.find("was replaced while a connection still holds the file that was there before"),
              std::string::npos)
        << message;
    // Another file at another path opens as ever.
    message.clear();
    EXPECT_TRUE(OpenHeldTestConnection(fs::path(dir.path()) / "other.db", &message)) << message;

    old.reset();
    EXPECT_FALSE(fs::exists(wal));
    EXPECT_FALSE(fs::exists(shm));
    message.clear();
    std::unique_ptr<platform::SqliteConnection> fresh = OpenHeldTestConnection(path, &message);
    ASSERT_TRUE(fresh) << message;
    fresh.reset();
    EXPECT_EQ(HeldTestQuery(path, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(HeldTestQuery(path, "SELECT name FROM t ORDER BY name"), c.rows_after);
    if (c.way == Way::kMovedAway) {
      EXPECT_EQ(HeldTestQuery(path.string() + ".away", "SELECT name FROM t ORDER BY name"), "old1,old2,old3");
    }
  }
}

}  // namespace
