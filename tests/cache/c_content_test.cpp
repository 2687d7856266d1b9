// The zcache tag's output caches: finding them by name, the validity of
// their blocks at the engine time, the garbage collection of stale and
// busy blocks, the flush of an expired cache and its sysinfo section.
#include "common/cache/c_content.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "common/request/httpreq.h"
#include "tests/base/engine_fixture.h"
#include "tests/cache/cache_fixture.h"

namespace {

// Output of the given length.
refptr<GDataBuffer> Output(int length) {
  // Just the length matters to the tests, which check the total or its display: 2048 bytes show as
  // 2.00k.
  refptr<GDataBuffer> output = new GDataBuffer;
  output->Append(std::string(static_cast<size_t>(length), 'x').data(), length);
  return output;
}

// Holds a block's mutex on another thread until the object goes.
class NodeHolder {
 public:
  explicit NodeHolder(const refptr<ContentNode>& node) {
    std::promise<void> taken;
    // Once set_value has been called, the thread needs only release_ and its lock, so the
    // constructor's locals may go. The block itself must outlive this object, because its mutex is
    // released at the end.
    thread_ = std::thread([&node, &taken, this] {
      GMutex::GLock hold(node->Mutex(), 1000);
      taken.set_value();
      release_.get_future().wait();
    });
    // Without this wait a test could collect or display before the other thread had reached the
    // mutex.
    taken.get_future().wait();
  }
  ~NodeHolder() {
    // The signal must come before the join, as the thread ends only after it. After the join the
    // mutex is free for the next line of the test.
    release_.set_value();
    thread_.join();
  }
  // The thread has captured this, so the object must stay where it was made.
  NodeHolder(const NodeHolder&) = delete;
  NodeHolder& operator=(const NodeHolder&) = delete;

