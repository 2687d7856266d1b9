// The SQLite connections, direct and through the SQLite ODBC driver, and a
// database file deleted, replaced or moved away while a connection holds
// it: the old file's write-ahead log and index never pass to a new file at
// its path. No connection opens the path while one still holds the old
// file; the last close removes the old -wal and -shm (and writes their rows
// into the old file first, so that a file moved elsewhere stays whole); a
// connection opened then reads the new file as it was made.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/sqlitedirect.h"
#include "tests/db/driver_sqlite_connection.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::DriverSqliteConnection;

// The SQLite ODBC driver under the name of odbcinst.ini that goes through
// unixODBC.
constexpr char kHeldTestDriver[] = "{SQLite3 through unixODBC}";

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

// A direct connection to a new file at path whose table t holds the rows
// old1, old2 and old3, still in the log, not yet in the file.
std::unique_ptr<platform::SqliteConnection> OpenHeldTestFileWithOldRows(const fs::path& path) {
  std::string message;
  std::unique_ptr<platform::SqliteConnection> old = OpenHeldTestConnection(path, &message);
  EXPECT_TRUE(old) << message;
  if (!old) return nullptr;
  RunHeldTestStatement(*old, "CREATE TABLE t (name TEXT)");
  for (const char* row : {"old1", "old2", "old3"}) {
    RunHeldTestStatement(*old, std::string("INSERT INTO t VALUES ('") + row + "')");
  }
  EXPECT_GT(fs::file_size(path.string() + "-wal"), 0u);
  return old;
}

// How a case puts a new file at the path of the one a connection holds.
enum class HeldTestWay { kDeleted, kReplaced, kMovedAway };

struct HeldTestCase {
  const char* name;
  HeldTestWay way;
};

constexpr HeldTestCase kHeldTestCases[] = {
    {"deleted and made again", HeldTestWay::kDeleted},
    {"replaced by a file made beside it", HeldTestWay::kReplaced},
    {"moved away, a new file made in its place", HeldTestWay::kMovedAway},
};

// Where a case moves the old file away.
fs::path HeldTestAwayPath(const fs::path& path) { return path.string() + ".away"; }

// Makes a file beside path whose table t holds the one row "new" and puts
// it at path as the case says.
void PutNewHeldTestFile(const fs::path& path, HeldTestWay way) {
  const fs::path beside = path.string() + ".new";
  ASSERT_EQ(HeldTestQuery(beside, "CREATE TABLE t (name TEXT); INSERT INTO t VALUES ('new')"), "");
  switch (way) {
    case HeldTestWay::kDeleted:
      fs::remove(path);
      break;
    case HeldTestWay::kReplaced:
      break;
    case HeldTestWay::kMovedAway:
      fs::rename(path, HeldTestAwayPath(path));
      break;
  }
  fs::rename(beside, path);
}

// After the old file's last connection closed: its -wal and -shm are gone.
void ExpectNoOldHeldTestLog(const fs::path& path) {
  EXPECT_FALSE(fs::exists(path.string() + "-wal"));
  EXPECT_FALSE(fs::exists(path.string() + "-shm"));
}

