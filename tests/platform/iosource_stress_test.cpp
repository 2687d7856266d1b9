// I/O sources over a pipe: the handler runs on the chosen thread, only in
// its alertable waits, once per readiness until it has run, and never after
// the source is gone; whether the chosen thread watches the descriptor
// itself or the poller thread does; and input written by another thread
// byte by byte all reaches it (also under ThreadSanitizer).
#include "platform/iosource.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/apc.h"
#include "platform/unique_fd.h"
#include "platform/waitable.h"

namespace {

// A pipe whose read end a source watches; the handler drains it.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(0, ::pipe2(fds, O_NONBLOCK | O_CLOEXEC));
    in = platform::UniqueFd(fds[0]);
    out = platform::UniqueFd(fds[1]);
  }
  void Put() { ASSERT_EQ(1, ::write(out.get(), "x", 1)); }
  // Reads what is there; the number of bytes read.
  size_t Drain() {
    char buffer[16];
    size_t total = 0;
    for (ssize_t got; (got = ::read(in.get(), buffer, sizeof buffer)) > 0;) total += static_cast<size_t>(got);
    return total;
  }
  platform::UniqueFd in{-1};
  platform::UniqueFd out{-1};
};

// Parameter: whether the source is made on the waiting thread itself
// (watched by its own waits) or on another thread for it (the poller).
class IoSourceTest : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<platform::IoSource> Watch(const platform::IoSource::Handler& handler) {
    std::unique_ptr<platform::IoSource> source;
    const auto watch = [&] { source = platform::IoSource::Watch(pipe_.in.get(), self_, handler); };
    if (GetParam()) {
      watch();
    } else {
      std::thread(watch).join();
    }
    return source;
  }

  platform::UniqueWaitable event_{platform::CreateEvent(true, false)};
  const platform::ApcThread self_ = platform::ApcQueue::Current();
  const std::thread::id this_thread_ = std::this_thread::get_id();
  Pipe pipe_;
};

TEST_P(IoSourceTest, TheHandlerRunsOnItsThreadInAlertableWaitsOnly) {
  std::vector<std::thread::id> ran_on;
  std::unique_ptr<platform::IoSource> source = Watch([&] {
    ran_on.push_back(std::this_thread::get_id());
    pipe_.Drain();
  });
  ASSERT_TRUE(source);

  pipe_.Put();
  EXPECT_EQ(platform::WaitForSingleObjectEx(event_.get(), 100, false), platform::kWaitTimeout);
  EXPECT_TRUE(ran_on.empty());
  EXPECT_EQ(platform::WaitForSingleObjectEx(event_.get(), 5000, true), platform::kWaitIoCompletion);
  EXPECT_EQ(ran_on, std::vector<std::thread::id>{this_thread_});
  EXPECT_EQ(platform::WaitForSingleObjectEx(event_.get(), 50, true), platform::kWaitTimeout);

  // Input written by another thread while this one waits.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pipe_.Put();
  });
  EXPECT_EQ(platform::WaitForSingleObjectEx(event_.get(), 5000, true), platform::kWaitIoCompletion);
  writer.join();
  EXPECT_EQ(ran_on.size(), 2u);

  source.reset();
  pipe_.Put();
  EXPECT_EQ(platform::WaitForSingleObjectEx(event_.get(), 100, true), platform::kWaitTimeout);
  EXPECT_EQ(ran_on.size(), 2u);
}

TEST_P(IoSourceTest, InputFromAnotherThreadAllReachesTheHandler) {
  constexpr size_t kBytes = 500;
  size_t received = 0;
  bool elsewhere = false;
  std::unique_ptr<platform::IoSource> source = Watch([&] {
    elsewhere = elsewhere || std::this_thread::get_id() != this_thread_;
    received += pipe_.Drain();
  });
  ASSERT_TRUE(source);
  std::thread writer([&] {
    for (size_t i = 0; i < kBytes; ++i) {
      pipe_.Put();
      if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int waits = 0; received < kBytes && waits < 10000; ++waits) {
    platform::WaitForSingleObjectEx(event_.get(), 1000, true);
  }
  writer.join();
  EXPECT_EQ(received, kBytes);
  EXPECT_FALSE(elsewhere);
}

INSTANTIATE_TEST_SUITE_P(Watchers, IoSourceTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "OwnWaits" : "Poller");
});

}  // namespace
