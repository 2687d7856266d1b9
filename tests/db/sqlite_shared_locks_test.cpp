// An SQLite database shared with another process: a connection of the
// engine, read directly or through the SQLite ODBC driver, keeps the
// record locks SQLite takes on the database's wal-index (-shm) for as
// long as it is open, as the kernel lists them in /proc/locks; so another
// process that opens the database meanwhile (here the real `sqlite3`)
// neither takes itself for the index's only user nor writes past the
// engine, and each sees the other's rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/command_output.h"
#include "tests/db/driver_sqlite_connection.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::DriverSqliteConnection;

// The record locks this process holds on the file at path, as /proc/locks
// lists them: "READ 128-128", "WRITE 120-120", ... in their order there.
std::vector<std::string> LocksOfThisProcessOn(const fs::path& path) {
  std::vector<std::string> locks;
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return locks;
  std::istringstream table(testing_support::ReadFile("/proc/locks"));
  for (std::string line; std::getline(table, line);) {
    // "1: POSIX  ADVISORY  READ 1234 08:02:5678 128 128"; a lock waited
    // for has "->" after its number.
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, pid, file, start, end;
    if (!(fields >> number >> kind >> advisory >> mode >> pid >> file >> start >> end)) continue;
    if (kind != "POSIX" || pid != std::to_string(::getpid())) continue;
    if (file.substr(file.rfind(':') + 1) != std::to_string(status.st_ino)) continue;
    locks.push_back(mode + " " + start + "-" + end);
  }
  return locks;
}

// Runs sql with the real sqlite3 program on the database at path; its
// output.
std::string OutsideSqlite(const fs::path& path, const std::string& sql) {
  return testing_support::ProgramOutput({"/usr/bin/sqlite3", "-bail", path.string(), sql},
                                        {.errors_in_output = true});
}

// The two ways of the engine to an SQLite file: the driver's name read
// directly, and a name that goes through unixODBC and the driver.
struct SharedLocksCase {
  const char* name;
  const char* driver;
};

constexpr SharedLocksCase kSharedLocksCases[] = {
    {"read directly", "SQLite3"},
    {"through the driver", "{SQLite3 through unixODBC}"},
};

// After its first write (which maps the index's first region and
// allocates it) and after another process opened, read and wrote the
// database three times, the connection still holds the lock that says
// the index is in use ("READ 128-128", as a plain `sqlite3` session holds
// it), and the two see each other's rows in a whole file.
TEST(SqliteSharedLocksTest, AConnectionKeepsItsWalIndexLocksWhileAnotherProcessUsesTheFile) {
  for (const SharedLocksCase& c : kSharedLocksCases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir("fennor_sqlite locks '");
    const fs::path path = fs::path(dir.path()) / "app.db";
    const fs::path index = path.string() + "-shm";
    DriverSqliteConnection engine(path, c.driver);
    ASSERT_TRUE(engine.connected());
    ASSERT_EQ(engine.Run("CREATE TABLE t (name TEXT)"), "");
    ASSERT_EQ(engine.Run("INSERT INTO t VALUES ('engine 0')"), "");
    ASSERT_THAT(LocksOfThisProcessOn(index), ::testing::Contains("READ 128-128"));

    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE(round);
      const std::string tag = std::to_string(round);
      EXPECT_EQ(OutsideSqlite(path, "INSERT INTO t VALUES ('outside " + tag + "'); SELECT count(*) FROM t"),
                std::to_string(2 * round) + "\n");
      EXPECT_EQ(engine.Run("INSERT INTO t VALUES ('engine " + tag + "')"), "");
      EXPECT_THAT(LocksOfThisProcessOn(index), ::testing::Contains("READ 128-128"));
    }
    EXPECT_EQ(engine.Run("SELECT count(*) FROM t WHERE name LIKE 'outside %'"), "3");
    EXPECT_EQ(OutsideSqlite(path, "PRAGMA integrity_check; SELECT count(*) FROM t"), "ok\n7\n");
  }
}

}  // namespace
