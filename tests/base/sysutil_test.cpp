// System utilities: error texts, timed probes and share mounts, directory
// sizes, names, child programs, temporary files and regexp capture lists.
#include "common/base/sysutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/exceptions.h"
#include "common/request/httpreq.h"
#include "platform/clock.h"
#include "platform/crt_rand.h"
#include "platform/files.h"
#include "platform/lasterror.h"
#include "tests/base/engine_fixture.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using testing_support::TempDir;
using testing_support::WriteFile;

// Sets and clears the request parameter "tmpdir" around a test.
void SetTmpdirParameter(const char* value) {
  // A null value clears the parameter. Otherwise the temporary from ZenItem::String lives until
  // the end of this full expression, so the raw pointer taken from it stays valid during the
  // SetParam call.
  GThread::Current(true)->GetRequest()->SetParam("tmpdir", value ? ZenItem::String(value).get() : nullptr);
}

std::string EuidText() { return std::to_string(::geteuid()); }

// ---------------------------------------------------------------------------

TEST(ErrorTexts, WindowsNumbersReadAsOneLine) {
  // Known numbers give a text with the number in parentheses, unknown ones fall back to
  // "errcode=". An errno may also arrive with bit 0x20000000 set, and the printed number keeps
  // that bit: 536870912 + 33 (EDOM) reads as 536870945, while 99999 has no text and gives
  // errcode=536970911.
  struct Case {
    unsigned code;
    const char* text;
  } cases[] = {
      {2, "No such file or directory (2)"},
      {5, "Permission denied (5)"},
      {80, "File exists (80)"},
      {1460, "This operation returned because the timeout period expired. (1460)"},
      {50, "The request is not supported. (50)"},
      {123456789, "errcode=123456789"},
      {0x20000000 | 99999, "errcode=536970911"},
      {0x20000000 | EDOM, "Numerical argument out of domain (536870945)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Win32ErrorText(c.code), c.text) << c.code;
  // Sweeps known and unknown numbers alike, because a line break left at the end of one system
  // text would split a log entry.
  for (unsigned code = 0; code < 13000; ++code) {
    const GStr text = Win32ErrorText(code);
    ASSERT_EQ(text.Find('\n'), -1) << code;
    ASSERT_EQ(text.Find('\r'), -1) << code;
  }
}

TEST(ErrorTexts, ErrnoValuesReadWithTheirNumber) {
  EXPECT_EQ(ErrnoText(ENOENT), "No such file or directory (errno=2)");
  EXPECT_EQ(ErrnoText(99999), "Unknown error 99999 (errno=99999)");
}

// ---------------------------------------------------------------------------

class TimedProbeTest : public EngineTest {
 protected:
  // The substituted calls go first: several tests install lambdas that capture their own locals by
  // reference, and a later probe must not reach those after the test has returned.
  void TearDown() override {
    SetTimedWorkerCallsForTest({});
    EngineTest::TearDown();
  }
};

TEST_F(TimedProbeTest, ReadsAttributesOfFilesAndDirectories) {
  TempDir dir;
  WriteFile(dir / "file.txt", std::string(3, 'x'));
  // The result is signed so that -1 can mean failure. Other values are attribute bits, hence the
  // mask in the directory check below.
  const long directory = GetFileAttributesTimed(dir.path().c_str(), 5);
  ASSERT_NE(directory, -1);
  EXPECT_EQ(directory & platform::kAttributeDirectory, platform::kAttributeDirectory);
  EXPECT_TRUE(IsDirectoryTimed(dir.path().c_str(), 5));
  EXPECT_FALSE(IsFileTimed(dir.path().c_str(), 5));
  EXPECT_TRUE(IsFileTimed((dir / "file.txt").c_str(), 5));
  EXPECT_FALSE(IsDirectoryTimed((dir / "file.txt").c_str(), 5));
  // A backslash reads as a slash.
  EXPECT_TRUE(IsFileTimed((dir.path() + "\\file.txt").c_str(), 5));

  // Zeroed first, so the 2 read afterwards can only come from the failed probe and not from an
  // earlier call.
  platform::SetLastError(0);
  EXPECT_EQ(GetFileAttributesTimed((dir / "missing").c_str(), 5), -1);
  EXPECT_EQ(platform::GetLastError(), 2u);
  // A missing path is neither a directory nor a file. Both questions answer false, so one false
  // does not imply that the other is true.
  EXPECT_FALSE(IsDirectoryTimed((dir / "missing").c_str(), 5));
  EXPECT_FALSE(IsFileTimed((dir / "missing").c_str(), 5));
}

TEST_F(TimedProbeTest, StuckPathGivesTimeoutOnTimeAndTheWorkerIsAbandoned) {
  TempDir dir;
  const std::string fifo = dir / "stuck";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading blocks until a writer comes: a network path
  // that does not answer.
  auto released = std::make_shared<std::atomic<bool>>(false);
  // The lambda holds its own shared_ptr copy because the worker outlives the timed call, and would
  // outlive this test too if an assertion ended it early. A reference to a local would then
  // dangle.
  SetTimedWorkerCallsForTest({[released](const std::string& path) -> uint32_t {
                                const int fd = ::open(path.c_str(), O_RDONLY);
                                if (fd >= 0) ::close(fd);
                                released->store(true);
                                return platform::kAttributeNormal;
                              },
                              nullptr});
  platform::SetLastError(0);
  const int64_t start = platform::clock_ms();
  EXPECT_EQ(GetFileAttributesTimed(fifo.c_str(), 1), -1);
  const int64_t waited = platform::clock_ms() - start;
  EXPECT_EQ(platform::GetLastError(), 1460u);
  // The limit is one second. The lower bound allows 10 ms for clock rounding, the upper one half a
  // second for a busy machine.
  EXPECT_GE(waited, 990);
  EXPECT_LT(waited, 1500);
  // No writer has opened the FIFO yet, so the worker must still be blocked. This shows that the
  // call came back through its time limit and not through an answer.
  EXPECT_FALSE(released->load());
  // Let the abandoned worker end.
  const int writer = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ::close(writer);
  // Waits at most 200 * 10 ms = 2 s for the worker to finish, so a worker that is lost fails the
  // check below and does not hang the run.
  for (int i = 0; i < 200 && !released->load(); ++i) ::usleep(10000);
  EXPECT_TRUE(released->load());
}

TEST_F(TimedProbeTest, LocalPathsNeedNoMount) {
  // Atomic because the substituted call may run on a worker thread while this thread reads the
  // count.
  std::atomic<int> calls{0};
  SetTimedWorkerCallsForTest({nullptr, [&calls](const std::string&, const std::string&, const std::string&) {
                                ++calls;
                                return 0u;
                              }});
  // A drive path, a slash path and a path with one leading backslash all succeed without the mount
  // call. The doubled backslashes are C++ escapes, so the third path starts with a single one,
  // unlike the \\server\share form used in the next tests.
  EXPECT_TRUE(MountShare("C:\\data", "user", "secret", 5));
  EXPECT_TRUE(MountShare("/srv/data", nullptr, nullptr, 5));
  EXPECT_TRUE(MountShare("\\single\\backslash", nullptr, nullptr, 5));
  EXPECT_EQ(calls.load(), 0);
}

// Answers 0 and 85 both count as mounted. For other answers the call returns false and the number
// becomes the last error. The substituted call also records its arguments, which shows that share,
// user and password arrive unchanged and in that order.
TEST_F(TimedProbeTest, ShareResultsZeroAndAlreadyConnectedAreSuccess) {
  struct Case {
    unsigned answer;
    bool mounted;
  } cases[] = {{0, true}, {85, true}, {2404, false}, {5, false}};
  for (const Case& c : cases) {
    // Capturing this by reference works because the substituted call answers at once, well inside
    // the 5 seconds, so it has finished with the string before the loop pass ends.
    std::string seen;
    SetTimedWorkerCallsForTest(
        {nullptr, [&seen, answer = c.answer](const std::string& share, const std::string& user,
                                             const std::string& password) {
           seen = share + "|" + user + "|" + password;
           return answer;
         }});
    platform::SetLastError(0);
    EXPECT_EQ(MountShare("\\\\srv\\share", "dom\\user", "pw", 5), c.mounted) << c.answer;
    EXPECT_EQ(seen, "\\\\srv\\share|dom\\user|pw");
    if (!c.mounted) {
      EXPECT_EQ(platform::GetLastError(), c.answer);
    }
  }
  // The log is searched after the loop, when the entry for answer 5 may follow this one, so the
  // check looks for a substring and does not compare the whole log.
  EXPECT_NE(ErrorLog().find("Mounting of share '\\\\srv\\share' failed:\n"
                            "The device is in use by an active process and cannot be disconnected. (2404)"),
            std::string::npos);
}

// No call is substituted here, so the built-in mount step runs. It reports 50, which must reach
// the caller as the last error and the log as text.
TEST_F(TimedProbeTest, SharesCannotBeConnectedHereAndTheLogNamesTheShare) {
  platform::SetLastError(0);
  EXPECT_FALSE(MountShare("\\\\fileserver\\exports", "user", "pw", 5));
  EXPECT_EQ(platform::GetLastError(), 50u);
  EXPECT_NE(ErrorLog().find("Mounting of share '\\\\fileserver\\exports' failed:\nThe request is not supported. (50)"),
            std::string::npos);
}

TEST_F(TimedProbeTest, StuckMountTimesOut) {
  // Shared with the worker, which still polls the gate after MountShare has given up and perhaps
  // after this test has returned.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  SetTimedWorkerCallsForTest({nullptr, [gate](const std::string&, const std::string&, const std::string&) {
                                while (!gate->load()) ::usleep(1000);
                                return 0u;
                              }});
  platform::SetLastError(0);
  // A limit of 0 must still end in the timeout error 1460 and must not mean waiting forever: the
  // gate opens only after this call returns.
  EXPECT_FALSE(MountShare("\\\\srv\\share", "", "", 0));
  EXPECT_EQ(platform::GetLastError(), 1460u);
  gate->store(true);
}