// After the new file's connection closed too: the file at path is whole
// and holds only its own rows, and a file moved away holds the rows its
// log held.
void ExpectOnlyTheNewHeldTestFile(const fs::path& path, HeldTestWay way, const char* rows) {
  EXPECT_EQ(HeldTestQuery(path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(HeldTestQuery(path, "SELECT name FROM t ORDER BY name"), rows);
  if (way == HeldTestWay::kMovedAway) {
    EXPECT_EQ(HeldTestQuery(HeldTestAwayPath(path), "SELECT name FROM t ORDER BY name"), "old1,old2,old3");
  }
}

TEST(SqliteHeldTest, AFileMadeAgainAtThePathNeverTakesTheOldFilesLog) {
  for (const HeldTestCase& c : kHeldTestCases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir("fennor_sqlite held ");
    const fs::path path = fs::path(dir.path()) / "app.db";
    std::unique_ptr<platform::SqliteConnection> old = OpenHeldTestFileWithOldRows(path);
    ASSERT_TRUE(old);
    std::string message;

    PutNewHeldTestFile(path, c.way);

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
    ExpectNoOldHeldTestLog(path);
    message.clear();
    std::unique_ptr<platform::SqliteConnection> fresh = OpenHeldTestConnection(path, &message);
    ASSERT_TRUE(fresh) << message;
    fresh.reset();
    ExpectOnlyTheNewHeldTestFile(path, c.way, "new");
  }
}

TEST(SqliteHeldTest, AFileMadeAgainAtThePathNeverTakesTheOldFilesLogThroughTheDriver) {
  for (const HeldTestCase& c : kHeldTestCases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir("fennor_sqlite held driver ");
    const fs::path path = fs::path(dir.path()) / "app.db";
    auto old = std::make_unique<DriverSqliteConnection>(path, kHeldTestDriver);
    ASSERT_TRUE(old->connected());
    ASSERT_EQ(old->Run("CREATE TABLE t (name TEXT)"), "");
    for (const char* row : {"old1", "old2", "old3"}) {
      ASSERT_EQ(old->Run(std::string("INSERT INTO t VALUES ('") + row + "')"), "");
    }
    // The rows wait in the log, not yet in the file.
    ASSERT_GT(fs::file_size(path.string() + "-wal"), 0u);

    PutNewHeldTestFile(path, c.way);

    // While the old file is held, the new one is not opened.
    EXPECT_FALSE(DriverSqliteConnection(path, kHeldTestDriver).connected());
    // Another file at another path opens as ever.
    EXPECT_TRUE(DriverSqliteConnection(fs::path(dir.path()) / "other.db", kHeldTestDriver).connected());

    old.reset();
    ExpectNoOldHeldTestLog(path);
    {
      DriverSqliteConnection fresh(path, kHeldTestDriver);
      ASSERT_TRUE(fresh.connected());
      EXPECT_EQ(fresh.Run("SELECT name FROM t ORDER BY name"), "new");
      EXPECT_EQ(fresh.Run("INSERT INTO t VALUES ('after')"), "");
    }
    ExpectOnlyTheNewHeldTestFile(path, c.way, "after,new");
  }
}

// A direct connection's file moved away while another process still reads
// it: the close cannot have the file alone for its checkpoint, so it first
// writes what it can of its log into the moved file, which keeps its rows
// once the log at the path is removed as the old file's.
TEST(SqliteHeldTest, AFileMovedAwayWhileAnotherProcessReadsItKeepsItsLogsRows) {
  testing_support::TempDir dir("fennor_sqlite held reader ");
  const fs::path path = fs::path(dir.path()) / "app.db";
  std::unique_ptr<platform::SqliteConnection> old = OpenHeldTestFileWithOldRows(path);
  ASSERT_TRUE(old);
  // The other process: Python's SQLite, a read of all the rows kept open.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    ::dup2(ready[1], STDOUT_FILENO);
    ::execlp("python3", "python3", "-c",
             "import sqlite3, sys, time\n"
             "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
             "c.execute('BEGIN')\n"
             "print(c.execute('SELECT count(*) FROM t').fetchone()[0], flush=True)\n"
             "time.sleep(600)\n",
             path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  struct Ended {
    ~Ended() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pid_t pid;
  } ended{reader};
  char count = 0;
  ASSERT_EQ(::read(ready[0], &count, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(count, '3');

  PutNewHeldTestFile(path, HeldTestWay::kMovedAway);
  old.reset();
  ExpectNoOldHeldTestLog(path);
  ExpectOnlyTheNewHeldTestFile(path, HeldTestWay::kMovedAway, "new");
}

}  // namespace
