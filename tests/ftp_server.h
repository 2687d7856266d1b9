// Test helper: the FTP server fixture (tests/fixtures/ftpd.py) run on
// 127.0.0.1 for one test, serving a private temporary folder.
#pragma once

#include <string>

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
  // 0: none); idle_seconds closes a control connection left that long
  // without a command.
  explicit FtpServer(long rate = 0, double idle_seconds = 300)
      : root_("fennor_ftp_"),
        process_("ftpd.py", {root_.path(), "--rate", std::to_string(rate), "--idle-timeout",
                             std::to_string(idle_seconds), "--events", events_.path() + "/events"}) {}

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
  TempDir events_{"fennor_ftp_events_"};
  TempDir root_;
  FixtureProcess process_;
};

}  // namespace testing_support
