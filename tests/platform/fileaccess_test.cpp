// The file operations of sending over real files: the busy test, the
// archive attribute record, moves that never replace, and replacements.
#include "platform/fileaccess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/unique_fd.h"
#include "platform/winerror.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Opens the file when no other program has it open and reads it whole, as
// a send to a UDP device or the engine does.
unsigned ReadFileUnshared(const std::string& path, int64_t stable_seconds, std::vector<char>* data) {
  data->clear();
  platform::UnsharedFile file;
  if (const unsigned error = platform::OpenFileUnshared(path, stable_seconds, &file)) return error;
  data->resize(static_cast<size_t>(file.size()));
  size_t length = 0;
  const unsigned error = file.ReadInto(data->data(), data->size(), &length);
  data->resize(length);
  return error;
}

TEST(ReadFileUnshared, AFileStillOpenElsewhereIsBusyUntilClosed) {
  TempDir dir;
  const std::string path = dir / "a.txt";
  WriteFile(path, "written");
  std::vector<char> data;
  {
    platform::UniqueFd writer(::open(path.c_str(), O_WRONLY | O_APPEND));
    ASSERT_GE(writer.get(), 0);
    EXPECT_EQ(platform::ERROR_SHARING_VIOLATION, ReadFileUnshared(path, 0, &data));
  }
  ASSERT_EQ(0u, ReadFileUnshared(path, 0, &data));
  EXPECT_EQ("written", std::string(data.begin(), data.end()));
}

// Another process opening the file while the busy test holds its lease
// breaks the lease, and the kernel signals the holder: that must never end
// the reader. A neighbour opens the file over and over while it is read.
TEST(ReadFileUnshared, ANeighbourOpeningTheFileDuringTheTestLeavesTheReaderAlive) {
  TempDir dir;
  const std::string path = dir / "watched.txt";
  WriteFile(path, "contents");
  const pid_t neighbour = ::fork();
  ASSERT_GE(neighbour, 0);
  if (neighbour == 0) {
    for (int round = 0; round < 1000000; ++round) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      if (fd >= 0) ::close(fd);
    }
    ::_exit(0);
  }
  int read = 0;
  int busy = 0;
  std::vector<char> data;
  for (int round = 0; round < 20000; ++round) {
    const unsigned error = ReadFileUnshared(path, 0, &data);
    if (error == 0 && std::string(data.begin(), data.end()) == "contents") ++read;
    if (error == platform::ERROR_SHARING_VIOLATION) ++busy;
  }
  ::kill(neighbour, SIGKILL);
  ::waitpid(neighbour, nullptr, 0);
  EXPECT_EQ(20000, read + busy);
  EXPECT_GT(read, 0);
}

TEST(ReadFileUnshared, ReadsLargeFilesWholeAndRefusesWhatIsNoFile) {
  TempDir dir;
  const std::string big(3 * 65536 + 17, 'x');
  WriteFile(dir / "big", big);
  std::vector<char> data;
  ASSERT_EQ(0u, ReadFileUnshared(dir / "big", 0, &data));
  EXPECT_EQ(big, std::string(data.begin(), data.end()));
  EXPECT_EQ(platform::ERROR_FILE_NOT_FOUND, ReadFileUnshared(dir / "missing", 0, &data));
  EXPECT_NE(0u, ReadFileUnshared(dir.path(), 0, &data));
}

TEST(FileAttributes, ArchiveIsSetUntilResetAndAgainAfterAChange) {
  TempDir dir;
  const std::string path = dir / "a.txt";
  WriteFile(path, "one");
  EXPECT_TRUE(platform::GetFileAttributesWithArchive(path) & platform::kAttributeArchive);
  ASSERT_EQ(0u, platform::ResetFileAttributes(path));
  EXPECT_EQ(platform::kAttributeNormal, platform::GetFileAttributesWithArchive(path));
  WriteFile(path, "changed");
  EXPECT_TRUE(platform::GetFileAttributesWithArchive(path) & platform::kAttributeArchive);
  WriteFile(dir / ".hidden", "x");
  EXPECT_TRUE(platform::GetFileAttributesWithArchive(dir / ".hidden") & platform::kAttributeHidden);
  EXPECT_EQ(platform::kInvalidFileAttributes, platform::GetFileAttributesWithArchive(dir / "missing"));
}

