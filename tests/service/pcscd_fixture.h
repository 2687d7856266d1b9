// Test helper: a pcscd of the test's own (tests/fixtures/scard/pcscd-ns:
// private network and mount namespaces, vpcd as its only reader), the
// smart-card client of the test process pointed at it, and virtual
// tachograph cards (tests/fixtures/scard/tachocard.py) inserted into its
// reader. Needs root.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/command_output.h"
#include "tests/fixture_process.h"
#include "tests/service/program.h"
#include "tests/temp_dir.h"

extern char** environ;

namespace testing_support {

// The vpcd port of the reader configuration.
inline constexpr int kVpcdPort = 35963;

class Pcscd {
 public:
  // Starts pcscd and makes the test process's client reach it through a
  // link that follows pcscd across restarts. The client reads the link's
  // name once per process, so the link is one per process.
  Pcscd() : link_(LinkPath()) {
    Start();
    ::setenv("PCSCLITE_CSOCK_NAME", link_.c_str(), 1);
  }
  ~Pcscd() {
    Stop(SIGTERM);
    std::error_code ignored;
    std::filesystem::remove(link_, ignored);
  }
  Pcscd(const Pcscd&) = delete;
  Pcscd& operator=(const Pcscd&) = delete;

  // Starts pcscd (again) and waits for its socket.
  void Start() {
    std::string script = std::string(FENNOR_FIXTURES_DIR) + "/scard/pcscd-ns";
    std::string shell = "/bin/bash";
    char* argv[] = {shell.data(), script.data(), nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) throw std::runtime_error("no pcscd");
    const std::string socket = "/proc/" + std::to_string(pid_) + "/root/run/pcscd/pcscd.comm";
    for (int waited = 0; !std::filesystem::exists(socket); waited += 20) {
      if (waited > 10000) throw std::runtime_error("pcscd did not start");
      SleepMs(20);
    }
    std::error_code ignored;
    std::filesystem::remove(link_, ignored);
    std::filesystem::create_symlink(socket, link_);
  }

  // Stops pcscd with the signal (SIGKILL: as a crash).
  void Stop(int signal) {
    if (pid_ == 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  // Inserts a virtual card of the kind (driver1, driver2, driver2v2,
  // workshop, company, other) with further arguments of the card program;
  // the card is pulled when the returned process goes.
  std::unique_ptr<FixtureProcess> Insert(const std::string& kind, std::vector<std::string> arguments = {}) const {
    arguments.insert(arguments.begin(), {"--card", kind, "--netns", "/proc/" + std::to_string(pid_) + "/ns/net",
                                         "--port", std::to_string(kVpcdPort)});
    return std::make_unique<FixtureProcess>("scard/tachocard.py", arguments);
  }

  // The DDD records a complete download of a fresh card of the kind gives.
  static std::string Expected(const TempDir& dir, const std::string& kind) {
    const std::string path = dir / ("expected_" + kind + ".ddd");
    const std::string command = "/usr/bin/python3 " + testing_support::ShellWord(FENNOR_FIXTURES_DIR "/scard/tachocard.py") +
                                " --card " + kind + " --expected " + testing_support::ShellWord(path);
    if (std::system(command.c_str()) != 0) throw std::runtime_error("no expected download for " + kind);
    return ReadFile(path);
  }

 private:
  static std::string LinkPath() {
    const char* base = std::getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/fennor_pcscd_" + std::to_string(::getpid()) + ".comm";
  }

  std::string link_;
  pid_t pid_ = 0;
};

}  // namespace testing_support
