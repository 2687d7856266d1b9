// Programs a test runs: from an argument vector, never through a shell, so
// that a path arrives as one argument whatever it holds (a temporary folder
// or a clone's folder may have blanks or quotes in its name); and, for the
// few command lines that need a shell, a path quoted as one word and the
// output of a command.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace testing_support {

// How a program runs: the file its standard input reads (/dev/null when
// empty), the folder it runs in (the test's own when empty), and whether
// its standard error joins its output (else it is dropped).
struct ProgramOptions {
  std::string input{};
  std::string folder{};
  bool errors_in_output = false;
};

// How a program ended and what it wrote to its standard output. The exit
// code is -1 when the program could not start, 128 plus the signal's number
// when a signal ended it.
struct ProgramRun {
  int exit_code = -1;
  std::string out;
};

// Runs arguments[0] (a path, or a name looked up on the search path) with
// the arguments, each one arriving as it is, and waits for its end.
inline ProgramRun RunProgram(std::vector<std::string> arguments, const ProgramOptions& options = {}) {
  ProgramRun run;
  int output[2];
  if (arguments.empty() || ::pipe2(output, O_CLOEXEC) != 0) return run;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, options.input.empty() ? "/dev/null" : options.input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  if (options.errors_in_output) {
    posix_spawn_file_actions_adddup2(&actions, output[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!options.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.folder.c_str());
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);
  if (spawned == 0) {
    char buffer[65536];
    for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) != 0;) {
      if (got > 0) {
        run.out.append(buffer, static_cast<size_t>(got));
      } else if (errno != EINTR) {
        break;
      }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ::close(output[0]);
  return run;
}

// Whether the program ran and exited with 0.
inline bool ProgramSucceeds(std::vector<std::string> arguments, const ProgramOptions& options = {}) {
  return RunProgram(std::move(arguments), options).exit_code == 0;
}

// What the program wrote to its standard output ("" when it could not
// start).
inline std::string ProgramOutput(std::vector<std::string> arguments, const ProgramOptions& options = {}) {
  return RunProgram(std::move(arguments), options).out;
}

// text as one word of a shell command line, whatever it holds (a clone's
// folder may have a blank in its name): single-quoted, each quote closed,
// escaped and opened again.
inline std::string ShellWord(const std::string& text) {
  std::string word = "'";
  for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// What the command wrote to its standard output, empty when it could not
// start.
inline std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[65536];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

}  // namespace testing_support
