// The service log: levels, line form, console copy, rollover of time-named
// files, the log copy, directory creation and the diagnostics texts.
#include "service/svclog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/gstr_print.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// 2024-03-05 10:59:59.123 UTC.
constexpr int64_t kSomeMs = 1709636399123;

using testing_support::ReadFile;

// Writes text as the whole content of a file, making its folders first.
void WriteFileAndFolders(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  // Opening the stream truncates the file, so a later call on the same path replaces the old text.
  // The temporary stream closes at the end of the statement, which puts the text on disk before
  // the next line of a test reads it.
  std::ofstream(path, std::ios::binary) << text;
}

// The local time of ms by a strftime pattern.
std::string Local(int64_t ms, const char* pattern) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&t, &local);
  char text[256];
  std::strftime(text, sizeof text, pattern, &local);
  return text;
}

// The line prefix the log writes for ms.
std::string Stamp(int64_t ms) {
  char fraction[8];
  // The milliseconds are padded to three digits, so 1709636399007 would end in .007 and not in .7.
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(ms % 1000));
  return "[" + Local(ms, "%Y-%m-%d %H:%M:%S") + fraction + "] ";
}

// A fresh log in a temporary directory with a clock the test sets.
class SvcLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/fennor_svclog_XXXXXX";
    // mkdtemp replaces the X characters in place, so path has to be a writable array and not a
    // pointer to a literal.
    ASSERT_NE(::mkdtemp(path), nullptr);
    dir_ = path;
    log_path_ = dir_ + "/svc.log";
    set_log_level(0);
    set_log_console(false);
    set_log_file_name(log_path_.c_str());
    // The clock reads now_ms_ at each call, so a test moves the log's time by assigning that
    // field. The lambda holds this, which is why TearDown takes the clock away before the fixture
    // is destroyed.
    set_log_clock([this] { return now_ms_; });
  }

  void TearDown() override {
    // Closing comes first, so that the log no longer holds a file open in the directory that is
    // removed below.
    close_log_file();
    set_log_file_name("");
    set_log_clock(nullptr);
    set_log_level(0);
    fs::remove_all(dir_);
  }

  std::string Log() const { return ReadFile(log_path_); }

  std::string dir_;
  std::string log_path_;
  int64_t now_ms_ = kSomeMs;
};

