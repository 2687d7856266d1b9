// Section monitoring over real directories: rescans, the change watch, the
// filters and the queue's bookkeeping.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/base/databuffer.h"
#include "common/base/refptr.h"
#include "platform/apc.h"
#include "platform/files.h"
#include "platform/winerror.h"
#include "service/config.h"
#include "service/filters.h"
#include "service/replaced_files.h"
#include "service/response.h"
#include "tests/gstr_print.h"
#include "tests/permission_override.h"
#include "tests/service/log_capture.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::WriteFile;

// Runs the thread's completion routines until done() holds or span has
// passed. A wait for what must come ends as soon as it holds: its half
// minute is room for a busy machine.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds span = std::chrono::seconds(30)) {
  const std::shared_ptr<platform::ApcQueue> queue = platform::ApcQueue::Current();
  const auto deadline = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < deadline) {
    queue->RunPending();
    if (done()) return true;
    queue->Sleep(20);
  }
  queue->RunPending();
  return done();
}

// Runs the routines that arrive within a short while.
void PumpBriefly() {
  PumpUntil([] { return false; }, std::chrono::seconds(2));
}

// A section over a temporary directory that counts its whole-section scans.
class WatchedSection : public Section {
 public:
  explicit WatchedSection(const std::string& dir) : Section("SOFTWARE\\Test", "Watched") {
    directory = dir.c_str();
    initial_delay = 0;
  }
  void Scan(const char* subdirectory) override {
    if (!subdirectory) ++full_scans;
    Section::Scan(subdirectory);
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const QueuedFile& entry : queue) names.emplace_back(entry.name.view());
    return names;
  }
  bool Has(const std::string& file) { return queue.Find(file.c_str()) != nullptr; }
  int full_scans = 0;
};

TEST(NameFiltersTest, EdgeCasesOfTheLists) {
  struct Case {
    const char* exclude_prefix;
    const char* exclude_ext;
    const char* include_prefix;
    const char* include_ext;
    const char* name;
    bool passes;
  } cases[] = {
      {"", "tmp, bak", "", "", "a.TMP", false},
      {"", "tmp, bak", "", "", "a.tmpx", true},
      {"", "tmp, bak", "", "", "a", true},
      {"", "tmp, bak", "", "", "sub/x.Bak", false},
      {"", "", "", "txt", "a", false},
      {"", "", "", "txt", "a.TXT", true},
      {"~", "", "", "", "~x.txt", false},
      {"~", "", "", "", "sub/~y.txt", false},
      {"~", "", "", "", "sub~y.txt", true},
      {"", "", "in_, out_", "", "in_a.txt", true},
      {"", "", "in_, out_", "", "sub/OUT_b", true},
      {"", "", "in_, out_", "", "x.txt", false},
      {" ~ ,, , #", " tmp ,,", "", "", "#a", false},  // blanks and empty items are tolerated
      {" ~ ,, , #", " tmp ,,", "", "", "a.tmp", false},
      {" ~ ,, , #", " tmp ,,", "", "", "a.txt", true},
      {"", "", "", "", ".hidden", true},
  };
  for (const Case& c : cases) {
    const NameFilters filters(c.exclude_prefix, c.exclude_ext, c.include_prefix, c.include_ext);
    EXPECT_EQ(filters.PassesFile(c.name), c.passes) << c.name << " with [" << c.exclude_prefix << "]["
                                                   << c.exclude_ext << "][" << c.include_prefix << "]["
                                                   << c.include_ext << "]";
  }
  // Directories see only the prefix lists, and only at their start.
  const NameFilters filters("~", "d", "", "");
  EXPECT_FALSE(filters.PassesDirectory("~old"));
  EXPECT_TRUE(filters.PassesDirectory("x.d"));
  EXPECT_TRUE(NameFilters("", "", "in", "txt").PassesDirectory("inbox"));
  EXPECT_FALSE(NameFilters("", "", "in", "txt").PassesDirectory("outbox"));
}

