// The built-ins of names, addresses, access lists and rates, over the real
// DNS cache (with a resolver answering from a table), host lists and rate
// store (with a clock the test moves): lookups with and without the
// background flag, trusted reverse names, the access-list syntax and its
// first-match rule, domain names against the IDNA2003 conversions of
// Python's "idna" codec, and averaged rates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/sysutil.h"
#include "common/funcs/funcshost.h"
#include "common/host/dnscache.h"
#include "common/host/hostlist.h"
#include "common/request/rates.h"
#include "tests/code_page_1252.h"
#include "tests/funcs/func_fixture.h"
#include "tests/host/dns_fixture.h"
#include "tests/page/page_runner.h"
#include "tests/request/ecb_host.h"

namespace {

// The engine as these built-ins see it: host lists and lookups through a
// DNS cache of its own, rates on a clock the test sets.
class NetHost : public testing_support::ScriptedRequestHost, public GFuncsHost {
 public:
  NetHost() { GFuncsHost::Register(this); }
  ~NetHost() { GFuncsHost::Withdraw(this); }

  void FindHost(const GStr& text, bool background, GStr& host_name, GStr& address) override {
    const refptr<DNSEntry> entry = cache.Find(text, background);
    host_name = entry->TrustedName();
    address = entry->address;
  }
  int MatchHostList(const GStr& list, const GStr& host) override {
    GHostList hosts;
    hosts.Parse(list.view());
    return hosts.Match(cache, host);
  }
  Rates& GetRates() override { return rates; }

  testing_support::TableResolver resolver;
  testing_support::TestDNSHost dns_host;
  DNSCache cache{resolver, dns_host};
  double now = 1000000;
  Rates rates{[this] { return now; }};
};

class NetTest : public testing_support::FuncTest {
 protected:
  NetTest() {
    engine_.resolver.AddName("host.example", {"192.0.2.10"});
    engine_.resolver.AddReverse("192.0.2.10", "host.example");
    engine_.resolver.AddName("www.example", {"192.0.2.20"});
    engine_.resolver.AddReverse("192.0.2.20", "www.example");
    // A reverse name whose own lookup leads elsewhere.
    engine_.resolver.AddReverse("192.0.2.30", "liar.example");
    engine_.resolver.AddName("liar.example", {"192.0.2.31"});
  }

  static std::string BytesOf(const ZenItem& item) { return std::string(item.GetCStr().view()); }

