// The connectivity test of the service's main loop (in place of the
// system's connected-state query): the computer counts as connected when a
// network interface that is up and is not the loopback has a route.
// ConnectivityWatch keeps the answer between the kernel's notifications of
// link, address and route changes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

// Flags of the connected state.
constexpr uint32_t INTERNET_CONNECTION_LAN = 0x02;
constexpr uint32_t INTERNET_CONNECTION_CONFIGURED = 0x40;

// True when connected; *flags then holds INTERNET_CONNECTION_LAN, else 0.
// The test reads the interfaces (getifaddrs) and the IPv4 and IPv6 route
// tables of /proc/net; routes of IPv6 link-local and multicast addresses,
// which every interface has, do not count.
bool InternetGetConnectedState(uint32_t* flags);

// The decision itself: whether one of the routes of the route tables (the
// text of /proc/net/route and of /proc/net/ipv6_route) leaves through one
// of the named interfaces.
bool HasRouteThrough(std::string_view ipv4_routes, std::string_view ipv6_routes,
                     const std::vector<std::string>& interfaces);

// Replaces the test (for tests); an empty function restores the system's.
void SetConnectedStateForTest(std::function<bool(uint32_t* flags)> test);

// The connected-state query of a caller that asks often: the interfaces and
// route tables are read again only after the kernel announced a change of
// a link, an address or a route (a netlink subscription of the network
// namespace the watch was made in), so a question costs one non-blocking
// read while nothing changes. Without the subscription each question reads
// them anew. The test set by SetConnectedStateForTest applies as well. One
// thread at a time.
class ConnectivityWatch {
 public:
  ConnectivityWatch();
  ~ConnectivityWatch();
  ConnectivityWatch(const ConnectivityWatch&) = delete;
  ConnectivityWatch& operator=(const ConnectivityWatch&) = delete;

  // As InternetGetConnectedState.
  bool GetConnectedState(uint32_t* flags);

 private:
  // Whether a notification arrived (or some were lost) since the last
  // call; reads every waiting one.
  bool Notified();

  UniqueFd socket_;  // the subscription; -1 without one
  bool known_ = false;
  bool connected_ = false;
};

}  // namespace platform
