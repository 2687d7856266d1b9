// Crash recovery at start-up: the traces a process left when it ended are
// copied into the error log in one block and deleted, a trace that a live
// process holds locked and a symbolic link are left alone, a large trace is
// cut to its head and its tail, and old temporary files are deleted. Also
// the teardown's own trace and log line.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <new>
#include <string>
#include <thread>

#include "common/base/tracer.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "tests/base/engine_fixture.h"
#include "tests/command_output.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

// Fills a temporary log directory with files, runs RecoverCrashTraces on it, and then compares the
// error log and the files that remain. The two banners frame the block in the log and are matched
// byte for byte. Locks come from two sides: LockingChild holds one from another process, and a
// tracer on a second thread holds the engine's own. The teardown test does without the fixture,
// because it has to create and destroy an engine itself.
constexpr char kBanner[] = "\n=========== Previous Program Crash Detected ===========\n";
constexpr char kEndBanner[] = "============== End of crash recovery log ==============\n\n";

// A child process that holds the exclusive lock of a file until it is
// killed.
class LockingChild {
 public:
  // The child prints its process id only after flock has returned, so reading the number here also
  // waits until the lock is held. If the script fails before that, the read meets the end of the
  // pipe and pid_ stays 0, which Locked() reports.
  explicit LockingChild(const std::string& path) {
    const std::string command =
        "exec /usr/bin/python3 -c 'import fcntl, os, sys, time\n"
        "f = open(sys.argv[1], \"a\")\nfcntl.flock(f, fcntl.LOCK_EX)\nprint(os.getpid(), flush=True)\n"
        "time.sleep(60)' " +
        testing_support::ShellWord(path);
    pipe_ = ::popen(command.c_str(), "r");
    if (pipe_ && std::fscanf(pipe_, "%d", &pid_) != 1) pid_ = 0;
  }
  ~LockingChild() {
    // The kill comes before pclose, which waits for the child to end and would otherwise sit out
    // the rest of its 60 second sleep. The test for a positive id matters because kill with 0
    // signals the caller's whole process group.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pipe_) ::pclose(pipe_);
  }
  bool Locked() const { return pid_ > 0; }

 private:
  std::FILE* pipe_ = nullptr;
  int pid_ = 0;
};

class CrashRecoveryTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    global_->SetLogDirectory(traces_.path().c_str());
  }

  std::string Trace(const std::string& name) const { return traces_ / name; }
  // symlink_status looks at the link itself, so a link counts as present whatever has become of
  // its target.
  bool Exists(const std::string& name) const { return std::filesystem::exists(std::filesystem::symlink_status(Trace(name))); }

  testing_support::TempDir traces_{"fennor_traces_"};
};

TEST_F(CrashRecoveryTest, TracesOfACrashedProcessGoIntoOneBlock) {
  WriteFile(Trace("tmp_11_0.trc"), "first trace\n");
  WriteFile(Trace("tmp_12_3.TRC"), "second trace\nline two\n");
  WriteFile(Trace("tmp_13_0.trc"), "held by a live process\n");
  WriteFile(Trace("tmp_old.txt"), "a week and a day");
  WriteFile(Trace("tmp_new.txt"), "fresh");
  WriteFile(Trace("other.trc"), "not a temporary file");
  const int64_t eight_days_ago = platform::NowSeconds() - 8 * 86400;
  ASSERT_EQ(0u, platform::SetFileTime(Trace("tmp_old.txt"), eight_days_ago));
  // Gives the trace a known date for the header checked below. It also shows that a trace as old
  // as tmp_old.txt is still copied into the log before it is deleted.
  ASSERT_EQ(0u, platform::SetFileTime(Trace("tmp_11_0.trc"), eight_days_ago));
  // The target lies outside the log directory, so its text in the log or its loss could only come
  // from following the link.
  testing_support::TempDir outside{"fennor_outside_"};
  WriteFile(outside / "target", "must stay");
  std::filesystem::create_symlink(outside / "target", Trace("tmp_link.trc"));
  LockingChild child(Trace("tmp_13_0.trc"));
  ASSERT_TRUE(child.Locked());

  global_->RecoverCrashTraces();

  const std::string log = ErrorLog();
  const size_t begin = log.find(kBanner);
  ASSERT_NE(std::string::npos, begin) << log;
  EXPECT_EQ(std::string::npos, log.find(kBanner, begin + 1)) << "one banner per start";
  const std::string block = log.substr(begin);
  const std::string first = "--- Tracefile tmp_11_0.trc dated " +
                            std::string(GTime(eight_days_ago).Format("%Y-%m-%d %H:%M:%S").c_str()) +
                            ": ---\nfirst trace\n";
  EXPECT_NE(std::string::npos, block.find(first)) << block;
  EXPECT_NE(std::string::npos, block.find(": ---\nsecond trace\nline two\n")) << block;
  EXPECT_NE(std::string::npos, block.find("--- Tracefile tmp_12_3.TRC dated ")) << block;
  EXPECT_EQ(std::string::npos, block.find("held by a live process"));
  EXPECT_EQ(std::string::npos, block.find("must stay")) << "a link is not followed";
  // The log has to end with the closing banner, so nothing may be written after the block.
  EXPECT_EQ(kEndBanner, block.substr(block.size() - std::string(kEndBanner).size()));

  EXPECT_FALSE(Exists("tmp_11_0.trc"));
  EXPECT_FALSE(Exists("tmp_12_3.TRC"));
  EXPECT_TRUE(Exists("tmp_13_0.trc")) << "its owner lives";
  EXPECT_TRUE(Exists("tmp_link.trc"));
  EXPECT_EQ("must stay", ReadFile(outside / "target"));
  EXPECT_FALSE(Exists("tmp_old.txt"));
  EXPECT_TRUE(Exists("tmp_new.txt"));
  EXPECT_TRUE(Exists("other.trc"));
}

