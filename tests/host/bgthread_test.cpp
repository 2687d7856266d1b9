// The housekeeping thread against real directories, a real registry file and
// the injected engine time: reloads of changed source files once they have
// settled, shared-directory markers, the engine key's watch, replacement of
// a stuck thread and the end of the thread.
#include "common/host/bgthread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "common/cache/cache.h"
#include "common/cache/cacheobj.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/threadpriority.h"
#include "tests/host/settings_fixture.h"

namespace {

using testing_support::kEngineKey;
using testing_support::SettingsTest;
using testing_support::WriteFile;

// Polls until done holds or 10 s have passed.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A cached object of a file that counts its rebuilds; while hold is set a
// rebuild waits (the thread is busy).
class CountingObj : public GCacheObj {
 public:
  using GCacheObj::GCacheObj;
  void Flush() override {
    ++builds;
    while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    GCacheObj::Flush();
  }
  std::atomic<int> builds{0};
  std::atomic<bool> hold{false};
};

class BackgroundThreadTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    std::filesystem::create_directory(source_dir_);
    std::filesystem::create_directory(shared_dir_);
    now_ms_ = platform::NowMs();
    platform::SetNowForTest(now_ms_);
  }

  void TearDown() override {
    SettingsTest::TearDown();
    platform::ClearNowForTest();
  }

  // Moves the engine time on by seconds.
  void Advance(int64_t seconds) {
    now_ms_ += seconds * 1000;
    platform::SetNowForTest(now_ms_);
  }

  // A built object of the cache named name with the file path.
  refptr<CountingObj> Cached(const std::string& name, const std::string& path) {
    refptr<CountingObj> obj = new CountingObj(name.c_str(), path.c_str());
    global_->GetCache()->InsertObj(obj.get());
    obj->Refresh();
    obj->builds = 0;
    return obj;
  }

  BackgroundThread* StartThread() {
    global_->SetSourceDir(source_dir_.c_str());
    global_->SetSharedDir(shared_dir_.c_str());
    return global_->GetBackgroundThread(true);
  }

  testing_support::TempDir dirs_{"fennor_bg_"};
  const std::string source_dir_ = dirs_ / "src";
  const std::string shared_dir_ = dirs_ / "shared";
  int64_t now_ms_ = 0;
};

