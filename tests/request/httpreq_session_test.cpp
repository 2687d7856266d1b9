// The request's session binding from its cookie and Basic credentials, the
// session cookie it sends, the language and charset it chooses once, and
// its description.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/base/codecs.h"
#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "common/request/session.h"
#include "tests/gstr_print.h"
#include "tests/request/request_fixture.h"

namespace {

using testing_support::EcbHost;
using testing_support::RequestTest;

// A date in the past makes the browser drop the cookie. The position of this suffix depends on the
// route: it stands before "; path=/" when InitSession rejects a cookie, and after it when
// SetSession is given no session.
constexpr const char kExpired[] = "; expires=Thu, 01 Jan 1970 00:00:00 GMT";

// A request that records the credentials it is asked to log in with.
class RecordingRequest : public GHttpRequest {
 public:
  using GHttpRequest::GHttpRequest;
  // Returning false reports a failed login, so the tests see what was passed without needing a
  // user to exist.
  bool Login(const GStr& user, const GStr& password) override {
    logins.emplace_back(user.c_str(), password.c_str());
    return false;
  }
  std::vector<std::pair<std::string, std::string>> logins;
};

// Bound plays the start of a request: it builds a host with the given headers and lets InitSession
// choose the session. The tests then compare that session with one created through Manager, and
// read the answer to the browser through SetCookie.
class SessionBindingTest : public RequestTest {
 protected:
  GSessionManager& Manager() { return *engine_->GetSessionManager(); }

  void TearDown() override {
    // Bound leaves its last request as the thread's current one, so it is cleared here before the
    // base fixture shuts down.
    GThread::Current(true)->SetRequest(nullptr);
    RequestTest::TearDown();
  }

  // A request over a fresh server with these raw header lines, the
  // thread's current request, bound by InitSession.
  refptr<RecordingRequest> Bound(const std::string& raw) {
    // Each call destroys the host of the call before, so a test should work only with the request
    // it bound last.
    server_ = std::make_unique<EcbHost>(engine_.get());
    server_->SetVariable("ALL_RAW", raw);
    refptr<RecordingRequest> request = new RecordingRequest(server_->Block(), GThread::Current(true));
    GThread::Current(true)->SetRequest(request.get());
    // The headers must be read first, because InitSession finds the cookie and the credentials in
    // them.
    request->ReadHeaders();
    request->InitSession();
    return request;
  }
  static std::string SetCookie(GHttpRequest& request) {
    const GStr* value = request.ResponseHeaders().GetValue("Set-Cookie");
    return value ? value->c_str() : "(none)";
  }

