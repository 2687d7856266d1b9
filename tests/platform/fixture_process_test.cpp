// The server fixtures the tests start end when asked: each ends on a
// SIGTERM that reaches one of its serving threads, and one that ignores
// SIGTERM is killed after the grace, so no fixture holds up a test for ever.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixture_process.h"
#include "tests/loopback_listener.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::FixtureProcess;

// A connected socket to 127.0.0.1:port, closed with the object (-1 when
// the connection failed).
class ClientSocket {
 public:
  explicit ClientSocket(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~ClientSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;
  bool connected() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The threads of the process other than its main thread.
std::vector<pid_t> OtherThreads(pid_t pid) {
  std::vector<pid_t> threads;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const pid_t tid = std::stoi(entry.path().filename().string());
    if (tid != pid) threads.push_back(tid);
  }
  return threads;
}

// Waits until the main thread of the process sleeps in the kernel other
// than on a lock: back in accept() or its poll for the next connection,
// with none of its Python code about to run. A kernel that hides where
// threads sleep ("0") makes it wait 5 s, as long as it waits at most.
void AwaitMainThreadWaiting(pid_t pid) {
  for (int waited = 0; waited < 5000; waited += 10) {
    std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
    std::string where;
    if (!std::getline(wchan, where)) return;
    if (where != "0" && !where.starts_with("futex")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Each fixture that serves a connection on a thread of its own, while its
// main thread waits for the next one, ends when SIGTERM reaches that
// serving thread instead of the main one.
TEST(FixtureProcessTest, FixturesEndOnASigtermThatReachesAServingThread) {
  const testing_support::TempDir dir("fennor_fixture_end_");
  const testing_support::LoopbackListener upstream;
  const std::string upstream_port = std::to_string(upstream.port());
  const struct {
    const char* script;
    std::vector<std::string> arguments;
  } cases[] = {
      {"ldapfaults.py", {"silent"}},
      {"ldapwatch.py", {upstream_port, dir / "searches"}},
      {"connect_proxy.py", {dir / "tunnels"}},
      {"lineserver.py", {"echo"}},
      {"pg_roundtrips.py", {upstream_port, dir / "roundtrips"}},
  };
  for (const auto& c : cases) {
    FixtureProcess fixture(c.script, c.arguments);
    const ClientSocket client(fixture.port());
    ASSERT_TRUE(client.connected()) << c.script;
    std::vector<pid_t> threads = OtherThreads(fixture.pid());
    for (int waited = 0; threads.empty() && waited < 30000; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      threads = OtherThreads(fixture.pid());
    }
    ASSERT_FALSE(threads.empty()) << c.script << " serves the connection on a thread";
    AwaitMainThreadWaiting(fixture.pid());
    ASSERT_EQ(::syscall(SYS_tgkill, fixture.pid(), threads.back(), SIGTERM), 0) << c.script;
    EXPECT_TRUE(fixture.AwaitEnd(std::chrono::seconds(30))) << c.script << " still runs";
  }
}

// A fixture that ignores SIGTERM is killed once the grace has passed, and
// its port is closed then.
TEST(FixtureProcessTest, AFixtureThatIgnoresSigtermIsKilledAfterTheGrace) {
  const testing_support::TempDir dir("fennor fixture deaf ");
  const std::string script = dir / "deaf.py";
  testing_support::WriteFile(script,
                             "import signal, socket, time\n"
                             "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                             "listener = socket.socket()\n"
                             "listener.bind(('127.0.0.1', 0))\n"
                             "listener.listen(4)\n"
                             "print('PORT', listener.getsockname()[1], flush=True)\n"
                             "while True:\n"
                             "    time.sleep(60)\n");
  FixtureProcess fixture(script, {});
  const int port = fixture.port();
  EXPECT_TRUE(ClientSocket(port).connected());
  EXPECT_FALSE(fixture.Stop(std::chrono::milliseconds(500))) << "it ignored SIGTERM";
  EXPECT_FALSE(ClientSocket(port).connected()) << "it was killed";
  EXPECT_TRUE(fixture.Stop()) << "stopping it again asks nothing more";
}

}  // namespace
