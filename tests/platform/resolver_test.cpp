// Name resolution: inet_addr's reading of dotted addresses, the address
// texts, the socket numbers of resolver failures, numeric lookups, texts
// that are no host names, and one real lookup of localhost in both
// directions (the hosts file; no name server is asked).
#include "platform/resolver.h"

#include <netdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

using platform::SocketAddress;

// The bytes of an IPv4 address in network byte order as "a.b.c.d".
std::string Dotted(uint32_t address) {
  // Reading the bytes as they lie in memory gives the same text on little- and big-endian
  // machines, as network byte order puts the first part first.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
         std::to_string(bytes[3]);
}

// Each text runs through InetAddr; a null expected value means the call must return false, and
// otherwise the address is compared as dotted text.
TEST(InetAddrTest, ReadsDottedAddressesByInetAddrsRules) {
  struct Case {
    const char* text;
    const char* expected;  // null: refused
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"255.255.255.255", "255.255.255.255"},
      {"0.0.0.0", "0.0.0.0"},
      {"10.1.2", "10.1.0.2"},
      {"10.1", "10.0.0.1"},
      {"1.16777215", "1.255.255.255"},
      {"167772161", "10.0.0.1"},
      {"4294967295", "255.255.255.255"},
      {"0x7f.1", "127.0.0.1"},
      {"0X7F.0.0.01", "127.0.0.1"},
      {"010.0.0.1", "8.0.0.1"},
      {"", nullptr},
      {"1.2.3.4.5", nullptr},
      {"256.1.1.1", nullptr},
      {"1.2.3.256", nullptr},
      {"1.16777216", nullptr},
      {"4294967296", nullptr},
      {"1..2.3", nullptr},
      {"1.2.3.", nullptr},
      {".1.2.3", nullptr},
      {"08.1.1.1", nullptr},
      {"0x", nullptr},
      {"0xg.1.1.1", nullptr},
      {"1.2.3.4 ", nullptr},
      {" 1.2.3.4", nullptr},
      {"1.2.3.4x", nullptr},
      {"-1.2.3.4", nullptr},
      {"localhost", nullptr},
  };
  for (const Case& c : cases) {
    uint32_t address = 0;
    const bool read = platform::InetAddr(c.text, &address);
    EXPECT_EQ(c.expected != nullptr, read) << "'" << c.text << "'";
    // Both conditions are needed: after a wrong acceptance expected is null, and comparing a null
    // pointer with a string is undefined.
    if (read && c.expected) {
      EXPECT_EQ(c.expected, Dotted(address)) << c.text;
    }
  }
}

// Two steps: the resolver's own codes are mapped to socket error numbers, then each listed number
// is looked up in the table of error texts.
TEST(ResolverTest, ResolverFailuresBecomeSocketErrorNumbersWithTexts) {
  struct Case {
    int eai_error;
    unsigned socket_error;
  };
  // The last entry, -12345, stands for any code the mapping doesn't know; it must come out as
  // WSANO_RECOVERY.
  const Case cases[] = {
      {EAI_NONAME, platform::WSAHOST_NOT_FOUND}, {EAI_AGAIN, platform::WSATRY_AGAIN},
      {EAI_FAIL, platform::WSANO_RECOVERY},      {EAI_NODATA, platform::WSANO_DATA},
      {EAI_FAMILY, platform::WSAEAFNOSUPPORT},   {EAI_MEMORY, platform::ERROR_NOT_ENOUGH_MEMORY},
      {EAI_BADFLAGS, platform::WSAEINVAL},       {-12345, platform::WSANO_RECOVERY},
  };
  for (const Case& c : cases) EXPECT_EQ(c.socket_error, platform::SocketErrorOfResolverError(c.eai_error)) << c.eai_error;
  // WSATYPE_NOT_FOUND and WSAESOCKTNOSUPPORT have no entry in the mapping cases above, but need a
  // text as well.
  for (const unsigned code : {platform::WSAHOST_NOT_FOUND, platform::WSATRY_AGAIN, platform::WSANO_RECOVERY,
                              platform::WSANO_DATA, platform::WSATYPE_NOT_FOUND, platform::WSAESOCKTNOSUPPORT}) {
    std::string text;
    EXPECT_TRUE(platform::FindErrorText(code, &text)) << code;
  }
  EXPECT_EQ("No such host is known.", platform::ErrorText(platform::WSAHOST_NOT_FOUND));
}

