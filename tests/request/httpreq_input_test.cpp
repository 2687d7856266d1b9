// The request's headers from the server, the client address a trusted
// proxy forwards, cookies and query texts.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/page/scope.h"
#include "tests/gstr_print.h"
#include "tests/request/request_fixture.h"

namespace {

using testing_support::EcbHost;
using testing_support::RequestTest;

// The tests give a scripted server its variables, build a request over it and then ask the request
// what it made of them. WithHeaders sets the sender's address and leaves the rest to
// MakeWithHeaders, so both are in place when the headers are read. Engine parameters such as
// reverse_proxy and the host names come earlier still, because reading the headers already settles
// the remote host. The query test needs no headers and parses its texts into a scope of its own.
class RequestInputTest : public RequestTest {
 protected:
  // A request whose raw headers are raw, from REMOTE_ADDR remote, headers
  // read.
  refptr<GHttpRequest> WithHeaders(EcbHost& server, const std::string& raw, const char* remote = "192.0.2.1") {
    server.SetVariable("REMOTE_ADDR", remote);
    return MakeWithHeaders(server, raw);
  }
};

// Raw headers of 511 bytes just miss the first try, since the ending null needs a place too. The
// Pad row reaches that edge: 27 bytes of other text and 484 letters.
TEST_F(RequestInputTest, ReadsTheRawHeadersAskingFor511BytesFirst) {
  const struct {
    const char* label;
    std::string raw;
    bool asked_again;  // with the size the server named
  } cases[] = {
      {"short", "Host: x\r\nAccept: */*\r\n", false},
      {"511 bytes", "Host: x\r\nAccept: */*\r\nPad: " + std::string(511 - 27, 'p'), true},
      {"one megabyte", "Host: x\r\nBig: " + std::string(1 << 20, 'b') + "\r\nAccept: */*\r\n", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> expected = {"ALL_RAW/511"};
    // The second try asks for the length plus one for the null, so 511 bytes give "ALL_RAW/512"
    // after "ALL_RAW/511".
    if (c.asked_again) expected.push_back("ALL_RAW/" + std::to_string(c.raw.size() + 1));
    EcbHost server;
    const refptr<GHttpRequest> request = WithHeaders(server, c.raw);
    std::vector<std::string> asked;
    // The request asks for other variables as well. Comparing the filtered list also proves that a
    // short text is not fetched twice.
    for (const std::string& name : server.VariablesAsked()) {
      if (name.starts_with("ALL_RAW")) asked.push_back(name);
    }
    EXPECT_EQ(asked, expected) << c.label;
    EXPECT_EQ(*request->GetRequestHeader("host"), "x") << c.label;
    // In the megabyte row Accept stands behind the big header, so finding it shows that the second
    // read brought the whole text.
    EXPECT_EQ(*request->GetRequestHeader("ACCEPT"), "*/*") << c.label;
  }
}

// The second row differs from the first in the case of its letters, and that alone turns both
// flags off, although header names are found in any case.
TEST_F(RequestInputTest, NotesTrident6AndTrailersComparedWithCase) {
  const struct {
    const char* raw;
    bool trident6;
    bool trailers;
  } cases[] = {
      {"User-Agent: Mozilla/5.0 (Trident/6.0)\r\nTE: trailers, deflate\r\n", true, true},
      {"User-Agent: trident/6.0\r\nTE: Trailers\r\n", false, false},
      {"Host: x\r\n", false, false},
  };
  for (const auto& c : cases) {
    EcbHost server;
    const refptr<GHttpRequest> request = WithHeaders(server, c.raw);
    EXPECT_EQ(request->IsTrident6(), c.trident6) << c.raw;
    EXPECT_EQ(request->AcceptsTrailers(), c.trailers) << c.raw;
  }
}

TEST_F(RequestInputTest, CookiesBecomePseudoHeadersAndTheCookieHeaderIsRemoved) {
  EcbHost server;
  // A piece is split at its first "=", so c keeps "x=y"; b has no "=" and gives no cookie; the
  // extra blank before d is not part of its name.
  const refptr<GHttpRequest> request = WithHeaders(server, "Cookie: a=1; b; c=x=y;  d=%41+\r\n");
  ASSERT_TRUE(request->GetCookie("A"));
  EXPECT_EQ(*request->GetCookie("A"), "1");
  EXPECT_EQ(*request->GetCookie("c"), "x=y");
  EXPECT_EQ(*request->GetCookie("d"), "%41+") << "values are not decoded";
  EXPECT_EQ(request->GetCookie("b"), nullptr);
  // A lookup no longer finds the removed header, while IsSet still tells that it was there. Code
  // that needs a cookie has to use GetCookie or the "w-cookie-" name.
  EXPECT_EQ(request->GetRequestHeader("Cookie"), nullptr);
  EXPECT_TRUE(request->RequestHeaders().IsSet("Cookie")) << "remembered as removed";
  EXPECT_EQ(*request->GetRequestHeader("w-cookie-a"), "1");

  EcbHost none;
  EXPECT_EQ(WithHeaders(none, "Host: x\r\n")->GetCookie("a"), nullptr);
}

TEST_F(RequestInputTest, TenThousandCookies) {
  std::string cookies = "Cookie: ";
  for (int i = 0; i < 10000; ++i) cookies += "k" + std::to_string(i) + "=" + std::to_string(i) + "; ";
  EcbHost server;
  const refptr<GHttpRequest> request = WithHeaders(server, cookies + "\r\n");
  EXPECT_EQ(*request->GetCookie("K9999"), "9999");
  EXPECT_EQ(*request->GetCookie("k0"), "0");
  // Exactly the cookies count: neither the removed Cookie header nor the empty piece after the
  // last "; " adds an entry.
  EXPECT_EQ(request->RequestHeaders().Count(), 10000u);
}

TEST_F(RequestInputTest, TakesTheClientAddressOfATrustedProxyWalkingFromTheRight) {
  const struct {
    const char* label;
    const char* reverse_proxy;  // null: unset
    const char* remote;
    const char* forwarded;
    const char* host;
  } cases[] = {
      {"hop trusted too", "192.0.2.1, 192.168.1.1", "192.0.2.1", "10.0.0.5, 192.168.1.1", "10.0.0.5"},
      {"hop not trusted", "192.0.2.1", "192.0.2.1", "10.0.0.5, 192.168.1.1", "192.168.1.1"},
      {"no reverse_proxy", nullptr, "192.0.2.1", "10.0.0.5", "192.0.2.1"},
      {"sender not trusted", "192.0.2.9", "192.0.2.1", "10.0.0.5", "192.0.2.1"},
      {"denying entry decides too", "!192.0.2.1", "192.0.2.1", "10.0.0.5", "10.0.0.5"},
      {"every entry trusted", "192.0.2.1, 10.0.0.5", "192.0.2.1", " 10.0.0.5 ", "192.0.2.1"},
      {"IPv6 client", "192.0.2.1", "192.0.2.1", "2001:db8::7", "2001:db8::7"},
      {"name refused", "192.0.2.1", "192.0.2.1", "evil.example, 10.0.0.5", "10.0.0.5"},
      {"text refused", "192.0.2.1", "192.0.2.1", "<script>", "192.0.2.1"},
      {"refused after a trusted hop", "192.0.2.1, 192.168.1.1", "192.0.2.1", "x y, 192.168.1.1", "192.168.1.1"},
      {"port refused", "192.0.2.1", "192.0.2.1", "10.0.0.5:8080", "192.0.2.1"},
  };
  for (const auto& c : cases) {
    if (c.reverse_proxy) {
      UseParams({{"reverse_proxy", c.reverse_proxy}});
    } else {
      UseParams({});
    }
    EcbHost server;
    const refptr<GHttpRequest> request =
        WithHeaders(server, std::string("X-Forwarded-For: ") + c.forwarded + "\r\n", c.remote);
    EXPECT_EQ(request->GetRemoteHost(), c.host) << c.label;
  }
}

TEST_F(RequestInputTest, LooksTheForwardedClientUpWhenHostNameLookupsAreOn) {
  UseParams({{"reverse_proxy", "192.0.2.1"}, {"enable_hostname_lookups", "1"}});
  engine_->SetHostName("192.0.2.1", "proxy.example");
  engine_->SetHostName("10.0.0.5", "client.example");
  EcbHost server;
  const refptr<GHttpRequest> request = WithHeaders(server, "X-Forwarded-For: 10.0.0.5\r\n");
  // With lookups on, the sender is known by its name when the list is checked, so an entry with
  // its address no longer matches and the forwarded address is ignored.
  EXPECT_EQ(request->GetRemoteHost(), "proxy.example") << "the proxy's name does not match the list";

  UseParams({{"reverse_proxy", "proxy.example"}, {"enable_hostname_lookups", "1"}});
  EcbHost named;
  EXPECT_EQ(WithHeaders(named, "X-Forwarded-For: 10.0.0.5\r\n")->GetRemoteHost(), "client.example");
}

// The result counts the stored pairs. Names are decoded like values, so "n%61me" becomes "name",
// and a piece without "=" is stored with an empty text. An empty piece ends the parsing: "&a=1"
// stores nothing.
TEST_F(RequestInputTest, ParseQueryStoresDecodedPairsUpToTheFirstEmptyPiece) {
  const struct {
    const char* text;
    int stored;
    std::vector<std::pair<const char*, const char*>> values;
  } cases[] = {
      {"a=1&&b=2", 1, {{"a", "1"}}},
      {"a=1&b=x+y%21", 2, {{"a", "1"}, {"b", "x y!"}}},
      {"flag&c=", 2, {{"flag", ""}, {"c", ""}}},
      {"n%61me=v=w&", 1, {{"name", "v=w"}}},
      {"&a=1", 0, {}},
      {"", 0, {}},
  };
  for (const auto& c : cases) {
    EcbHost server;
    const refptr<GHttpRequest> request = Make(server);
    const refptr<GScope> scope = new GScope("input", "", false, false);
    EXPECT_EQ(request->ParseQuery(scope.get(), c.text), c.stored) << c.text;
    for (const auto& [name, value] : c.values) {
      const refptr<ZenItem> item = scope->GetVar(name, -1);
      ASSERT_TRUE(item) << c.text << " " << name;
      EXPECT_EQ(item->GetCStr(), value) << c.text;
    }
    // This matters for the first row alone, where b stands behind the empty piece; for the other
    // texts the second operand is false.
    EXPECT_FALSE(scope->GetVar("b", -1) && std::string(c.text) == "a=1&&b=2");
  }
}

}  // namespace