// The file opened once to be sent reads as the path does, the attributes
// of a file not yet opened are the same less the archive attribute, and a
// file changed after the open keeps the size and time it had then.
TEST(FileAttributes, TheFileOpenedToBeSentReadsAsItsPath) {
  TempDir dir;
  WriteFile(dir / "new.txt", "new");
  WriteFile(dir / "reset.txt", "reset");
  ASSERT_EQ(0u, platform::ResetFileAttributes(dir / "reset.txt"));
  WriteFile(dir / ".hidden", "x");
  ASSERT_EQ(0, ::chmod((dir / "reset.txt").c_str(), 0444));
  std::filesystem::create_directory(dir / "sub");
  for (const char* name : {"new.txt", "reset.txt", ".hidden", "sub"}) {
    SCOPED_TRACE(name);
    const std::string path = dir / name;
    const uint32_t expected = platform::GetFileAttributesWithArchive(path);
    platform::UnsharedFile file;
    ASSERT_EQ(0u, platform::OpenFileToSend(path, &file));
    EXPECT_EQ(expected, file.attributes());
    const uint32_t without_archive = expected & ~platform::kAttributeArchive;
    EXPECT_EQ(without_archive ? without_archive : platform::kAttributeNormal,
              platform::GetFileAttributesWithSystem(path));
  }
  platform::UnsharedFile directory;
  ASSERT_EQ(0u, platform::OpenFileToSend(dir / "sub", &directory));
  EXPECT_EQ(platform::ERROR_ACCESS_DENIED, platform::TestUnshared(directory, 0));

  const std::string path = dir / "new.txt";
  const struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
  platform::UnsharedFile file;
  ASSERT_EQ(0u, platform::OpenFileToSend(path, &file));
  WriteFile(path, "much longer now");
  EXPECT_EQ(3u, file.size());
  EXPECT_EQ(1000, file.mtime());
  EXPECT_EQ(0u, platform::TestUnshared(file, 0));
  char data[8];
  size_t length = 0;
  ASSERT_EQ(0u, file.ReadInto(data, sizeof data, &length));
  EXPECT_EQ("much lon", std::string(data, length)) << "the bytes there are now, up to the room";

  std::filesystem::create_symlink(path, dir / "link.txt");
  EXPECT_NE(0u, platform::OpenFileToSend(dir / "link.txt", &file));
  EXPECT_EQ(platform::ERROR_FILE_NOT_FOUND, platform::OpenFileToSend(dir / "missing", &file));
}

// A copy across file systems keeps the permission bits, but never set-uid,
// set-gid or sticky: the copy is the mover's own file.
TEST(MoveFile, NeverReplacesAndCopiesAcrossFileSystems) {
  TempDir dir;
  WriteFile(dir / "a", "A");
  WriteFile(dir / "b", "B");
  EXPECT_EQ(platform::ERROR_FILE_EXISTS, platform::MoveFile(dir / "a", dir / "b"));
  EXPECT_EQ("A", ReadFile(dir / "a"));
  EXPECT_EQ("B", ReadFile(dir / "b"));
  ASSERT_EQ(0u, platform::MoveFile(dir / "a", dir / "c"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
  EXPECT_EQ("A", ReadFile(dir / "c"));

  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system";
  const std::string other = "/dev/shm/fennor_move_" + std::to_string(::getpid());
  std::filesystem::remove(other);
  ASSERT_EQ(0, ::chmod((dir / "c").c_str(), 06755));
  ASSERT_EQ(0u, platform::MoveFile(dir / "c", other));
  EXPECT_FALSE(std::filesystem::exists(dir / "c"));
  EXPECT_EQ("A", ReadFile(other));
  struct stat moved;
  ASSERT_EQ(0, ::stat(other.c_str(), &moved));
  EXPECT_EQ(0755u, moved.st_mode & 07777);
  WriteFile(dir / "d", "D");
  EXPECT_EQ(platform::ERROR_FILE_EXISTS, platform::MoveFile(dir / "d", other));
  EXPECT_EQ("D", ReadFile(dir / "d"));
  std::filesystem::remove(other);
}

TEST(ReplaceFileContents, WritesThroughATemporaryFileRenamedIntoPlace) {
  TempDir dir;
  WriteFile(dir / "a.txt", "old contents");
  ASSERT_EQ(0u, platform::ReplaceFileContents(dir / "a.txt", "new"));
  EXPECT_EQ("new", ReadFile(dir / "a.txt"));
  EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()));
  EXPECT_NE(0u, platform::ReplaceFileContents(dir / "gone/a.txt", "new"));
}

// The replaced file keeps its permissions, but never set-uid, set-gid or
// sticky, and (where the process may give it away, as root) its owner and
// group.
TEST(ReplaceFileContents, KeepsTheOriginalsModeAndOwner) {
  TempDir dir;
  const std::string path = dir / "shared.txt";
  struct Case {
    mode_t mode;
    mode_t kept;
  };
  for (const Case c : {Case{0644, 0644}, Case{0640, 0640}, Case{0604, 0604}, Case{04755, 0755}, Case{07775, 0775}}) {
    WriteFile(path, "old");
    const bool root = ::geteuid() == 0;
    if (root) {
      ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    ASSERT_EQ(0u, platform::ReplaceFileContents(path, "new"));
    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, c.kept) << std::oct << c.mode;
    if (root) {
      EXPECT_EQ(after.st_uid, 4321u);
      EXPECT_EQ(after.st_gid, 4322u);
    }
    EXPECT_EQ("new", ReadFile(path));
  }
}

// A symbolic link at the path is replaced, and never lends the new file
// its target's owner or permissions: the new file is the caller's own,
// mode 0600. The target stays as it was.
TEST(ReplaceFileContents, ALinkAtThePathLendsNothing) {
  TempDir dir;
  const std::string target = dir / "someone's file";
  WriteFile(target, "theirs");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);
  }
  ASSERT_EQ(::chmod(target.c_str(), 04646), 0);
  const std::string path = dir / "state";
  std::filesystem::create_symlink(target, path);
  ASSERT_EQ(0u, platform::ReplaceFileContents(path, "new"));
  struct stat after;
  ASSERT_EQ(::lstat(path.c_str(), &after), 0);
  EXPECT_TRUE(S_ISREG(after.st_mode));
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_uid, ::geteuid());
  EXPECT_EQ("new", ReadFile(path));
  EXPECT_EQ("theirs", ReadFile(target));
}

}  // namespace