TEST(ResolverTest, NumericLookupsReadAddressTextsOnly) {
  platform::Resolver& resolver = platform::SystemResolver();
  struct Case {
    const char* node;
    int family;
    const char* text;
  };
  // The third text comes back in the system's short form: lower case, with the run of zero groups
  // as "::".
  const Case cases[] = {
      {"10.1.2.3", platform::kFamilyIPv4, "10.1.2.3"},
      {"::1", platform::kFamilyIPv6, "::1"},
      {"2001:DB8:0:0::5", platform::kFamilyIPv6, "2001:db8::5"},
  };
  for (const Case& c : cases) {
    std::vector<SocketAddress> results;
    ASSERT_EQ(0u, resolver.GetAddrInfo(c.node, true, &results)) << c.node;
    // Stops the test here unless there is exactly one result, as results[0] is read next.
    ASSERT_EQ(1u, results.size()) << c.node;
    EXPECT_EQ(c.family, results[0].family) << c.node;
    std::string text;
    ASSERT_TRUE(platform::AddressToString(results[0], &text));
    EXPECT_EQ(c.text, text);
  }
  std::vector<SocketAddress> results;
  // The same name resolves in the localhost test below, where the second argument is false; with
  // true it is refused and adds no result.
  EXPECT_EQ(platform::WSAHOST_NOT_FOUND, resolver.GetAddrInfo("localhost", true, &results));
  EXPECT_TRUE(results.empty());
  // Texts that are no host names fail without a lookup.
  for (const std::string& node : {std::string(), std::string("localhost\0.evil.example", 23)}) {
    // The explicit length of 23 keeps the zero byte and what follows it in the string. Cut at the
    // zero byte the text would be plain "localhost" and would resolve, so the refusal shows that
    // the whole text is looked at.
    EXPECT_EQ(platform::WSAHOST_NOT_FOUND, resolver.GetAddrInfo(node, false, &results));
  }
}

TEST(ResolverTest, AddressTextsAreTheSystemsFormsAndAnIPv4AddressReadsInNetworkOrder) {
  SocketAddress v4;
  v4.family = platform::kFamilyIPv4;
  v4.bytes = {192, 168, 1, 7};
  std::string text;
  ASSERT_TRUE(platform::AddressToString(v4, &text));
  EXPECT_EQ("192.168.1.7", text);
  // Dotted reads memory order, so this holds only if IPv4() keeps the bytes in network order.
  EXPECT_EQ("192.168.1.7", Dotted(v4.IPv4()));
  SocketAddress v6;
  v6.family = platform::kFamilyIPv6;
  v6.bytes = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // The scope id appears after the address as "%3".
  v6.scope_id = 3;
  ASSERT_TRUE(platform::AddressToString(v6, &text));
  EXPECT_EQ("fe80::1%3", text);
  // An address of the other family gives 0 instead of part of its bytes.
  EXPECT_EQ(0u, v6.IPv4());
  // A default SocketAddress has no usable family, so it has neither a text nor, below, a name.
  EXPECT_FALSE(platform::AddressToString(SocketAddress(), &text));
  std::string name;
  EXPECT_EQ(platform::WSAEAFNOSUPPORT, platform::SystemResolver().GetNameInfo(SocketAddress(), &name));
}

TEST(ResolverTest, LocalhostResolvesBothWaysThroughTheHostsFile) {
  platform::Resolver& resolver = platform::SystemResolver();
  std::vector<SocketAddress> results;
  ASSERT_EQ(0u, resolver.GetAddrInfo("localhost", false, &results));
  std::vector<std::string> texts;
  for (const SocketAddress& address : results) {
    std::string text;
    if (platform::AddressToString(address, &text)) texts.push_back(text);
  }
  EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), "127.0.0.1"));
  std::vector<SocketAddress> loopback;
  ASSERT_EQ(0u, resolver.GetAddrInfo("127.0.0.1", true, &loopback));
  std::string name;
  ASSERT_EQ(0u, resolver.GetNameInfo(loopback[0], &name));
  EXPECT_FALSE(name.empty());
  results.clear();
  ASSERT_EQ(0u, resolver.GetAddrInfo(name, false, &results)) << "the name of 127.0.0.1 leads back: " << name;
}

}  // namespace
