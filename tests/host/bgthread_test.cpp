// The housekeeping thread against real directories, a real registry file and
// the injected engine time: reloads of changed source files once they have
// settled, shared-directory markers, the engine key's watch, the "run as"
// account, the hand-over between two processes of one module, the report
// of a failed pass, replacement of a stuck thread and the end of the thread.
#include "common/host/bgthread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "common/cache/cache.h"
#include "common/base/errorlog.h"
#include "common/base/sysutil.h"
#include "common/cache/cacheobj.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/logon.h"
#include "platform/namedevent.h"
#include "platform/process.h"
#include "platform/threadpriority.h"
#include "tests/count_of.h"
#include "tests/host/settings_fixture.h"
#include "tests/scoped_env.h"
#include "tests/thread_identity.h"

extern char** environ;

namespace {

using testing_support::CountOf;
using testing_support::kEngineKey;
using testing_support::SettingsTest;
using testing_support::WriteFile;

// Polls until done holds or a minute has passed. The wait ends as soon as
// done holds; the minute is room for a busy machine, where a second process
// of this binary may take many seconds to start and take part.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A cached object of a file that counts its rebuilds and notes the account
// that ran the last one; while hold is set a rebuild waits (the thread is
// busy); while fail is set a rebuild raises a database error.
class CountingObj : public GCacheObj {
 public:
  using GCacheObj::GCacheObj;
  void Flush() override {
    built_by = GetTokenUserName(true, true).c_str();
    ++builds;
    while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (fail.load()) {
      GDBErrorInfo error;
      error.operation = "SQLExecDirect";
      error.status = "42S02";
      error.message = "no such table: orders";
      error.last_sql = "SELECT * FROM orders";
      throw new GSQLExc(error, new GErrMsg('D', 35));
    }
    GCacheObj::Flush();
  }
  std::string built_by;
  std::atomic<int> builds{0};
  std::atomic<bool> hold{false};
  std::atomic<bool> fail{false};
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

  // Writes the file at path again and again, the engine time moving on,
  // until obj is rebuilt: a write before the thread watches the file's
  // directory (new, or back after its removal) goes unseen.
  bool WriteUntilSeen(const std::string& path, const CountingObj& obj) {
    return Eventually([&] {
      WriteFile(path, "written again");
      Advance(10);
      return obj.builds.load() >= 1;
    });
  }

  BackgroundThread* StartThread() {
    global_->SetSourceDir(source_dir_.c_str());
    global_->SetSharedDir(shared_dir_.c_str());
    return global_->GetBackgroundThread(true);
  }