  std::unique_ptr<EcbHost> server_;
};

TEST_F(SessionBindingTest, TheCookieBindsItsSessionOrIsExpired) {
  const refptr<GSession> session = Manager().Create(nullptr, 0);
  GStr upper_token = session->GetToken();
  upper_token.MakeUpper();
  const std::string id = session->GetId().c_str();
  const std::string token = session->GetToken().c_str();
  // A cookie value is the session's id followed directly by its token, and both must match, with
  // the case of the token's letters ignored. A right id with a wrong token fails, and so does a
  // right token behind a wrong id. A rejected value is sent back unchanged in the expired cookie.
  const struct {
    std::string value;
    bool binds;
  } cases[] = {
      {id + token, true},
      {id + upper_token.c_str(), true},
      {id, false},
      {id.substr(0, 14), false},
      {id + "000000000000000", false},
      {"000000000000000" + token, false},
  };
  for (const auto& c : cases) {
    const refptr<RecordingRequest> request = Bound("Cookie: SESSION=" + c.value + "\r\n");
    // A rejected cookie still leaves the request with a session, recognised by its empty id, so
    // callers need not expect null.
    const refptr<GSession> bound = request->GetSession();
    ASSERT_TRUE(bound) << c.value;
    if (c.binds) {
      EXPECT_EQ(bound.get(), session.get()) << c.value;
      EXPECT_EQ(SetCookie(*request), "(none)") << c.value;
    } else {
      EXPECT_TRUE(bound->GetId().IsEmpty()) << "an anonymous session of its own: " << c.value;
      EXPECT_EQ(SetCookie(*request), "SESSION=" + c.value + kExpired + "; path=/") << c.value;
    }
    EXPECT_TRUE(request->logins.empty());
  }
}

TEST_F(SessionBindingTest, OnlyTheWholeCookieKeepsASessionAlive) {
  // Requests every 50 s for 500 s against sessions of a one-minute timeout:
  // only those carrying the session's token keep it from expiring or count.
  constexpr int kRequests = 10;
  // The interval is shorter than the 60-second timeout, so one request that counts is enough to
  // carry the session to the next. Without any, it has been idle for 500 seconds at the end.
  constexpr int64_t kInterval = 50;
  const struct {
    const char* name;
    std::string (*cookie)(const std::string& id, const std::string& token);
    bool alive;
  } cases[] = {
      {"id and token", [](const std::string& id, const std::string& token) { return id + token; }, true},
      {"id alone", [](const std::string& id, const std::string&) { return id; }, false},
      {"a wrong token", [](const std::string& id, const std::string& token) { return id + std::string(token.size(), '0'); }, false},
      {"the token's last digit changed",
       [](const std::string& id, const std::string& token) {
         // A final f becomes e and any other digit becomes f, so a token that happens to end in f
         // is changed as well.
         return id + token.substr(0, token.size() - 1) + (token.back() == 'f' ? 'e' : 'f');
       },
       false},
      {"the token's first fifteen digits",
       [](const std::string& id, const std::string& token) { return id + token.substr(0, 15); }, false},
  };
  for (const auto& c : cases) {
    // The case before left the clock 500 seconds ahead, so it is set back before the new session
    // is created.
    global_->SetNow(kBase);
    const refptr<GSession> session = Manager().Create(nullptr, 1);
    const uint32_t requests = session->GetRequestCount();
    const std::string cookie = c.cookie(session->GetId().c_str(), session->GetToken().c_str());
    for (int i = 1; i <= kRequests; ++i) {
      global_->SetNow(kBase + i * kInterval);
      const refptr<RecordingRequest> request = Bound("Cookie: SESSION=" + cookie + "\r\n");
      EXPECT_EQ(request->GetSession().get() == session.get(), c.alive) << c.name << ", request " << i;
    }
    // A session kept alive was last used at kBase + 500 and has counted 10 more requests. For the
    // others both values stay as they were at creation, which shows that a rejected cookie does
    // not touch the session its id names.
    EXPECT_EQ(session->GetLastUsed(), c.alive ? kBase + kRequests * kInterval : kBase) << c.name;
    EXPECT_EQ(session->GetRequestCount(), requests + (c.alive ? kRequests : 0)) << c.name;
    EXPECT_EQ(session->IsExpired(), !c.alive) << c.name;
    // Expire returns how many sessions it destroyed: none for the live session, one for the
    // others.
    EXPECT_EQ(Manager().Expire(1), c.alive ? 0 : 1) << c.name;
    EXPECT_NE(session->IsDestroyed(), c.alive) << c.name;
    // The live session is still registered here, so it is removed to keep it out of the next
    // case's count.
    Manager().Destroy(session->GetId());
  }
}

TEST_F(SessionBindingTest, TheCookieNameIsAParameter) {
  UseParams({{"session_cookie", "SID"}});
  // UseParams only supplies the values. InitParameters has to run before a request is bound for
  // them to take effect.
  global_->InitParameters();
  const refptr<GSession> session = Manager().Create(nullptr, 0);
  const std::string value = std::string(session->GetId().c_str()) + session->GetToken().c_str();
  // Under the new name a valid value in the SESSION cookie is ignored, and the request gets an
  // anonymous session. The expired cookie below uses the configured name as well.
  EXPECT_EQ(Bound("Cookie: SESSION=" + value + "\r\n")->GetSession()->GetId(), "");
  EXPECT_EQ(Bound("Cookie: SID=" + value + "\r\n")->GetSession().get(), session.get());
  EXPECT_EQ(SetCookie(*Bound("Cookie: SID=stale\r\n")), std::string("SID=stale") + kExpired + "; path=/");
}

TEST_F(SessionBindingTest, AnExpiredCookieNeverCarriesALineBreak) {
  server_ = std::make_unique<EcbHost>(engine_.get());
  const refptr<GHttpRequest> request = Make(*server_);
  // The header is set directly because in raw header text the line break would end the Cookie
  // line. Sent back in Set-Cookie, such a value would begin a header line of its own, so no cookie
  // is sent at all.
  request->RequestHeaders().Set("Cookie", "SESSION=abc\r\nX-Evil: 1");
  request->InitSession();
  EXPECT_EQ(SetCookie(*request), "(none)");
  EXPECT_TRUE(request->GetSession()->GetId().IsEmpty());
}

TEST_F(SessionBindingTest, BasicCredentialsAreSplitAtTheFirstColon) {
  const auto basic = [](const std::string& text) {
    return "Basic " + std::string(Base64Encode(text.data(), text.size(), false).c_str());
  };
  const std::string long_user(300, 'u');
  const std::string longest = std::string(250, 'u') + ":pass";
  // Text without a colon is all user name, and later colons belong to the password. The 255
  // characters of the longest text are still split, but a user name of 300 gives two empty
  // strings, as do missing or undecodable credentials. Login is still called once in those cases.
  // The scheme is compared with its case, so "basic" does not reach Login, nor does Bearer.
  const struct {
    std::string header;
    std::vector<std::pair<std::string, std::string>> logins;
  } cases[] = {
      {basic("ann:secret"), {{"ann", "secret"}}},
      {basic("ann"), {{"ann", ""}}},
      {basic("a:b:c"), {{"a", "b:c"}}},
      {basic(longest), {{std::string(250, 'u'), "pass"}}},
      {basic(long_user), {{"", ""}}},
      {"Basic", {{"", ""}}},
      {"Basic ***", {{"", ""}}},
      {"basic " + basic("ann:secret").substr(6), {}},
      {"Bearer abc", {}},
  };
  for (const auto& c : cases) {
    const refptr<RecordingRequest> request = Bound("Authorization: " + c.header + "\r\n");
    EXPECT_EQ(request->logins, c.logins) << c.header;
  }
}

TEST_F(SessionBindingTest, TheSessionCookieCarriesItsFlags) {
  const refptr<GSession> session = Manager().Create(nullptr, 0);
  const std::string value = std::string("SESSION=") + session->GetId().c_str() + session->GetToken().c_str() +
                            "; path=/";
  // An unset parameter gives "; HttpOnly", while an empty one gives no flags at all. A value that
  // lacks the leading "; " gets it added, and $dom is replaced by the variable's text.
  const struct {
    const char* flags;  // null: the parameter is not set
    std::string expected;
  } cases[] = {
      {nullptr, value + "; HttpOnly"},
      {"", value},
      {"; Secure", value + "; Secure"},
      {"Secure; HttpOnly", value + "; Secure; HttpOnly"},
      {"; Domain=$dom", value + "; Domain=example.org"},
  };
  for (const auto& c : cases) {
    if (c.flags) {
      UseParams({{"session_cookie_flags", c.flags}});
    } else {
      // This takes away the flags of an earlier case, so that unset really means unset.
      UseParams({});
    }
    global_->InitParameters();
    const refptr<RecordingRequest> request = Bound("");
    // The variable has to be in a scope on the stack before SetSession builds the cookie, or $dom
    // would have nothing to take its text from.
    refptr<GScope> scope = new GScope("page", "", false, false);
    scope->SetVar("dom", ZenItem::String("example.org").get());
    request->PushScope(scope.get());
    const refptr<GSession> previous = request->SetSession(session.get(), true);
    EXPECT_TRUE(previous->GetId().IsEmpty()) << "the anonymous session it had";
    EXPECT_EQ(SetCookie(*request), c.expected) << (c.flags ? c.flags : "(unset)");
    EXPECT_EQ(request->GetSession().get(), session.get());
    request->PopScope();
  }
}

// SetSession with null returns the session the request had but does not unbind it. Only the
// browser's cookie is emptied and expired, so GetSession stays usable afterwards.
TEST_F(SessionBindingTest, WithoutASessionTheCookieIsExpiredAndTheSessionKept) {
  const refptr<RecordingRequest> request = Bound("");
  const refptr<GSession> anonymous = request->GetSession();
  EXPECT_EQ(request->SetSession(nullptr, true).get(), anonymous.get());
  EXPECT_EQ(request->GetSession().get(), anonymous.get());
  EXPECT_EQ(SetCookie(*request), std::string("SESSION=; path=/") + kExpired);
}

TEST_F(SessionBindingTest, SetSessionReplacesTheLowestSessionScope) {
  const refptr<GSession> session = Manager().Create(nullptr, 0);
  const refptr<RecordingRequest> request = Bound("");
  // These references keep both old scopes alive after the replacement, so the pointer comparisons
  // below cannot be fooled by a new scope at a reused address.
  const refptr<GScope> old_low = new GScope("session", "", true, false);
  const refptr<GScope> old_high = new GScope("session", "", false, false);
  request->PushScope(old_low.get());
  request->PushScope(old_high.get());
  request->SetSession(session.get(), false);
  EXPECT_NE(request->ScopeAt(0), old_low.get());
  EXPECT_TRUE(request->ScopeAt(0)->IsStrict()) << "the replaced scope's strict flag";
  EXPECT_EQ(request->ScopeAt(1), old_high.get());
  // The variable goes into the new session's own scope, which now sits at the bottom. A
  // "session::" lookup takes the topmost scope of that name, so the variable shows only once
  // old_high is popped.
  session->GetScope(false, false)->SetVar("seen", ZenItem::String("yes").get());
  EXPECT_EQ(request->GetVariable("session::seen", -1), nullptr) << "the topmost session scope is the old one";
  request->PopScope();
  EXPECT_EQ(request->GetVariable("session::seen", 1)->GetCStr(), "yes");
  request->PopScope();
}

TEST_F(SessionBindingTest, TheLanguageComesFromTheFirstSourceThatHasOne) {
  // A language is cut to two letters and lowercased: "deu" gives de and "FR;q=1" gives fr, while
  // "x" and "*" count as no language and end at en. With a list of accepted languages, a choice
  // not in it gives way to the first entry, so de against "sv, en" becomes sv. The list is
  // searched as text, which is why "english" admits en.
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> params;
    std::string headers;
    const char* session_language;  // null: none
    const char* given;             // null: none
    const char* expected;
  } cases[] = {
      {"header", {}, "Accept-Language: de-CH,de;q=0.9\r\n", nullptr, nullptr, "de"},
      {"header up to ;", {}, "Accept-Language: FR;q=1\r\n", nullptr, nullptr, "fr"},
      {"one letter", {}, "Cookie: LANGUAGE=x\r\n", nullptr, nullptr, "en"},
      {"cookie before header", {}, "Cookie: LANGUAGE=it\r\nAccept-Language: de\r\n", nullptr, nullptr, "it"},
      {"parameter before header", {{"language", "nl"}}, "Accept-Language: de\r\n", nullptr, nullptr, "nl"},
      {"session first", {{"language", "nl"}}, "Cookie: LANGUAGE=it\r\n", "pt", nullptr, "pt"},
      {"nothing", {}, "", nullptr, nullptr, "en"},
      {"not letters", {}, "Accept-Language: *\r\n", nullptr, nullptr, "en"},
      {"three letters", {}, "Accept-Language: deu\r\n", nullptr, nullptr, "de"},
      {"given", {}, "Accept-Language: de\r\n", nullptr, "ES", "es"},
      {"accepted", {{"accepted_languages", "sv, en"}}, "", nullptr, "de", "sv"},
      {"accepted substring", {{"accepted_languages", "english"}}, "", nullptr, "en", "en"},
      {"nothing useful accepted", {{"accepted_languages", "1x, en"}}, "", nullptr, "de", "en"},
  };
  for (const auto& c : cases) {
    UseParams(c.params);
    global_->InitParameters();
    const refptr<RecordingRequest> request = Bound(c.headers);
    if (c.session_language) {
      request->GetSession()->GetScope(false, false)->SetVar("language", ZenItem::String(c.session_language).get());
    }
    const GStr given = c.given ? c.given : "";
    // No given language is passed as a null pointer, not as an empty string.
    EXPECT_EQ(request->GetLanguage(c.given ? &given : nullptr), c.expected) << c.label;
  }
}

