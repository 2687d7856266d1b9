// Host access lists: how entries parse (kinds, deny marks, networks and
// malformed texts), how lists split and drop duplicates, and a table of
// lists matched against clients through a DNS cache over a table of names:
// networks, ALL, deny entries, IPv6 clients, names that do not resolve and
// reverse names that do not lead back.
#include "common/host/hostlist.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/host/dnscache.h"
#include "common/host/global.h"
#include "platform/resolver.h"
#include "tests/host/dns_fixture.h"
#include "tests/host/settings_fixture.h"
#include "tests/scoped_clock.h"

namespace {

using testing_support::TableResolver;
using testing_support::TestDNSHost;

constexpr int64_t kHostListClockStart = 1'800'000'000;

// An IPv4 address text in network byte order.
uint32_t Address(const char* text) {
  uint32_t address = 0;
  EXPECT_TRUE(platform::InetAddr(text, &address)) << text;
  return address;
}

TEST(GHostEntryTest, EntriesParseIntoTheirKinds) {
  struct Case {
    const char* text;
    GHostEntry::Kind kind;
    bool deny;
    const char* compared;
    const char* address;  // network entries
    const char* mask;
  };
  const Case cases[] = {
      {"ALL", GHostEntry::kNetwork, false, "ALL", "0.0.0.0", "0.0.0.0"},
      {" all\r\n", GHostEntry::kNetwork, false, "all", "0.0.0.0", "0.0.0.0"},
      {"10.1.", GHostEntry::kPrefix, false, "10.1.", nullptr, nullptr},
      {".example.com", GHostEntry::kSuffix, false, ".example.com", nullptr, nullptr},
      {"!  .Example.COM", GHostEntry::kSuffix, true, ".Example.COM", nullptr, nullptr},
      {"192.168.1.0/255.255.255.0", GHostEntry::kNetwork, false, nullptr, "192.168.1.0", "255.255.255.0"},
      {"192.168.1.7/24", GHostEntry::kNetwork, false, nullptr, "192.168.1.0", "255.255.255.0"},
      {"10.0.0.0/ 8", GHostEntry::kNetwork, false, nullptr, "10.0.0.0", "255.0.0.0"},
      {"10.1.2.3/0", GHostEntry::kNetwork, false, nullptr, "0.0.0.0", "0.0.0.0"},
      {"10.1.2.3/-3", GHostEntry::kNetwork, false, nullptr, "0.0.0.0", "0.0.0.0"},
      {"10.1.2.3/33", GHostEntry::kNetwork, false, nullptr, "10.1.2.3", "255.255.255.255"},
      {"10.1.2.3/99999999999999999999", GHostEntry::kNetwork, false, nullptr, "10.1.2.3", "255.255.255.255"},
      {"10.1.2.3/255.255.255.255", GHostEntry::kNetwork, false, nullptr, "10.1.2.3", "255.255.255.255"},
      {"10.1.2.3", GHostEntry::kNetwork, false, nullptr, "10.1.2.3", "255.255.255.255"},
      {"!\t10.1.2.3", GHostEntry::kNetwork, true, "10.1.2.3", "10.1.2.3", "255.255.255.255"},
      {"255.255.255.255", GHostEntry::kHostName, false, "255.255.255.255", nullptr, nullptr},
      {"www.example.com", GHostEntry::kHostName, false, "www.example.com", nullptr, nullptr},
      {"10.1", GHostEntry::kHostName, false, "10.1", nullptr, nullptr},
      // Malformed: nothing to compare, a mask or address that is none, an
      // address of fewer than four parts.
      {"", GHostEntry::kInvalid, false, "", nullptr, nullptr},
      {"!", GHostEntry::kInvalid, true, "", nullptr, nullptr},
      {"! \t", GHostEntry::kInvalid, true, "", nullptr, nullptr},
      {"10.0.0.0/x", GHostEntry::kInvalid, false, nullptr, nullptr, nullptr},
      {"10.0.0.0/8x", GHostEntry::kInvalid, false, nullptr, nullptr, nullptr},
      {"10.0.0.0/", GHostEntry::kInvalid, false, nullptr, nullptr, nullptr},
      {"1.2.3/8", GHostEntry::kInvalid, false, nullptr, nullptr, nullptr},
      {"10.1/16", GHostEntry::kInvalid, false, nullptr, nullptr, nullptr},
      {"host/8", GHostEntry::kInvalid, false, nullptr, nullptr, nullptr},
      {"256.0.0.0/8", GHostEntry::kInvalid, false, nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const GHostEntry entry = GHostEntry::Parse(c.text);
    EXPECT_EQ(c.kind, entry.GetKind()) << c.text;
    EXPECT_EQ(c.deny, entry.IsDeny()) << c.text;
    if (c.compared) {
      EXPECT_EQ(c.compared, std::string(entry.GetCompared())) << c.text;
    }
    if (c.address) {
      EXPECT_EQ(Address(c.address), entry.GetAddress()) << c.text;
      EXPECT_EQ(Address(c.mask), entry.GetMask()) << c.text;
    }
  }
}

TEST(GHostListTest, PiecesSplitAtCommasAndSemicolonsAndDuplicatesAreSkipped) {
  GHostList list;
  list.Parse(" a,A; b ;a");
  ASSERT_EQ(2u, list.GetEntries().size());
  EXPECT_EQ("a, b", std::string(list.GetText().view()));
  list.Parse("c,,d");
  EXPECT_EQ(5u, list.GetEntries().size()) << "Parse appends; an empty piece is an invalid entry";
  EXPECT_EQ(GHostEntry::kInvalid, list.GetEntries()[3].GetKind());
  EXPECT_EQ("a, b, c, , d", std::string(list.GetText().view()));
  list.Clear();
  EXPECT_TRUE(list.GetEntries().empty());
  EXPECT_TRUE(list.GetText().IsEmpty());
}

class HostListMatchTest : public ::testing::Test {
 protected:
  HostListMatchTest() {
    resolver_.AddName("www.example.com", {"10.1.2.3"});
    resolver_.AddReverse("10.1.2.3", "www.example.com");
    resolver_.AddName("ws7.lan.example.com", {"192.168.1.7"});
    resolver_.AddReverse("192.168.1.7", "ws7.lan.example.com");
    resolver_.AddName("six.example.com", {"2001:db8::5"});
    resolver_.AddReverse("2001:db8::5", "six.example.com");
    resolver_.AddReverse("10.1.5.6", "other.example.org");
    resolver_.AddName("other.example.org", {"10.1.5.6"});
    // Whoever runs the reverse zone of 10.6.6.6 claims a trusted name.
    resolver_.AddReverse("10.6.6.6", "ws7.lan.example.com");
  }

  int Match(const char* list_text, const char* host) {
    GHostList list;
    list.Parse(list_text);
    return list.Match(cache_, host);
  }

  ScopedNow now_{kHostListClockStart * 1000};
  TableResolver resolver_;
  TestDNSHost host_;
  DNSCache cache_{resolver_, host_};
};

TEST_F(HostListMatchTest, ListsDecideByTheirFirstMatchingEntry) {
  struct Case {
    const char* list;
    const char* host;
    int expected;
  };
  const Case cases[] = {
      // One address: the client by address and by the name the cache maps
      // to it.
      {"127.0.0.1", "127.0.0.1", 1},
      {"127.0.0.1", "localhost", 1},
      {"127.0.0.1", "10.1.2.3", 0},
      // Deny a network, allow the rest.
      {"!10.0.0.0/8, ALL", "10.1.2.3", -1},
      {"!10.0.0.0/8, ALL", "192.168.1.7", 1},
      {"!10.0.0.0/8, ALL", "www.example.com", -1},
      {"ALL, !10.0.0.0/8", "10.1.2.3", 1},
      // Network forms.
      {"192.168.1.0/255.255.255.0", "192.168.1.7", 1},
      {"192.168.1.0/24", "192.168.1.7", 1},
      {"192.168.1.0/24", "192.168.2.7", 0},
      {"192.168.1.99/24", "192.168.1.7", 1},
      {"0.0.0.0/0", "192.168.1.7", 1},
      // Prefixes compare the address text, suffixes the host name.
      {"10.1.", "10.1.5.6", 1},
      {"10.1.", "110.1.5.6", 0},
      {".example.com", "192.168.1.7", 1},
      {".EXAMPLE.com", "ws7.lan.example.com", 1},
      {".example.com", "example.com", 0},
      {".example.com", "10.1.5.6", 0},
      // Host names: the client's name or the text it was looked up by.
      {"WWW.example.com", "10.1.2.3", 1},
      {"www.example.com", "www.example.com", 1},
      {"255.255.255.255", "255.255.255.255", 1},
      // Deny entries by name, prefix and suffix compare the text after "!".
      {"!www.example.com, ALL", "10.1.2.3", -1},
      {"! 10.1., ALL", "10.1.5.6", -1},
      {"!\t.example.com, ALL", "192.168.1.7", -1},
      {"!.example.com, ALL", "10.1.5.6", 1},
      // Of equal texts the first stays.
      {"!www.example.com, !WWW.EXAMPLE.COM, www.example.com", "10.1.2.3", -1},
      // Malformed entries match nothing, the rest of the list still counts.
      {"10.0.0.0/x, 1.2.3/8, !, , 10.1.2.3", "10.1.2.3", 1},
      {"10.0.0.0/x", "10.1.2.3", 0},
      // IPv6 clients: ALL, else only by name, prefix or suffix; no IPv4
      // network takes them, not even one of mask 0.
      {"ALL", "2001:db8::5", 1},
      {"0.0.0.0/0", "2001:db8::5", 0},
      {"10.0.0.0/0", "2001:db8::5", 0},
      {"0.0.0.0/8", "2001:db8::5", 0},
      {"0.0.0.0", "2001:db8::5", 0},
      {"six.example.com", "2001:db8::5", 1},
      {".example.com", "2001:db8::5", 1},
      // A reverse name that does not lead back to the address is no name.
      {"ws7.lan.example.com", "10.6.6.6", 0},
      {".example.com", "10.6.6.6", 0},
      {"10.6.", "10.6.6.6", 1},
      // Empty lists and lists without a match give 0.
      {"", "10.1.2.3", 0},
      {"www.example.com", "192.168.1.7", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, Match(c.list, c.host)) << "list '" << c.list << "', host '" << c.host << "'";
  }
  EXPECT_EQ(0, GHostList().Match(cache_, "10.1.2.3")) << "a list without entries";
}

TEST_F(HostListMatchTest, AClientWithoutAReverseNameIsCachedAsFailedForTheNegativeLifetime) {
  EXPECT_EQ(0, Match("unresolvable.example", "10.7.7.7"));
  const int lookups = resolver_.Lookups();
  EXPECT_EQ(0, Match("unresolvable.example", "10.7.7.7"));
  EXPECT_EQ(lookups, resolver_.Lookups()) << "the failure is cached";
  const refptr<DNSEntry> entry = cache_.Find("10.7.7.7", true);
  EXPECT_EQ(DNSEntry::kFailed, entry->family);
  EXPECT_EQ(kHostListClockStart + DNSCache::kDefaultNegativeTTL, entry->expiry);
  EXPECT_EQ(1, Match("10.7.0.0/16", "10.7.7.7")) << "its address still matches networks";
}

TEST_F(HostListMatchTest, AddressEntriesNeedNoLookupNameEntriesResolveAtOnce) {
  EXPECT_EQ(1, Match("10.0.0.0/8", "10.1.2.3"));
  EXPECT_EQ(0, resolver_.Lookups()) << "the address is known from the text";
  EXPECT_EQ(1, host_.wakes.load()) << "the name is left to the housekeeping thread";
  EXPECT_EQ(1, Match("www.example.com", "10.1.2.3"));
  EXPECT_EQ(2, resolver_.Lookups()) << "the reverse lookup and its forward check";
}

// The engine parses "sysinfo acl" when it loads its settings and matches
// through its own cache.
class SysinfoHostsTest : public testing_support::SettingsTest {};

TEST_F(SysinfoHostsTest, LoadingTheSettingsParsesTheSysinfoHosts) {
  global_.reset();
  global_ = new GGlobal(nullptr, testing_support::kModuleName);
  EXPECT_EQ(nullptr, global_->GetSysinfoHosts());
  UseKey("");
  global_->LoadSettings();
  std::shared_ptr<const GHostList> hosts = global_->GetSysinfoHosts();
  ASSERT_NE(nullptr, hosts);
  EXPECT_EQ("127.0.0.1", std::string(hosts->GetText().view()));
  EXPECT_EQ(1, hosts->Match(*global_->GetDNSCache(), "localhost"));

  UseKey(testing_support::Text("Sysinfo ACL", "!10.1.2.3; 10.0.0.0/8, !10.1.2.3"));
  global_->LoadSettings();
  EXPECT_EQ("127.0.0.1", std::string(hosts->GetText().view())) << "a holder keeps the list it had";
  hosts = global_->GetSysinfoHosts();
  EXPECT_EQ("!10.1.2.3, 10.0.0.0/8", std::string(hosts->GetText().view()));
  EXPECT_EQ(-1, hosts->Match(*global_->GetDNSCache(), "10.1.2.3"));
  EXPECT_EQ(1, hosts->Match(*global_->GetDNSCache(), "10.9.9.9"));
  EXPECT_EQ(0, hosts->Match(*global_->GetDNSCache(), "127.0.0.1"));
}

}  // namespace
