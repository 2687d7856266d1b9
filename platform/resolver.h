// Host name resolution in place of the Windows socket resolver: forward
// lookups (getaddrinfo, numeric or by name), reverse lookups (getnameinfo
// that insists on a name), the text of an address and the dotted-address
// reading of inet_addr. Failures are socket error numbers (WSAHOST_NOT_FOUND,
// WSATRY_AGAIN, ...) whose texts platform::ErrorText gives.
//
// The lookups sit behind the Resolver interface so that the engine's DNS
// cache can be run against a table of names in tests; SystemResolver is the
// system's own (the hosts file and DNS as the name-service switch says).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The address families of SocketAddress.
inline constexpr int kFamilyIPv4 = 4;
inline constexpr int kFamilyIPv6 = 6;

// One address a lookup gave.
struct SocketAddress {
  int family = 0;  // kFamilyIPv4 or kFamilyIPv6
  // The address bytes in network order: the first 4 for IPv4, all 16 for
  // IPv6.
  std::array<uint8_t, 16> bytes{};
  uint32_t scope_id = 0;  // IPv6 only

  // The IPv4 address in network byte order (0 for IPv6).
  uint32_t IPv4() const;
};

class Resolver {
 public:
  virtual ~Resolver() = default;

  // Looks node up. With numeric_host only an address text is read (no
  // lookup at all); otherwise every address of either family the name has,
  // in the order the resolver gives them. Returns 0 with at least one
  // result, or the socket error number. An empty node and one holding a
  // NUL byte are not host names (WSAHOST_NOT_FOUND).
  virtual unsigned GetAddrInfo(std::string_view node, bool numeric_host, std::vector<SocketAddress>* results) = 0;

  // The host name of the address; an address without a name is a failure
  // (WSAHOST_NOT_FOUND), never its own text. Returns 0 or the socket error
  // number.
  virtual unsigned GetNameInfo(const SocketAddress& address, std::string* host) = 0;
};

// The system's resolver; lives as long as the process.
Resolver& SystemResolver();

// The socket error number of a getaddrinfo or getnameinfo result (EAI_...);
// EAI_SYSTEM reads errno.
unsigned SocketErrorOfResolverError(int eai_error);

// The address as text, as the system formats it: dotted decimal for IPv4,
// the shortest IPv6 form followed by "%" and the scope id when there is
// one. False when the address cannot be formatted (an unknown family).
bool AddressToString(const SocketAddress& address, std::string* text);

// Reads text by inet_addr's rules: one to four parts separated by ".",
// each decimal, octal (leading "0") or hexadecimal (leading "0x"); the last
// part fills the bytes the earlier ones left (so "10.1" is 10.0.0.1) and
// every other part is one byte. The whole text must be the address (no
// white space, nothing after it). True and the address in network byte
// order, or false. "255.255.255.255" is read (as 0xFFFFFFFF), which the
// system's inet_addr cannot tell from its failure value; callers that mimic
// it treat that address as a failure.
bool InetAddr(std::string_view text, uint32_t* address);

}  // namespace platform