TEST_F(SessionBindingTest, TheLanguageAndCharsetAreChosenOnce) {
  UseParams({{"charset_header", "iso-8859-1"}});
  global_->InitParameters();
  const refptr<RecordingRequest> request = Bound("Accept-Language: de\r\n");
  // The session's charset differs from the parameter's, so the check below can tell which of them
  // won.
  request->GetSession()->GetScope(false, false)->SetVar("charset_header", ZenItem::String("utf-8").get());
  EXPECT_EQ(request->GetLanguage(), "de");
  // The header changes after the first call has settled the language, so only a cached value can
  // still be de. SetLanguage does replace it.
  request->RequestHeaders().Set("Accept-Language", "fr");
  EXPECT_EQ(request->GetLanguage(), "de") << "cached";
  request->SetLanguage("it");
  EXPECT_EQ(request->GetLanguage(), "it");
  EXPECT_EQ(request->GetCharsetHeader(), "utf-8") << "the session's charset first";
  // This new request has an anonymous session without the variable, so the parameter decides. With
  // neither set, the charset is empty.
  EXPECT_EQ(Bound("")->GetCharsetHeader(), "iso-8859-1");
  UseParams({});
  global_->InitParameters();
  EXPECT_EQ(Bound("")->GetCharsetHeader(), "");
}