  NetHost engine_;
};

TEST_F(NetTest, LookupsGiveKnownNamesAndAddressesElseUndef) {
  Expect({
      {"dns_host2addr('localhost')", "string: 127.0.0.1"},
      {"dns_addr2host('127.0.0.1')", "string: localhost"},
      {"dns_host2addr(' host.example ')", "string: 192.0.2.10"},
      {"dns_addr2host('192.0.2.10')", "string: host.example"},
      // An address gives itself.
      {"dns_host2addr('192.0.2.99')", "string: 192.0.2.99"},
      {"typeof(dns_host2addr('nowhere.example'))", "string: undef"},
      {"typeof(dns_addr2host('192.0.2.99'))", "string: undef"},
      // A reverse name that does not lead back to the address is not trusted.
      {"typeof(dns_addr2host('192.0.2.30'))", "string: undef"},
  });
}

TEST_F(NetTest, BackgroundLookupsAnswerOnceTheHousekeepingResolved) {
  Expect({
      {"typeof(dns_addr2host('192.0.2.20', true))", "string: undef"},
      {"typeof(dns_host2addr('host.example', true))", "string: undef"},
  });
  EXPECT_GT(engine_.dns_host.wakes.load(), 0);
  engine_.cache.Resolve(engine_.cache.Find("192.0.2.20", true));
  engine_.cache.Resolve(engine_.cache.Find("host.example", true));
  Expect({
      {"dns_addr2host('192.0.2.20', true)", "string: www.example"},
      {"dns_host2addr('host.example', true)", "string: 192.0.2.10"},
  });
}

TEST_F(NetTest, AccessListsDecideByTheirFirstMatchingEntry) {
  struct Case {
    const char* host;
    const char* list;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", "!10.1.2.3, 10.0.0.0/8", false},
      {"10.1.2.3", "10.0.0.0/8; !10.1.2.3", true},
      {"10.1.2.3", "! 10.0.0.0/8, 10.1.2.3", false},
      {"192.0.2.7", "ALL", true},
      {"192.0.2.7", "all", true},
      // ALL takes IPv6 clients, no IPv4 network does (not even mask 0).
      {"::1", "ALL", true},
      {"::1", "10.0.0.0/8", false},
      {"2001:db8::1", "0.0.0.0/0", false},
      {"192.0.2.7", "", false},
      {"192.0.2.7", "10.0.0.0/8", false},
      // Below one mask bit: every address; above 31: the one address.
      {"192.0.2.7", "10.0.0.0/0", true},
      {"192.0.2.7", "10.0.0.0/-1", true},
      {"192.0.2.7", "192.0.2.8/33", false},
      {"192.0.2.8", "192.0.2.8/99", true},
      {"192.0.2.8", "192.0.2.0/255.255.255.0", true},
      {"192.0.2.8", "1.2.3.4/junk, 192.0.2.9", false},
      // Address prefixes and domain suffixes.
      {"10.1.2.3", "10.1.", true},
      {"10.11.2.3", "10.1.", false},
      {"www.example", ".example", true},
      {"www.example", ".EXAMPLE", true},
      {"www.example.org", ".example", false},
      {"192.0.2.20", ".example", true},
      {"192.0.2.30", ".example", false},
      {"www.example", "WWW.Example", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BytesOf(*Call("acl_match", {Text(c.host), Text(c.list)})), c.allowed ? "true" : "false")
        << c.host << " in " << c.list;
  }
}

TEST_F(NetTest, AccessListsOfEveryShapeGiveABool) {
  std::string list;
  while (list.size() < 1000000) list += "!10.9.9.9/99, 10.0.0.0/-1x, .a.example;";
  list += "192.0.2.7";
  EXPECT_EQ(BytesOf(*Call("acl_match", {Text("192.0.2.7"), Text(list)})), "true");
  EXPECT_EQ(BytesOf(*Call("acl_match", {Text("::1"), Text(list)})), "false");
}

TEST_F(NetTest, RatesAverageOverTheirPeriod) {
  Expect({
      {"avgrate('ctx', 'none', 60, 0)", "number: 0.000"},
      {"avgrate('ctx', 'none', 60)", "number: 0.000"},
  });
  EXPECT_EQ(engine_.rates.Count(), 0u);
  Expect({{"avgrate('ctx', 'hits', 60, 5)", "number: 5.000"}});
  engine_.now += 60;
  // (1 - 1/e) * 10 + 5/e.
  Expect({{"avgrate('ctx', 'hits', 60, 10)", "number: 8.161"}});
  // The same name over another period is another rate.
  Expect({{"avgrate('ctx', 'hits', 30)", "number: 0.000"}});
  Expect({{"avgrate('ctx', 'hits', 60, -1)", "number: 0.000"}});
  EXPECT_EQ(engine_.rates.Count(), 1u);
}

TEST_F(NetTest, APeriodBelowOneSecondCountsAsOne) {
  Expect({{"avgrate('ctx', 'odd', -5, 5)", "number: 5.000"}});
  engine_.now += 10;
  // Over one second: (1 - e^-10) * 10 / 10 + 5 * e^-10.
  Expect({{"avgrate('ctx', 'odd', -5, 10)", "number: 1.000"}});
  engine_.now += 10;
  Expect({{"avgrate('ctx', 'odd', -5, 10)", "number: 1.000"}});
}

TEST_F(NetTest, RatesStayBoundedByTheStoresCollection) {
  for (int i = 0; i < 100000; ++i) engine_.rates.Update("ctx", GStr::Printf("key%d", i), 1, 1, true);
  EXPECT_EQ(engine_.rates.Count(), 100000u);
  Expect({{"avgrate('ctx', 'key7', 1)", "number: 1.000"}});
  engine_.now += 3600;
  engine_.rates.GC();
  EXPECT_EQ(engine_.rates.Count(), 0u);
}

// The domain names below are written in Windows-1252: CTest runs these
// cases with FENNOR_ACP=1252.
class NetCp1252Test : public testing_support::CodePage1252<NetTest> {};

// Each row's result is what Python's "idna" codec (IDNA2003) gives for the
// same name; the texts are in the ANSI code page (Windows-1252). Null:
// the codec refuses the name.
TEST_F(NetCp1252Test, DomainNamesConvertAsIdna2003Does) {
  struct Case {
    const char* name;
    const char* input;
    const char* output;
  };
  const std::vector<Case> cases = {
      {"idn_encode", "b\xfc" "cher.example", "xn--bcher-kva.example"},
      {"idn_encode", "M\xdcNCHEN.de", "xn--mnchen-3ya.de"},
      // Where the newer processing would keep the sharp s.
      {"idn_encode", "stra\xdf" "e.de", "strasse.de"},
      {"idn_encode", "fa\xdf.de", "fass.de"},
      {"idn_encode", "www.EXAMPLE.com", "www.EXAMPLE.com"},
      {"idn_encode", "xn--mnchen-3ya.de", "xn--mnchen-3ya.de"},
      {"idn_encode", "caf\xe9", "xn--caf-dma"},
      {"idn_encode", "\xc5ngstr\xf6m.se", "xn--ngstrm-hua5l.se"},
      {"idn_encode", "www.\xe9x\xe4mple.fr", "www.xn--xmple-gra7a.fr"},
      {"idn_encode", "a\xad" "b.de", "ab.de"},
      {"idn_encode", "\x99.com", "tm.com"},
      {"idn_encode", "", ""},
      {"idn_decode", "xn--mnchen-3ya.de", "m\xfcnchen.de"},
      {"idn_decode", "xn--bcher-kva.example", "b\xfc" "cher.example"},
      {"idn_decode", "example.com", "example.com"},
      {"idn_decode", "xn--caf-dma", "caf\xe9"},
      {"idn_decode", "www.xn--xmple-rqa5d.fr", "www.\xe9x\xe0mple.fr"},
      {"idn_decode", "xn--ngstrm-hua5l.se", "\xe5ngstr\xf6m.se"},
      {"idn_decode", "", ""},
      // Names that do not come back as themselves, and broken Punycode.
      {"idn_decode", "xn--strae-oqa.de", nullptr},
      {"idn_decode", "xn--fa-hia.de", nullptr},
      {"idn_decode", "xn--zz", nullptr},
  };
  for (const Case& c : cases) {
    const refptr<GErrMsg> error = Failure(c.name, {Text(c.input)});
    if (!c.output) {
      ASSERT_TRUE(error) << c.name << " " << c.input;
      EXPECT_EQ(error->GetCode(), "W017") << c.input;
      continue;
    }
    ASSERT_FALSE(error) << c.name << " " << c.input << ": " << error->GetCode().c_str();
    const refptr<ZenItem> result = Call(c.name, Text(c.input));
    EXPECT_EQ(result->Type(), ZEN_STRING) << c.input;
    EXPECT_EQ(BytesOf(*result), c.output) << c.name << " " << c.input;
  }
}

TEST_F(NetTest, RefusedAndOverlongNamesFailWithTheConversionsError) {
  struct Case {
    const char* name;
    std::string input;
    const char* winfunc;
  };
  const std::vector<Case> cases = {
      {"idn_encode", std::string(64, 'a') + "\xe9.de", "IdnToAscii"},
      {"idn_encode", std::string(64, 'a') + ".de", "IdnToAscii"},
      {"idn_encode", std::string(300, 'a'), "IdnToAscii"},
      {"idn_encode", std::string(1 << 20, 'a'), "IdnToAscii"},
      {"idn_decode", std::string(300, 'a'), "IdnToUnicode"},
      {"idn_decode", "xn--" + std::string(70, 'a'), "IdnToUnicode"},
  };
  for (const Case& c : cases) {
    const refptr<GErrMsg> error = Failure(c.name, {Text(c.input)});
    ASSERT_TRUE(error) << c.name << " of " << c.input.size();
    EXPECT_EQ(error->GetCode(), "W017");
    EXPECT_EQ(error->GetParam("winfunc")->GetCStr(), c.winfunc);
    EXPECT_EQ(error->GetParam("resultcode")->GetCStr(), "0x7B");
    EXPECT_EQ(error->GetParam("description")->GetCStr(), Win32ErrorText(123));
  }
}

}  // namespace

namespace {

// The engine's own answers: its DNS cache holds localhost from the start,
// and a thread that keeps a list parsed still matches every host against
// it, and every list for itself.
TEST(NetInPages, TheEngineAnswersFromItsCacheAndItsLists) {
  testing_support::PageRunner runner;
  const testing_support::PageRun run = runner.RunText(
      "${dns_host2addr('localhost')} ${dns_addr2host('127.0.0.1')} ${dns_host2addr('192.0.2.1', true)}"
      " ${acl_match('10.1.2.3', '10.0.0.0/8')} ${acl_match('192.0.2.1', '10.0.0.0/8')}"
      " ${acl_match('192.0.2.1', '!10.0.0.0/8, ALL')} ${acl_match('10.1.2.3', '!10.0.0.0/8, ALL')}"
      " ${acl_match('10.1.2.3', '10.0.0.0/8')}");
  EXPECT_EQ(run.Outcome(), "127.0.0.1 localhost 192.0.2.1 true false true false true");
}

}  // namespace
