// The error log under many threads: every line arrives whole, the shared
// stream survives users coming and going, and a text logged by many threads
// at once is written once.
#include "common/base/errorlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/base/engine_fixture.h"

namespace {

constexpr int kLoggingThreads = 16;
constexpr int kLinesPerThread = 10000;

using ErrorLogStress = EngineTest;

// Waits until every thread has arrived, so that they start together.
class StartLine {
 public:
  explicit StartLine(int threads) : waiting_(threads) {}
  void ArriveAndWait() {
    waiting_.fetch_sub(1);
    while (waiting_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

TEST_F(ErrorLogStress, SixteenThreadsLogTenThousandLinesEach) {
  StartLine start(kLoggingThreads + 1);
  std::atomic<bool> writers_done{false};
  // A user that holds the error log open for a while and lets it go again,
  // as the background thread does, while the writers log.
  std::thread holder([&] {
    start.ArriveAndWait();
    while (!writers_done.load()) {
      if (GLog::OpenErrorLog() != nullptr) {
        std::this_thread::yield();
        GLog::CloseErrorLog();
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kLoggingThreads; ++t) {
    writers.emplace_back([&, t] {
      GThread::Current(true);
      start.ArriveAndWait();
      for (int i = 0; i < kLinesPerThread; ++i) LogError(GStr::Printf("writer %d line %d", t, i));
    });
  }
  for (auto& writer : writers) writer.join();
  writers_done.store(true);
  holder.join();

  std::istringstream log(ErrorLog());
  std::set<std::string> seen;
  int malformed = 0;
  for (std::string line; std::getline(log, line);) {
    const size_t end = line.find("] ");
    if (line.empty() || line[0] != '[' || end == std::string::npos) {
      ++malformed;
      continue;
    }
    seen.insert(line.substr(end + 2));
  }
  EXPECT_EQ(malformed, 0);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kLoggingThreads) * kLinesPerThread);
  EXPECT_EQ(seen.count("writer 0 line 0"), 1u);
  EXPECT_EQ(seen.count("writer 15 line 9999"), 1u);
}

TEST_F(ErrorLogStress, ATextLoggedByManyThreadsAtOnceIsWrittenOnce) {
  // A text of this run only, so that a repeated run logs it afresh.
  static int run = 0;
  const GStr text = GStr::Printf("the same failure everywhere, run %d", ++run);
  StartLine start(kLoggingThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kLoggingThreads; ++t) {
    threads.emplace_back([&] {
      start.ArriveAndWait();
      LogError(text);
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string log = ErrorLog();
  size_t count = 0;
  for (size_t at = log.find(text.c_str()); at != std::string::npos; at = log.find(text.c_str(), at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u);
}

}  // namespace
