// The request's main routine over a scripted server: the engine's error
// page, admission by the abuse rates of client and login, the error pages
// of the exceptions an action raises (the escaped database page among
// them, and every error text escaped), the part an exception while the page is made adds, the dropped D035, a request that left Main by another exception, the error record and list, and the extension
// status.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "common/base/strutil_escape.h"
#include "common/cache/c_ident.h"
#include "common/page/tsscope.h"
#include "common/request/action.h"
#include "common/request/session.h"
#include "platform/cexception.h"
#include "tests/request/request_fixture.h"

namespace {

using testing_support::EcbHost;
using testing_support::RequestTest;

// An action that runs what the test gives it instead of the dispatch.
class ScriptedAction : public GAction {
 public:
  explicit ScriptedAction(std::function<void(GHttpRequest&)> run) : run_(std::move(run)) {}
  // An exception from run_ passes through to the caller, which is how the tests reach the handlers
  // in Main. Without one the action reports success, whatever run_ did or left undone.
  bool RunAction(GHttpRequest& request, const GStr&) override {
    run_(request);
    return true;
  }

 private:
  std::function<void(GHttpRequest&)> run_;
};

// The tests replace the engine's action or its parameters, drive one request through Main and
// Completed, and compare what the server received with the error log.
class MainTest : public RequestTest {
 protected:
  // The engine holds a plain pointer to an action that lives on a test's stack. Some tests leave
  // it set, and their action is gone by now, so it is taken away before the engine is torn down.
  void TearDown() override {
    engine_->SetAction(nullptr);
    RequestTest::TearDown();
  }