  // The hand-over tests' first process: an engine of the module
  // C:\srv\shop.dll with its thread, and the module's second process
  // started as second (the disabled test of that name below, run by this
  // test binary, sharing the error log), with the registry file at
  // registry (empty: this process's). The first process's thread; null
  // when the second cannot be started.
  BackgroundThread* StartHandOver(platform::ChildProcess* second, const char* test = "SecondProcessOfTheModule",
                                  const std::string& registry = "");
  // The hand-over tests' second process: an engine of the module the first
  // process names, with its error log, and the engine's thread; null (a
  // failure) outside a second process.
  BackgroundThread* StartSecondProcess();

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
  // A file last written 4 s ago or less is still being written; one
  // written more than 4 s ago is reloaded.
  platform::SetNowForTest((mtime + 4) * 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(0, obj->builds.load()) << "still being written";
  platform::SetNowForTest((mtime + 5) * 1000);
  EXPECT_TRUE(Eventually([&] { return obj->builds.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(1, obj->builds.load()) << "one reload for both saves";
}

TEST_F(BackgroundThreadTest, DeletingDirtiesCreatingChangesNothingNewDirectoriesAreSeen) {
  const std::string page = source_dir_ + "/gone.html";
  WriteFile(page, "page");
  refptr<CountingObj> gone = Cached("/gone.html", page);
  // A file name may hold a line break: its change reaches its own object.
  const std::string broken_page = source_dir_ + "/two\nlines.html";
  WriteFile(broken_page, "page");
  refptr<CountingObj> broken = Cached("/two\nlines.html", broken_page);
  std::filesystem::create_directory(source_dir_ + "/sub");
  StartThread();
  Advance(10);
  std::filesystem::remove(page);
  std::filesystem::remove(broken_page);
  EXPECT_TRUE(Eventually([&] { return gone->builds.load() == 1; }));
  EXPECT_TRUE(Eventually([&] { return broken->builds.load() == 1; })) << "a name with a line break";

  WriteFile(source_dir_ + "/new.html", "new");
  std::filesystem::create_directory(source_dir_ + "/later");
  const std::string nested = source_dir_ + "/later/deep.html";
  WriteFile(nested, "first");
  refptr<CountingObj> deep = Cached("/later/deep.html", nested);
  // The thread adds the new directory's watch when it reads the creation.
  EXPECT_TRUE(WriteUntilSeen(nested, *deep)) << "a file in a new directory";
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
  // A second object's file shows when the directory is watched again; only
  // then is the file under test written, once.
  const std::string probe_path = source_dir_ + "/probe.html";
  WriteFile(probe_path, "probe");
  refptr<CountingObj> probe = Cached("/probe.html", probe_path);
  ASSERT_TRUE(WriteUntilSeen(probe_path, *probe)) << "the directory is watched again";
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
    const std::string other = "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n\"y\"=\"1\"\n";
    WriteFile(registry, head + setting + other);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(global_->HasSettingsChanged()) << "another key's change does nothing";
    WriteFile(registry, head + setting + "\"x\"=\"1\"\n");
    EXPECT_TRUE(Eventually([&] { return global_->HasSettingsChanged(); }));
    // With auto reload the restart is asked for; the thread may already
    // have carried it out. The thread raises the changed flag before it
    // asks, so the ask is waited for rather than looked for at once.
    const auto restart_asked = [&] { return global_->IsRestartPending() || global_->GetRestartCount() > 0; };
    if (auto_reload) {
      EXPECT_TRUE(Eventually(restart_asked));
    } else {
      EXPECT_FALSE(restart_asked());
    }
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

namespace {

// A database error leaving a pass is reported with its database part, and
// the thread goes on with the next pass.
TEST_F(BackgroundThreadTest, AFailedPassIsReportedAndTheNextOneRuns) {
  const std::string path = source_dir_ + "/orders.html";
  WriteFile(path, "one");
  refptr<CountingObj> obj = Cached("/orders.html", path);
  StartThread();
  obj->fail = true;
  WriteFile(path, "two");
  Advance(10);
  ASSERT_TRUE(Eventually([&] { return ErrorLog().find("Exception 'GSQLExc'") != std::string::npos; }));
  EXPECT_NE(std::string::npos,
            ErrorLog().find("ODBC operation <b>SQLExecDirect</b> failed with error <b>42S02</b>:<br>\n"
                            "no such table: orders<br>\nLast SQL statement:<br>\nSELECT * FROM orders"))
      << ErrorLog();
  obj->fail = false;
  WriteFile(path, "three");
  Advance(10);
  EXPECT_TRUE(Eventually([&] { return obj->builds.load() == 2; })) << "the thread runs on";
}

// Requests tell the thread that the request log may hold bytes to write
// out: it is woken only when bytes wait, once however many requests tell
// it before its pass begins, and that pass writes them all.
TEST_F(BackgroundThreadTest, RequestLogBytesWakeTheThreadOncePerPass) {
  const std::string log_path = dirs_ / "requests.log";
  global_->SetRequestLogSetting(log_path.c_str());
  const std::string path = source_dir_ + "/held.html";
  WriteFile(path, "one");
  refptr<CountingObj> obj = Cached("/held.html", path);
  BackgroundThread* thread = StartThread();
  EXPECT_FALSE(thread->WakeForRequestLog()) << "nothing to write";
  // The thread is held in a pass (reloading the changed file), which it
  // began before the lines came.
  obj->hold = true;
  EXPECT_TRUE(WriteUntilSeen(path, *obj));
  EXPECT_GE(global_->WriteRequestLog("first\r\n", -1), 0);
  EXPECT_TRUE(thread->WakeForRequestLog());
  EXPECT_GE(global_->WriteRequestLog("second\r\n", -1), 0);
  EXPECT_FALSE(thread->WakeForRequestLog()) << "already woken for the bytes";
  obj->hold = false;
  EXPECT_TRUE(Eventually([&] { return testing_support::ReadFile(log_path) == "first\r\nsecond\r\n"; }))
      << testing_support::ReadFile(log_path);
}

// The engine's restart flag reaches the thread, which then retries every
// second.
TEST_F(BackgroundThreadTest, TheEnginesRestartFlagReachesTheThread) {
  BackgroundThread* thread = StartThread();
  EXPECT_FALSE(thread->IsRestartPending());
  global_->SetRestartPending(true);
  thread->Wake();
  EXPECT_TRUE(Eventually([&] { return thread->IsRestartPending(); }));
}

// With a "run as" account the thread runs as that account; the engine key,
// whose file that account cannot read, is still watched.
TEST_F(BackgroundThreadTest, TheRunAsAccountRunsTheThreadAndTheKeyStaysWatched) {
  if (::geteuid() != 0) GTEST_SKIP() << "logons need root";
  testing_support::PamService pam(testing_support::kPamPermit);
  auto token = std::make_unique<platform::LogonToken>();
  ASSERT_TRUE(platform::LogonUser("nobody", "", "any password", token.get()));
  global_->SetRunAsToken(std::move(token));
  const std::string head =
      "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\" + std::string(kEngineKey) + "]\n";
  UseKey("\"x\"=\"1\"\n");
  const std::string registry = std::getenv("FENNOR_REGISTRY");
  ASSERT_EQ(0, ::chmod(registry.c_str(), 0600));
  global_->SetRegKey(kEngineKey);
  // The account reaches the source directory, not the registry file.
  ASSERT_EQ(0, ::chmod(dirs_.path().c_str(), 0755));
  ASSERT_EQ(0, ::chmod(source_dir_.c_str(), 0755));
  const std::string path = source_dir_ + "/page.html";
  WriteFile(path, "one");
  refptr<CountingObj> obj = Cached("/page.html", path);
  StartThread();
  WriteFile(path, "two");
  Advance(10);
  ASSERT_TRUE(Eventually([&] { return obj->builds.load() == 1; }));
  EXPECT_EQ("nobody", obj->built_by) << "the reload ran as the account";
  EXPECT_EQ("root", std::string(GetTokenUserName(false, true).c_str())) << "the process stays as it was";
  WriteFile(registry, head + "\"x\"=\"2\"\n");
  EXPECT_TRUE(Eventually([&] { return global_->HasSettingsChanged(); })) << "the key's change is seen";
  WriteFile(path, "three");
  Advance(10);
  ASSERT_TRUE(Eventually([&] { return obj->builds.load() == 2; }));
  EXPECT_EQ("nobody", obj->built_by) << "still the account after the key's change";
}

// The module's name for the hand-over test, and the shared error log: set
// by the first process for the second.
constexpr char kHandOverModule[] = "FENNOR_TEST_HANDOVER_MODULE";
constexpr char kHandOverLog[] = "FENNOR_TEST_HANDOVER_LOG";

// Whether the error log at path holds text.
bool LogHolds(const std::string& path, const std::string& text) {
  return testing_support::ReadFile(path).find(text) != std::string::npos;
}

BackgroundThread* BackgroundThreadTest::StartHandOver(platform::ChildProcess* second, const char* test,
                                                     const std::string& registry) {
  static int module_handle = 0;
  global_.reset();
  global_ = new GGlobal(&module_handle, "C:\\srv\\shop.dll");
  global_->SetErrorLogSetting(log_path_.c_str());
  BackgroundThread* first = global_->GetBackgroundThread(true);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    if (registry.empty() || std::string(*entry).rfind("FENNOR_REGISTRY=", 0) != 0) environment.emplace_back(*entry);
  }
  if (!registry.empty()) environment.push_back("FENNOR_REGISTRY=" + registry);
  environment.push_back(std::string(kHandOverModule) + "=C:\\srv\\shop.dll");
  environment.push_back(std::string(kHandOverLog) + "=" + log_path_);
  const unsigned started = second->Start(
      {"/proc/self/exe", "--gtest_also_run_disabled_tests", std::string("--gtest_filter=BackgroundThreadTest.DISABLED_") + test},
      environment);
  return started == 0 ? first : nullptr;
}

BackgroundThread* BackgroundThreadTest::StartSecondProcess() {
  const char* module = std::getenv(kHandOverModule);
  const char* log = std::getenv(kHandOverLog);
  if (!module || !log) {
    ADD_FAILURE() << "not started by a first process";
    return nullptr;
  }
  static int module_handle = 0;
  global_.reset();
  global_ = new GGlobal(&module_handle, module);
  global_->SetErrorLogSetting(log);
  return global_->GetBackgroundThread(true);
}

// Polls every 100 ms, poll run each time, until the error log at path holds
// text or 30 s have passed; whether it does.
bool AwaitLog(const std::string& path, const std::string& text, const std::function<void()>& poll = [] {}) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!LogHolds(path, text) && std::chrono::steady_clock::now() < deadline) {
    poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return LogHolds(path, text);
}

// The second process of the hand-over below: started by it through this
// test binary, never on its own (hence disabled). It takes the module's
// engine while the first process holds it and waits (woken every 100 ms)
// until the first has gone.
TEST_F(BackgroundThreadTest, DISABLED_SecondProcessOfTheModule) {
  BackgroundThread* thread = StartSecondProcess();
  ASSERT_NE(nullptr, thread);
  EXPECT_TRUE(AwaitLog(std::getenv(kHandOverLog), "Previous process no longer active", [&] { thread->Wake(); }));
}

// A second process of the module tells the first to exit; the first then
// holds a restart; once it has gone the second takes the hand-over event.
TEST_F(BackgroundThreadTest, ASecondProcessOfTheModuleTakesOver) {
  // Event names of this test run only.
  testing_support::ScopedEnv scope("FENNOR_EVENT_SCOPE", "bgtest" + std::to_string(::getpid()) + "_");
  platform::ChildProcess second;
  BackgroundThread* first = StartHandOver(&second);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(Eventually([&] { return first->IsRestartPending(); })) << ErrorLog();
  global_.reset();
  ASSERT_TRUE(second.Wait(40000));
  EXPECT_EQ(0, second.ExitCode()) << ErrorLog();

  const std::string log = ErrorLog();
  const size_t signalled = log.find("Signalling previous process (shop.dll) to exit");
  const size_t asked = log.find("Background thread: a new process has asked us to exit");
  const size_t gone = log.find("Previous process no longer active");
  ASSERT_NE(std::string::npos, signalled) << log;
  ASSERT_NE(std::string::npos, asked) << log;
  ASSERT_NE(std::string::npos, gone) << log;
  EXPECT_LT(signalled, asked) << log;
  EXPECT_LT(asked, gone) << log;
}

// The first process's engine, restarted by the hand-over, stays halted:
// the background thread a request then starts neither takes the hand-over
// event nor signals the second process back, a further restart leaves it
// halted, and the error log says so once. The second process takes the
// event while the first still runs.
TEST_F(BackgroundThreadTest, AnEngineThatHandedOverStaysHaltedAndNeverSignalsBack) {
  testing_support::ScopedEnv scope("FENNOR_EVENT_SCOPE", "bgtest" + std::to_string(::getpid()) + "_");
  // Past the error log's repeat time: an earlier test's hand-over lines are
  // not taken for repeats of this one's.
  Advance(10);
  platform::ChildProcess second;
  ASSERT_NE(StartHandOver(&second), nullptr);
  const char kHalted[] = "The engine stays halted: a newer process of the application has taken over";
  ASSERT_TRUE(Eventually([&] { return LogHolds(log_path_, kHalted); })) << ErrorLog();
  EXPECT_TRUE(global_->HasFailed());
  EXPECT_FALSE(global_->IsReady());
  EXPECT_EQ("The application has been handed over to a newer process and stays halted in this one.",
            std::string(global_->GetFailureText().c_str()));

  // A request starts the next generation's thread, as after any restart.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!LogHolds(log_path_, "Previous process no longer active") && std::chrono::steady_clock::now() < deadline) {
    if (BackgroundThread* thread = global_->GetBackgroundThread(true)) thread->Wake();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(LogHolds(log_path_, "Previous process no longer active")) << ErrorLog();
  ASSERT_TRUE(global_->Restart());
  EXPECT_TRUE(global_->HasFailed()) << "a further restart leaves it halted";
  global_.reset();
  ASSERT_TRUE(second.Wait(40000));
  EXPECT_EQ(0, second.ExitCode()) << ErrorLog();

  EXPECT_EQ(1, CountOf(ErrorLog(), "Signalling previous process (shop.dll) to exit")) << ErrorLog();
  EXPECT_EQ(1, CountOf(ErrorLog(), "Background thread: a new process has asked us to exit")) << ErrorLog();
  EXPECT_EQ(1, CountOf(ErrorLog(), kHalted)) << ErrorLog();
}

// What the first process of the tests below writes to the shared error log
// once it has looked at its engine, for the second process to end.
constexpr char kFirstHasLooked[] = "The first process has looked at its engine";

// The second process of the tests below, started by them, never on its own
// (hence disabled): the module's engine and its thread in this process,
// which ends once the first process has looked at its engine (30 s at
// most). It never hands over.
TEST_F(BackgroundThreadTest, DISABLED_NewerProcessThatEnds) {
  ASSERT_NE(nullptr, StartSecondProcess());
  LogError("The second process runs");
  EXPECT_TRUE(AwaitLog(std::getenv(kHandOverLog), kFirstHasLooked));
  EXPECT_FALSE(global_->IsHandedOver());
}

// Two setups of one module (registry files of their own) run side by side:
// the second takes no application from the first.
TEST_F(BackgroundThreadTest, AnotherSetupOfTheModuleTakesNothingOver) {
  testing_support::ScopedEnv scope("FENNOR_EVENT_SCOPE", "bgtest" + std::to_string(::getpid()) + "_");
  platform::ChildProcess second;
  ASSERT_NE(StartHandOver(&second, "NewerProcessThatEnds", dirs_ / "other.reg"), nullptr);
  ASSERT_TRUE(Eventually([&] { return LogHolds(log_path_, "The second process runs"); })) << ErrorLog();
  // A signal would have come by now: the second signals before it logs.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(global_->IsHandedOver());
  EXPECT_FALSE(global_->IsRestartPending());
  LogError(kFirstHasLooked);
  ASSERT_TRUE(second.Wait(40000));
  EXPECT_EQ(0, second.ExitCode()) << ErrorLog();
  EXPECT_EQ(0, CountOf(ErrorLog(), "Signalling previous process")) << ErrorLog();
}

// An engine halted by a hand-over stays halted while the newer process
// lives, and starts again once it has ended: its next thread takes the
// hand-over event without signalling anybody.
TEST_F(BackgroundThreadTest, AnEngineThatHandedOverResumesOnceTheNewerProcessEnded) {
  testing_support::ScopedEnv scope("FENNOR_EVENT_SCOPE", "bgtest" + std::to_string(::getpid()) + "_");
  Advance(10);
  platform::ChildProcess second;
  ASSERT_NE(StartHandOver(&second, "NewerProcessThatEnds"), nullptr);
  const char kHalted[] = "The engine stays halted: a newer process of the application has taken over";
  ASSERT_TRUE(Eventually([&] { return LogHolds(log_path_, kHalted); })) << ErrorLog();
  EXPECT_FALSE(global_->ResumeAfterHandOver()) << "the newer process keeps the application while it lives";
  EXPECT_TRUE(global_->HasFailed());
  LogError(kFirstHasLooked);
  ASSERT_TRUE(second.Wait(40000));
  EXPECT_EQ(0, second.ExitCode()) << ErrorLog();

  ASSERT_TRUE(global_->ResumeAfterHandOver());
  EXPECT_FALSE(global_->IsHandedOver());
  EXPECT_FALSE(global_->HasFailed());
  ASSERT_NE(nullptr, global_->GetBackgroundThread(true));
  EXPECT_FALSE(platform::NamedEvent::Create(BackgroundThread::HandOverEventName(global_->GetAppName())))
      << "the new thread holds the hand-over event";
  EXPECT_EQ(1, CountOf(ErrorLog(), "Signalling previous process (shop.dll) to exit")) << ErrorLog();
  EXPECT_EQ(1, CountOf(ErrorLog(), "the engine starts again")) << ErrorLog();
}

}  // namespace
