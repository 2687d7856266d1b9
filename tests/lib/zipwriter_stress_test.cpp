// The writer's last result belongs to the calling thread: threads that fail
// in different ways at once each read back the text of their own result.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/lib/zip/zipwriter.h"

namespace {

TEST(ZipWriterStress, EachThreadReadsItsOwnLastResult) {
  zip::ZipHandleRecord reader_handle{zip::kZipHandleReader, nullptr};
  struct {
    zip::HZIP handle;
    const char* text;
  } const rows[] = {
      {nullptr, "Caller: faulty arguments"},
      {&reader_handle, "Caller: mixing creation and opening of zip"},
  };
  std::atomic<int> wrong{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, row = rows[t % 2]] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 20000; ++i) {
        zip::ZipAddMemory(row.handle, "a", "x", 1, 1);
        char text[80];
        zip::FormatZipResult(zip::kZipRecent, text, sizeof text);
        if (std::string(text) != row.text) ++wrong;
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
