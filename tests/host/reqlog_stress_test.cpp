// The request log under concurrency: request threads append and patch
// lines while the background side writes the buffer out and closes the
// file, and request threads queue database rows while a flush takes them
// and puts back what it did not write. Nothing is lost or written twice.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/host/dblogqueue.h"
#include "common/host/reqlog.h"
#include "tests/base/engine_fixture.h"
#include "tests/temp_dir.h"

namespace {

constexpr int kRequestLogThreads = 4;
constexpr int kLines = 500;

class RequestLogStressTest : public EngineTest {};

TEST_F(RequestLogStressTest, LinesFromManyThreadsAllReachTheFile) {
  testing_support::TempDir dir{"fennor_reqlog_stress_"};
  const std::string path = dir / "request.log";
  global_->SetRequestLogSetting(path.c_str());
  RequestLogWriter writer;
  std::atomic<bool> done{false};
  std::thread background([&] {
    for (int pass = 0; !done.load(); ++pass) {
      if (pass % 5 == 4) {
        writer.Close(nullptr);
      } else {
        writer.WriteOut(nullptr);
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> requests;
  for (int t = 0; t < kRequestLogThreads; ++t) {
    requests.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const int64_t at = writer.Write(GStr::Printf("T%d %04d 000\n", t, i), -1);
        // The status patched in where the line stands (buffered or not).
        if (at >= 0) writer.Write("200", at + 8);
      }
    });
  }
  for (std::thread& request : requests) request.join();
  done.store(true);
  background.join();
  writer.Close(nullptr);
  const std::string text = testing_support::ReadFile(path);
  EXPECT_EQ(static_cast<size_t>(kRequestLogThreads * kLines * 12), text.size());
  for (int t = 0; t < kRequestLogThreads; ++t) {
    for (int i = 0; i < kLines; i += 97) {
      EXPECT_NE(std::string::npos, text.find(GStr::Printf("T%d %04d 200\n", t, i).c_str())) << t << " " << i;
    }
  }
  EXPECT_EQ(std::string::npos, text.find(" 000\n")) << "every patch arrived";
}

TEST(DBLogQueueStress, RowsAddedDuringFlushesAreKeptInOrder) {
  DBLogQueue<int> queue;
  std::atomic<bool> done{false};
  std::vector<int> written;
  std::thread flusher([&] {
    while (!done.load()) {
      DBLogBatch<int> batch(queue);
      // Writes half of what it took; the rest goes back in front.
      const size_t half = batch.Rows().size() / 2;
      written.insert(written.end(), batch.Rows().begin(), batch.Rows().begin() + static_cast<std::ptrdiff_t>(half));
      batch.SetDone(half);
    }
  });
  std::vector<std::thread> adders;
  for (int t = 0; t < kRequestLogThreads; ++t) {
    adders.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) queue.Add(t * kLines + i);
    });
  }
  for (std::thread& adder : adders) adder.join();
  done.store(true);
  flusher.join();
  for (int row : queue.GetRows()) written.push_back(row);
  ASSERT_EQ(static_cast<size_t>(kRequestLogThreads * kLines), written.size());
  // Each thread's rows keep their order.
  std::vector<int> last(kRequestLogThreads, -1);
  for (int row : written) {
    EXPECT_GT(row, last[row / kLines]) << row;
    last[row / kLines] = row;
  }
}

}  // namespace
