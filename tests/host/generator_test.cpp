// The thread's generator: early dependencies, nesting, expiry and
// cacheability of the object being generated, and the table factory.
#include <gtest/gtest.h>

#include "common/base/datetime.h"
#include "common/cache/cache.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "tests/gstr_print.h"

namespace {

class GeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    global_ = new GGlobal(nullptr, "test");
    global_->SetNow(1700000000);
    cache_ = global_->GetCache();
    thread_ = GThread::Current(true);
  }
  void TearDown() override {
    thread_->SetGenerator(nullptr);
    global_.reset();
  }

  refptr<GGlobal> global_;
  GCache* cache_ = nullptr;
  GThread* thread_ = nullptr;
};

TEST_F(GeneratorTest, EarlyDependenciesGoToTheNextGenerator) {
  EXPECT_FALSE(thread_->AddDependency("a", nullptr, GThread::NewCacheObj));
  EXPECT_FALSE(thread_->AddDependency("b", nullptr, GThread::NewCacheObj));
  EXPECT_EQ(thread_->GetEarlyDependencies(), "a\nb\n");
  // Tables named early are made when the generator declares its uses.
  cache_->SetDirty("a");
  cache_->SetDirty("b");
  refptr<GCacheObj> page = cache_->GetObj("/page.zml", nullptr, GThread::NewCacheObj, false);
  EXPECT_EQ(thread_->SetGenerator(page.get()), nullptr);
  EXPECT_EQ(thread_->GetGeneratorSince(), 1700000000);
  EXPECT_EQ(thread_->GetEarlyDependencies(), "");
  EXPECT_EQ(page->GetUses(), "a\nb\n");

  // With a generator, dependencies are declared at once, made by the factory.
  EXPECT_TRUE(thread_->AddDependency("Orders", nullptr, GThread::NewCacheObj));
  refptr<GCacheObj> orders = cache_->GetObj("orders", nullptr, nullptr, true);
  ASSERT_NE(orders, nullptr);
  EXPECT_STREQ(orders->ClassName(), "GCacheObj");
  EXPECT_EQ(orders->GetFile(), "");
  cache_->SetDirty("ORDERS");
  EXPECT_TRUE(page->IsExpired());

  // Nesting returns the previous generator; the start time is the outermost's.
  refptr<GCacheObj> inner = cache_->GetObj("/inner", nullptr, GThread::NewCacheObj, false);
  global_->SetNow(1700000100);
  EXPECT_EQ(thread_->SetGenerator(inner.get()).get(), page.get());
  EXPECT_EQ(thread_->GetGeneratorSince(), 1700000000);
  EXPECT_EQ(thread_->SetGenerator(page.get()).get(), inner.get());
}

TEST_F(GeneratorTest, ExpiryAndCacheabilityOfTheGenerator) {
  GDateTime later, earlier;
  later.SetUnixTime(1800000000, true);
  earlier.SetUnixTime(1750000000, true);
  thread_->SetGeneratorExpires(later);  // no generator: nothing happens
  thread_->SetGeneratorOption(GCacheObj::kNotCacheable);
  refptr<GCacheObj> page = cache_->GetObj("/p", nullptr, GThread::NewCacheObj, false);
  thread_->SetGenerator(page.get());
  thread_->SetGeneratorExpires(later);
  thread_->SetGeneratorExpires(earlier);
  thread_->SetGeneratorExpires(later);
  EXPECT_EQ(page->GetExpiresText(), earlier.Format(nullptr, -1));
  thread_->SetGeneratorOption(GCacheObj::kManual);
  EXPECT_EQ(page->GetCacheable(), GCacheObj::kManual);
}

TEST_F(GeneratorTest, TheEngineTimeIsOneClock) {
  global_->SetNow(1700000500);
  EXPECT_EQ(GEngineLink::Get()->GetNow(), 1700000500);
  refptr<GCacheObj> obj = new GCacheObj("x", nullptr);
  EXPECT_EQ(obj->GetCreated(), 1700000500);
  // The counter frequency is the platform's, settable to none.
  EXPECT_GT(global_->GetQpcFrequency(), 0);
  global_->SetQpcFrequency(0);
  EXPECT_EQ(global_->GetQpcFrequency(), 0);
}

}  // namespace
