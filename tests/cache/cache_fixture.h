// A live engine for the cache tests: an engine object whose time, source
// and shared directories, identities and table re-reads the test controls,
// an error log in a temporary folder, and small kinds of cached object that
// count their builds.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "common/cache/c_ident.h"
#include "common/cache/cache.h"
#include "common/cache/cacheobj.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "tests/fresh_error_log.h"
#include "tests/gstr_print.h"
#include "tests/temp_dir.h"

// The engine object with identities the test enters (without any, the
// engine's own lookup through the cache's "ident" object) and a record of
// the tables whose definitions were to be read again.
class TestGlobal : public GGlobal {
 public:
  TestGlobal() : GGlobal(nullptr, "test") {}

  refptr<IdentityNode> FindIdentity(int32_t id) override {
    if (identities.empty()) return GGlobal::FindIdentity(id);
    for (const refptr<IdentityNode>& node : identities) {
      if (node->GetId() == id) return node;
    }
    return nullptr;
  }
  refptr<IdentityNode> FindEquivalentIdentity(const GStr& label) override {
    if (identities.empty()) return GGlobal::FindEquivalentIdentity(label);
    for (const refptr<IdentityNode>& node : identities) {
      if (node->GetRightsLabel() == label) return node;
    }
    return nullptr;
  }
  void ReinitTable(const GStr& name) override { reinit_tables.push_back(name.c_str()); }

  std::vector<refptr<IdentityNode>> identities;
  std::vector<std::string> reinit_tables;
};

// A kind that counts its builds; its class name is "GTestKind".
class CountingObj : public GCacheObj {
 public:
  CountingObj(const char* name, const char* file) : GCacheObj(name, file) {}
  const char* ClassName() const override { return "GTestKind"; }
  void Flush() override {
    builds.fetch_add(1);
    GCacheObj::Flush();
  }
  static GCacheObj* Make(const char* name, const char* extra) { return new CountingObj(name, extra); }

  std::atomic<int> builds{0};
};

// A kind whose objects keep their flags and ETags when expired, as plain
// static files do.
class ExemptObj : public CountingObj {
 public:
  using CountingObj::CountingObj;
  const char* ClassName() const override { return "GRawFile"; }
  static GCacheObj* Make(const char* name, const char* extra) { return new ExemptObj(name, extra); }

 protected:
  bool IsExpiryExempt() const override { return true; }
};

// Holds the cache's mutex on another thread until the object goes.
class MutexHolder {
 public:
  explicit MutexHolder(const GCache& cache) {
    std::promise<void> taken;
    std::future<void> ready = taken.get_future();
    thread_ = std::thread([&cache, &taken, this] {
      GTimedMutex::GLock hold(cache.Mutex(), 1000);
      taken.set_value();
      release_.get_future().wait();
    });
    ready.wait();
  }
  ~MutexHolder() {
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

class CacheTest : public ::testing::Test {
 protected:
  static constexpr int64_t kBase = 1700000000;
  // The application data file the tests name.
  static constexpr const char kDataFile[] = "/apps/shop.wad";

  void SetUp() override {
    global_ = new TestGlobal;
    global_->SetErrorLogSetting((dir_ / "error.log").c_str());
    global_->SetNow(kBase);
    cache_ = global_->GetCache();
  }

  void TearDown() override {
    EXPECT_EQ(GThread::Current(true)->GetExceptionCount(), 0) << "live exceptions left on the thread";
    global_.reset();
  }

  std::string ErrorLog() const { return testing_support::ReadFile(dir_ / "error.log"); }

  // The object of name made with a counting factory, refreshed.
  refptr<GCacheObj> Get(const char* name, GCacheObj::Factory factory = CountingObj::Make) {
    return cache_->GetObj(name, nullptr, factory, false);
  }
  static int Builds(const refptr<GCacheObj>& obj) { return static_cast<CountingObj*>(obj.get())->builds.load(); }

  // The W002 location text of a call that must time out, or "" when it did not.
  template <class F>
  static std::string LockTimeoutLocation(F&& call) {
    try {
      call();
    } catch (GFatalExc* e) {
      GExcHolder hold(e);
      e->Handled();
      if (e->GetMessage()->GetCode() != "W002") return "not W002: " + std::string(e->GetMessage()->GetCode().c_str());
      return e->GetMessage()->GetParam("location")->GetCStr().c_str();
    }
    return "";
  }

  testing_support::TempDir dir_;
  refptr<TestGlobal> global_;
  GCache* cache_ = nullptr;
};
