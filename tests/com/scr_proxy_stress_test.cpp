// The Request object's proxy called from other threads while its request
// ends: every call answers from the live object or RPC_E_DISCONNECTED,
// never from a destroyed one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/com/scr_request.h"
#include "common/com/zscript.h"
#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "tests/page/page_runner.h"

namespace {

// Each of the 50 rounds makes a request, takes a proxy to its script object and starts three
// threads that spin on one flag, so that their 200 calls apiece begin close to the moment the main
// thread drops the request. The threads only count unexpected results, and the main thread checks
// that count after the joins.
TEST(ScriptRequestProxyStress, CallsRacingTheEndOfTheRequestFindItAliveOrDisconnected) {
  testing_support::PageRunner runner;
  RegisterScripting();
  for (int round = 0; round < 50; ++round) {
    refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
    platform::ComPtr<IRequest> proxy;
    ASSERT_EQ(GScriptRequest::Of(*request)->QueryInterface(IID_IRequest, proxy.OutVoid()), platform::kOk);
    std::atomic<bool> go{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
      callers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int call = 0; call < 200; ++call) {
          uint32_t count = 0;
          const platform::HRESULT result = proxy->GetTypeInfoCount(&count);
          if (result != platform::kOk && result != platform::Hr(platform::RPC_E_DISCONNECTED)) ++unexpected;
        }
      });
    }
    go.store(true);
    // This is the test's own reference, dropped while the callers run. The joins follow before the
    // flag, the counter and the proxy, all captured by reference, go out of scope.
    request = nullptr;
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(unexpected.load(), 0);
    uint32_t count = 0;
    EXPECT_EQ(proxy->GetTypeInfoCount(&count), platform::Hr(platform::RPC_E_DISCONNECTED));
  }
}

}  // namespace
