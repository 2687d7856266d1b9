// The connectivity test's decision over route tables, its replacement for
// tests, and the watch that learns of link changes from the kernel.
#include "platform/netstate.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace {

constexpr const char kHeading[] =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
constexpr const char kEthDefault[] = "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
constexpr const char kEthRejected[] = "eth0\t00000000\t00000000\t0201\t0\t0\t0\t00000000\t0\t0\t0\n";
constexpr const char kEthDown[] = "eth0\t0001A8C0\t00000000\t0000\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
constexpr const char kLinkLocal6[] =
    "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n";
constexpr const char kMulticast6[] =
    "ff000000000000000000000000000000 08 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n";
constexpr const char kGlobal6[] =
    "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 "
    "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n";

TEST(ConnectedState, NeedsAUsableRouteThroughAnUpInterface) {
  const std::string with_default = std::string(kHeading) + kEthDefault;
  const struct {
    std::string ipv4;
    std::string ipv6;
    std::vector<std::string> interfaces;
    bool connected;
  } cases[] = {
      {with_default, "", {"eth0"}, true},
      {with_default, "", {}, false},               // eth0 is down or the loopback
      {with_default, "", {"wlan0"}, false},        // the route leaves elsewhere
      {std::string(kHeading) + kEthRejected, "", {"eth0"}, false},
      {std::string(kHeading) + kEthDown, "", {"eth0"}, false},
      {kEthDefault, "", {"eth0"}, false},          // the first line is the heading
      {kHeading, std::string(kLinkLocal6) + kMulticast6, {"eth0"}, false},
      {kHeading, kGlobal6, {"eth0"}, true},
      {"", "", {"eth0"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::HasRouteThrough(c.ipv4, c.ipv6, c.interfaces), c.connected) << c.ipv4 << c.ipv6;
  }
}

TEST(ConnectedState, TestsCanReplaceTheQuery) {
  platform::SetConnectedStateForTest([](uint32_t* flags) {
    *flags = platform::INTERNET_CONNECTION_CONFIGURED;
    return false;
  });
  uint32_t flags = 0;
  EXPECT_FALSE(platform::InternetGetConnectedState(&flags));
  EXPECT_EQ(flags, platform::INTERNET_CONNECTION_CONFIGURED);
  platform::SetConnectedStateForTest(nullptr);
  flags = 0xFF;
  const bool connected = platform::InternetGetConnectedState(&flags);
  EXPECT_EQ(flags, connected ? platform::INTERNET_CONNECTION_LAN : 0u);
}

// In a network namespace of its own (a child process, root only): the
// watch answers from what it read until the kernel announces a link change,
// and then follows it: an interface with an address that comes up connects,
// the same interface going down disconnects.
TEST(ConnectivityWatchTest, ALinkChangeReachesTheAnswer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) _exit(10);
    platform::ConnectivityWatch watch;
    uint32_t flags = 1;
    if (watch.GetConnectedState(&flags) || flags != 0) _exit(1);  // only the loopback, down
    if (std::system("ip link add fen0 type veth peer name fen1 && ip addr add 10.11.12.13/24 dev fen0 && "
                    "ip link set fen0 up") != 0) {
      _exit(11);
    }
    if (!watch.GetConnectedState(&flags) || flags != platform::INTERNET_CONNECTION_LAN) _exit(2);
    if (!watch.GetConnectedState(&flags)) _exit(3);  // nothing changed: the same answer
    if (std::system("ip link set fen0 down") != 0) _exit(12);
    if (watch.GetConnectedState(&flags) || flags != 0) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 1 to 4: the step whose answer was wrong; 10 and more: the setting up.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
