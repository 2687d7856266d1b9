// An output cache under load: request threads fill and serve blocks under
// their mutexes, as the zcache tag does, while another thread runs the
// garbage collection and writes the sysinfo section, which test the blocks'
// validity without their mutexes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/cache/c_content.h"
#include "common/request/httpreq.h"
#include "tests/cache/cache_fixture.h"

namespace {

class CContentStressTest : public CacheTest {};

TEST_F(CContentStressTest, CollectionAndDisplayWhileRequestsFillBlocks) {
  constexpr int kFillers = 4;
  constexpr int kPasses = 300;
  constexpr int kKeys = 6;
  const refptr<GCContent> content = GCContent::Find("stress");
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::vector<std::thread> fillers;
  for (int t = 0; t < kFillers; ++t) {
    fillers.emplace_back([&, t] {
      GThread::Current(true);
      started.fetch_add(1);
      for (int round = 0; !done.load(); ++round) {
        const refptr<ContentNode> node = content->GetNode(GStr::Printf("block%d", (round + t) % kKeys));
        GMutex::GLock hold(node->Mutex(), 1000);
        EXPECT_TRUE(hold.GetHandle());
        if (!hold.GetHandle()) continue;
        const int64_t now = EngineNow();
        if (node->IsValid(now)) {
          EXPECT_TRUE(node->GetOutput());
          node->Touch(now);
          continue;
        }
        refptr<GDataBuffer> output = new GDataBuffer;
        output->Append("generated", 9);
        node->SetLimits(round % 3, round % 2);
        node->Store(output, {new GVarNode("n", ZenItem::Number(round).get())}, now);
      }
    });
  }
  // The passes begin once every filler runs, and the fillers stop after them.
  while (started.load() < kFillers) std::this_thread::yield();
  for (int pass = 0; pass < kPasses; ++pass) {
    global_->SetNow(kBase + pass);
    content->GC();
    refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
    content->Display(request.get(), 0);
    EXPECT_NE(request->GetOutput().view().find("--END--\n"), std::string_view::npos);
  }
  done.store(true);
  for (std::thread& filler : fillers) filler.join();
  EXPECT_LE(content->CountNodes(), static_cast<size_t>(kKeys));
}

}  // namespace