TEST_F(CrashRecoveryTest, ALargeTraceKeepsItsHeadAndItsTail) {
  std::string content;
  for (int line = 0; line < 5000; ++line) {
    char text[41];
    // Each line has 40 characters: 11 for the words and blanks, 5 digits, a blank, 22 digits and
    // the newline. The buffer has one more for the terminating null, and 5000 lines make 200000
    // bytes.
    std::snprintf(text, sizeof text, "trace line %05d %022d\n", line, line);
    content += text;
  }
  ASSERT_EQ(200000u, content.size());
  WriteFile(Trace("tmp_7_0.trc"), content);
  global_->RecoverCrashTraces();
  const std::string log = ErrorLog();
  const size_t header_end = log.find(": ---\n");
  ASSERT_NE(std::string::npos, header_end) << log;
  const std::string head = content.substr(0, 50 * 40);
  const std::string tail = content.substr(content.find('\n', content.size() - 102400) + 1);
  // The 6 skips the header's end, a colon, a blank, three dashes and a newline. Comparing the
  // whole rest of the log also proves that nothing else stands between or after the parts.
  EXPECT_EQ(head + "\n... large tracefile!! Skipping to last 100kB:\n" + tail + kEndBanner,
            log.substr(header_end + 6));
  EXPECT_FALSE(Exists("tmp_7_0.trc"));
}

TEST_F(CrashRecoveryTest, NothingToRecoverWritesNothing) {
  WriteFile(Trace("tmp_1.txt"), "fresh");
  global_->RecoverCrashTraces();
  EXPECT_EQ("", ErrorLog());
  global_->SetLogDirectory("");
  global_->RecoverCrashTraces();
  EXPECT_TRUE(Exists("tmp_1.txt"));
}

TEST_F(CrashRecoveryTest, ALiveTraceIsLockedByItsOwner) {
  global_->SetTraceOptions(kTraceScopes);
  // A new thread's tracer takes the log directory and the options.
  std::thread([&] {
    GTracer* tracer = GThread::Current(true)->GetTracer();
    // The scope stays open during the recovery, so the trace file is in use by this same process
    // at that moment.
    GTraceScope scope(tracer, "Test::Scope");
    global_->RecoverCrashTraces();
    EXPECT_EQ("", ErrorLog()) << "the engine's own open trace is in use";
    EXPECT_TRUE(std::filesystem::exists(tracer->GetFileName().c_str())) << tracer->GetFileName().c_str();
  }).join();
  global_->SetTraceOptions(0);
}

TEST(TeardownTest, TheTeardownTracesAndLogsAndPutsTheHandlersBack) {
  testing_support::TempDir dir{"fennor_teardown_"};
  // Taken before the engine exists, since making the engine installs another handler and its
  // teardown has to bring this one back.
  const std::new_handler before = std::get_new_handler();
  // On a thread of its own, whose tracer is made once the engine has its
  // log directory.
  std::thread([&] {
    int module = 0;
    refptr<GGlobal> engine = new GGlobal(&module, "shop");
    engine->SetErrorLogSetting((dir / "error.log").c_str());
    engine->SetLogDirectory(dir.path().c_str());
    engine->SetTraceOptions(kTraceScopes | kTracePrintf);
    GThread::Current(true);
    EXPECT_NE(before, std::get_new_handler());
    // Drops the test's reference, and the engine is torn down within this call, on the thread
    // whose tracer was just made.
    engine.reset();
    EXPECT_EQ(before, std::get_new_handler()) << "the new-handler is restored";
    EXPECT_EQ(nullptr, GGlobal::Instance());
  }).join();
  const std::string log = ReadFile(dir / "error.log");
  EXPECT_NE(std::string::npos, log.find("unloading shop, pid " + std::to_string(::getpid()))) << log;
  // The finished teardown trace is found as unload.old, and no unload.trc remains beside it.
  const std::string trace = ReadFile(dir / "unload.old");
  EXPECT_NE(std::string::npos, trace.find("GGlobal::~GGlobal")) << trace;
  EXPECT_NE(std::string::npos, trace.find("Completed at ")) << trace;
  EXPECT_FALSE(std::filesystem::exists(dir / "unload.trc"));
}

}  // namespace
