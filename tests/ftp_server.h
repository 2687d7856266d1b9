// Test helper: the FTP server fixture (tests/fixtures/ftpd.py) run on
// 127.0.0.1 for one test, serving a private temporary folder.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/temp_dir.h"

namespace testing_support {

// A running FTP server: user "fennor", password "secret", every permission
// on root(). Stopped with SIGTERM when the object goes.
class FtpServer {
 public:
  static constexpr const char* kUser = "fennor";
  static constexpr const char* kPassword = "secret";

  // Starts the server; rate limits every data connection (bytes a second,
  // 0: none).
  explicit FtpServer(long rate = 0) : root_("fennor_ftp_") {
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> arguments = {"/usr/bin/python3", std::string(FENNOR_FIXTURES_DIR) + "/ftpd.py",
                                          root_.path(), "--rate", std::to_string(rate)};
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
      throw std::runtime_error("cannot start the FTP server");
    }
    port_ = ReadPort(output[0]);
    ::close(output[0]);
    if (port_ == 0) {
      Kill();
      throw std::runtime_error("the FTP server did not report its port");
    }
  }
  ~FtpServer() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  FtpServer(const FtpServer&) = delete;
  FtpServer& operator=(const FtpServer&) = delete;

  int port() const { return port_; }
  const TempDir& root() const { return root_; }

  // Ends the server at once, as a crash would.
  void Kill() {
    if (pid_ == 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  // Freezes the server: it keeps its connections but answers nothing.
  void Pause() { ::kill(pid_, SIGSTOP); }

 private:
  // Reads "PORT <number>" from the server's output (10 s at most).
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

  TempDir root_;
  pid_t pid_ = 0;
  int port_ = 0;
};

}  // namespace testing_support
