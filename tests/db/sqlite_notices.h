// The notices of the process's SQLite file system (a log of another file
// moved aside), gathered while an object of this class lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/sqlitelogowner.h"

namespace testing_support {

// Takes the notice sink for its life and gives it back empty at its end.
class SqliteNotices {
 public:
  SqliteNotices() {
    platform::SetSqliteNoticeSink([this](const std::string& text) {
      std::lock_guard<std::mutex> hold(lock_);
      texts_.push_back(text);
    });
  }
  ~SqliteNotices() { platform::SetSqliteNoticeSink(nullptr); }
  SqliteNotices(const SqliteNotices&) = delete;
  SqliteNotices& operator=(const SqliteNotices&) = delete;

  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> hold(lock_);
    return texts_;
  }

  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    texts_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<std::string> texts_;
};

}  // namespace testing_support
