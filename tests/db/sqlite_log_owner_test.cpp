// A process killed (SIGKILL) while it held an SQLite database in
// write-ahead mode, directly and through the SQLite ODBC driver: its log
// stays beside the file. When the file is still the one it held, the next
// connection replays the log and every committed row is there. When the
// file at the path is another one (made again after the old one was
// deleted, or a backup copy put back), that log is moved aside with its
// index, the notice says so, and the file there holds exactly its own rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/sqlitedirect.h"
#include "platform/valgrind_probe.h"
#include "tests/command_output.h"
#include "tests/db/driver_sqlite_connection.h"
#include "tests/db/sqlite_notices.h"
#include "tests/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::DriverSqliteConnection;

// The SQLite ODBC driver under the name of odbcinst.ini that goes through
// unixODBC; "direct" is a connection through libsqlite3 directly.
constexpr char kOwnerTestDriver[] = "{SQLite3 through unixODBC}";
constexpr char kOwnerTestDirect[] = "direct";

// What the killed process is told: the database, the way it connects, the
// rows it writes before and after the parent's go.
constexpr char kOwnerTestDatabase[] = "FENNOR_TEST_OWNER_DATABASE";
constexpr char kOwnerTestWay[] = "FENNOR_TEST_OWNER_WAY";
constexpr char kOwnerTestFirstRows[] = "FENNOR_TEST_OWNER_FIRST_ROWS";
constexpr char kOwnerTestLaterRows[] = "FENNOR_TEST_OWNER_LATER_ROWS";

// Each row carries this many bytes, so that 700 rows fill more than the
// 1,000 pages after which SQLite writes its log into the file and starts
// the log again, and 200 rows do not.
constexpr int kOwnerTestRowBytes = 4000;

// A connection of either way, as the engine makes them, in write-ahead
// mode; Run gives "" or the error of a statement.
class OwnerTestConnection {
 public:
  OwnerTestConnection(const fs::path& path, const std::string& way) {
    if (way == kOwnerTestDirect) {
      platform::SqliteSettings settings;
      settings.database = path;
      settings.timeout_ms = 5000;
      settings.journal_mode = "WAL";
      direct_ = std::make_unique<platform::SqliteConnection>();
      if (direct_->Open(settings) != SQL_SUCCESS) direct_.reset();
    } else {
      driver_ = std::make_unique<DriverSqliteConnection>(path, way);
      if (!driver_->connected()) driver_.reset();
    }
  }

  bool connected() const { return direct_ || driver_; }

  std::string Run(const std::string& sql) {
    if (driver_) return driver_->Run(sql);
    platform::SqliteStatement statement(*direct_);
    return SQL_SUCCEEDED(statement.ExecDirect(sql.c_str(), SQL_NTS)) ? "" : "error: " + sql;
  }

 private:
  std::unique_ptr<platform::SqliteConnection> direct_;
  std::unique_ptr<DriverSqliteConnection> driver_;
};

// Writes rows named prefix1 .. prefixN, each its own transaction, as the
// service stores one file after the other.
void WriteOwnerTestRows(OwnerTestConnection& connection, const std::string& prefix, int rows) {
  for (int i = 1; i <= rows; ++i) {
    ASSERT_EQ(connection.Run("INSERT INTO t VALUES ('" + prefix + std::to_string(i) + "', zeroblob(" +
                             std::to_string(kOwnerTestRowBytes) + "))"),
              "");
  }
}

// Runs the sqlite3 program on the file at path; its output.
std::string OwnerTestSqlite(const fs::path& path, const std::string& command) {
  return testing_support::ProgramOutput({"sqlite3", "-bail", path.string(), command}, {.errors_in_output = true});
}

// Waits up to a minute for the file at path to exist; whether it does.
bool AwaitOwnerTestFile(const fs::path& path, platform::ChildProcess& child) {
  for (int waited = 0; waited < 6000 && !fs::exists(path); ++waited) {
    if (child.Wait(0)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fs::exists(path);
}

// The files of dir whose names begin with prefix.
std::vector<std::string> OwnerTestFilesNamed(const fs::path& dir, const std::string& prefix) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) names.push_back(entry.path().filename().string());
  }
  return names;
}

