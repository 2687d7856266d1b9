// The DNS cache against a table of names and the fixed engine clock: the
// local entry, background and immediate lookups, lifetimes from the
// parameters, the family preference, reverse names that do or do not lead
// back, the collection's time budget, and the engine's own cache.
#include "common/host/dnscache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/host/global.h"
#include "common/host/hostlist.h"
#include "common/request/requesthost.h"
#include "platform/clock.h"
#include "tests/base/engine_fixture.h"
#include "tests/gstr_print.h"
#include "tests/host/dns_fixture.h"
#include "tests/host/settings_fixture.h"
#include "tests/reg_lines.h"
#include "tests/scoped_clock.h"

namespace {

using testing_support::TableResolver;
using testing_support::TestDNSHost;

// Checks which entry the cache hands out, when it looks a name up and when it forgets it. Find
// returns an entry that is resolved or still pending; GC resolves the pending ones, drops the
// expired ones and sets the time of the next check. Resolving puts a new entry in place of the
// pending one, so the tests compare pointers to tell a kept entry from a replaced one. With the
// clock held still, lifetimes can be compared to the second. The later tests build the real engine
// and reach its cache directly, through its settings and through the request interface.
constexpr int64_t kDnsClockStart = 1'800'000'000;

using testing_support::Str;

class DNSCacheTest : public ::testing::Test {
 protected:
  // The names cover the cases the tests need: www leads to its address and back, dual has an IPv4
  // address between two IPv6 ones, and six has IPv6 addresses only. Names not listed here fail.
  DNSCacheTest() {
    resolver_.AddName("www.example.com", {"10.1.2.3"});
    resolver_.AddReverse("10.1.2.3", "www.example.com");
    resolver_.AddName("dual.example.com", {"2001:db8::1", "10.2.2.2", "2001:db8::2"});
    resolver_.AddName("six.example.com", {"2001:db8::6", "2001:db8::7"});
  }

  // Moves the engine clock to kDnsClockStart + seconds.
  void At(int64_t seconds) {
    // The old ScopedNow has to be gone before the new one is made. A plain assignment would build
    // the new one first and run the old one's destructor after it.
    now_.reset();
    now_ = std::make_unique<ScopedNow>((kDnsClockStart + seconds) * 1000);
  }