TEST(FileQueueTest, OrderIsTimeThenNameWithoutCaseAndNamesAreExact) {
  TempDir dir;
  WatchedSection section(dir.path());
  section.QueueFile("b.txt", 200, false);
  section.QueueFile("a.txt", 200, false);
  section.QueueFile("z.txt", 100, false);
  section.QueueFile("A.txt", 200, false);  // a different file on Linux
  section.QueueFile("B.TXT", 300, false);
  EXPECT_EQ(section.Names(), (std::vector<std::string>{"z.txt", "A.txt", "a.txt", "b.txt", "B.TXT"}));

  // Known and active: nothing changes. Inactive: the same time from a scan
  // is known, a notification or a new time reactivates it.
  QueuedFile* entry = section.queue.Find("a.txt");
  entry->active = false;
  entry->attempts = 3;
  section.QueueFile("a.txt", 200, false);
  EXPECT_FALSE(entry->active);
  section.QueueFile("a.txt", 200, true);
  EXPECT_TRUE(entry->active);
  EXPECT_EQ(entry->attempts, 3);
  entry->active = false;
  section.QueueFile("a.txt", 250, false);
  EXPECT_TRUE(entry->active);
  EXPECT_EQ(section.queue.size(), 5u);
}

TEST(FileQueueTest, NewFilesSetTheNextProcessTime) {
  TempDir dir;
  WatchedSection section(dir.path());
  section.initial_delay = 30;
  section.QueueFile("a", 1, false);
  EXPECT_GT(section.next_process_time, 0);
  EXPECT_EQ(section.queue.Find("a")->next_try, section.next_process_time);
  WatchedSection filtered(dir.path());
  filtered.exclude_ext = "tmp";
  filtered.QueueFile("x.tmp", 1, false);
  EXPECT_TRUE(filtered.queue.empty());
  EXPECT_EQ(filtered.next_process_time, 0);
}

TEST(MonitorTest, ScansQueueFilesAndFollowSubdirectoriesOnlyWhenRecursive) {
  TempDir dir;
  WriteFile(dir / "a.txt", "a");
  fs::create_directories(dir / "sub/deeper");
  WriteFile(dir / "sub/b.txt", "b");
  WriteFile(dir / "sub/deeper/c.txt", "c");
  fs::create_directory(dir / "~skip");
  WriteFile(dir / "~skip/d.txt", "d");
  fs::create_symlink("/etc/hostname", dir / "link.txt");

  WatchedSection flat(dir.path());
  flat.disable_events = true;
  flat.Scan(nullptr);
  EXPECT_EQ(flat.Names(), std::vector<std::string>{"a.txt"});
  EXPECT_FALSE(flat.IsMonitoring());

  WatchedSection deep(dir.path());
  deep.disable_events = true;
  deep.recursive = true;
  deep.exclude_prefix = "~";
  deep.Scan(nullptr);
  std::vector<std::string> names = deep.Names();
  std::sort(names.begin(), names.end());
  // Links are never queued; an excluded directory is not entered.
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub/b.txt", "sub/deeper/c.txt"}));
}

// A file the section never sends (a dot file) is not queued, so rescans
// and notifications never report it as new; its skipping is logged once.
TEST(MonitorTest, HiddenFilesAreNeverDetectedAsNewAndTheirSkippingIsLoggedOnce) {
  TempDir dir;
  WriteFile(dir / ".keep", "");
  WriteFile(dir / "a.txt", "a");
  fs::create_directories(dir / "sub");
  WriteFile(dir / "sub/.hidden", "h");
  testing_support::LogCapture log;
  WatchedSection section(dir.path());
  section.recursive = true;
  for (int scan = 0; scan < 3; ++scan) {
    section.Scan(nullptr);
    section.ProcessQueue();
  }
  ASSERT_TRUE(section.IsMonitoring());
  WriteFile(dir / ".later", "l");
  WriteFile(dir / "b.txt", "b");
  EXPECT_TRUE(PumpUntil([&] { return section.Has("b.txt"); }));
  WriteFile(dir / ".later", "again");
  PumpBriefly();
  section.Scan(nullptr);

  for (const char* hidden : {".keep", "sub/.hidden", ".later"}) {
    EXPECT_FALSE(section.Has(hidden)) << hidden;
    EXPECT_EQ(log.Count(std::string("detected new file '") + hidden + "'"), 0) << hidden;
    EXPECT_EQ(log.Count(std::string("In Watched: not sending file '") + hidden + "': it is hidden"), 1) << hidden;
  }
  EXPECT_EQ(log.Count("detected new file 'a.txt'"), 1);
  EXPECT_EQ(log.Count("detected new file 'b.txt'"), 1);
}

