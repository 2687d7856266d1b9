// A write-ahead SQLite database on a file system of 1 KB blocks that is
// full: whatever room is left, a write either succeeds or fails with D020
// (the database cannot be used now), never ends the process, and succeeds
// once there is room again; on both kinds of SQLite source. A connection
// whose write failed lets go of the file as it closes. The file system
// is an ext4 image mounted through a loop device, so the case runs only
// where the process may do that (as root); elsewhere it is skipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/db/dbconn.h"
#include "common/db/dbstmt.h"
#include "tests/db/db_fixture.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Catch;
using testing_support::CodeOf;
using testing_support::DbTest;
using testing_support::ParamOf;
using testing_support::TempDir;

// Whether a descriptor of this process is open on the file at path.
bool ProcessHoldsFile(const std::string& path) {
  std::error_code error;
  for (const auto& descriptor : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code unlike;
    if (fs::equivalent(descriptor.path(), path, unlike)) return true;
  }
  return false;
}

// The file system's size and how many single blocks are kept aside to be
// given back one by one once it is full.
constexpr int kFullDiskImageMegabytes = 4;
constexpr int kFullDiskSpareBlocks = 48;

// A path quoted for the shell: between single quotes, each quote of its
// own closing them, escaped, and opening them again.
std::string Quoted(const std::string& path) {
  std::string quoted = "'";
  for (const char c : path) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

class SqliteFullDiskTest : public DbTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    fs::create_directories(mount_);
    const std::string image = dir_ / "disk image";
    const std::string make = "truncate -s " + std::to_string(kFullDiskImageMegabytes) + "M " + Quoted(image) +
                             " && mkfs.ext4 -q -F -b 1024 -m 0 " + Quoted(image) + " >/dev/null 2>&1 && mount -o loop " +
                             Quoted(image) + " " + Quoted(mount_) + " 2>/dev/null";
    if (::geteuid() != 0 || std::system(make.c_str()) != 0) {
      GTEST_SKIP() << "no loop-mounted ext4 file system here (needs root and a loop device)";
    }
    mounted_ = true;
  }

  void TearDown() override {
    if (mounted_) {
      EXPECT_EQ(0, std::system(("umount -l " + Quoted(mount_)).c_str()));
    }
    DbTest::TearDown();
  }

  // Runs the statements on a new connection and commits; the failure, if
  // any. The connection is closed before this returns.
  GExcHolder Write(const std::vector<std::string>& statements) {
    const refptr<GDBContext> context =
        StringContext(std::string("DRIVER=") + GetParam() + ";Database=" + database_ + ";JournalMode=WAL;Timeout=5000");
    return Catch([&] {
      GDBConn connection(context.get());
      {
        GDBStmt statement(&connection);
        for (const std::string& sql : statements) {
          statement.ExecDirect(sql.c_str(), 0, nullptr);
          statement.Close();
        }
      }
      connection.Commit();
    });
  }

  // Fills the file system until it has no block left.
  void Fill() const {
    const int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(1024, '\0');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::fsync(fd);
    ::close(fd);
  }

  TempDir dir_{"fennor full disk "};
  const std::string mount_ = dir_ / "mount";
  const std::string database_ = mount_ + "/app.db";
  const std::string filler_ = mount_ + "/filler";
  bool mounted_ = false;
};

// For each count of free blocks up to the spare ones: a fresh database and
// its first connection closed (its -wal and -shm are gone), the disk
// filled, that many blocks given back, and a new connection's write, whose
// -shm SQLite makes anew. Where the free blocks reach for SQLite's one
// byte per 4 KB page of the -shm but not for the rest of it, the write
// through the mapping into a hole used to end the process with SIGBUS.
TEST_P(SqliteFullDiskTest, AWriteOnAFullDiskFailsAsD020AndSucceedsOnceThereIsRoom) {
  for (int free_blocks = 0; free_blocks <= kFullDiskSpareBlocks; ++free_blocks) {
    SCOPED_TRACE(free_blocks);
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(database_ + suffix);
    fs::remove(filler_);
    fs::remove_all(mount_ + "/spare");
    fs::create_directories(mount_ + "/spare");
    for (int i = 0; i < kFullDiskSpareBlocks; ++i) {
      testing_support::WriteFile(mount_ + "/spare/" + std::to_string(i), std::string(1024, 's'));
    }
    const GExcHolder made = Write({"CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT)", "INSERT INTO t VALUES (1, 'first')"});
    ASSERT_EQ("", CodeOf(made)) << ParamOf(made, "message");
    Fill();
    for (int i = 0; i < free_blocks; ++i) fs::remove(mount_ + "/spare/" + std::to_string(i));
    const std::vector<std::string> second = {"INSERT INTO t VALUES (2, 'second')"};
    if (const GExcHolder failure = Write(second)) {
      EXPECT_EQ("D020", CodeOf(failure)) << ParamOf(failure, "message");
      EXPECT_NE(std::string::npos, ParamOf(failure, "message").find("database or disk is full"))
          << ParamOf(failure, "message");
      // The connection that failed is closed for good: no file of the
      // process holds the database any more (one kept open would keep a new
      // file at the path from being opened for the life of the process).
      EXPECT_FALSE(ProcessHoldsFile(database_));
      fs::remove(filler_);
      const GExcHolder again = Write(second);
      ASSERT_EQ("", CodeOf(again)) << ParamOf(again, "message");
    }
    fs::remove(filler_);
    const refptr<GDBContext> context = StringContext(std::string("DRIVER=") + GetParam() + ";Database=" + database_);
    GDBConn connection(context.get());
    GDBStmt statement(&connection);
    statement.ExecDirect("SELECT group_concat(x) FROM t", 0, nullptr);
    ASSERT_TRUE(statement.Fetch());
    EXPECT_EQ("first,second", std::string(statement.ReadData(1, SQL_VARCHAR, 0)->GetCStr().c_str()));
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, SqliteFullDiskTest,
                         ::testing::Values("SQLite3", "{SQLite3 through unixODBC}"));

}  // namespace
