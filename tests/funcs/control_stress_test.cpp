// Cancelling a request from another: a page served on one thread loops
// while its client is connected, and a page served on another thread
// cancels it by its id; the looping request finds its client gone at its
// next check and ends. Both requests go through the engine's entry with a
// scripted server, as the web server's threads send them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "common/host/global.h"
#include "common/request/httpreq.h"
#include "tests/funcs/served_pages.h"
#include "tests/request/ecb_host.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::EcbHost;

constexpr int kCancelRounds = 20;
// What bounds the loop of a request that is never cancelled.
constexpr char kLoopingPage[] =
    "${n = 0}<zwhile cond='request_is_client_connected() && n < 100000'>${n = n + 1}${sleep(1)}</zwhile>"
    "${log_error('loop ended after ' + n)}";
constexpr char kCancellingPage[] =
    "${request_is_client_connected(parseint(input::id))}${request_abort(parseint(input::id))}cancelled";

class ControlStress : public testing_support::ServedPagesTest {
 protected:
  void SetUp() override {
    ServedPagesTest::SetUp();
    WritePage("/public/loop.zml", kLoopingPage);
    WritePage("/public/cancel.zml", kCancellingPage);
  }

  // Serves path with the query to a scripted server of its own.
  std::string ServeAlone(const char* path, const std::string& query) {
    EcbHost server;
    return Serve(server, path, query);
  }

  // Waits until the request of that engine id runs; whether it does.
  bool WaitUntilRunning(uint32_t id) {
    for (int tries = 0; tries < 5000; ++tries) {
      if (engine_->FindRequestById(id)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
};

TEST_F(ControlStress, ARequestCancelledByIdFromAnotherThreadStops) {
  for (int round = 0; round < kCancelRounds; ++round) {
    // Nothing else runs: the looping request gets the next id.
    const uint32_t id = engine_->GetRequestCount() + 1;
    std::future<std::string> looping = std::async(std::launch::async, [&] { return ServeAlone("/public/loop.zml", ""); });
    ASSERT_TRUE(WaitUntilRunning(id)) << round;
    std::future<std::string> cancelling = std::async(std::launch::async, [&] {
      return ServeAlone("/public/cancel.zml", "id=" + std::to_string(id));
    });
    EXPECT_NE(cancelling.get().find("cancelled"), std::string::npos) << round;
    ASSERT_EQ(looping.wait_for(std::chrono::seconds(60)), std::future_status::ready) << round;
    looping.get();
  }
  // Every loop ended through the cancel, long before its bound.
  const std::string log = testing_support::ReadFile(log_);
  EXPECT_EQ(log.find("loop ended after 100000"), std::string::npos) << log;
}

}  // namespace