// A line is written when its level is not above the log level: at 5, level 5 appears and level 6
// does not. Level -1 still passes at log level -1, the lowest used here.
TEST_F(SvcLogTest, LinesAreWrittenUpToTheLogLevel) {
  struct Case {
    int log_level;
    int level;
    bool written;
  } cases[] = {
      {0, -1, true}, {0, 0, true},  {0, 1, false}, {0, 9, false}, {9, -1, true},
      {9, 9, true},  {5, 5, true},  {5, 6, false}, {-1, -1, true}, {-1, 0, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    set_log_level(c.log_level);
    // All cases append to the same file, so each needs its own text; otherwise a line from an
    // earlier case would satisfy the search.
    const std::string text = "line " + std::to_string(n++);
    // The return value is the current log level whether or not the line was written: with {5, 6,
    // false} the call gives 5.
    EXPECT_EQ(log_message(c.level, "%s", text.c_str()), c.log_level);
    EXPECT_EQ(Log().find(text + "\n") != std::string::npos, c.written) << c.log_level << " " << c.level;
  }
}

TEST_F(SvcLogTest, LineCarriesTheLocalTimeWithMilliseconds) {
  log_message(0, "sent %s with status %d", "a.txt", 200);
  // The step carries 10:59:59.123 UTC to 11:00:00.124, so both the seconds and the fraction of the
  // second stamp must differ from the first.
  now_ms_ += 1001;
  log_message(0, "second");
  EXPECT_EQ(Log(), Stamp(kSomeMs) + "sent a.txt with status 200\n" + Stamp(kSomeMs + 1001) + "second\n");
}

TEST_F(SvcLogTest, InteractiveModeCopiesEachLineToTheConsole) {
  set_log_console(true);
  ::testing::internal::CaptureStdout();
  log_message(0, "to both");
  log_message(1, "to neither");
  // Clearing the name and then closing leaves the next message without a file, so the console is
  // its one destination. The last message has a name again, but its folder is missing; the console
  // copy must not depend on the file opening.
  set_log_file_name("");
  close_log_file();
  log_message(-1, "console only");
  set_log_file_name((dir_ + "/missing/svc.log").c_str());
  log_message(0, "file cannot be opened");
  const std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(console, Stamp(kSomeMs) + "to both\n" + Stamp(kSomeMs) + "console only\n" + Stamp(kSomeMs) +
                         "file cannot be opened\n");
  EXPECT_EQ(Log(), Stamp(kSomeMs) + "to both\n");
}

TEST_F(SvcLogTest, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) log_message(0, "thread %d line %03d %s", t, i, std::string(100, 'x').c_str());
    });
  }
  // Joining before the read ensures that all 800 lines have been logged.
  for (std::thread& thread : threads) thread.join();
  std::istringstream lines(Log());
  std::string line;
  int count = 0;
  const std::string prefix = Stamp(kSomeMs) + "thread ";
  while (std::getline(lines, line)) {
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    EXPECT_EQ(line.size(), prefix.size() + 11 + 100) << line;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(SvcLogTest, TimeNamedFileRollsOverAtTheFirstLineAfterAClose) {
  // The "%/" in the folder name is not a time conversion and must stay as written. Local therefore
  // gets just the file name part below, and the folder is joined on as plain text.
  const std::string pattern = dir_ + "/100%/svc_%Y%m%d_%H.log";
  fs::create_directories(dir_ + "/100%");
  set_log_file_name(pattern.c_str());
  const int64_t before = kSomeMs;        // hh:59:59.123
  const int64_t after = kSomeMs + 1000;  // the next hour
  const std::string first = dir_ + "/100%/" + Local(before, "svc_%Y%m%d_%H.log");
  const std::string second = dir_ + "/100%/" + Local(after, "svc_%Y%m%d_%H.log");
  // The one-second step changes the local hour where the zone is a whole number of hours from UTC.
  // With a half-hour offset both names would be equal and the checks below would mean nothing, so
  // the test stops here.
  ASSERT_NE(first, second);

  log_message(0, "before the hour");
  now_ms_ = after;
  // The name is worked out when the file is opened, not for each line. This line carries the new
  // hour in its stamp but still lands in the file of the old hour.
  log_message(0, "still the open file");
  close_log_file();
  log_message(0, "new hour");
  EXPECT_EQ(ReadFile(first), Stamp(before) + "before the hour\n" + Stamp(after) + "still the open file\n");
  EXPECT_EQ(ReadFile(second), Stamp(after) + "new hour\n");

  // A new day at the first line after the close as well.
  close_log_file();
  now_ms_ = after + 24 * 3600 * 1000;
  log_message(0, "next day");
  EXPECT_EQ(ReadFile(dir_ + "/100%/" + Local(now_ms_, "svc_%Y%m%d_%H.log")), Stamp(now_ms_) + "next day\n");
}

// Known conversions are replaced, "%%" becomes one percent sign, and a percent that starts no
// conversion is kept, even at the very end. Backslashes turn into slashes. The expected values
// double each stray percent because strftime would otherwise try to read it as a conversion.
TEST_F(SvcLogTest, TimePatternsExpandAndStrayPercentsStay) {
  struct Case {
    const char* pattern;
    std::string expanded;
  } cases[] = {
      {"/logs/%Y/%m/svc.log", Local(kSomeMs, "/logs/%Y/%m/svc.log")},
      {"/data/100%/x_%d.txt", Local(kSomeMs, "/data/100%%/x_%d.txt")},
      {"C:\\logs\\50%\\%H.log", Local(kSomeMs, "C:/logs/50%%/%H.log")},
      {"/a/%%Y/%", "/a/%Y/%"},
      {"/a/%-d%q", Local(kSomeMs, "/a/%-d%%q")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expand_time_pattern(c.pattern, kSomeMs / 1000), c.expanded.c_str()) << c.pattern;
  }
}

TEST_F(SvcLogTest, CopyOfTheLogGoesIntoTheDirectoryUnderItsOwnName) {
  // The long text checks that neither the log line nor the copy is cut short.
  const std::string big(3000, 'b');
  log_message(0, "%s", big.c_str());
  fs::create_directories(dir_ + "/save");
  copy_log_file((dir_ + "/save/").c_str());
  EXPECT_EQ(ReadFile(dir_ + "/save/svc.log"), Stamp(kSomeMs) + big + "\n");

  // The log was closed for the copy and opens again for appending.
  log_message(0, "after");
  EXPECT_EQ(Log(), Stamp(kSomeMs) + big + "\n" + Stamp(kSomeMs) + "after\n");

  // Missing directories or log files are silent.
  copy_log_file((dir_ + "/absent/").c_str());
  // Nothing is logged under this name, so the file never comes into being and the copy has no
  // source.
  set_log_file_name((dir_ + "/never.log").c_str());
  copy_log_file((dir_ + "/save/").c_str());
  EXPECT_FALSE(fs::exists(dir_ + "/absent"));
  EXPECT_FALSE(fs::exists(dir_ + "/save/never.log"));
}

// The last part of a path counts as a file name and is not created, so "file-only.txt" needs no
// folder at all. The second case relies on the folders of the first, which shows that existing
// ones are accepted.
TEST_F(SvcLogTest, CreateDirectoriesMakesWhatIsMissing) {
  WriteFileAndFolders(dir_ + "/plain", "not a directory");
  const std::string year = Local(kSomeMs, "%Y");
  struct Case {
    std::string path;
    std::string expanded;  // the path afterwards
    std::vector<std::string> made;
  } cases[] = {
      {dir_ + "/a/b/c/file.txt", dir_ + "/a/b/c/file.txt", {"/a", "/a/b", "/a/b/c"}},
      {dir_ + "/a/b/other.txt", dir_ + "/a/b/other.txt", {"/a/b"}},
      {dir_ + "/%Y/x_%Y.txt", dir_ + "/" + year + "/x_" + year + ".txt", {"/" + year}},
      {dir_ + "/100%/sub/file.txt", dir_ + "/100%/sub/file.txt", {"/100%", "/100%/sub"}},
      {dir_ + "\\w\\v\\file.txt", dir_ + "/w/v/file.txt", {"/w/v"}},
      {dir_ + "//double//slash/f", dir_ + "//double//slash/f", {"/double/slash"}},
      {"/" + dir_ + "/share_a/share_b/f", "/" + dir_ + "/share_a/share_b/f", {"/share_a/share_b"}},
      {"file-only.txt", "file-only.txt", {}},
  };
  for (Case& c : cases) {
    // The path is passed as a variable because the call rewrites it: time patterns are expanded
    // and backslashes become slashes, while doubled slashes remain.
    GStr path = c.path.c_str();
    EXPECT_TRUE(create_directories(path)) << c.path;
    EXPECT_EQ(std::string(path.view()), c.expanded);
    for (const std::string& made : c.made) EXPECT_TRUE(fs::is_directory(dir_ + made)) << made;
  }
  // Success leaves no line in the log.
  EXPECT_EQ(Log(), "");
}

TEST_F(SvcLogTest, CreateDirectoriesFailsClearly) {
  WriteFileAndFolders(dir_ + "/plain", "not a directory");
  // A plain file stands where a folder is needed. The message names that part, not the whole path
  // that was asked for.
  GStr blocked = (dir_ + "/plain/sub/file.txt").c_str();
  EXPECT_FALSE(create_directories(blocked));
  EXPECT_EQ(Log(), Stamp(kSomeMs) + "Destination directory " + dir_ + "/plain is not a directory!\n");
  EXPECT_FALSE(fs::exists(dir_ + "/plain/sub"));

  // Below a share that does not exist nothing is created, not even the share.
  const std::string share = fs::path(dir_).filename().string() + "_noshare";
  GStr unc = ("//tmp/" + share + "/a/b/file.txt").c_str();
  EXPECT_FALSE(create_directories(unc));
  EXPECT_NE(Log().find("Cannot create directory //tmp/" + share + "/a: "), std::string::npos) << Log();
  EXPECT_FALSE(fs::exists("/tmp/" + share));
}

TEST_F(SvcLogTest, MemoryStatusFromTheProcFiles) {
  WriteFileAndFolders(dir_ + "/proc/meminfo",
                      "MemTotal:        8388608 kB\nMemFree:          100000 kB\nMemAvailable:    2097152 kB\n"
                      "SwapTotal:       1048576 kB\nSwapFree:         524288 kB\nHugePages_Total:       0\n");
  WriteFileAndFolders(dir_ + "/proc/self/status", "Name:\ttests\nVmSize:\t 1048576 kB\nThreads:\t1\n");
  // MemAvailable is preferred over MemFree: 2097152 of 8388608 kB is 2048 of 8192 MB, so 75% is in
  // use. The pagefile figures add swap to memory: 2048 + 512 free and 8192 + 1024 total. Free
  // virtual space is the fixed total less VmSize, 134217728 - 1024 MB.
  EXPECT_EQ(memory_status_text((dir_ + "/proc").c_str()),
            "System Memory Status:\n"
            "\tMemory Load:            75%\n"
            "\tPhysical free/total:  2048/8192 MB\n"
            "\tPagefile free/total:  2560/9216 MB\n"
            "\tVirtual  free/total: 134216704/134217728 MB\n\n");

  // Without MemAvailable the free, buffer and cache figures count.
  WriteFileAndFolders(dir_ + "/proc/meminfo",
                      "MemTotal: 1048576 kB\nMemFree: 262144 kB\nBuffers: 0 kB\nCached: 262144 kB\n");
  // Free memory is now 262144 + 0 + 262144 = 524288 kB, half of the total.
  EXPECT_NE(memory_status_text((dir_ + "/proc").c_str()).view().find("\tMemory Load:            50%\n"),
            std::string_view::npos);
  // With no files to read the figures fall back to zero, and the load must cope with a total of
  // zero.
  EXPECT_NE(memory_status_text((dir_ + "/none").c_str()).view().find("\tPhysical free/total:     0/0 MB\n"),
            std::string_view::npos);
}

TEST_F(SvcLogTest, ProcessListNamesEachProcessThatCanBeRead) {
  const std::string proc = dir_ + "/proc";
  WriteFileAndFolders(proc + "/1/status", "Name:\tkthreadd\nState:\tS\n");
  WriteFileAndFolders(proc + "/20/status", "VmRSS:\t    1536 kB\nRssAnon:\t     512 kB\nVmSwap:\t     256 kB\n");
  // The target need not exist, since the name is the last part of the link text. Process 1 has no
  // such link, so its Name entry is not used in its place.
  fs::create_symlink("/opt/tool/some-program", proc + "/20/exe");
  fs::create_directories(proc + "/300");  // gone before it could be read
  fs::create_directories(proc + "/sys");
  // VmRSS gives the first figure, 1536 / 1024 = 1.5 MB. The second adds RssAnon and VmSwap: 768 /
  // 1024 = 0.75, printed as 0.8.
  EXPECT_EQ(log_process_list(proc.c_str()),
            "Current processes in system:\n"
            "     1: [cannot read name]  \n"
            "    20: some-program           1.5 MB    0.8 MB\n");

  const std::string own = log_process_list().c_str();
  char line[64];
  // The leading newline ties the match to the start of a line. The expected name is that of the
  // running test program, so renaming the program means changing it here too.
  std::snprintf(line, sizeof line, "\n%6ld: %-20s", static_cast<long>(::getpid()), "tests_service");
  EXPECT_NE(own.find(line), std::string::npos) << own;
  EXPECT_EQ(own.rfind("Current processes in system:\n", 0), 0u);
}

TEST_F(SvcLogTest, MemoryDumpIsAlwaysLogged) {
  set_log_level(-1);
  log_memory_status();
  const std::string log = Log();
  EXPECT_EQ(log.rfind(Stamp(kSomeMs) + "Dumping system information:\nSystem Memory Status:\n\tMemory Load:", 0), 0u);
  EXPECT_NE(log.find("\nCurrent processes in system:\n"), std::string::npos);
  // The text ends in a newline of its own and the log adds another, which leaves a blank line
  // after the dump.
  EXPECT_EQ(log.substr(log.size() - 2), "\n\n");
}

// A negative number stands for an absent value. The major and minor numbers win over the version
// string, which steps in when the major number is 0 or absent. Without either source the build
// alone gives an empty text.
TEST(WindowsVersionTest, TextFromTheVersionValues) {
  struct Case {
    WindowsVersionValues values;
    const char* text;
  } cases[] = {
      {{10, 0, 3803, "19045", "6.3"}, "10.0.19045.3803"},
      {{10, 0, -1, "19045", "6.3"}, "10.0.19045"},
      {{10, 0, 7, "", ""}, "10.0.7"},
      {{0, 0, -1, "7601", "6.1"}, "6.1.7601"},
      {{-1, -1, -1, "", "6.1"}, "6.1"},
      {{-1, -1, -1, "7601", ""}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(windows_version_text(c.values), c.text) << c.text;
}

TEST(WindowsVersionTest, ReadFromTheRegistryFile) {
  char path[] = "/tmp/fennor_winver_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const char* previous = std::getenv("FENNOR_REGISTRY");
  // The value is copied because setenv may invalidate the pointer from getenv; afterwards previous
  // serves just to tell an unset variable from an empty one.
  const std::string saved = previous ? previous : "";
  ::setenv("FENNOR_REGISTRY", path, 1);

  WriteFileAndFolders(path,
                      "Windows Registry Editor Version 5.00\n\n"
                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion]\n"
                      "\"CurrentVersion\"=\"6.3\"\n"
                      "\"CurrentBuildNumber\"=\"19045\"\n"
                      "\"CurrentMajorVersionNumber\"=dword:0000000a\n"
                      "\"CurrentMinorVersionNumber\"=dword:00000000\n"
                      "\"UBR\"=dword:00000edb\n");
  // The dword values are hexadecimal: 0000000a is 10 and 00000edb is 3803. The checks from here to
  // the restore are EXPECT, since a failed ASSERT would return with the variable still changed.
  EXPECT_EQ(get_windows_version(), "10.0.19045.3803");
  WriteFileAndFolders(path, "Windows Registry Editor Version 5.00\n");
  // The same path now holds a header alone, so the empty result also shows that the file is read
  // anew and no earlier answer is kept.
  EXPECT_EQ(get_windows_version(), "");

  if (previous) {
    ::setenv("FENNOR_REGISTRY", saved.c_str(), 1);
  } else {
    ::unsetenv("FENNOR_REGISTRY");
  }
  std::remove(path);
}

}  // namespace
