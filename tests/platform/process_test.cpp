// Child programs: argument vectors, environment, exit codes and time-outs.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>

#include "platform/clock.h"
#include "tests/temp_dir.h"

namespace {

constexpr const char kPython[] = "/usr/bin/python3";

// True while the process runs: it exists and is not a zombie waiting for a
// parent that reaps it.
bool ProcessRuns(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The program name stands in parentheses and may itself contain spaces or a ')', so the search
  // runs from the end. In "42 (sleep) Z 1" the last ')' is at index 9 and the state letter at 11.
  // A line too short to hold a state counts as not running.
  const size_t name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'Z';
}

using testing_support::ReadFile;

TEST(ChildProcess, ArgumentsArriveOneByOneWithTheGivenEnvironment) {
  const testing_support::TempDir dir;
  const std::string out = dir / "child_args.txt";
  platform::ChildProcess child;
  // With -c, Python's sys.argv[1] is the output path and argv[2:] the four arguments under test:
  // one with a space, one with quotes, an empty one and one with a backslash. A command line
  // joined and split again would be likely to damage them.
  ASSERT_EQ(child.Start({kPython, "-c",
                         "import os, sys\n"
                         "open(sys.argv[1], 'w').write(repr(sys.argv[2:]) + ' ' + os.environ.get('ONLY', '-') +\n"
                         "                             ' ' + str('PATH' in os.environ))\n"
                         "sys.exit(3)",
                         out, "a b", "\"q\"", "", "x\\y"},
                        {"ONLY=1"}),
            0u);
  ASSERT_TRUE(child.Wait(20000));
  EXPECT_EQ(child.ExitCode(), 3);
  // repr doubles the backslash. The final False shows that PATH was not inherited: the child sees
  // the given variables, not the parent's.
  EXPECT_EQ(ReadFile(out), "['a b', '\"q\"', '', 'x\\\\y'] 1 False");
}

TEST(ChildProcess, OverrunningChildIsKilledWithItsGroupAndReaped) {
  platform::ChildProcess child;
  ASSERT_EQ(child.Start({"/bin/sleep", "10"}, {}), 0u);
  const pid_t pid = child.Pid();
  const int64_t start = platform::clock_ms();
  EXPECT_FALSE(child.Wait(200));
  const int64_t waited = platform::clock_ms() - start;
  // 10 ms of slack below the 200 ms asked for. The upper bound is far under the child's 10 s
  // sleep, so Wait cannot have returned because the child ended.
  EXPECT_GE(waited, 190);
  EXPECT_LT(waited, 2000);
  child.Kill();
  // Checked once with no retry, so Kill may return only when the child no longer runs.
  EXPECT_FALSE(ProcessRuns(pid));
}

TEST(ChildProcess, GrandchildrenDieWithTheChild) {
  const testing_support::TempDir dir;
  const std::string pid_file = dir / "grandchild.pid";
  platform::ChildProcess child;
  ASSERT_EQ(child.Start({kPython, "-c",
                         "import subprocess, sys, time\n"
                         "p = subprocess.Popen(['/bin/sleep', '30'])\n"
                         "open(sys.argv[1], 'w').write(str(p.pid))\n"
                         "time.sleep(30)",
                         pid_file},
                        {}),
            0u);
  std::string grandchild;
  // Up to 200 rounds of 50 ms, 10 s in all, for the pid to appear. Wait serves as the pause and
  // also shows that the child is still running, since it must time out each round.
  for (int i = 0; i < 200 && grandchild.empty(); ++i) {
    EXPECT_FALSE(child.Wait(50));
    grandchild = ReadFile(pid_file);
  }
  ASSERT_FALSE(grandchild.empty());
  child.Kill();
  const pid_t pid = static_cast<pid_t>(std::stol(grandchild));
  // SIGKILL is delivered asynchronously; give it a moment.
  for (int i = 0; i < 100 && ProcessRuns(pid); ++i) ::usleep(10000);
  EXPECT_FALSE(ProcessRuns(pid));
}

TEST(ChildProcess, StartFailuresAreWindowsErrors) {
  platform::ChildProcess missing;
  EXPECT_EQ(missing.Start({"/nonexistent/program"}, {}), 2u);
  platform::ChildProcess not_a_program;
  // The path exists but is a directory, so the result is access denied (5), not file not found
  // (2). The empty argument vector below gives invalid parameter (87).
  EXPECT_EQ(not_a_program.Start({"/etc"}, {}), 5u);
  platform::ChildProcess nothing;
  EXPECT_EQ(nothing.Start({}, {}), 87u);
}

TEST(ChildProcess, DestroyingTheOwnerKillsARunningChild) {
  pid_t pid = 0;
  {
    platform::ChildProcess child;
    ASSERT_EQ(child.Start({"/bin/sleep", "10"}, {}), 0u);
    // Copied out because the child object is gone after this block, and its destructor must have
    // ended the process by then.
    pid = child.Pid();
  }
  EXPECT_FALSE(ProcessRuns(pid));
}

TEST(ChildProcess, ChildEndedBySignalReportsIt) {
  platform::ChildProcess child;
  ASSERT_EQ(child.Start({kPython, "-c", "import os, signal; os.kill(os.getpid(), signal.SIGTERM)"}, {}), 0u);
  ASSERT_TRUE(child.Wait(-1));
  // The shell's convention: SIGTERM is 15 on Linux, so the code is 143.
  EXPECT_EQ(child.ExitCode(), 128 + SIGTERM);
}

}  // namespace
