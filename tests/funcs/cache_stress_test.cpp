// The cache-control built-ins under contention: requests on several threads
// run pages that mark shared objects dirty and expired, describe and list
// them, and declare dependencies of their own stored blocks, while the
// blocks are rebuilt and replayed; every request ends with its own output
// and the cache stays consistent.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/cache/cache.h"
#include "common/host/global.h"
#include "common/host/thread.h"
#include "tests/page/page_runner.h"

namespace {

using testing_support::PageInput;
using testing_support::PageRunner;

TEST(CacheFuncsStressTest, PagesMarkDescribeAndListSharedObjectsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kRequests = 40;
  PageRunner runner;
  GCache& cache = *runner.Engine().GetCache();
  for (const char* name : {"orders", "items", "stock"}) cache.GetObj(name, nullptr, GThread::NewCacheObj, false);
  runner.WriteFile("/page.zml",
                   "<zcache name='block${t}'>${cache_deps('orders, items')}[${n}]</zcache>"
                   "${cache_dirty('items', true)}${cache_dirty('stock')}${cache_expired('orders')}"
                   "${cache_info('items').name}${length(cache_uses('block' + t)) >= 0}"
                   "${length(cache_objects('gcacheobj')) >= 3}${typeof(cache_updated('orders, items'))}"
                   "${length(xml2list('<a x=\"' + n + '\"/>'))}");
  std::vector<std::vector<std::string>> outputs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&runner, &outputs, t] {
      for (int k = 0; k < kRequests; ++k) {
        PageInput input;
        input.variables = {{"t", std::to_string(t)}, {"n", std::to_string(k)}};
        outputs[t].push_back(runner.Run("/page.zml", input).Outcome());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(outputs[t].size(), static_cast<size_t>(kRequests));
    for (int k = 0; k < kRequests; ++k) {
      const std::string& output = outputs[t][k];
      // The block is either this request's own or one stored before it.
      ASSERT_EQ(output.front(), '[') << output;
      EXPECT_EQ(output.substr(output.find(']')), "]truetruetrueitemstruetruedatetime1") << output;
    }
  }
  EXPECT_TRUE(cache.GetObj("items", nullptr, nullptr, true)->IsDirty());
}

}  // namespace