  std::unique_ptr<ScopedNow> now_ = std::make_unique<ScopedNow>(kDnsClockStart * 1000);
  TableResolver resolver_;
  TestDNSHost host_;
  // Declared last because it is built from resolver_ and host_: members are made in this order and
  // destroyed in reverse, so both outlive the cache.
  DNSCache cache_{resolver_, host_};
};

TEST_F(DNSCacheTest, LocalhostAndItsAddressAreOneEntryWithoutAnyLookup) {
  const refptr<DNSEntry> by_name = cache_.Find(" \tlocalhost \r\n", false);
  const refptr<DNSEntry> by_address = cache_.Find("127.0.0.1", true);
  EXPECT_EQ(by_name.get(), by_address.get());
  EXPECT_EQ("localhost", Str(by_name->host_name));
  EXPECT_EQ("127.0.0.1", Str(by_name->address));
  EXPECT_EQ(DNSEntry::kIPv4, by_name->family);
  EXPECT_EQ(0x0100007Fu, by_name->ipv4);  // network order on this little-endian machine
  // An expiry of 0 means that the entry does not expire; collections leave it in place although
  // the clock is far past 0.
  EXPECT_EQ(0, by_name->expiry);
  EXPECT_EQ(0, resolver_.Lookups());
  EXPECT_EQ(0, host_.wakes.load());
  // GetCount counts keys, not entries: one entry is filed under its name and its address.
  EXPECT_EQ(2u, cache_.GetCount());
}

TEST_F(DNSCacheTest, ABackgroundLookupWaitsForTheCollectionWhichFilesTheNameAndTheAddress) {
  // Blanks around the key are no part of the name (the name as passed in
  // would never resolve).
  const refptr<DNSEntry> pending = cache_.Find("  www.example.com ", true);
  EXPECT_EQ("www.example.com", Str(pending->key));
  EXPECT_EQ("www.example.com", Str(pending->host_name));
  EXPECT_TRUE(pending->name_known);
  EXPECT_EQ(DNSEntry::kUnknown, pending->family);
  EXPECT_EQ(kDnsClockStart + DNSCache::kNewEntrySeconds, pending->expiry);
  EXPECT_EQ(1, host_.wakes.load());
  // A background lookup makes the collection due at once instead of at its next regular time.
  EXPECT_EQ(kDnsClockStart, cache_.GetNextCheck());
  EXPECT_EQ(0, resolver_.Lookups());
  EXPECT_EQ(pending.get(), cache_.Find("www.example.com", true).get()) << "the same pending entry";

  cache_.GC();
  const refptr<DNSEntry> by_name = cache_.Find("www.example.com", true);
  const refptr<DNSEntry> by_address = cache_.Find("10.1.2.3", true);
  EXPECT_EQ(by_name.get(), by_address.get());
  // The collection stores a new entry and leaves the pending one as it was, so a thread that still
  // holds the old one never sees it change.
  EXPECT_NE(pending.get(), by_name.get());
  EXPECT_EQ(DNSEntry::kIPv4, by_name->family);
  EXPECT_EQ("10.1.2.3", Str(by_name->address));
  EXPECT_EQ(kDnsClockStart + DNSCache::kDefaultPositiveTTL, by_name->expiry);
  EXPECT_EQ(DNSEntry::kUnknown, pending->family) << "holders keep the entry they had";
  EXPECT_EQ(1, resolver_.Lookups());
  EXPECT_EQ(kDnsClockStart + DNSCache::kDefaultPositiveTTL, cache_.GetNextCheck());
}

TEST_F(DNSCacheTest, AFailedLookupIsCachedForTheNegativeLifetime) {
  const refptr<DNSEntry> failed = cache_.Find("nowhere.example", false);
  EXPECT_EQ(DNSEntry::kFailed, failed->family);
  EXPECT_TRUE(failed->IsComplete());
  EXPECT_EQ(kDnsClockStart + DNSCache::kDefaultNegativeTTL, failed->expiry);
  EXPECT_EQ(failed.get(), cache_.Find("nowhere.example", false).get());
  EXPECT_EQ(1, resolver_.Lookups());
  // Moves the clock exactly onto the expiry. An entry whose expiry equals the current time is
  // already over, so the collection drops it and the next Find has to look the name up again.
  At(DNSCache::kDefaultNegativeTTL);
  cache_.GC();
  EXPECT_EQ(2u, cache_.GetCount()) << "only the local entry is left";
  EXPECT_NE(failed.get(), cache_.Find("nowhere.example", false).get());
  EXPECT_EQ(2, resolver_.Lookups());
}

TEST_F(DNSCacheTest, LifetimesComeFromTheParametersReadAsNumbers) {
  struct Case {
    const char* label;
    refptr<ZenItem> value;
    int64_t positive;
  };
  // A number is read from the front of a text, so " 120 s" gives 120, while "soon" has none and
  // gives the default. Results are kept between 0 and 2147483647: -5 becomes 0 and 1e12 becomes
  // the upper bound.
  const Case cases[] = {
      {"unset", nullptr, DNSCache::kDefaultPositiveTTL},
      {"number", ZenItem::Number(300), 300},
      {"text", ZenItem::String(" 120 s"), 120},
      {"unreadable text", ZenItem::String("soon"), DNSCache::kDefaultPositiveTTL},
      {"negative", ZenItem::Number(-5), 0},
      {"huge", ZenItem::Number(1e12), 2147483647},
  };
  for (const Case& c : cases) {
    // Each case needs a cache of its own, because an entry that is already cached would keep the
    // expiry computed from the case before.
    TestDNSHost host;
    if (c.value) host.params["dns_positive_ttl"] = c.value;
    host.params["dns_negative_ttl"] = ZenItem::Number(30);
    DNSCache cache(resolver_, host);
    EXPECT_EQ(kDnsClockStart + c.positive, cache.Find("www.example.com", false)->expiry) << c.label;
    EXPECT_EQ(kDnsClockStart + 30, cache.Find("nowhere.example", false)->expiry) << c.label;
  }
  // Makes GetParam throw. The lookup has to go through all the same, with only the lifetime
  // falling back to the default.
  host_.params_fail = true;
  EXPECT_EQ(kDnsClockStart + DNSCache::kDefaultPositiveTTL, cache_.Find("www.example.com", false)->expiry)
      << "a parameter read that fails gives the default";
}

TEST_F(DNSCacheTest, ANegativePositiveLifetimeExpiresAtTheNextCollection) {
  host_.params["dns_positive_ttl"] = ZenItem::Number(-5);
  const refptr<DNSEntry> entry = cache_.Find("www.example.com", false);
  EXPECT_EQ(kDnsClockStart, entry->expiry);
  EXPECT_EQ(4u, cache_.GetCount());
  cache_.GC();
  EXPECT_EQ(2u, cache_.GetCount());
}

TEST_F(DNSCacheTest, IPv4IsPreferredAndAnIPv6OnlyNameKeepsFamily6) {
  // The table gives IPv6, IPv4, IPv6 in this order, so the IPv4 address has to win over results
  // both before and after it.
  const refptr<DNSEntry> dual = cache_.Find("dual.example.com", false);
  EXPECT_EQ(DNSEntry::kIPv4, dual->family);
  EXPECT_EQ("10.2.2.2", Str(dual->address));
  const refptr<DNSEntry> six = cache_.Find("six.example.com", false);
  EXPECT_EQ(DNSEntry::kIPv6, six->family);
  EXPECT_EQ(0u, six->ipv4);
  EXPECT_EQ("2001:db8::7", Str(six->address)) << "each IPv6 result replaces the one before";
  EXPECT_EQ(six.get(), cache_.Find("2001:db8::7", true).get());
}

TEST_F(DNSCacheTest, NumericKeysGetTheirAddressAtOnceAndTheirNameByReverseLookup) {
  // An address needs no lookup to be understood, so family and address are set even while the
  // entry is pending. Only the name is missing, and that takes a reverse lookup.
  const refptr<DNSEntry> pending = cache_.Find("10.1.2.3", true);
  EXPECT_EQ(DNSEntry::kIPv4, pending->family);
  EXPECT_EQ("10.1.2.3", Str(pending->address));
  EXPECT_FALSE(pending->name_known);
  const refptr<DNSEntry> six = cache_.Find("2001:DB8:0::6", true);
  EXPECT_EQ(DNSEntry::kIPv6, six->family);
  EXPECT_EQ("2001:db8::6", Str(six->address)) << "the system's formatting";
  EXPECT_EQ(0u, six->ipv4);

  const refptr<DNSEntry> named = cache_.Resolve(pending);
  EXPECT_EQ("www.example.com", Str(named->host_name));
  EXPECT_TRUE(named->name_confirmed);
  EXPECT_EQ(named.get(), cache_.Find("www.example.com", true).get());
  EXPECT_EQ(named.get(), cache_.Resolve(named).get()) << "a complete entry comes back unchanged";
}

TEST_F(DNSCacheTest, AReverseNameThatDoesNotLeadBackIsShownButNotFiledUnderTheName) {
  // Whoever controls the reverse zone of 10.6.6.6 claims the name of
  // another host.
  resolver_.AddReverse("10.6.6.6", "www.example.com");
  const refptr<DNSEntry> liar = cache_.Find("10.6.6.6", false);
  EXPECT_EQ("www.example.com", Str(liar->host_name));
  EXPECT_TRUE(liar->name_known);
  EXPECT_FALSE(liar->name_confirmed);
  // If the entry above had been filed under the name as well, this Find would return it with the
  // address 10.6.6.6.
  const refptr<DNSEntry> real = cache_.Find("www.example.com", false);
  EXPECT_EQ("10.1.2.3", Str(real->address)) << "the name still leads to its own address";
  EXPECT_EQ(liar.get(), cache_.Find("10.6.6.6", false).get());
}

TEST_F(DNSCacheTest, OddKeysAreLookedUpAsTextAndFailQuietly) {
  const std::string long_key(4096, 'a');
  const std::string controls = "bad\x01name\x7f";
  for (const std::string& key : {long_key, controls, std::string()}) {
    const refptr<DNSEntry> entry = cache_.Find(GStr(key), false);
    // The key is kept as passed in: the control character at the end is not trimmed as blanks are.
    EXPECT_EQ(key, Str(entry->key));
    EXPECT_EQ(DNSEntry::kFailed, entry->family);
  }
}

TEST_F(DNSCacheTest, WithoutSocketsTheEntryStaysPendingUntilALaterCollection) {
  // With nothing pending, this collection puts the next check a whole idle interval away, which
  // the times below count from.
  cache_.GC();
  EXPECT_EQ(kDnsClockStart + DNSCache::kIdleCheckSeconds, cache_.GetNextCheck());
  host_.sockets = false;
  // This is an immediate lookup, and without sockets it leaves the entry pending. Unlike a
  // background lookup it does not bring the next check forward, so the entry waits out the idle
  // interval.
  const refptr<DNSEntry> pending = cache_.Find("www.example.com", false);
  EXPECT_EQ(DNSEntry::kUnknown, pending->family);
  host_.sockets = true;
  At(DNSCache::kIdleCheckSeconds - 1);
  cache_.GC();
  EXPECT_EQ(0, resolver_.Lookups()) << "nothing happens before the next check";
  At(DNSCache::kIdleCheckSeconds);
  cache_.GC();
  EXPECT_EQ(1, resolver_.Lookups());
  EXPECT_EQ(DNSEntry::kIPv4, cache_.Find("www.example.com", true)->family);
}

TEST_F(DNSCacheTest, TheCollectionStopsAfterItsBudgetAndTheNextOneGoesOn) {
  // Each lookup takes three seconds of the housekeeping pass.
  resolver_.before_lookup = [this](std::string_view) { host_.run_time_ms += 3000; };
  const char* names[] = {"a.example", "b.example", "c.example", "d.example", "e.example", "f.example"};
  for (const char* name : names) cache_.Find(name, true);
  cache_.GC();
  EXPECT_EQ(4, resolver_.Lookups()) << "run times 0, 3, 6 and 9 s start a lookup; 12 s ends the collection";
  EXPECT_EQ(kDnsClockStart, cache_.GetNextCheck()) << "still due";
  // Stands for a new housekeeping pass. The two names left over need one lookup each, 4 + 2 = 6 in
  // total, and the four that already failed are not asked again.
  host_.run_time_ms = 0;
  cache_.GC();
  EXPECT_EQ(6, resolver_.Lookups());
  EXPECT_EQ(kDnsClockStart + DNSCache::kDefaultNegativeTTL, cache_.GetNextCheck());
  for (const char* name : names) EXPECT_EQ(DNSEntry::kFailed, cache_.Find(name, true)->family) << name;
}

TEST_F(DNSCacheTest, AddLocalEntriesEmptiesTheCache) {
  cache_.Find("www.example.com", false);
  cache_.AddLocalEntries();
  EXPECT_EQ(2u, cache_.GetCount());
  // The time 0 lies in the past, so the next collection is due right away.
  EXPECT_EQ(0, cache_.GetNextCheck());
}

TEST_F(DNSCacheTest, PastTheLimitTheLeastRecentlyUsedEntriesAreDropped) {
  const refptr<DNSEntry> local = cache_.Find("localhost", true);
  // The local entry does not count towards the limit, so three others fit beside it.
  cache_.SetLimit(3);
  const refptr<DNSEntry> a = cache_.Find("a.example", true);
  const refptr<DNSEntry> b = cache_.Find("b.example", true);
  const refptr<DNSEntry> c = cache_.Find("c.example", true);
  // Using a again makes b the oldest: the order is now b, c, a. Adding d exceeds the limit of 3
  // and pushes b out.
  cache_.Find("a.example", true);
  cache_.Find("d.example", true);
  EXPECT_EQ(4u, cache_.GetEntryCount()) << "three and the local entry";
  // One key each for a, c and d, plus the two of the local entry.
  EXPECT_EQ(5u, cache_.GetCount());
  EXPECT_EQ(a.get(), cache_.Find("a.example", true).get()) << "a was used after b";
  EXPECT_EQ(c.get(), cache_.Find("c.example", true).get());
  const refptr<DNSEntry> b_again = cache_.Find("b.example", true);
  EXPECT_NE(b.get(), b_again.get()) << "b was the least recently used";
  // Only b, the entry used last, stays beside the local entry.
  cache_.SetLimit(1);
  EXPECT_EQ(2u, cache_.GetEntryCount()) << "a lower limit drops at once";
  EXPECT_EQ(b_again.get(), cache_.Find("b.example", true).get());
  EXPECT_EQ(local.get(), cache_.Find("127.0.0.1", true).get()) << "the local entry is never dropped";
  cache_.SetLimit(0);
  for (int i = 0; i < 20; ++i) cache_.Find(GStr::Printf("host%d.example", i), true);
  // The 20 new hosts, b and the local entry make 22, so nothing was dropped.
  EXPECT_EQ(22u, cache_.GetEntryCount()) << "0 gives the default limit";
  EXPECT_EQ(0, resolver_.Lookups());
}

TEST_F(DNSCacheTest, ADroppedEntryLosesAllItsKeys) {
  cache_.SetLimit(2);
  const refptr<DNSEntry> resolved = cache_.Find("www.example.com", false);
  EXPECT_EQ(4u, cache_.GetCount()) << "the name and the address";
  cache_.Find("a.example", true);
  cache_.Find("b.example", true);
  // Adding b.example pushes the resolved entry out, and both its keys have to go: two keys remain
  // for a and b and two for the local entry. A forgotten address key would make five and lead to
  // an entry no longer in the cache.
  EXPECT_EQ(2u + 2u, cache_.GetCount());
  EXPECT_NE(resolved.get(), cache_.Find("10.1.2.3", true).get());
}

// The collection looks up each entry pending at its walk, but none that
// newer lookups pushed out meanwhile.
TEST_F(DNSCacheTest, TheCollectionSkipsEntriesDroppedSinceItsWalk) {
  cache_.SetLimit(3);
  for (const char* name : {"a.example", "b.example", "c.example"}) cache_.Find(name, true);
  std::vector<std::string> looked_up;
  // The hook calls Find on the same thread in the middle of a collection, so the cache has to
  // accept calls while a lookup is running.
  resolver_.before_lookup = [&](std::string_view text) {
    looked_up.emplace_back(text);
    // Only the first lookup adds new names; otherwise the later lookups would go on pushing
    // entries out and the order below would not hold.
    if (looked_up.size() > 1) return;
    for (const char* name : {"x.example", "y.example", "z.example"}) cache_.Find(name, true);
  };
  cache_.GC();
  EXPECT_EQ((std::vector<std::string>{"c.example", "z.example", "y.example"}), looked_up)
      << "a and b were dropped while c was looked up, x when c was stored";
  for (const char* name : {"c.example", "y.example", "z.example"}) {
    EXPECT_EQ(DNSEntry::kFailed, cache_.Find(name, true)->family) << name;
  }
  // The limit of 3 holds after the collection too: c, y and z, and the local entry.
  EXPECT_EQ(4u, cache_.GetEntryCount());
}

// The engine's own cache over the system resolver: made with the engine,
// "localhost" and "127.0.0.1" are the local entry.
class EngineDNSCacheTest : public EngineTest {};

TEST_F(EngineDNSCacheTest, TheEngineMakesItsCacheWithTheLocalEntry) {
  DNSCache* cache = global_->GetDNSCache();
  ASSERT_NE(nullptr, cache);
  const refptr<DNSEntry> local = cache->Find("localhost", true);
  // Without the background flag an unknown key would be looked up at once; the local entry is
  // already complete and is returned as it is.
  EXPECT_EQ(local.get(), cache->Find("127.0.0.1", false).get());
  EXPECT_EQ("127.0.0.1", Str(local->address));
}

// The engine gives its cache the limit of the setting "dns cache size"
// (without it the default): a flood of distinct client addresses keeps the
// cache at that many entries, the most recent ones.
class EngineDNSCacheLimitTest : public testing_support::SettingsTest {};

TEST_F(EngineDNSCacheLimitTest, TwoHundredThousandClientAddressesKeepTheCacheAtItsLimit) {
  constexpr int kClients = 200000;
  struct Case {
    const char* label;
    std::string values;
    size_t limit;
  };
  const Case cases[] = {
      {"the default", "", 10000},
      {"a setting", testing_support::Dword("DNS Cache Size", 1000), 1000},
  };
  for (const Case& c : cases) {
    UseKey(c.values);
    // Lets go of the old engine before the next one is made. A plain assignment would construct
    // the second engine while the first still existed.
    global_.reset();
    global_ = new GGlobal(nullptr, testing_support::kModuleName);
    global_->SetErrorLogSetting(log_path_.c_str());
    global_->LoadSettings();
    DNSCache* cache = global_->GetDNSCache();
    // Spreads the bits of i over the last three parts, so each client gets its own address; the
    // last one, 199999, becomes 10.3.13.63.
    const auto address = [](int i) { return GStr::Printf("10.%d.%d.%d", i >> 16, (i >> 8) & 255, i & 255); };
    refptr<DNSEntry> last;
    for (int i = 0; i < kClients; ++i) last = cache->Find(address(i), true);
    // A pending address has one key, since its name is not known yet. With the default limit that
    // makes 10000 + 2 = 10002 keys after 200000 clients.
    EXPECT_EQ(c.limit + 2, cache->GetCount()) << c.label << ": one key each and the local entry's two";
    EXPECT_EQ(last.get(), cache->Find(address(kClients - 1), true).get()) << c.label;
    EXPECT_EQ("localhost", Str(cache->Find("127.0.0.1", true)->host_name)) << c.label;
  }
}

// A request asks the engine for host names and host-list matches through
// the request layer's interface; the engine answers from its DNS cache.
TEST_F(EngineDNSCacheTest, RequestsAskTheEnginesCacheForNamesAndLists) {
  GRequestHost* host = GRequestHost::Get();
  // The cast converts the engine's pointer to its request interface, so both sides of the
  // comparison have the same type.
  ASSERT_EQ(static_cast<GRequestHost*>(global_.get()), host);
  EXPECT_EQ("localhost", Str(host->FindHostName("127.0.0.1")));
  struct Case {
    const char* list;
    const char* host;
    int expected;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", GHostList::kAllowed},
      {"10.0.0.0/8, !127.0.0.0/8", "127.0.0.1", GHostList::kDenied},
      {"localhost", "127.0.0.1", GHostList::kAllowed},
      {"10.0.0.0/8", "127.0.0.1", GHostList::kNoMatch},
      {"", "127.0.0.1", GHostList::kNoMatch},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, host->MatchHostList(c.list, c.host)) << c.list;
}


}  // namespace