 private:
  std::promise<void> release_;
  std::thread thread_;
};

class CContentTest : public CacheTest {
 protected:
  // The section of the cache's page after the base part.
  static std::string Section(GCContent& content) {
    refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
    content.Display(request.get(), 0);
    const std::string page = request->GetOutput().c_str();
    const size_t start = page.find("\nGCContent data:\n");
    // Without the heading the whole page is returned, so a failed expectation prints what was
    // really shown.
    return start == std::string::npos ? page : page.substr(start);
  }
};

TEST_F(CContentTest, NamesDifferingInCaseShareOneCacheUnderItsKey) {
  const refptr<GCContent> first = GCContent::Find("Menu");
  const refptr<GCContent> second = GCContent::Find("MENU");
  EXPECT_EQ(first.get(), second.get());
  // The object keeps the spelling of the first Find, while the cache's key is in lower case.
  EXPECT_EQ(first->GetName(), "zcache::Menu");
  EXPECT_EQ(cache_->GetObj("zcache::menu", nullptr, nullptr, true).get(), first.get());
  EXPECT_EQ(first->GetFile(), "") << "no file, not even a marker file";

  const refptr<ContentNode> node = first->GetNode("left");
  EXPECT_EQ(second->GetNode("left").get(), node.get());
  EXPECT_FALSE(node->HasOutput());
  // A new block starts without output and with -1 for both limits, which sets no limit.
  EXPECT_EQ(node->GetMaxAge(), -1);
  EXPECT_EQ(node->GetMaxIdle(), -1);
}

TEST_F(CContentTest, AnotherKindUnderTheKeyIsNeverServed) {
  // Occupies the key with an object that isn't an output cache. Find must raise then, and not hand
  // it out as one.
  Get("zcache::menu");
  const refptr<GErrMsg> message = CaughtMessage([] { GCContent::Find("menu"); });
  ASSERT_TRUE(message);
  EXPECT_EQ(message->GetCode(), "W001");
  EXPECT_EQ(message->GetParam("expr")->GetCStr(), "cnode!=NULL");
  // Ten characters cover "c_content:" and leave out the line number, which changes with edits.
  EXPECT_EQ(message->GetParam("location")->GetCStr().Left(10), "c_content:");
}

TEST_F(CContentTest, GarbageCollectionByLimitsAtTheEngineTime) {
  // A block stored at kBase with the limits, last used at kBase + used, is
  // collected at kBase + at when kept is false.
  const struct {
    // Limits are inclusive: an age of 60 still holds at T+60 and ends at T+61. Idle time counts
    // from the last use, so 30 with a use at T+50 lasts to T+80. Either limit alone is enough to
    // collect a block, and a block without output goes even without limits.
    const char* label;
    int32_t max_age;
    int32_t max_idle;
    int64_t used;
    int64_t at;
    bool output;
    bool kept;
  } cases[] = {
      {"age 60 at T+60", 60, -1, 0, 60, true, true},
      {"age 60 at T+61", 60, -1, 0, 61, true, false},
      {"age 0 is no limit", 0, -1, 0, 100000, true, true},
      {"idle 30, used at T+50, at T+80", -1, 30, 50, 80, true, true},
      {"idle 30, used at T+50, at T+81", -1, 30, 50, 81, true, false},
      {"idle 30 but age 60 passed", 60, 30, 50, 70, true, false},
      {"no output, no limits", -1, -1, 0, 0, false, false},
  };
  for (const auto& c : cases) {
    // Each label names a cache of its own, so the count below sees one block and nothing from
    // earlier cases.
    const refptr<GCContent> content = GCContent::Find(c.label);
    const refptr<ContentNode> node = content->GetNode("block");
    {
      GMutex::GLock hold(node->Mutex(), 1000);
      if (c.output) node->Store(Output(10), {}, kBase);
      node->SetLimits(c.max_age, c.max_idle);
      // Touch comes last, so that the last use is kBase + used and not the time of the store. The
      // scope then frees the mutex before the collection, because a held one can keep a block
      // alive.
      node->Touch(kBase + c.used);
    }
    global_->SetNow(kBase + c.at);
    content->GC();
    EXPECT_EQ(content->CountNodes(), c.kept ? 1u : 0u) << c.label;
    // Sets the clock back, so that the next case makes its block at kBase again.
    global_->SetNow(kBase);
  }
}

TEST_F(CContentTest, BusyBlocksSurviveCollectionAndAreLeftOutOfTheDisplay) {
  const refptr<GCContent> content = GCContent::Find("busy");
  const refptr<ContentNode> busy = content->GetNode("regenerating");
  const refptr<ContentNode> free = content->GetNode("idle");
  {
    GMutex::GLock hold(free->Mutex(), 1000);
    free->Store(Output(2048), {new GVarNode("a", ZenItem::String("1").get())}, kBase);
  }
  global_->SetNow(kBase + 90);
  {
    const NodeHolder holder(busy);
    const std::string section = Section(*content);
    EXPECT_EQ(section.find("regenerating"), std::string::npos) << section;
    // The held block still counts among the entries. Only its own line is missing.
    EXPECT_NE(section.find("  Hash has 2 entries in 8 buckets.\n"), std::string::npos) << section;
    // The key is padded to the 12 characters of "regenerating", so the width comes from the
    // longest key even though that block isn't shown.
    EXPECT_NE(section.find("    idle         =  2.00k bytes output + 1 vars from "), std::string::npos) << section;
    // Stored at kBase and shown 90 seconds later, hence 01m30s.
    EXPECT_NE(section.find(" (01m30s ago)\n--END--\n"), std::string::npos) << section;
    content->GC();
    EXPECT_EQ(content->CountNodes(), 2u) << "a block without output is kept while its mutex is held";
  }
  // The holder is gone by now, so nothing protects the empty block. The other one has output and
  // no limits, and stays.
  content->GC();
  EXPECT_EQ(content->CountNodes(), 1u) << "then the empty block goes";
}

TEST_F(CContentTest, CollectingAnExpiredCacheDropsEveryBlockButHoldersKeepTheirs) {
  const refptr<GCContent> content = GCContent::Find("expired");
  const refptr<ContentNode> held = content->GetNode("kept by a request");
  {
    GMutex::GLock hold(held->Mutex(), 1000);
    // This block has output and no limits, so the later collection can only be due to the expired
    // cache.
    held->Store(Output(5), {}, kBase);
  }
  content->GetNode("other");
  content->SetExpired(false);
  content->GC();
  EXPECT_EQ(content->CountNodes(), 0u);
  EXPECT_FALSE(content->IsExpired()) << "the flush stamps the build";
  // The cache has let go of the block, but the reference here keeps it whole, as it does for a
  // request still sending its output.
  EXPECT_TRUE(held->IsValid(kBase));
  EXPECT_EQ(held->GetOutput()->GetTotal(), 5);
  // Comparing addresses is sound because held is still alive, so its memory can't have been given
  // to the new block.
  EXPECT_NE(content->GetNode("kept by a request").get(), held.get()) << "a new block replaces it in the cache";
}

TEST_F(CContentTest, KeysAreEscapedAndPaddedAsShown) {
  const refptr<GCContent> content = GCContent::Find("escaped");
  content->GetNode("<script>");
  content->GetNode("a&b");
  const std::string section = Section(*content);
  // The width comes from the raw keys, not the escaped ones: "<script>" has 8 characters, so "a&b"
  // gets five spaces of padding and then the one before the equals sign.
  EXPECT_NE(section.find("    &lt;script&gt; =      0 bytes output + 0 vars from "), std::string::npos) << section;
  EXPECT_NE(section.find("    a&amp;b      =      0 bytes output"), std::string::npos) << section;
  EXPECT_NE(section.find(" (00s ago)\n"), std::string::npos) << "a new block counts from its making";
  EXPECT_EQ(section.find("<script>"), std::string::npos);
}

}  // namespace
