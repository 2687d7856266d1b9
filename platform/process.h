// Child programs: started from an argument vector (never through a shell),
// waited for with a time-out, and killed together with everything they
// started when they overrun it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// One child program. The object owns the child: destroying it while the
// child runs kills and reaps it, so no child outlives its owner unnoticed.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts the program arguments[0] (a path; the search path is not used)
  // with the arguments as they are, each one arriving as one argument, and
  // environment ("NAME=value" texts) as its whole environment. The child
  // inherits the current directory but no open files: its standard input
  // and outputs are /dev/null. It runs in a process group of its own.
  // Returns 0, or the Windows error number of the failure (2 for a missing
  // program, 5 for one that may not be run).
  unsigned Start(const std::vector<std::string>& arguments, const std::vector<std::string>& environment);

  // Waits up to milliseconds (negative: without limit) for the child to
  // end. True when it ended: ExitCode then tells how.
  bool Wait(int64_t milliseconds);

  // The exit code of the ended child; for a child ended by a signal, 128
  // plus the signal number.
  int ExitCode() const { return exit_code_; }

  // Kills the child and its process group, and reaps it.
  void Kill();

  // The child's process id, 0 before Start.
  pid_t Pid() const { return pid_; }

 private:
  // Collects the ended child's status without blocking (or blocking when
  // block); true once it has been reaped.
  bool Reap(bool block);

  pid_t pid_ = 0;
  bool running_ = false;
  int exit_code_ = 0;
};

}  // namespace platform
