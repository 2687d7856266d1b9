// Test helper: sends the service log, at every level, into a file of a
// private folder for the life of the object, and reads it back.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "service/svclog.h"
#include "tests/count_of.h"
#include "tests/temp_dir.h"

namespace testing_support {

class LogCapture {
 public:
  explicit LogCapture(int level = kLogFinest) {
    set_log_file_name(GStr(path_.c_str()));
    set_log_level(level);
  }
  ~LogCapture() {
    close_log_file();
    set_log_file_name("");
    set_log_level(0);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string Text() const {
    close_log_file();
    return ReadFile(path_);
  }
  const std::string& path() const { return path_; }

  // How often text was logged so far.
  int Count(const std::string& text) const { return CountOf(Text(), text); }

  // Waits up to ms until text was logged at least count times.
  bool WaitFor(const std::string& text, int count, int ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (Count(text) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  TempDir dir_{"fennor_log_"};
  std::string path_ = dir_ / "service.log";
};

}  // namespace testing_support
