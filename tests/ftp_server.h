// Test helper: the FTP server fixture (tests/fixtures/ftpd.py) run on
// 127.0.0.1 for one test, serving a private temporary folder.
#pragma once

#include <string>
#include <vector>

#include "tests/fixture_process.h"
#include "tests/temp_dir.h"

namespace testing_support {

// A running FTP server: user "fennor", password "secret", every permission
// on root(). Stopped with SIGTERM when the object goes.
class FtpServer {
 public:
  static constexpr const char* kUser = "fennor";
  static constexpr const char* kPassword = "secret";

  // Starts the server; rate limits every data connection (bytes a second,
  // 0: none); options are further options of ftpd.py ("--idle-timeout" and
  // the hostile listings "--listing", "--endless", "--loop").
  explicit FtpServer(long rate = 0, std::vector<std::string> options = {})
      : root_("fennor_ftp_"),
        process_("ftpd.py", Arguments(root_.path(), rate, events_.path() + "/events", std::move(options))) {}

  int port() const { return process_.port(); }
  const TempDir& root() const { return root_; }
  // The server's events so far, one a line: "login USER", "stored PATH",
  // "closed" (a control connection ended).
  std::string Events() const { return ReadFile(events_.path() + "/events"); }

  // Ends the server at once, as a crash would.
  void Kill() { process_.Kill(); }
  // Freezes the server: it keeps its connections but answers nothing.
  void Pause() { process_.Pause(); }

 private:
  static std::vector<std::string> Arguments(const std::string& root, long rate, const std::string& events,
                                            std::vector<std::string> options) {
    options.insert(options.begin(), {root, "--rate", std::to_string(rate), "--events", events});
    return options;
  }

  TempDir events_{"fennor_ftp_events_"};
  TempDir root_;
  FixtureProcess process_;
};

}  // namespace testing_support
