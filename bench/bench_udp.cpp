// UDP device data: how many datagrams per second a listening section
// stores before datagrams begin to be lost. A device on 127.0.0.1 sends
// data datagrams at a steady rate for one second while this (main) thread
// runs the listener's routine in its alertable waits, as the main loop
// does; the counters give the files stored, the datagrams lost and the
// rate at which they were stored. The rate at which "lost" leaves 0 is the
// figure.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/udpsocket.h"
#include "platform/waitable.h"
#include "service/config.h"
#include "service/svclog.h"
#include "service/udpdatagram.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr auto kSendTime = std::chrono::microseconds(1000000);
// The listener is done once no datagram came for this long.
constexpr auto kQuiet = std::chrono::milliseconds(300);

// A private directory under $TMPDIR (else /tmp), removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/fennor_bench_udp_XXXXXX";
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

size_t CountFiles(const std::string& directory) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) count += entry.is_regular_file() ? 1 : 0;
  return count;
}

void BM_UdpDatagramsStored(benchmark::State& state) {
  set_log_level(kLogMain);
  const int rate = static_cast<int>(state.range(0));
  size_t stored = 0;
  double seconds = 0;
  for (auto _ : state) {
    ScratchDir dir;
    auto probe = platform::UdpSocket::Create();
    probe->Bind(kLoopback, 0);
    const uint16_t port = probe->LocalPort();
    probe.reset();
    Section listener("SOFTWARE\\Bench", "Devices");
    listener.directory = dir.path().c_str();
    listener.listen_port = port;
    listener.OpenUdpListener();
    platform::UniqueWaitable idle(platform::CreateEvent(true, false));

    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> sent{false};
    std::thread device([&] {
      auto socket = platform::UdpSocket::Create();
      socket->Bind(kLoopback, 0);
      const std::string payload(40, 'p');
      for (int i = 0; i < rate; ++i) {
        std::this_thread::sleep_until(start + kSendTime * i / rate);
        const uint8_t sequence[2] = {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
        const std::string datagram = make_udp_datagram(0, sequence, 'D', payload);
        socket->SendTo(datagram.data(), datagram.size(), {kLoopback, port});
      }
      sent = true;
    });
    auto last_input = std::chrono::steady_clock::now();
    while (!sent || std::chrono::steady_clock::now() - last_input < kQuiet) {
      if (platform::WaitForSingleObjectEx(idle.get(), 10, true) == platform::kWaitIoCompletion) {
        last_input = std::chrono::steady_clock::now();
      }
    }
    device.join();
    seconds = std::chrono::duration<double>(last_input - start).count();
    stored = CountFiles(dir.path());
  }
  state.counters["sent"] = rate;
  state.counters["stored"] = static_cast<double>(stored);
  state.counters["lost"] = static_cast<double>(rate) - static_cast<double>(stored);
  state.counters["stored_per_s"] = seconds > 0 ? static_cast<double>(stored) / seconds : 0;
}
BENCHMARK(BM_UdpDatagramsStored)
    ->Arg(200)
    ->Arg(400)
    ->Arg(500)
    ->Arg(600)
    ->Arg(800)
    ->Arg(1600)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
