// The connectivity test on getifaddrs and the route tables of /proc/net,
// and its watch on a netlink socket.
#include "platform/netstate.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace platform {
namespace {

constexpr const char kIpv4Routes[] = "/proc/net/route";
constexpr const char kIpv6Routes[] = "/proc/net/ipv6_route";

// Route flags.
constexpr unsigned long kRouteUp = 0x0001;
constexpr unsigned long kRouteReject = 0x0200;

// Columns of the two tables: the interface and the flags.
constexpr size_t kIpv4InterfaceColumn = 0;
constexpr size_t kIpv4FlagsColumn = 3;
constexpr size_t kIpv6DestinationColumn = 0;
constexpr size_t kIpv6FlagsColumn = 8;
constexpr size_t kIpv6InterfaceColumn = 9;

std::mutex g_test_lock;
std::function<bool(uint32_t*)> g_test;

std::vector<std::string> Columns(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> columns;
  std::string column;
  while (in >> column) columns.push_back(column);
  return columns;
}

bool IsUsableRoute(const std::string& flags_text) {
  const unsigned long flags = std::strtoul(flags_text.c_str(), nullptr, 16);
  return (flags & kRouteUp) != 0 && (flags & kRouteReject) == 0;
}

bool Named(const std::vector<std::string>& interfaces, const std::string& name) {
  return std::find(interfaces.begin(), interfaces.end(), name) != interfaces.end();
}

// Link-local (fe80::/10) and multicast (ff00::/8) destinations.
bool IsLinkOrMulticast(const std::string& destination) {
  if (destination.size() < 3) return true;
  if (destination.compare(0, 2, "ff") == 0) return true;
  return destination.compare(0, 2, "fe") == 0 && destination[2] >= '8' && destination[2] <= 'b';
}

std::string ReadText(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names of the interfaces that are up and are not the loopback.
std::vector<std::string> UpInterfaces() {
  std::vector<std::string> names;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return names;
  for (struct ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    if (!Named(names, entry->ifa_name)) names.push_back(entry->ifa_name);
  }
  freeifaddrs(list);
  return names;
}

}  // namespace

bool HasRouteThrough(std::string_view ipv4_routes, std::string_view ipv6_routes,
                     const std::vector<std::string>& interfaces) {
  std::istringstream ipv4{std::string(ipv4_routes)};
  std::string line;
  std::getline(ipv4, line);  // the heading
  while (std::getline(ipv4, line)) {
    const std::vector<std::string> columns = Columns(line);
    if (columns.size() <= kIpv4FlagsColumn) continue;
    if (Named(interfaces, columns[kIpv4InterfaceColumn]) && IsUsableRoute(columns[kIpv4FlagsColumn])) return true;
  }
  std::istringstream ipv6{std::string(ipv6_routes)};
  while (std::getline(ipv6, line)) {
    const std::vector<std::string> columns = Columns(line);
    if (columns.size() <= kIpv6InterfaceColumn) continue;
    if (IsLinkOrMulticast(columns[kIpv6DestinationColumn])) continue;
    if (Named(interfaces, columns[kIpv6InterfaceColumn]) && IsUsableRoute(columns[kIpv6FlagsColumn])) return true;
  }
  return false;
}

namespace {

// The test set for tests: true with its answer in *connected when one is set.
bool AskTestOverride(uint32_t* flags, bool* connected) {
  std::lock_guard<std::mutex> hold(g_test_lock);
  if (!g_test) return false;
  *connected = g_test(flags);
  return true;
}

bool ReadConnectedState() { return HasRouteThrough(ReadText(kIpv4Routes), ReadText(kIpv6Routes), UpInterfaces()); }

// The notifications that can change the answer.
constexpr unsigned kWatchedGroups =
    RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;

}  // namespace

bool InternetGetConnectedState(uint32_t* flags) {
  bool connected = false;
  if (AskTestOverride(flags, &connected)) return connected;
  connected = ReadConnectedState();
  *flags = connected ? INTERNET_CONNECTION_LAN : 0;
  return connected;
}

ConnectivityWatch::ConnectivityWatch()
    : socket_(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE)) {
  if (socket_.get() < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = kWatchedGroups;
  if (::bind(socket_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) UniqueFd closed(socket_.release());
}

ConnectivityWatch::~ConnectivityWatch() = default;

bool ConnectivityWatch::Notified() {
  if (socket_.get() < 0) return true;
  bool notified = false;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
      notified = true;
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else if (got < 0 && errno == ENOBUFS) {
      notified = true;  // notifications were lost: something changed
    } else {
      // Nothing more waiting (EAGAIN); any other failure counts as a change.
      return notified || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }
}

bool ConnectivityWatch::GetConnectedState(uint32_t* flags) {
  bool connected = false;
  if (AskTestOverride(flags, &connected)) return connected;
  // The notifications are taken before the tables are read, so a change
  // during the reading is seen at the next question.
  if (Notified() || !known_) {
    connected_ = ReadConnectedState();
    known_ = true;
  }
  *flags = connected_ ? INTERNET_CONNECTION_LAN : 0;
  return connected_;
}

void SetConnectedStateForTest(std::function<bool(uint32_t* flags)> test) {
  std::lock_guard<std::mutex> hold(g_test_lock);
  g_test = std::move(test);
}

}  // namespace platform
