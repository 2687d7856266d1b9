// The epoch of a directory watch against a real tree: every kind of change
// ends a mark at once, before the watch's thread reads its record, and
// still after; a mark taken after the read holds; no mark is given while
// records are handled or once the watch ended. The watch runs on the test's
// own thread, so its reads happen only inside the test's alertable waits.
#include "platform/watchepoch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/apc.h"
#include "platform/dirwatch.h"
#include "platform/waitable.h"
#include "tests/temp_dir.h"

namespace {

class WatchEpochTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ + "/sub");
    testing_support::WriteFile(root_ + "/page.zml", "page");
    watch_ = platform::DirectoryWatch::Start(
        root_, true, platform::ApcQueue::Current(),
        [this](unsigned, size_t, const std::vector<platform::DirectoryChange>&) {
          ++reads_;
          marks_in_read_.push_back(watch_->Epoch()->Mark());
          platform::SetEvent(read_.get());
        });
    ASSERT_TRUE(watch_);
  }

  // Lets the watch read what the kernel queued: waits alertably until its
  // handler ran.
  bool ReadRecords() {
    const int before = reads_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (reads_ == before && std::chrono::steady_clock::now() < deadline) {
      platform::WaitForSingleObjectEx(read_.get(), 100, true);
    }
    return reads_ > before;
  }

  testing_support::TempDir dir_{"fennor_epoch_"};
  const std::string root_ = dir_ / "tree";
  platform::UniqueWaitable read_{platform::CreateEvent(false, false)};
  std::unique_ptr<platform::DirectoryWatch> watch_;
  int reads_ = 0;
  std::vector<uint64_t> marks_in_read_;
};

TEST_F(WatchEpochTest, EveryChangeEndsAMarkBeforeAndAfterItsRecordIsRead) {
  namespace fs = std::filesystem;
  const struct {
    const char* change;
    std::function<void(const std::string& root)> make;
  } cases[] = {
      {"a file created", [](const std::string& root) { testing_support::WriteFile(root + "/new.zml", "x"); }},
      {"a file written", [](const std::string& root) { testing_support::WriteFile(root + "/page.zml", "y"); }},
      {"a file renamed", [](const std::string& root) { fs::rename(root + "/page.zml", root + "/Page.zml"); }},
      {"a file removed", [](const std::string& root) { fs::remove(root + "/Page.zml"); }},
      {"a file replaced", [](const std::string& root) {
         testing_support::WriteFile(root + "/next.zml", "next");
         fs::rename(root + "/next.zml", root + "/new.zml");
       }},
      {"a file in a directory below", [](const std::string& root) { testing_support::WriteFile(root + "/sub/a", "a"); }},
      {"a directory renamed", [](const std::string& root) { fs::rename(root + "/sub", root + "/moved"); }},
      {"a file in a renamed directory", [](const std::string& root) { fs::remove(root + "/moved/a"); }},
      {"a directory created", [](const std::string& root) { fs::create_directory(root + "/fresh"); }},
      {"a file in a new directory", [](const std::string& root) { testing_support::WriteFile(root + "/fresh/b", "b"); }},
      {"permissions changed", [](const std::string& root) {
         fs::permissions(root + "/new.zml", fs::perms::owner_read);
       }},
      {"a directory removed", [](const std::string& root) { fs::remove_all(root + "/fresh"); }},
  };
  const std::shared_ptr<const platform::WatchEpoch> epoch = watch_->Epoch();
  for (const auto& c : cases) {
    const uint64_t mark = epoch->Mark();
    ASSERT_NE(mark, 0u) << c.change;
    EXPECT_TRUE(epoch->Unchanged(mark)) << c.change;
    c.make(root_);
    EXPECT_FALSE(epoch->Unchanged(mark)) << c.change << ", its record waiting";
    ASSERT_TRUE(ReadRecords()) << c.change;
    EXPECT_FALSE(epoch->Unchanged(mark)) << c.change << ", its record read";
    EXPECT_TRUE(epoch->Unchanged(epoch->Mark())) << c.change << ", a mark after the read";
  }
  for (const uint64_t mark : marks_in_read_) EXPECT_EQ(mark, 0u) << "a mark while records are handled";
}

TEST_F(WatchEpochTest, AnEndedWatchGivesNoMarkAndEndsTheOldOnes) {
  const std::shared_ptr<const platform::WatchEpoch> epoch = watch_->Epoch();
  const uint64_t mark = epoch->Mark();
  ASSERT_TRUE(epoch->Unchanged(mark));
  watch_.reset();
  EXPECT_FALSE(epoch->Unchanged(mark));
  EXPECT_EQ(epoch->Mark(), 0u);
  EXPECT_FALSE(epoch->Unchanged(0));
}

}  // namespace
