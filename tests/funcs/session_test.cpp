// The session, cookie and saved-URL built-ins over scripted requests: ids
// and tokens, the session cookie on the wire, attaching with and without
// touching, destroying one's own session, lists, descriptions, expiry,
// cookies set and read, and URLs saved in the session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/request/session.h"
#include "tests/funcs/request_funcs_fixture.h"

namespace {

using testing_support::RequestFuncTest;
using testing_support::GetInput;

class SessionFuncTest : public RequestFuncTest {
 protected:
  // The text of a string outcome ("string: x" gives "x").
  std::string Text(const std::string& expression) {
    const std::string outcome = Eval(expression);
    EXPECT_EQ(outcome.substr(0, 8), "string: ") << expression << " gave " << outcome;
    return outcome.size() > 8 ? outcome.substr(8) : std::string();
  }

  GSessionManager& Sessions() { return *engine_->GetSessionManager(); }
};

TEST_F(SessionFuncTest, ACreatedSessionHasItsIdTokenAndCookie) {
  Serve();
  EXPECT_EQ(Eval("session_curid()"), "undef: ");
  EXPECT_EQ(Eval("session_info()"), "undef: ");
  const std::string id = Text("session_create('')");
  ASSERT_EQ(id.size(), 15u);
  EXPECT_EQ(Text("session_curid()"), id);
  const std::string cookie = Text("session_curid(1 == 1)");
  const refptr<GSession> session = Sessions().Find(id.c_str(), GSessionManager::kLookUp);
  ASSERT_TRUE(session);
  EXPECT_EQ(cookie, id + session->GetToken().c_str());
  EXPECT_EQ(Eval("http_write('x')"), "bool: true");
  const std::string answer = Answer();
  EXPECT_NE(answer.find("Set-Cookie: SESSION=" + cookie + "; path=/; HttpOnly\r\n"), std::string::npos) << answer;
}

// The next request finds the session by its cookie, as the request layer
// binds it.
TEST_F(SessionFuncTest, TheNextRequestFindsTheSessionByItsCookie) {
  Serve();
  Text("session_create('')");
  const std::string cookie = Text("session_curid(1 == 1)");
  GHttpRequest& next = Serve(GetInput("", "Cookie: other=1; SESSION=" + cookie + "\r\n"));
  next.InitSession();
  EXPECT_EQ(Text("session_curid(1 == 1)"), cookie);
}

TEST_F(SessionFuncTest, AnUnknownLoginMakesASessionWithoutUser) {
  Serve();
  const std::string id = Text("session_create('nobody-here', 5, 1 == 0)");
  const struct {
    std::string expression;
    std::string outcome;
  } cases[] = {
      {"session_info().id", "string: " + id},
      {"typeof(session_info().user)", "string: undef"},
      {"session_info().timeout_mins", "number: 5"},
      {"session_info().expired", "bool: false"},
      {"typeof(session_info('" + id + "').created)", "string: datetime"},
      {"session_info('" + id + "').id", "string: " + id},
      {"session_info('nosuchsession00')", "undef: "},
      {"session_listbyuser('')", "list: ((string)" + id + ")"},
      {"session_listbyuser('NOBODY-HERE')", "list: ()"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.expression), c.outcome) << c.expression;
  EXPECT_EQ(Answer().find("Set-Cookie"), std::string::npos) << "no cookie asked for";
}

TEST_F(SessionFuncTest, WithoutATimeoutTheParameterGivesIt) {
  UseParams({{"session_timeout", "42"}});
  Serve();
  Text("session_create('')");
  EXPECT_EQ(Eval("session_info().timeout_mins"), "number: 42");
}

// Attaching finds a session by its first 15 characters; without touch it
// leaves the last use and the request count alone; renew makes it new.
TEST_F(SessionFuncTest, AttachFindsByIdAndTouchesOnlyWhenAsked) {
  Serve();
  const std::string id = Text("session_create('', 0, 1 == 0)");
  const refptr<GSession> session = Sessions().Find(id.c_str(), GSessionManager::kLookUp);
  ASSERT_TRUE(session);
  const uint32_t count = session->GetRequestCount();
  Serve();
  EXPECT_EQ(Eval("session_attach('" + id + "', 1 == 0, 1 == 0, 1 == 0)"), "bool: true");
  EXPECT_EQ(Text("session_curid()"), id);
  EXPECT_EQ(session->GetRequestCount(), count);
  EXPECT_EQ(Eval("session_attach('" + id + "WRONGTOKEN', 1 == 0, 1 == 1, 1 == 0)"), "bool: true");
  EXPECT_EQ(session->GetRequestCount(), count + 1);
  session->SetChanged(false);
  EXPECT_EQ(Eval("session_attach('" + id + "', 1 == 1, 1 == 0, 1 == 0)"), "bool: true");
  EXPECT_TRUE(session->IsChanged());
  EXPECT_EQ(Eval("session_attach('nosuchsession00')"), "bool: false");
  EXPECT_EQ(Text("session_curid()"), id) << "a failed attach keeps the session";
}

// Destroying: the own session only on an exact id; with the token
// appended the session goes but stays bound; the list form counts.
TEST_F(SessionFuncTest, DestroyUnbindsOnlyTheOwnExactId) {
  Serve();
  const std::string first = Text("session_create('', 0, 1 == 0)");
  const std::string second = Text("session_create('', 0, 1 == 0)");
  const std::string token = Text("session_curid(1 == 1)").substr(15);
  EXPECT_EQ(Eval("session_destroy('" + second + token + "', 1 == 0)"), "bool: true");
  EXPECT_EQ(Text("session_curid()"), second) << "the token form is not the own one";
  const std::string third = Text("session_create('', 0, 1 == 0)");
  EXPECT_EQ(Eval("session_destroy('" + third + "', 1 == 0)"), "bool: true");
  EXPECT_EQ(Eval("session_curid()"), "undef: ");
  EXPECT_EQ(Eval("session_destroy('" + first + "')"), "bool: true") << "no session of its own";
  EXPECT_EQ(Eval("session_destroy('" + first + "')"), "bool: false");
  EXPECT_EQ(Eval("session_listall()"), "list: ()");

  Serve();
  const std::string kept = Text("session_create('', 0, 1 == 0)");
  const std::string own = Text("session_create('', 0, 1 == 0)");
  EXPECT_EQ(Eval("session_destroy(['nosuchsession01', '" + own + "', 'nosuchsession02'])"), "number: 1");
  EXPECT_EQ(Eval("session_curid()"), "undef: ");
  EXPECT_EQ(Eval("session_listall()"), "list: ((string)" + kept + ")");
  const std::string answer = Answer();
  const size_t deleted = answer.find("SESSION=; path=/; expires=Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_NE(deleted, std::string::npos) << answer;
  EXPECT_EQ(answer.find("SESSION=", deleted + 1), std::string::npos) << "deleted once";
}

// After the first output the cookie-setting calls fail with S038.
TEST_F(SessionFuncTest, CookiesAfterTheStatusFailWithS038) {
  Serve();
  const std::string id = Text("session_create('', 0, 1 == 0)");
  EXPECT_EQ(Eval("http_write('x')"), "bool: true");
  const char* const calls[] = {
      "cookie_set('a', 'b')",
      "session_create('')",
      "session_destroy(session_curid())",
  };
  for (const char* call : calls) EXPECT_EQ(Eval(call), "S038: Headers already sent") << call;
  EXPECT_EQ(Eval("session_attach('" + id + "', 1 == 0, 1 == 0, 1 == 0)"), "bool: true");
  EXPECT_EQ(Eval("session_create('', 0, 1 == 0)").substr(0, 8), "string: ");
}

TEST_F(SessionFuncTest, CookiesAreSetAndRead) {
  Serve(GetInput("", "Cookie: Name=first; other=%41; NAME=second\r\n"));
  server_->SetVariable("HTTPS", "on");
  const struct {
    std::string expression;
    std::string outcome;
  } cases[] = {
      {"cookie_get('name')", "string: second"},
      {"cookie_get('OTHER')", "string: %41"},
      {"cookie_get('missing')", "undef: "},
      {"cookie_set('a', '1; path=/')", "bool: true"},
      {"cookie_set('b', '2; Secure')", "bool: true"},
      {"cookie_set('a', '3')", "bool: true"},
      {"cookie_set('c', 'x\\r\\nEvil: 1')", "bool: false"},
      {"cookie_set('" + std::string(300, 'n') + "', '" + std::string(600, 'v') + "')", "bool: true"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.expression), c.outcome) << c.expression.substr(0, 40);
  EXPECT_EQ(Eval("http_write('x')"), "bool: true");
  const std::string answer = Answer();
  EXPECT_NE(answer.find("Set-Cookie: a=3; secure\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("a=1"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Set-Cookie: b=2; Secure\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Set-Cookie: " + std::string(255, 'n') + "=" + std::string(512, 'v') + "; secure\r\n"),
            std::string::npos);
  EXPECT_EQ(answer.find("Evil"), std::string::npos) << answer;
}

TEST_F(SessionFuncTest, UrlsAreSavedByNumberInTheSession) {
  Serve(GetInput("a=1"));
  EXPECT_EQ(Raised([&] { Eval("save_url('/x')"); }), "W001");
  EXPECT_EQ(Raised([&] { Eval("fetch_url(1)"); }), "W001");
  Text("session_create('', 0, 1 == 0)");
  const std::string first = Eval("save_url('/one')");
  EXPECT_EQ(Eval("save_url('/one')"), first);
  const std::string own = Eval("save_url()");
  EXPECT_NE(own, first);
  const std::string number = first.substr(8);
  const struct {
    std::string expression;
    std::string outcome;
  } cases[] = {
      {"fetch_url(" + own.substr(8) + ")", "string: /page.zml?a=1"},
      {"save_url(" + number + ", '/two')", first},
      {"fetch_url(" + number + ")", "string: /two"},
      {"save_url('/three', " + number + ")", "number: " + number},
      {"fetch_url(" + number + ")", "string: /three"},
      {"fetch_url(999)", "string: "},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(c.expression), c.outcome) << c.expression;
  const std::string fresh = Eval("save_url('/four', 999)");
  EXPECT_NE(fresh, "number: 999") << "an unused number gives a new serial";
  EXPECT_EQ(Eval("fetch_url(" + fresh.substr(8) + ")"), "string: /four");
}

// The running requests: of the own session, of a named one, of all.
TEST_F(SessionFuncTest, RunningRequestsOfTheSessionAndOfAll) {
  GHttpRequest& request = Serve();
  EXPECT_EQ(Eval("session_requests()"), "undef: ") << "no session";
  const std::string id = Text("session_create('', 0, 1 == 0)");
  const std::string own = "number: " + std::to_string(request.GetGlobalId());
  ASSERT_GE(request.GetGlobalId(), 1u);
  for (const std::string& list :
       std::vector<std::string>{"session_requests()", "session_requests('*')", "session_requests('" + id + "')"}) {
    EXPECT_EQ(Eval("length(" + list + ")"), "number: 1") << list;
    EXPECT_EQ(Eval("(int) " + list + "[0].global_id"), own) << list;
  }
  const std::string other = Text("session_create('', 0, 1 == 0)");
  EXPECT_EQ(Eval("session_requests('" + id + "')"), "list: ()") << "the request moved to another session";
  EXPECT_EQ(Eval("session_requests('nosuchsession00')"), "undef: ");
  EXPECT_NE(other, id);
}

// 100,000 sessions come back in one list each; the destroyed ones are left
// out.
TEST_F(SessionFuncTest, ListsOfManySessionsAreWhole) {
  Serve();
  std::vector<refptr<GSession>> made;
  for (int i = 0; i < 100000; ++i) made.push_back(Sessions().Create(nullptr, 0));
  Sessions().Destroy(made[0]->GetId());
  EXPECT_EQ(Eval("length(session_listall())"), "number: 99999");
  EXPECT_EQ(Eval("length(session_listbyuser(''))"), "number: 99999");
  EXPECT_EQ(Eval("length(session_listbyuser('someone'))"), "number: 0");
}

}  // namespace