// What happens between the kill and the next connection.
enum class OwnerTestAfterKill {
  kNothing,            // the file is still the one the process held
  kDeletedAndMadeAgain,  // deleted while held; a new file made beside and moved into place
  kBackupPutBack,      // a backup copy taken while held is moved into place
};

// Starts this test binary as the process that holds the database at path
// the given way and is killed: it writes first_rows rows ("a1", ...), says
// so with <path>.first, then, once <path>.go exists, later_rows more ("b1",
// ...) and says so with <path>.later.
unsigned StartOwnerTestProcess(platform::ChildProcess* child, const fs::path& path, const std::string& way,
                               int first_rows, int later_rows) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    // Under valgrind its own libraries are preloaded into this process; the
    // child runs without the checker, which they need. A shard of this
    // run's tests is no shard of the child's one test.
    const std::string_view variable(*entry);
    if (platform::RunsUnderValgrind() && variable.starts_with("LD_PRELOAD=")) continue;
    if (variable.starts_with("GTEST_SHARD_INDEX=") || variable.starts_with("GTEST_TOTAL_SHARDS=")) continue;
    environment.emplace_back(*entry);
  }
  environment.push_back(std::string(kOwnerTestDatabase) + "=" + path.string());
  environment.push_back(std::string(kOwnerTestWay) + "=" + way);
  environment.push_back(std::string(kOwnerTestFirstRows) + "=" + std::to_string(first_rows));
  environment.push_back(std::string(kOwnerTestLaterRows) + "=" + std::to_string(later_rows));
  // The binary by its own path: under valgrind "/proc/self/exe" is the
  // checker's program, while reading the link gives the binary it runs.
  return child->Start({fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                       "--gtest_filter=SqliteLogOwnerTest.DISABLED_ProcessThatIsKilled"},
                      environment);
}