TEST_F(BackgroundThreadTest, TwoSavesGiveOneReloadAfterTheFileSettled) {
  const std::string path = source_dir_ + "/page.html";
  WriteFile(path, "one");
  refptr<CountingObj> obj = Cached("/page.html", path);
  StartThread();
  WriteFile(path, "two");
  WriteFile(path, "three");
  int64_t mtime = 0;
  ASSERT_EQ(0u, platform::GetModificationTime(path, &mtime));
  platform::SetNowForTest(mtime * 1000 + 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(0, obj->builds.load()) << "still being written";
  platform::SetNowForTest((mtime + BackgroundThread::kSettleSeconds + 1) * 1000);
  EXPECT_TRUE(Eventually([&] { return obj->builds.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(1, obj->builds.load()) << "one reload for both saves";
}

TEST_F(BackgroundThreadTest, DeletingDirtiesCreatingChangesNothingNewDirectoriesAreSeen) {
  const std::string page = source_dir_ + "/gone.html";
  WriteFile(page, "page");
  refptr<CountingObj> gone = Cached("/gone.html", page);
  std::filesystem::create_directory(source_dir_ + "/sub");
  StartThread();
  Advance(10);
  std::filesystem::remove(page);
  EXPECT_TRUE(Eventually([&] { return gone->builds.load() == 1; }));

  WriteFile(source_dir_ + "/new.html", "new");
  std::filesystem::create_directory(source_dir_ + "/later");
  const std::string nested = source_dir_ + "/later/deep.html";
  WriteFile(nested, "first");
  refptr<CountingObj> deep = Cached("/later/deep.html", nested);
  // The thread adds the new directory's watch when it reads the creation;
  // a write before that goes unseen, so the file is written again until a
  // write is seen.
  EXPECT_TRUE(Eventually([&] {
    WriteFile(nested, "second");
    Advance(10);
    return deep->builds.load() >= 1;
  })) << "a file in a new directory";
  EXPECT_FALSE(global_->GetCache()->GetObj("/new.html", nullptr, nullptr, true)) << "creation adds nothing";
}

TEST_F(BackgroundThreadTest, AMarkerGivesTheChangeCountModuloItsLimit) {
  refptr<CountingObj> obj = Cached("orders", "");
  StartThread();
  ASSERT_EQ(0u, platform::WriteFileOfLength(shared_dir_ + "/orders", 40000));
  EXPECT_TRUE(Eventually([&] { return obj->GetChanges() == 7232; })) << obj->GetChanges();
  // A marker naming no cached object is dropped.
  ASSERT_EQ(0u, platform::WriteFileOfLength(shared_dir_ + "/%2Fnone", 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(global_->GetCache()->GetObj("/none", nullptr, nullptr, true));
}

TEST_F(BackgroundThreadTest, AnOverflowDirtiesTheFileObjects) {
  const std::string kept_path = source_dir_ + "/kept.html";
  const std::string busy_path = source_dir_ + "/busy.html";
  WriteFile(kept_path, "kept");
  WriteFile(busy_path, "busy");
  refptr<CountingObj> kept = Cached("/kept.html", kept_path);
  refptr<CountingObj> busy = Cached("/busy.html", busy_path);
  StartThread();
  // The thread is held in a rebuild while more changes arrive than the
  // kernel queues.
  busy->hold = true;
  WriteFile(busy_path, "changed");
  Advance(10);
  ASSERT_TRUE(Eventually([&] { return busy->builds.load() == 1; }));
  int queued = 16384;
  if (std::FILE* limit = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(limit, "%d", &queued) != 1) queued = 16384;
    std::fclose(limit);
  }
  for (int i = 0; i <= queued; ++i) WriteFile(source_dir_ + "/f" + std::to_string(i), "x");
  busy->hold = false;
  EXPECT_TRUE(Eventually([&] { return kept->IsDirty(); })) << "the lost records may have named it";
}

TEST_F(BackgroundThreadTest, ARemovedSourceDirectoryIsReopenedOnceItIsBack) {
  StartThread();
  std::filesystem::remove_all(source_dir_);
  Advance(10);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  global_->GetBackgroundThread(false)->Wake();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::filesystem::create_directory(source_dir_);
  const std::string path = source_dir_ + "/back.html";
  WriteFile(path, "back");
  refptr<CountingObj> obj = Cached("/back.html", path);
  global_->GetBackgroundThread(false)->Wake();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  WriteFile(path, "again");
  Advance(10);
  EXPECT_TRUE(Eventually([&] { return obj->builds.load() == 1; }));
  EXPECT_EQ(std::string::npos, ErrorLog().find("Cannot monitor")) << ErrorLog();
}

TEST_F(BackgroundThreadTest, TheEngineKeyIsWatchedOnce) {
  for (const bool auto_reload : {true, false}) {
    SCOPED_TRACE(auto_reload);
    const std::string head =
        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\" + std::string(kEngineKey) + "]\n";
    const std::string setting = "\"auto reload\"=dword:0000000" + std::string(auto_reload ? "1" : "0") + "\n";
    UseKey(setting);
    global_.reset();
    global_ = new GGlobal(nullptr, testing_support::kModuleName);
    global_->LoadSettings();
    global_->SetErrorLogSetting(log_path_.c_str());
    global_->SetRegKey(kEngineKey);
    ASSERT_EQ(auto_reload, global_->GetAutoReload());
    StartThread();
    const std::string registry = std::getenv("FENNOR_REGISTRY");
    WriteFile(registry, head + setting + "\"x\"=\"1\"\n");
    EXPECT_TRUE(Eventually([&] { return global_->HasSettingsChanged(); }));
    EXPECT_EQ(auto_reload, global_->IsRestartPending());
    EXPECT_NE(std::string::npos, ErrorLog().find("Background thread: detected changes in registry settings"));
    global_->SetSettingsChanged(false);
    WriteFile(registry, head + setting + "\"x\"=\"2\"\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(global_->HasSettingsChanged()) << "a second change is not noticed";
    global_.reset();
  }
}

TEST_F(BackgroundThreadTest, AStuckThreadIsReplacedAndEndsWithoutAPass) {
  BackgroundThread* first = StartThread();
  EXPECT_EQ(std::min(platform::ThreadNiceness() + 10, 19), first->GetNiceness()) << "runs at a lower priority";
  EXPECT_EQ(0, first->GetRunTime()) << "idle";
  global_->SetNow(first->GetNextGC() + 300);
  BackgroundThread* second = global_->GetBackgroundThread(true);
  ASSERT_NE(first, second);
  EXPECT_NE(std::string::npos, ErrorLog().find("!!! Background thread is stuck"));
  first->Wake();
  EXPECT_TRUE(Eventually([&] { return first->HasEnded(); }));
  second->Stop();
  EXPECT_FALSE(second->IsRunning());
}

}  // namespace