  // Runs a request of path through Main and Completed; returns what the
  // server received.
  std::string Serve(EcbHost& server, const char* path, uint32_t* status = nullptr) {
    server.SetRequest("POST", path, "");
    server.SetVariable("REMOTE_ADDR", "127.0.0.1");
    const refptr<GHttpRequest> request = Make(server);
    const uint32_t result = request->Main();
    if (status) *status = result;
    // Completed belongs before the reading of the answer: it supplies the page of a request that
    // ended without a valid status. The status for the server comes from Main and is fetched
    // before it.
    request->Completed();
    return server.Written();
  }
  // The answer when the action runs action.
  std::string ServeWith(std::function<void(GHttpRequest&)> action) {
    ScriptedAction scripted(std::move(action));
    engine_->SetAction(&scripted);
    EcbHost server;
    const std::string written = Serve(server, "/page.zml");
    // The scripted action dies with this function, so the engine must not keep its address.
    engine_->SetAction(nullptr);
    return written;
  }
  // Without a line end find gives npos, and substr then returns the whole text, so a failed
  // comparison shows what was written.
  static std::string StatusLine(const std::string& written) { return written.substr(0, written.find("\r\n")); }
  // The body is returned as it was sent, with any chunk sizes still in it, which is why the tests
  // search it rather than compare it as a whole.
  static std::string Body(const std::string& written) {
    const size_t end = written.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : written.substr(end + 4);
  }
  // The name carries its kind, "abuse/hostname=" or "abuse/login=", and must match what admission
  // looks up. The 60 is the span of seconds that the log line names beside the limit.
  void FeedAbuse(const std::string& name, double rate) {
    engine_->GetRates().Update(kExceptionRateContext, name.c_str(), 60, rate, true);
  }
};

TEST_F(MainTest, AnEngineThatIsNotReadyAnswersWithItsShortOverview) {
  engine_->SetReady(false);
  EcbHost server;
  const std::string written = Serve(server, "/page.zml");
  EXPECT_EQ(StatusLine(written), "HTTP/1.1 500 Application Error");
  EXPECT_NE(Body(written).find("overview short"), std::string::npos) << written;
  // The vector has one element, so the overview was asked for once and at level 4.
  EXPECT_EQ(engine_->Levels(), std::vector<int>{4});
}

// Main returns normally here, without an exception and without an answer. The 500 page therefore
// comes from Completed.
TEST_F(MainTest, AnAdmittedPathWithoutAnAnswerGetsTheCompletionPage) {
  // An action that recorded an error but set no status.
  ScriptedAction silent([](GHttpRequest& request) { request.SetErrorLevel(1); });
  engine_->SetAction(&silent);
  EcbHost server;
  uint32_t status = 0;
  const std::string written = Serve(server, "/x.zml", &status);
  EXPECT_EQ(StatusLine(written), "HTTP/1.1 500 Unexpected statuscode");
  EXPECT_NE(Body(written).find("<strong>The request did not give a valid status</strong>"), std::string::npos);
  EXPECT_NE(ErrorLog().find("did not give a valid status"), std::string::npos);
  EXPECT_EQ(status, platform::HSE_STATUS_SUCCESS_AND_KEEP_CONN) << "the connection was not let go";
}

TEST_F(MainTest, ARequestThatLeftMainUnexpectedlyIsAnsweredAsAborted) {
  ScriptedAction scripted([](GHttpRequest& request) {
    request.HttpOK("200 OK");
    // A GStr thrown by value is neither an engine, a platform nor a standard exception, so no
    // handler in Main takes it. The 200 set before it must not reach the client.
    throw GStr("not an exception of the engine");
  });
  engine_->SetAction(&scripted);
  EcbHost server;
  server.SetRequest("POST", "/page.zml", "");
  const refptr<GHttpRequest> request = Make(server);
  EXPECT_THROW(request->Main(), GStr);
  // Completed has to run even though Main threw, as it turns the unfinished request into an
  // answer.
  request->Completed();
  const std::string written = server.Written();
  EXPECT_EQ(StatusLine(written), "HTTP/1.1 500 Request aborted unexpectedly");
  EXPECT_NE(Body(written).find("<strong>The request aborted unexpectedly!</strong>"), std::string::npos);
  EXPECT_NE(ErrorLog().find("aborted unexpectedly"), std::string::npos);
}

// The limit itself is still allowed: 5.0 is admitted and gets the redirect that the ordinary
// dispatch gives for this path, and 5.1 is refused. No action is scripted, so a 302 proves that
// the request got past admission.
TEST_F(MainTest, AbuseAtTheLimitPassesAndAboveItIsRefused) {
  struct Case {
    double rate;
    const char* status;
  } cases[] = {{5.0, "HTTP/1.1 302 Moved"}, {5.1, "HTTP/1.1 503 Server Abuse"}};
  for (const Case& c : cases) {
    FeedAbuse("abuse/hostname=127.0.0.1", c.rate);
    EcbHost server;
    const std::string written = Serve(server, "/x.zml");
    EXPECT_EQ(StatusLine(written), c.status) << c.rate;
    FeedAbuse("abuse/hostname=127.0.0.1", -1);
  }
  EXPECT_NE(ErrorLog().find("503 Server Abuse\nClient '127.0.0.1' abuse rate 5.1 is above limit 5 / 60 seconds"),
            std::string::npos)
      << ErrorLog();
}

TEST_F(MainTest, ALoginIsCountedByItsWholeNameAndLoggedWithSixteenCharacters) {
  const std::string login = "a_very_long_login_name";
  FeedAbuse("abuse/login=" + login, 6);
  // The shortened name gets a rate of 0. Had admission looked up the 16 characters of the log
  // instead of all 22, the request would have passed.
  FeedAbuse("abuse/login=" + login.substr(0, 16), 0);
  EcbHost server;
  server.SetRequest("POST", "/x.zml", "");
  const refptr<GHttpRequest> request = Make(server);
  // The identity must be known before Main, which checks the login's rate before it runs the
  // action.
  request->SetIdentity(new IdentityNode(7, login.c_str(), "", "user", false));
  request->Main();
  request->Completed();
  const std::string written = server.Written();
  EXPECT_EQ(StatusLine(written), "HTTP/1.1 503 Server Abuse");
  EXPECT_NE(written.find("because <b>your account is abusing the server!</b>"), std::string::npos);
  EXPECT_NE(ErrorLog().find("Login 'a_very_long_logi' abuse rate 6.0 is above limit 5 / 60 seconds"),
            std::string::npos)
      << ErrorLog();
  EXPECT_EQ(RequestLog().substr(45, 17), "?                ") << "refused before the user column";
}

// Engine and platform exceptions are thrown as pointers and the standard one by value. The forms
// are not interchangeable, because a handler for a pointer does not catch an object.
TEST_F(MainTest, TheHandlersAnswerWithTheirPages) {
  struct Case {
    const char* name;
    std::function<void(GHttpRequest&)> raise;
    const char* status;
    const char* page;
  } cases[] = {
      {"http",
       [](GHttpRequest& request) { GRequestHost::Get()->GetAction()->NotFound(request, "/nowhere"); },
       "HTTP/1.1 404 Not Found",
       "<h1>404 Not Found</h1>\nThe requested URL <b>/nowhere</b> was not found: Path not supported!"},
      {"engine",
       [](GHttpRequest&) { throw new GExc(refptr<GErrMsg>(new GErrMsg('W', 1)).get(), true); },
       "HTTP/1.1 500 Exception 'class GExc'",
       "<!DOCTYPE html>\n<h1>Application Error!</h1>\n<p><strong>Exception 'class GExc':</strong></p>\n"
       "<p style=\"white-space: pre;\">\n"},
      {"platform",
       [](GHttpRequest&) { throw new platform::CException("disk gone"); },
       "HTTP/1.1 500 Exception 'class CException'",
       "<!DOCTYPE html>\n<h1>Application Error!</h1>\n<p><strong>Exception 'class CException':</strong></p>\n"
       "disk gone"},
      {"standard",
       [](GHttpRequest&) { throw std::runtime_error("bad state"); },
       "HTTP/1.1 500 Exception 'class std::runtime_error'",
       "<!DOCTYPE html>\n<h1>Application Error!</h1>\n<p><strong>Exception 'class std::runtime_error':</strong>"
       "</p>\nbad state"},
  };
  for (const Case& c : cases) {
    const std::string written = ServeWith(c.raise);
    EXPECT_EQ(StatusLine(written), c.status) << c.name;
    EXPECT_NE(Body(written).find(c.page), std::string::npos) << c.name << "\n" << Body(written);
  }
  // The log is read once after the loop and holds the entries of all rows. An entry gives the
  // class on its first line and the text on the next, behind a tab.
  const std::string log = ErrorLog();
  EXPECT_NE(log.find("CException 'class CException':\n\tdisk gone"), std::string::npos) << log;
  EXPECT_NE(log.find("std::exception 'class std::runtime_error':\n\tbad state"), std::string::npos) << log;
}

// A message whose text holds markup, as one that quotes a client's input.
refptr<GErrMsg> MarkupMessage() {
  // Each call gives a new message. The markup goes in as a parameter and stays raw, so a page that
  // shows it has to escape it when writing.
  refptr<GErrMsg> message = new GErrMsg('W', 1);
  message->SetParam("expr", "<script>alert(1)</script>");
  return message;
}

// A request whose error pages fail, with a message that holds markup.
class FailingPageRequest : public GHttpRequest {
 public:
  using GHttpRequest::GHttpRequest;
  // Main calls this while it handles the action's exception, so the new one arises inside that
  // handling.
  void SendErrorPage(const GStr&, const GStr&) override { throw new GExc(MarkupMessage().get(), false); }
};

// What the server received for a request whose action raises H015 and
// whose error page then fails.
std::string ServeFailingErrorPage(testing_support::ScriptedRequestHost& engine) {
  ScriptedAction scripted([](GHttpRequest& request) { GRequestHost::Get()->GetAction()->NotFound(request, "/x"); });
  engine.SetAction(&scripted);
  EcbHost server;
  server.SetRequest("POST", "/page.zml", "");
  // The request is built here directly, because the fixture's Make would not give one of this
  // class.
  const refptr<GHttpRequest> request = new FailingPageRequest(server.Block(), GThread::Current(true));
  // Main must deal with the second exception itself; if it got out, the test would fail here.
  request->Main();
  request->Completed();
  engine.SetAction(nullptr);
  return server.Written();
}

TEST_F(MainTest, AnExceptionWhileTheErrorPageIsMadeGivesTheAdditionalPart) {
  const std::string written = ServeFailingErrorPage(*engine_);
  // The status names the exception of the failed page and not the 404 that the action raised
  // first.
  EXPECT_EQ(StatusLine(written), "HTTP/1.1 500 Exception 'class GExc'") << "never a success";
  EXPECT_NE(Body(written).find("<!DOCTYPE html>\n<h1>Application Error!</h1>\n<p><strong>Additional exception "
                               "'class GExc':</strong></p>\n<p style=\"white-space: pre;\">\n"),
            std::string::npos)
      << written;
}

// Whichever part of the request writes an error's text into a page, the
// text shows escaped: the exception page, the error list and the page of
// a platform or standard exception.
TEST_F(MainTest, EveryErrorPageShowsItsMessageTextEscaped) {
  // The rows reach the page by different ways: three through handlers for different kinds of
  // exception, the last through the error list of a page that succeeded.
  struct Case {
    const char* name;
    std::function<void(GHttpRequest&)> raise;
  } cases[] = {
      {"engine", [](GHttpRequest&) { throw new GExc(MarkupMessage().get(), true); }},
      {"platform", [](GHttpRequest&) { throw new platform::CException("<script>alert(1)</script>"); }},
      {"standard", [](GHttpRequest&) { throw std::runtime_error("<script>alert(1)</script>"); }},
      {"error list",
       [](GHttpRequest& request) {
         // The status has to be 200, since errors are not listed on a page such as a 404.
         request.HttpOK("200 OK");
         request.AddError(MarkupMessage()->AsItem().get());
       }},
  };
  for (const Case& c : cases) {
    const std::string body = Body(ServeWith(c.raise));
    EXPECT_EQ(body.find("<script>"), std::string::npos) << c.name << "\n" << body;
    // Both checks are needed: a page that left the message out would pass the first one alone.
    EXPECT_NE(body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << c.name << "\n" << body;
  }
  // The part an exception while the error page is made adds.
  const std::string body = Body(ServeFailingErrorPage(*engine_));
  // The same pair for the second exception, whose text takes a path of its own into the page.
  EXPECT_EQ(body.find("<script>"), std::string::npos) << body;
  EXPECT_NE(body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << body;
}

// The driver's message and the statement can both quote a client's input, so each carries its own
// markup here.
TEST_F(MainTest, TheDatabasePageEscapesTheDriversMessageTheStatementAndTheStack) {
  UseParams({{"debug", "1"}});
  const std::string written = ServeWith([](GHttpRequest&) {
    GDBErrorInfo info;
    info.operation = "SQLExecDirect";
    info.status = "42000";
    info.context = "main";
    info.message = "near \"<script>alert(1)</script>\": syntax error";
    info.last_sql = "SELECT '<script>'";
    info.errmsg = new GErrMsg('D', 5);
    throw new GSQLExc(info, nullptr);
  });
  EXPECT_EQ(StatusLine(written), "HTTP/1.1 500 Exception 'class GSQLExc'");
  const std::string body = Body(written);
  // This looks through the whole body, including the parts that the comparisons below leave out.
  EXPECT_EQ(body.find("<script>"), std::string::npos) << body;
  // Quotes are escaped as well, a double one as "&#34;". The apostrophes around main stay plain
  // because they belong to the page's own text and not to a value.
  EXPECT_NE(body.find("ODBC operation <b>SQLExecDirect</b> failed with error <b>42000</b> in context 'main':<br>\n"
                      "near &#34;&lt;script&gt;alert(1)&lt;/script&gt;&#34;: syntax error"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("<br>\nLast SQL statement:<br>\nSELECT &#39;&lt;script&gt;&#39;</p>\n"), std::string::npos)
      << body;
}

// For D035 the handler writes neither a page nor a log entry. The request is then left without a
// status, and Completed answers as it does for a silent action.
TEST_F(MainTest, AClosedConnectionIsDroppedWithoutAPage) {
  const std::string written = ServeWith([](GHttpRequest&) {
    throw new GTransExc(refptr<GErrMsg>(new GErrMsg('D', 35)).get(), false);
  });
  EXPECT_EQ(StatusLine(written), "HTTP/1.1 500 Unexpected statuscode") << "the completion's page only";
  EXPECT_EQ(ErrorLog().find("Fatal Exception"), std::string::npos);
}

TEST_F(MainTest, ErrorsJoinTheRecordAndThePageOfASuccessfulRequest) {
  const std::string written = ServeWith([](GHttpRequest& request) {
    request.HttpOK("200 OK");
    refptr<GErrMsg> warning = new GErrMsg('S', 4);
    request.AddError(warning->AsItem().get());
    // The request takes over the level of the error it was given.
    EXPECT_EQ(request.GetErrorLevel(), warning->GetLevel());
    const refptr<ZenItem> record = request.GetErrorRecord();
    // A failed ASSERT leaves this lambda but not the test, so the request still completes and the
    // checks on its answer run as well.
    ASSERT_TRUE(record);
    const ZenList* fields = record->GetList();
    std::string names;
    // Joining the names in their stored order checks the order of the fields too, not just that
    // they are there.
    for (int i = 0; i < fields->Count(); ++i) names += std::string(fields->At(i)->GetName().c_str()) + " ";
    EXPECT_EQ(names, "id time url method errorlevel errors ");
    EXPECT_EQ(record->GetNamedItem("errors")->GetList()->Count(), 1);
    EXPECT_EQ(record->GetNamedItem("errorlevel")->AsNumber(), warning->GetLevel());
  });
  EXPECT_EQ(StatusLine(written), "HTTP/1.1 200 OK");
  // The action wrote no body, so the list was added after it returned.
  EXPECT_NE(written.find("<h2><font color=red>Error(s) found</font></h2>\n\n<p><b>S004 "), std::string::npos)
      << written;
  EXPECT_NE(ErrorLog().find("S004 "), std::string::npos) << "level 3 is logged with a session too";
  EXPECT_EQ(ErrorLog().find("[No session!]"), std::string::npos) << ErrorLog();
}

// An error below level 3 goes into the session's record and not into the log. S035 shows this side
// of the limit, S004 in the test above the other.
TEST_F(MainTest, ASessionKeepsTheErrorRecordOfAMinorErrorUnlogged) {
  refptr<GSession> bound;
  ServeWith([&bound](GHttpRequest& request) {
    // The reference keeps the session alive after the request is gone, so that its scope can be
    // read below.
    bound = request.GetSession();
    request.HttpOK("200 OK");
    request.AddError(refptr<GErrMsg>(new GErrMsg('S', 35))->AsItem().get());
  });
  ASSERT_TRUE(bound) << "every request is bound to a session, an anonymous one at least";
  EXPECT_EQ(ErrorLog().find("S035"), std::string::npos) << "a level below 3 stays in the session";
  const refptr<ZenItem> requests = bound->GetScope(false, true)->GetVar("requests");
  ASSERT_TRUE(requests);
  EXPECT_EQ(requests->GetList()->Count(), 1);
}

// Same error as in the test of the successful page; the status alone decides that the list is left
// out.
TEST_F(MainTest, ErrorsAreNotListedOnAPageOfAnotherStatus) {
  const std::string written = ServeWith([](GHttpRequest& request) {
    request.HttpOK("404 Not Found");
    request.AddError(refptr<GErrMsg>(new GErrMsg('S', 4))->AsItem().get());
  });
  EXPECT_EQ(StatusLine(written), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(written.find("Error(s) found"), std::string::npos);
}

// Zero does not switch this off: 0 and 1 both turn it on, and it takes a negative value to turn it
// off.
TEST_F(MainTest, IgnoringDisconnectionsIsOnForZeroAndOffForNegativeValues) {
  struct Case {
    const char* value;
    bool ignored;
  } cases[] = {{"0", true}, {"1", true}, {"-1", false}};
  for (const Case& c : cases) {
    UseParams({{"ignore_client_disconnect", c.value}});
    // It starts as false, so the rows that expect true also prove that the action ran.
    bool ignored = false;
    ServeWith([&](GHttpRequest& request) {
      ignored = request.GetIgnoreClientDisconnect();
      request.HttpOK("200 OK");
    });
    EXPECT_EQ(ignored, c.ignored) << c.value;
  }
}

}  // namespace