// The process that holds the database and is killed: started by the tests
// below through this test binary, never on its own (hence disabled).
TEST(SqliteLogOwnerTest, DISABLED_ProcessThatIsKilled) {
  const char* database = std::getenv(kOwnerTestDatabase);
  ASSERT_TRUE(database) << "not started by a test";
  const fs::path path = database;
  OwnerTestConnection connection(path, std::getenv(kOwnerTestWay));
  ASSERT_TRUE(connection.connected());
  ASSERT_EQ(connection.Run("CREATE TABLE IF NOT EXISTS t (name TEXT, data BLOB)"), "");
  WriteOwnerTestRows(connection, "a", std::atoi(std::getenv(kOwnerTestFirstRows)));
  testing_support::WriteFile(path.string() + ".first", "");
  const int later_rows = std::atoi(std::getenv(kOwnerTestLaterRows));
  if (later_rows == 0) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  while (!fs::exists(path.string() + ".go")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  WriteOwnerTestRows(connection, "b", later_rows);
  testing_support::WriteFile(path.string() + ".later", "");
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}

// The names "a1" to "a<first>", "b1" to "b<later>" and the extra ones,
// sorted as the file sorts them, joined by ",".
std::string OwnerTestNames(int first, int later, std::vector<std::string> names) {
  for (int i = 1; i <= first; ++i) names.push_back("a" + std::to_string(i));
  for (int i = 1; i <= later; ++i) names.push_back("b" + std::to_string(i));
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

struct OwnerTestCase {
  const char* name;
  OwnerTestAfterKill after;
  int first_rows;
  int later_rows;
  int kept_first;  // of the rows "a1" ..., the first ones the file keeps
  int kept_later;  // of the rows "b1" ..., the first ones the file keeps
  bool made_again;  // the file holds the row "new" of its own
};

TEST(SqliteLogOwnerTest, AKilledProcessesLogPassesOnlyToTheFileItBelongsTo) {
  const OwnerTestCase cases[] = {
      {"a live file, its rows in the log", OwnerTestAfterKill::kNothing, 200, 0, 200, 0, false},
      {"a live file, the log written into it once", OwnerTestAfterKill::kNothing, 200, 700, 200, 700, false},
      {"deleted and made again, 200 rows", OwnerTestAfterKill::kDeletedAndMadeAgain, 200, 0, 0, 0, true},
      {"deleted and made again, 700 more rows", OwnerTestAfterKill::kDeletedAndMadeAgain, 200, 700, 0, 0, true},
      {"a backup put back", OwnerTestAfterKill::kBackupPutBack, 200, 700, 200, 0, false},
  };
  for (const char* way : {kOwnerTestDirect, kOwnerTestDriver}) {
    for (const OwnerTestCase& c : cases) {
      SCOPED_TRACE(std::string(way) + ": " + c.name);
      testing_support::TempDir dir("fennor_sqlite owner '");
      const fs::path path = fs::path(dir.path()) / "app.db";
      const fs::path copy = fs::path(dir.path()) / "app.db.copy";
      platform::ChildProcess child;
      ASSERT_EQ(StartOwnerTestProcess(&child, path, way, c.first_rows, c.later_rows), 0u);
      ASSERT_TRUE(AwaitOwnerTestFile(path.string() + ".first", child));
      if (c.later_rows > 0) {
        if (c.after == OwnerTestAfterKill::kBackupPutBack) {
          ASSERT_EQ(testing_support::ProgramOutput({"sqlite3", "-bail", "app.db", ".backup app.db.copy"},
                                                   {.folder = dir.path(), .errors_in_output = true}),
                    "");
        }
        testing_support::WriteFile(path.string() + ".go", "");
        ASSERT_TRUE(AwaitOwnerTestFile(path.string() + ".later", child));
      }
      if (c.after == OwnerTestAfterKill::kDeletedAndMadeAgain) fs::remove(path);
      child.Kill();
      ASSERT_GT(fs::file_size(path.string() + "-wal"), 0u);
      switch (c.after) {
        case OwnerTestAfterKill::kNothing:
          break;
        case OwnerTestAfterKill::kDeletedAndMadeAgain:
          ASSERT_EQ(OwnerTestSqlite(path.string() + ".new",
                                    "CREATE TABLE t (name TEXT, data BLOB); INSERT INTO t VALUES ('new', NULL)"),
                    "");
          fs::rename(path.string() + ".new", path);
          break;
        case OwnerTestAfterKill::kBackupPutBack:
          fs::rename(copy, path);
          break;
      }

      testing_support::SqliteNotices notices;
      {
        OwnerTestConnection connection(path, way);
        ASSERT_TRUE(connection.connected());
        ASSERT_EQ(connection.Run("INSERT INTO t VALUES ('after', NULL)"), "");
      }
      EXPECT_EQ(OwnerTestSqlite(path, "PRAGMA integrity_check"), "ok\n");
      std::vector<std::string> own = {"after"};
      if (c.made_again) own.push_back("new");
      EXPECT_EQ(OwnerTestSqlite(path, "SELECT group_concat(name, ',') FROM (SELECT name FROM t ORDER BY name)"),
                OwnerTestNames(c.kept_first, c.kept_later, own) + "\n");
      const std::vector<std::string> moved = OwnerTestFilesNamed(dir.path(), "app.db-wal.of-another-file-");
      const std::vector<std::string> texts = notices.Texts();
      if (c.after == OwnerTestAfterKill::kNothing) {
        EXPECT_TRUE(moved.empty());
        EXPECT_TRUE(texts.empty()) << texts.front();
      } else {
        // The other file's log and index are kept aside, and the notice
        // names where.
        EXPECT_EQ(OwnerTestFilesNamed(dir.path(), "app.db-shm.of-another-file-").size(), 1u);
        EXPECT_EQ(moved.size(), 1u);
        EXPECT_EQ(texts.size(), 1u);
        if (moved.size() != 1 || texts.size() != 1) continue;
        EXPECT_GT(fs::file_size(fs::path(dir.path()) / moved.front()), 0u);
        EXPECT_NE(texts.front().find("belongs to another file that was at '" + path.string() + "' before"),
                  std::string::npos)
            << texts.front();
        EXPECT_NE(texts.front().find("moved aside to '" + (fs::path(dir.path()) / moved.front()).string() + "'"),
                  std::string::npos)
            << texts.front();
      }
    }
  }
}

}  // namespace
