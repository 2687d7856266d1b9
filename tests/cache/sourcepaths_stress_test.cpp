// Kept lookups of source paths against a tree that changes while they are
// made: a watch on a thread of its own (as the housekeeping thread runs
// it), a thread that renames one file round a cycle of names, and a reader
// whose every lookup made between two renames must give what the tree held
// then - the file's spelling on disk, or nothing.
#include "common/cache/sourcepaths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/apc.h"
#include "platform/dirwatch.h"
#include "platform/waitable.h"
#include "tests/temp_dir.h"

namespace {

// A directory watch run by a thread of its own until the object ends.
class WatchThread {
 public:
  explicit WatchThread(const std::string& root) {
    std::promise<std::shared_ptr<const platform::WatchEpoch>> started;
    epoch_ = started.get_future();
    thread_ = std::thread([this, root, &started] {
      std::unique_ptr<platform::DirectoryWatch> watch = platform::DirectoryWatch::Start(
          root, true, platform::ApcQueue::Current(), [](unsigned, size_t, const std::vector<platform::DirectoryChange>&) {});
      started.set_value(watch ? watch->Epoch() : nullptr);
      while (!stop_.load()) platform::WaitForSingleObjectEx(wake_.get(), 50, true);
    });
    epoch = epoch_.get();
  }
  ~WatchThread() {
    stop_.store(true);
    platform::SetEvent(wake_.get());
    thread_.join();
  }
  WatchThread(const WatchThread&) = delete;
  WatchThread& operator=(const WatchThread&) = delete;

  std::shared_ptr<const platform::WatchEpoch> epoch;

 private:
  std::future<std::shared_ptr<const platform::WatchEpoch>> epoch_;
  std::atomic<bool> stop_{false};
  platform::UniqueWaitable wake_{platform::CreateEvent(false, false)};
  std::thread thread_;
};

TEST(SourcePathsStress, ALookupBetweenTwoChangesSeesTheTreeAsItWasThen) {
  testing_support::TempDir dir("fennor_paths_");
  const std::string root = dir / "src";
  std::filesystem::create_directories(root + "/s");
  // The file's names round the cycle, as the lookup of "/s/page.txt"
  // spells it; "" where the lookup finds nothing.
  const struct {
    const char* name;
    const char* found;
  } cycle[] = {{"page.txt", "/s/page.txt"}, {"PAGE.txt", "/s/PAGE.txt"}, {"gone.txt", ""}};
  constexpr int kCycle = 3;
  testing_support::WriteFile(root + "/s/page.txt", "page");
  WatchThread watch(root);
  ASSERT_TRUE(watch.epoch);
  GSourcePaths paths;
  paths.Watch(root, watch.epoch);

  constexpr int kRenames = 3000;
  // The renames begun and done so far; while no rename is under way the
  // tree holds the name of cycle[done % 3].
  std::atomic<int> begun{0};
  std::atomic<int> done{0};
  std::thread renamer([&] {
    for (int k = 0; k < kRenames; ++k) {
      begun.store(k + 1);
      std::filesystem::rename(root + "/s/" + cycle[k % kCycle].name, root + "/s/" + cycle[(k + 1) % kCycle].name);
      done.store(k + 1);
    }
  });
  int checked = 0;
  int wrong = 0;
  std::string first_wrong;
  while (done.load() < kRenames) {
    const int before = done.load();
    const GSourcePaths::Found found = paths.Find(root, "/s/page.txt");
    // Only a lookup that no rename overlapped is judged.
    if (begun.load() != before) continue;
    ++checked;
    const std::string expected = cycle[before % kCycle].found;
    const std::string seen = found.kind == platform::FileKind::kMissing ? "" : found.physical.substr(root.size());
    if (seen != expected && wrong++ == 0) first_wrong = "after " + std::to_string(before) + " renames: " + seen;
  }
  renamer.join();
  EXPECT_EQ(wrong, 0) << first_wrong << " (of " << checked << " lookups)";
  // Once the tree rests, the lookup is kept and still right.
  const std::string last = cycle[kRenames % kCycle].found;
  for (int pass = 0; pass < 2; ++pass) {
    const GSourcePaths::Found found = paths.Find(root, "/s/page.txt");
    EXPECT_EQ(found.kind == platform::FileKind::kMissing ? "" : found.physical.substr(root.size()), last);
  }
}

}  // namespace