// Subdirectories that cannot be watched (here: no access; in the field: the
// watch limit) are logged once with the reason, also when the watch starts
// again, and the rest of the tree is watched. In a child that, under root,
// gives up the capabilities that pass over permission bits; its exit code
// counts the failed checks. (Change notifications do not reach a forked
// child, so the watch is ended by hand.)
TEST(MonitorTest, SubdirectoriesThatCannotBeWatchedAreLoggedOnceWithTheReason) {
  TempDir dir;
  fs::create_directories(dir / "open");
  ASSERT_EQ(::mkdir((dir / "locked").c_str(), 0), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::geteuid() == 0 && !testing_support::DropPermissionOverride()) ::_exit(100);
    int failed = 0;
    {
      testing_support::LogCapture log;
      WatchedSection section(dir.path());
      section.recursive = true;
      section.Scan(nullptr);
      failed += !section.IsMonitoring();
      section.OnDirectoryChanges(platform::ERROR_ACCESS_DENIED, 0, {});
      failed += section.IsMonitoring();
      section.Scan(nullptr);
      failed += !section.IsMonitoring();
      failed += log.Count("In Watched: the subdirectory 'locked' cannot be watched: Permission denied (5); new files "
                          "there are found by rescans only") != 1;
      failed += log.Count("cannot be watched") != 1;
      failed += log.Count("In Watched: monitoring directory") != 2;
      if (failed) std::fprintf(stderr, "%s", log.Text().c_str());
    }
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod((dir / "locked").c_str(), 0700);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MonitorTest, NotificationsQueueNewRenamedAndNestedFilesAndDropDeletedOnes) {
  TempDir dir;
  TempDir outside;
  WatchedSection section(dir.path());
  section.recursive = true;
  section.Scan(nullptr);
  ASSERT_TRUE(section.IsMonitoring());
  EXPECT_EQ(section.full_scans, 1);

  WriteFile(dir / "new.txt", "1");
  WriteFile(outside / "moved.txt", "2");
  fs::rename(outside / "moved.txt", dir / "moved.txt");
  fs::create_directories(dir / "fresh/inner");
  WriteFile(dir / "fresh/inner/nested.txt", "3");
  WriteFile(dir / "A.txt", "4");
  WriteFile(dir / "a.txt", "5");
  fs::create_symlink("/etc/hostname", dir / "link.txt");
  EXPECT_TRUE(PumpUntil([&] {
    return section.Has("new.txt") && section.Has("moved.txt") && section.Has("fresh/inner/nested.txt") &&
           section.Has("A.txt") && section.Has("a.txt");
  })) << ::testing::PrintToString(section.Names());
  EXPECT_FALSE(section.Has("link.txt"));

  fs::remove(dir / "new.txt");
  ASSERT_TRUE(PumpUntil([&] { return section.queue.Find("new.txt")->remove; }));
  EXPECT_FALSE(section.queue.Find("new.txt")->active);
  EXPECT_TRUE(section.queue.Find("a.txt")->active);  // only the exact name goes
  section.ProcessQueue();
  EXPECT_FALSE(section.Has("new.txt"));
  EXPECT_EQ(section.full_scans, 1);
}

TEST(MonitorTest, WithoutRecursionSubdirectoriesAreNotWatched) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  WatchedSection section(dir.path());
  section.Scan(nullptr);
  ASSERT_TRUE(section.IsMonitoring());
  WriteFile(dir / "sub/x.txt", "x");
  WriteFile(dir / "top.txt", "t");
  ASSERT_TRUE(PumpUntil([&] { return section.Has("top.txt"); }));
  PumpBriefly();
  EXPECT_EQ(section.Names(), std::vector<std::string>{"top.txt"});
}

