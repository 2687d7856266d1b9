// Test helper: a server fixture of tests/fixtures (a Python program run by
// /usr/bin/python3) that prints "PORT <number>" once it listens on
// 127.0.0.1, stopped with SIGTERM when its owner goes, and killed when it
// has not ended a while after that.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// How long a fixture process has to end after SIGTERM before it is killed:
// ample for a fixture that heeds the signal, however busy the machine.
inline constexpr std::chrono::seconds kFixtureGrace{10};

// Waits up to grace for the child process pid to end, and reaps it when it
// does; whether it ended.
inline bool AwaitChild(pid_t pid, std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    const pid_t ended = ::waitpid(pid, nullptr, WNOHANG);
    if (ended == pid || (ended < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Asks the child process pid to end (SIGCONT for a paused one, then
// SIGTERM), waits up to grace and kills it after that; reaps it. Whether it
// ended before the kill.
inline bool EndChild(pid_t pid, std::chrono::milliseconds grace = kFixtureGrace) {
  ::kill(pid, SIGCONT);
  ::kill(pid, SIGTERM);
  if (AwaitChild(pid, grace)) return true;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

class FixtureProcess {
 public:
  // Starts tests/fixtures/<script> (or the script at an absolute path)
  // with the arguments and waits (10 s at most) for its port.
  FixtureProcess(const std::string& script, std::vector<std::string> arguments) {
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    arguments.insert(arguments.begin(),
                     {"/usr/bin/python3", (std::filesystem::path(FENNOR_FIXTURES_DIR) / script).string()});
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (spawned != 0) {
      ::close(output[0]);
      pid_ = 0;
      throw std::runtime_error("cannot start " + script);
    }
    port_ = ReadPort(output[0]);
    ::close(output[0]);
    if (port_ == 0) {
      Kill();
      throw std::runtime_error(script + " did not report its port");
    }
  }
  ~FixtureProcess() { Stop(); }
  FixtureProcess(const FixtureProcess&) = delete;
  FixtureProcess& operator=(const FixtureProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Sends SIGTERM and kills the process when it has not ended within
  // grace; whether it ended on the SIGTERM (true when it had ended before).
  bool Stop(std::chrono::milliseconds grace = kFixtureGrace) {
    if (pid_ == 0) return true;
    const bool ended = EndChild(pid_, grace);
    pid_ = 0;
    return ended;
  }
  // Waits up to grace for the process to end of itself; whether it did.
  bool AwaitEnd(std::chrono::milliseconds grace) {
    if (pid_ == 0 || !AwaitChild(pid_, grace)) return pid_ == 0;
    pid_ = 0;
    return true;
  }

  // Ends the process at once, as a crash would.
  void Kill() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  // Freezes the process: it keeps its connections but answers nothing.
  void Pause() { ::kill(pid_, SIGSTOP); }

 private:
  // Reads "PORT <number>" from the fixture's output; 0 when none comes.
  static int ReadPort(int fd) {
    std::string text;
    while (text.find('\n') == std::string::npos) {
      struct pollfd ready = {fd, POLLIN, 0};
      if (::poll(&ready, 1, 10000) <= 0) return 0;
      char buffer[64];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) return 0;
      text.append(buffer, static_cast<size_t>(got));
    }
    return text.rfind("PORT ", 0) == 0 ? std::stoi(text.substr(5)) : 0;
  }

  pid_t pid_ = 0;
  int port_ = 0;
};

}  // namespace testing_support
