// Test helper: the built program run as a child process with its own
// environment and working directory, its standard output and error in files;
// and the fixed texts of the registry files the tests write for it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/temp_dir.h"

extern char** environ;

namespace testing_support {

using Clock = std::chrono::steady_clock;

// The first lines of a registry file, and the service key of "Fennor".
inline constexpr char kHeader[] = "Windows Registry Editor Version 5.00\n\n";
inline constexpr char kServiceKey[] = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor]\n";

// The key line of the service's section name.
inline std::string SectionKey(const std::string& name) {
  return "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvo Software\\Fennor\\" + name + "]\n";
}

inline void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The built program run as a child, its outputs in files.
class Program {
 public:
  Program(const std::filesystem::path& dir, std::vector<std::string> arguments,
          std::map<std::string, std::string> environment, const std::filesystem::path& cwd)
      : out_(dir / "stdout.txt"), err_(dir / "stderr.txt") {
    // The test's own environment, with the given variables replaced; an
    // empty value removes one.
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
      const std::string text = *entry;
      const size_t equals = text.find('=');
      if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    merged.erase("NOTIFY_SOCKET");
    for (const auto& [name, value] : environment) {
      if (value.empty()) {
        merged.erase(name);
      } else {
        merged[name] = value;
      }
    }
    std::vector<std::string> env_texts;
    for (const auto& [name, value] : merged) env_texts.push_back(name + "=" + value);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    started_ = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (started_ && !ended_) {
      ::kill(pid_, SIGKILL);
      Wait(10000);
    }
  }

  // Waits up to ms for the end; true when it ended.
  bool Wait(int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!ended_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() >= deadline) break;
      SleepMs(10);
    }
    return ended_;
  }

  // Waits up to ms until standard output holds text.
  bool WaitForOutput(const std::string& text, int ms) { return WaitFor(out_, text, ms); }

  void Signal(int signal) { ::kill(pid_, signal); }
  bool started() const { return started_; }
  pid_t pid() const { return pid_; }
  int exit_code() const { return exit_code_; }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

  // Waits up to ms until standard error holds text.
  bool WaitForError(const std::string& text, int ms) { return WaitFor(err_, text, ms); }

 private:
  // Waits up to ms (or the end) until the file holds text.
  bool WaitFor(const std::filesystem::path& file, const std::string& text, int ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (ReadFile(file).find(text) == std::string::npos) {
      if (Clock::now() >= deadline || Wait(0)) return ReadFile(file).find(text) != std::string::npos;
      SleepMs(10);
    }
    return true;
  }

  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = 0;
  bool started_ = false;
  bool ended_ = false;
  int exit_code_ = -1;
};

}  // namespace testing_support