TEST(MonitorTest, AnOverflowOfTheKernelQueueCausesOneFullRescan) {
  TempDir dir;
  WatchedSection section(dir.path());
  section.Scan(nullptr);
  ASSERT_TRUE(section.IsMonitoring());
  // More changes than the kernel queues while nobody reads them.
  int limit = 16384;
  if (FILE* f = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(f, "%d", &limit) != 1) limit = 16384;
    std::fclose(f);
  }
  const int files = limit + 100;
  for (int i = 0; i < files; ++i) WriteFile(dir / ("f" + std::to_string(i)), "");
  ASSERT_TRUE(PumpUntil([&] { return section.queue.size() == static_cast<size_t>(files); }))
      << section.queue.size() << " of " << files;
  EXPECT_EQ(section.full_scans, 2);
}

TEST(MonitorTest, AGoneDirectoryEndsMonitoringAndTheNextScanTriesAgain) {
  TempDir parent;
  const std::string dir = parent / "watched";
  fs::create_directory(dir);
  WatchedSection section(dir);
  section.Scan(nullptr);
  ASSERT_TRUE(section.IsMonitoring());
  fs::remove_all(dir);
  ASSERT_TRUE(PumpUntil([&] { return !section.IsMonitoring(); }));
  section.Scan(nullptr);  // logs the error once and lists nothing
  EXPECT_FALSE(section.IsMonitoring());
  fs::create_directory(dir);
  WriteFile(dir + "/back.txt", "b");
  section.Scan(nullptr);
  EXPECT_TRUE(section.IsMonitoring());
  EXPECT_TRUE(section.Has("back.txt"));
}

TEST(MonitorTest, RoutinesOfADestroyedSectionNeverRun) {
  TempDir dir;
  auto section = std::make_unique<WatchedSection>(dir.path());
  section->Scan(nullptr);
  ASSERT_TRUE(section->IsMonitoring());
  WriteFile(dir / "late.txt", "x");
  // Let the change reach the thread's queue, then destroy the section before
  // its routine runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  section.reset();
  PumpBriefly();  // under AddressSanitizer a routine that ran would be a use after free
}

// A replaced file that goes is forgotten by the record of replaced files;
// one that comes back unchanged before the queue drops it is recorded
// again, as its entry still knows it as the service's own.
TEST(MonitorTest, AReplacedFileThatGoesIsForgottenAndOneThatComesBackIsRecordedAgain) {
  TempDir dir;
  TempDir outside;
  WatchedSection section(dir.path());
  section.url = "null";
  parse_response_rule("200", "replacefile", &section.rules);
  section.Scan(nullptr);
  ASSERT_TRUE(section.IsMonitoring());
  WriteFile(dir / "a.txt", "the original");
  ASSERT_TRUE(PumpUntil([&] { return section.Has("a.txt"); }));
  // Sent to "null", answered 200: the file is replaced by the empty answer.
  for (int run = 0; run < 50 && !section.queue.Find("a.txt")->written; ++run) section.ProcessQueue();
  ASSERT_TRUE(section.queue.Find("a.txt")->written);
  const std::string path = dir / "a.txt";
  WrittenStamp stamp;
  ASSERT_TRUE(platform::IsRegularFile(path, &stamp.mtime, &stamp.size, &stamp.mtime_nsec));
  ASSERT_TRUE(replaced_files().IsAsWritten(path, stamp));

  fs::rename(path, outside / "a.txt");
  ASSERT_TRUE(PumpUntil([&] { return section.queue.Find("a.txt")->remove; }));
  EXPECT_FALSE(replaced_files().IsAsWritten(path, stamp));
  fs::rename(outside / "a.txt", path);
  ASSERT_TRUE(PumpUntil([&] { return !section.queue.Find("a.txt")->remove; }));
  EXPECT_TRUE(replaced_files().IsAsWritten(path, stamp));
  EXPECT_FALSE(section.queue.Find("a.txt")->active);
  replaced_files().Forget(path);
}

}  // namespace
