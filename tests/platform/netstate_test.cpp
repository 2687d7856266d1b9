// The connectivity test's decision over route tables, and its replacement
// for tests.
#include "platform/netstate.h"

#include <gtest/gtest.h>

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

}  // namespace