TEST_F(SessionBindingTest, TheDescriptionNamesSessionAndIdentity) {
  const refptr<GSession> session = Manager().Create(nullptr, 0);
  const refptr<RecordingRequest> request =
      Bound("Cookie: SESSION=" + std::string(session->GetId().c_str()) + session->GetToken().c_str() + "\r\n");
  refptr<ZenItem> info = request->GetInfo();
  EXPECT_EQ(info->GetNamedItem("session_id")->GetCStr(), session->GetId());
  const refptr<ZenItem> userid = info->GetNamedItem("userid");
  EXPECT_TRUE(!userid || userid->Type() == ZEN_UNDEF) << "undef without an identity";
  EXPECT_EQ(info->GetNamedItem("method")->GetCStr(), request->GetMethod());
  EXPECT_TRUE(info->GetNamedItem("threadid"));
  const refptr<IdentityNode> ann = new IdentityNode(5, "ann", "", "user", false);
  // Called with an argument, GetIdentity installs that identity and returns the one it replaces,
  // here null. Passing null therefore removes ann and returns her node, while the call without an
  // argument only reads.
  EXPECT_EQ(request->GetIdentity(ann.get()).get(), nullptr);
  // The description is fetched again, since the first one was made before the identity was set.
  info = request->GetInfo();
  EXPECT_EQ(info->GetNamedItem("userid")->AsNumber(), 5);
  EXPECT_EQ(info->GetNamedItem("username")->GetCStr(), "ann");
  EXPECT_EQ(request->GetIdentity(nullptr).get(), ann.get());
  EXPECT_EQ(request->GetIdentity(), nullptr);
}

}  // namespace