// ---------------------------------------------------------------------------

TEST(DirectorySize, SumsFilesRecursivelyWithoutFollowingLinks) {
  TempDir dir;
  WriteFile(dir / "a", std::string(10, 'x'));
  WriteFile(dir / "b", std::string(20, 'x'));
  fs::create_directories(dir / "sub/deeper");
  WriteFile(dir / "sub/c", std::string(30, 'x'));
  WriteFile(dir / "sub/deeper/d", std::string(40, 'x'));
  // Following this link would walk back to the top directory and count the tree again. The file
  // link below would add another 10 bytes. The expected total is 10 + 20 + 30 + 40 = 100.
  fs::create_directory_symlink(dir.path(), dir / "sub/loop");
  fs::create_symlink(dir / "a", dir / "link_to_a");
  EXPECT_EQ(DirectorySize(dir.path().c_str()), 100u);
  // A path that names a file gives 0 and not the file's 10 bytes, the same answer as for a missing
  // path.
  EXPECT_EQ(DirectorySize((dir / "a").c_str()), 0u);
  EXPECT_EQ(DirectorySize((dir / "missing").c_str()), 0u);
}

TEST(DirectorySize, LargeFilesSaturateTheCount) {
  TempDir dir;
  // Extending an empty file with ftruncate gives it the wanted size without writing its data, so
  // sizes of several gigabytes cost almost no disk space. The lambda returns void, which the
  // ASSERT macros require.
  auto sparse = [&](const std::string& name, off_t size) {
    const int fd = ::open((dir / name).c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  };
  // 3 GiB is 3221225472, which still fits in 32 bits. Adding 2 GiB makes 5 GiB, beyond 4294967295,
  // so the sum must stop at the maximum; wrapping round would give 1 GiB.
  sparse("three_gb", off_t{3} << 30);
  EXPECT_EQ(DirectorySize(dir.path().c_str()), 3u << 30);
  sparse("two_gb", off_t{2} << 30);
  EXPECT_EQ(DirectorySize(dir.path().c_str()), 0xFFFFFFFFu);
  fs::remove(dir / "three_gb");
  fs::remove(dir / "two_gb");
  // One file alone may exceed the range. Taking just the low 32 bits of its size would report 1
  // GiB.
  sparse("five_gb", off_t{5} << 30);
  EXPECT_EQ(DirectorySize(dir.path().c_str()), 0xFFFFFFFFu);
}

// ---------------------------------------------------------------------------

TEST(Identity, HostNameAndAccountName) {
  // The buffer is zeroed and its last byte withheld from gethostname, so the name is terminated
  // even when it is cut short.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string full = host;
  // Without a dot, find gives npos and substr keeps the whole name, so the short and full names
  // are then equal.
  const std::string short_name = full.substr(0, full.find('.'));
  EXPECT_EQ(GetHostName(false), short_name);
  EXPECT_EQ(GetHostName(true), full);

  const std::string user = ::getpwuid(::geteuid())->pw_name;
  // The second argument leaves out the host prefix. The first asks for the thread's account, which
  // falls back to the process account when the thread has none of its own.
  EXPECT_EQ(GetTokenUserName(false, true), user);
  EXPECT_EQ(GetTokenUserName(false, false), short_name + "\\" + user);
  // A thread that impersonates nobody has no token of its own.
  EXPECT_EQ(GetTokenUserName(true, false), short_name + "\\" + user);
}

TEST(Identity, ImpersonatingThreadReportsItsAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another account on one thread";
  const std::string host = GetHostName(false).c_str();
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  std::vector<std::string> seen;
  // A separate thread confines the account change, since the raw system call affects one thread
  // and the main thread must stay root. A failed ASSERT leaves only the lambda, but then the list
  // stays short and the comparison after join fails.
  std::thread([&] {
    // The raw call changes this thread only, as impersonation does.
    ASSERT_EQ(::syscall(SYS_setresuid, -1, nobody->pw_uid, -1), 0);
    // Three views while the thread acts as nobody: the long form with host and impersonation
    // suffix, the bare name, and the process account, which is still root.
    seen.push_back(GetTokenUserName(true, false).c_str());
    seen.push_back(GetTokenUserName(true, true).c_str());
    seen.push_back(GetTokenUserName(false, true).c_str());
    // Back to root (the saved user) before taking an account without a name.
    ASSERT_EQ(::syscall(SYS_setresuid, -1, 0, -1), 0);
    ASSERT_EQ(::syscall(SYS_setresuid, -1, 54321, -1), 0);
    // With no account behind uid 54321, the error text takes the place of the whole name, host
    // prefix included.
    seen.push_back(GetTokenUserName(true, false).c_str());
    ASSERT_EQ(::syscall(SYS_setresuid, -1, 0, -1), 0);
  }).join();
  EXPECT_EQ(seen, (std::vector<std::string>{
                      host + "\\nobody (SecurityImpersonation)", "nobody", "root",
                      "[Error: No mapping between account names and security IDs was done. (1332)]"}));
}

// ---------------------------------------------------------------------------

// Children of this process that still run.
std::vector<pid_t> RunningChildren() {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries of /proc that are not processes have no stat file inside, and a process may end
    // between listing and reading. Both are skipped.
    if (!std::getline(stat, line)) continue;
    // The program name stands in parentheses and may itself contain spaces or parentheses, so
    // parsing starts after the last one. For "12 (a) b) S 7" this yields state S and parent 7.
    const size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    // A zombie has already stopped running and is left out. The "self" entry describes this
    // process, whose parent is another one, so the number conversion below does not meet that
    // name.
    if (std::sscanf(line.c_str() + name_end + 1, " %c %d", &state, &parent) == 2 && parent == ::getpid() &&
        state != 'Z') {
      children.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return children;
}

using ExecProgramTest = EngineTest;

TEST_F(ExecProgramTest, ReportsHowTheProgramEnded) {
  // The list starts with the program's path and ends with a null pointer. An empty result means
  // exit code 0; any other outcome comes back as text.
  const char* const ok[] = {"/bin/true", nullptr};
  EXPECT_EQ(ExecProgram(ok, 10), "");
  const char* const failing[] = {"/bin/false", nullptr};
  EXPECT_EQ(ExecProgram(failing, 10), "Exec of /bin/false returned 1");
  const char* const missing[] = {"/nonexistent/rrdtool", "graph", nullptr};
  EXPECT_EQ(ExecProgram(missing, 10), "Exec of /nonexistent/rrdtool failed: No such file or directory (2)");
  // An empty list has no program to name, which leaves two spaces in the message.
  const char* const none[] = {nullptr};
  EXPECT_EQ(ExecProgram(none, 10), "Exec of  failed: Invalid argument (87)");
}

TEST_F(ExecProgramTest, EachArgumentArrivesWholeWithTheFontVariable) {
  // Exits with the number of arguments it got (-c and the rest), or 99 when
  // the environment is not the one variable.
  const char* const python[] = {
      "/usr/bin/python3", "-c",
      "import os, sys\n"
      "font = os.environ.get('RRD_DEFAULT_FONT', '')\n"
      "sys.exit(len(sys.argv) if font.endswith('DejaVuSansMono.ttf') and 'PATH' not in os.environ else 99)",
      "a b", "c\"d e", nullptr};
  // The program sees "-c", "a b" and "c\"d e", which makes 3. Splitting at the spaces would make
  // 5, and a wrong environment gives 99.
  EXPECT_EQ(ExecProgram(python, 20), "Exec of /usr/bin/python3 returned 3");
}

TEST_F(ExecProgramTest, OverrunningProgramIsKilledAfterAtLeastOneSecond) {
  const char* const sleeper[] = {"/bin/sleep", "10", nullptr};
  const int64_t start = platform::clock_ms();
  // A limit of 0 is raised to one second, as the message and the waiting time below both show.
  EXPECT_EQ(ExecProgram(sleeper, 0), "Exec of /bin/sleep timed out after 1 seconds");
  const int64_t waited = platform::clock_ms() - start;
  EXPECT_GE(waited, 990);
  EXPECT_LT(waited, 3000);
  // The sleeper would run for 10 seconds, so an empty list at this point means that it was stopped
  // and not merely left behind.
  EXPECT_TRUE(RunningChildren().empty());
  EXPECT_NE(ErrorLog().find("Timeout while exec of /bin/sleep: killing subprocess"), std::string::npos);
}

TEST(HeapUsage, CountsAllocatedBlocks) {
  const size_t before = HeapUsageKB();
  std::vector<char> block(16 << 20, 'x');
  // 16 << 20 bytes are 16 << 10 = 16384 KB. The comparison is a lower bound because other
  // allocations may add to the total.
  EXPECT_GE(HeapUsageKB(), before + (16 << 10));
  EXPECT_EQ(block[12345], 'x');
}

// ---------------------------------------------------------------------------

class TempDirTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Remembers whether the variable was set at all, since an empty value and an unset one are
    // restored differently. The text is copied because the setenv below may invalidate the pointer
    // from getenv.
    const char* old = std::getenv("TMPDIR");
    had_tmpdir_ = old != nullptr;
    if (old) old_tmpdir_ = old;
    ::setenv("TMPDIR", scratch_.path().c_str(), 1);
  }
  void TearDown() override {
    SetTmpdirParameter(nullptr);
    if (had_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    EngineTest::TearDown();
  }

  // The private directory carries the effective user id, so users sharing a base do not collide:
  // /var/tmp with uid 1000 gives /var/tmp/morvance-1000.
  std::string OwnDir(const std::string& base) const { return base + "/morvance-" + EuidText(); }

  // As a member, the directory exists before SetUp and is destroyed after TearDown, so TMPDIR does
  // not point to a removed directory during a test.
  TempDir scratch_;
  bool had_tmpdir_ = false;
  std::string old_tmpdir_;
};

TEST_F(TempDirTest, CandidatesGetAPrivateDirectoryInside) {
  const std::string own = OwnDir(scratch_.path());
  // Without a wish the directory from TMPDIR is taken. The private directory is created on demand,
  // and lstat below makes sure that it is a real directory and not a link.
  EXPECT_EQ(GetTempDir(nullptr), own);
  struct stat info;
  ASSERT_EQ(::lstat(own.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(own)) << "the probe file must be gone";
  // A wish among the candidates picks it; any other gives the default.
  EXPECT_EQ(GetTempDir("/var/tmp"), OwnDir("/var/tmp"));
  // A wish may also name the private directory itself; no second level is then added to it.
  EXPECT_EQ(GetTempDir(OwnDir("/tmp").c_str()), OwnDir("/tmp"));
  EXPECT_EQ(GetTempDir("/nowhere/else"), own);
}

TEST_F(TempDirTest, PrivateDirectoryIsTightenedOrRefused) {
  const std::string own = OwnDir(scratch_.path());
  // An existing directory with wider permissions is accepted, but its mode must be brought down to
  // 0700.
  ASSERT_EQ(::mkdir(own.c_str(), 0755), 0);
  EXPECT_EQ(GetTempDir(nullptr), own);
  struct stat info;
  ASSERT_EQ(::stat(own.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // A link planted where the private directory belongs is never used.
  ASSERT_EQ(::rmdir(own.c_str()), 0);
  // The link leads to an existing directory, so a check that follows links would accept it. The
  // search must move on to /var/tmp.
  fs::create_directory_symlink("/", own);
  EXPECT_EQ(GetTempDir(nullptr), OwnDir("/var/tmp"));
}

TEST_F(TempDirTest, TmpdirParameterOnlyNeedsToExist) {
  TempDir configured;
  // The trailing slash must disappear from the result. Unlike the other candidates, a configured
  // directory is used as it is, without a private directory inside.
  SetTmpdirParameter((configured.path() + "/").c_str());
  EXPECT_EQ(GetTempDir(nullptr), configured.path());
  EXPECT_EQ(GetTempDir(configured.path().c_str()), configured.path());
  EXPECT_EQ(GetTempDir("/var/tmp"), OwnDir("/var/tmp"));
  std::string backslashed = configured.path();
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  SetTmpdirParameter(backslashed.c_str());
  EXPECT_EQ(GetTempDir(nullptr), configured.path());
  // A configured directory that does not exist raises no error; the choice falls back to TMPDIR.
  SetTmpdirParameter((configured / "missing").c_str());
  EXPECT_EQ(GetTempDir(nullptr), OwnDir(scratch_.path()));
}

TEST_F(TempDirTest, MakeTempNameProbesWithoutLeavingFiles) {
  EXPECT_TRUE(MakeTempName(scratch_.path().c_str()));
  EXPECT_TRUE(fs::is_empty(scratch_.path()));
  EXPECT_FALSE(MakeTempName((scratch_ / "missing").c_str()));
  // Every name the generator can give exists: the probe gives up.
  for (int n = 0; n <= platform::kCrtRandMax; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "tmp%05d", n);
    ASSERT_EQ(platform::CreateNewFile(scratch_ / name, false), 0u);
  }
  EXPECT_FALSE(MakeTempName(scratch_.path().c_str()));
}

TEST_F(TempDirTest, UniqueFileNamesAreNewPrivateFiles) {
  const GStr path = MakeUniqueFileName("up_");
  // The file is created and not just named: a regular, empty file with mode 0600, whose name ends
  // in three hexadecimal digits.
  EXPECT_TRUE(std::regex_match(path.c_str(), std::regex(OwnDir(scratch_.path()) + "/up_[0-9A-F]{3}")))
      << path.c_str();
  struct stat info;
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_size, 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The first file still exists, so a second call with the same prefix has to find another name.
  EXPECT_NE(MakeUniqueFileName("up_"), path);
}

TEST_F(TempDirTest, UniqueFileNamesGrowWhenTheShortOnesAreTaken) {
  TempDir configured;
  SetTmpdirParameter(configured.path().c_str());
  // Three hexadecimal digits allow 0x1000 = 4096 names, up_000 to up_FFF. With all of them taken,
  // the next name must have five digits.
  for (int n = 0; n < 0x1000; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "up_%03X", n);
    ASSERT_EQ(platform::CreateNewFile(configured / name, false), 0u);
  }
  const GStr path = MakeUniqueFileName("up_");
  EXPECT_TRUE(std::regex_match(path.c_str(), std::regex(configured.path() + "/up_[0-9A-F]{5}"))) << path.c_str();
}

TEST_F(TempDirTest, CreationErrorsRaiseR015) {
  // The prefix leads into a missing directory. That is no name collision, so trying further names
  // cannot help and the error is raised with the function and the system text.
  refptr<GErrMsg> message = CaughtMessage([] { MakeUniqueFileName("no_such_dir/up_"); });
  ASSERT_TRUE(message);
  EXPECT_EQ(message->GetCode(), "R015");
  EXPECT_EQ(message->GetParam("func")->GetCStr(), "MakeUniqueFileName");
  EXPECT_EQ(message->GetParam("description")->GetCStr(), "No such file or directory (2)");
}

// ---------------------------------------------------------------------------

using RegexpListTest = EngineTest;

// The list's items as texts, "<undef>" for an undefined one.
std::vector<std::string> Items(const refptr<ZenItem>& list) {
  std::vector<std::string> items;
  for (int i = 0; i < list->GetData()->ListCount(); ++i) {
    refptr<ZenItem> item = list->GetData()->GetListItem(i);
    // The type is checked first so that an undefined item stays distinguishable from an empty
    // text, which the global matches below do produce.
    items.push_back(item->Type() == ZEN_UNDEF ? "<undef>" : item->GetCStr().c_str());
  }
  return items;
}

TEST_F(RegexpListTest, CaptureListsAndGlobalMatches) {
  // The closing \b decides where a bracketed name ends. In "[items] where" there is no word
  // boundary between "]" and the space, so the optional bracket is given up and the match ends
  // after "items".
  const char* table_pattern =
      "\\b(?:INSERT|UPDATE|DELETE)\\s+(?:INTO|FROM)?\\s*(?:[\\\"\\[]?\\w+[\\\"\\]]?\\.)*[\\\"\\[]?(\\w+)[\\\"\\]]?\\b";
  using List = std::vector<std::string>;
  // Without g the list holds the whole match and then its groups: an unset group before a set one
  // is undefined, a trailing unset one is dropped. With g it holds each whole match, empty ones
  // included: x* on "ab" matches at offsets 0, 1 and 2. Flags work in either case, and no match
  // gives an empty list.
  struct Case {
    const char* text;
    const char* pattern;
    const char* flags;
    List items;
  } cases[] = {
      {"INSERT INTO dbo.orders (a) VALUES (1)", table_pattern, "i", {"INSERT INTO dbo.orders", "orders"}},
      {"delete from [shop].[items] where 1", table_pattern, "i", {"delete from [shop].[items", "items"}},
      {"b", "(a)|(b)", "", {"b", "<undef>", "b"}},
      {"a", "(a)(x)?", "", {"a", "a"}},
      {"xyz", "q", "", {}},
      {"a1b22c333", "\\d+", "g", {"1", "22", "333"}},
      {"ab", "x*", "g", {"", "", ""}},
      {"baa", "a*", "G", {"", "aa", ""}},
      {"One one ONE", "one", "Gi", {"One", "one", "ONE"}},
      {"a\nb", "^b", "m", {"b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Items(RegexpMatchList(c.text, c.pattern, c.flags)), c.items) << c.text << " /" << c.pattern << "/";
  }
}

TEST_F(RegexpListTest, BadPatternsAndRunawaySearchesRaiseS050) {
  refptr<GErrMsg> bad = CaughtMessage([] { RegexpMatchList("x", "a(", ""); });
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->GetCode(), "S050");
  EXPECT_EQ(bad->GetParam("regexp")->GetCStr(), "a(");
  // The position is an offset into the pattern: "a(" has two characters, and the missing
  // parenthesis is noticed at its end.
  EXPECT_EQ(bad->GetParam("errpos")->GetCStr(), "2");
  EXPECT_EQ(bad->GetParam("error")->GetCStr(), "missing )");

  // The nested repeats can split 40 letters in 2^39 ways, and each fails at the "!". The search
  // must stop at its limit and raise an error, since an empty list would read as "no match".
  const std::string hostile = std::string(40, 'a') + "!";
  refptr<GErrMsg> runaway = CaughtMessage([&] { RegexpMatchList(hostile.c_str(), "(a+)+$", ""); });
  ASSERT_TRUE(runaway);
  EXPECT_EQ(runaway->GetCode(), "S050");
  EXPECT_EQ(runaway->GetParam("error")->GetCStr(), "match limit exceeded");

  // Deeper than the search's stack holds.
  const std::string deep = std::string(300000, 'a') + "!";
  // This text does match the pattern, but each of the 300000 repeats of the group needs another
  // level. The error therefore reports depth, separately from the match limit above.
  refptr<GErrMsg> recursion = CaughtMessage([&] { RegexpMatchList(deep.c_str(), "(a|b)*!", ""); });
  ASSERT_TRUE(recursion);
  EXPECT_EQ(recursion->GetParam("error")->GetCStr(), "recursion limit exceeded");
}

}  // namespace
