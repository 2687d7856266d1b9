// A Request object kept past its request, through pages of a served
// application: a script hands its Request object to an application or
// session variable, or a page keeps a stylesheet processor (which holds
// the Request object of the request that made it); a later request that
// calls it gets a disconnected object's error, writes nothing into its own
// or the old request's answer, and the service serves on.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/request/served_app.h"

namespace {

using testing_support::ClientRequest;
using testing_support::EcbHost;
using testing_support::ServedApp;
using testing_support::ServerAnswer;

// The scopes that outlive a request.
const char* const kKeptScopes[] = {"application", "session"};

// A handler for every code that writes "{code|result}(description)" of the
// error it handles (the result is its "code" or "resultcode" parameter), so
// that the page goes on after the failed part.
constexpr char kKeptShowError[] =
    "<zprocdef name='kept_shown'><zprocarg name='code'/><zprocarg name='errmsg'/><zprocarg name='arg'/>"
    "<zprocbody>{${code}|${errmsg.attrs.code}${errmsg.attrs.resultcode}}(${errmsg.attrs.description})"
    "</zprocbody></zprocdef>"
    "<zhandler errcode='*' proc='kept_shown'/>";

// A script block that hands the request's Request object to the variable.
std::string HandOverRequest(const std::string& variable) {
  return "<zscript language=\"JScript\">Request.SetVariable('" + variable + "', Request);</zscript>";
}

// A served application, started, whose requests share one session.
class KeptRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string failure;
    ASSERT_TRUE(app_.Start(&failure)) << failure;
    app_.LogIn();
  }
  // Sends a GET of the page path over server, which the caller keeps so
  // that it can read later what was written into that request.
  ServerAnswer GetOver(EcbHost& server, const std::string& path) {
    ClientRequest request;
    request.path = path;
    return app_.Send(server, request);
  }

  ServedApp app_;
};

TEST_F(KeptRequestTest, ARequestObjectKeptPastItsRequestAnswersDisconnected) {
  // The calls on the kept object; each shows the call's error, then the
  // later page's own value of "who".
  const char* const calls[] = {"WriteText('late')", "GetVariable('who')", "SetVariable('who', 'late')",
                               "Evaluate('who')", "IsClientConnected()"};
  const std::string shown = "{S012|0x80010108}(The object has been disconnected from its clients. (-2147417848))two";
  for (const char* scope : kKeptScopes) {
    const std::string kept = std::string(scope) + "::kept";
    const std::string pages = std::string("/public/") + scope;
    app_.Write(pages + "/keep.zml", "${who = 'one'}one" + HandOverRequest(kept) + "${typeof(" + kept + ")}");
    EcbHost first;
    const ServerAnswer one = GetOver(first, pages + "/keep.zml");
    ASSERT_EQ(one.body, "oneobject") << scope << ": " << one.written;
    const std::string first_written = first.Written();

    int number = 0;
    for (const char* call : calls) {
      SCOPED_TRACE(std::string(scope) + ": " + call);
      const std::string path = pages + "/use" + std::to_string(++number) + ".zml";
      app_.Write(path, std::string(kKeptShowError) + "${who = 'two'}<ztag>${" + kept + "." + call + "}</ztag>${who}");
      const ServerAnswer two = app_.Get(path);
      EXPECT_EQ(two.status, "200 OK");
      EXPECT_EQ(two.body, shown);
      EXPECT_EQ(first.Written(), first_written) << "the ended request was written into";
    }

    // A script of a later request that calls the kept object catches the
    // disconnected object's error, named after the member it called.
    for (const char* call : calls) {
      SCOPED_TRACE(std::string(scope) + ": script " + call);
      const std::string member(call, std::string_view(call).find('('));
      const std::string path = pages + "/script" + std::to_string(++number) + ".zml";
      app_.Write(path, "<zscript language=\"JScript\">var kept = Request.GetVariable('" + kept + "'); try { kept." +
                           call + "; Request.WriteText('written'); }"
                           " catch (e) { Request.WriteText(e.message + '|' + e.number); }</zscript>");
      EXPECT_EQ(app_.Get(path).body,
                member + ": The object has been disconnected from its clients. (0x80010108)|-2147417848");
      EXPECT_EQ(first.Written(), first_written);
    }

    // The service serves on, and a new request's own object works.
    app_.Write(pages + "/fresh.zml", "${who = 'three'}<zscript language=\"JScript\">"
                                     "Request.WriteText(Request.GetVariable('who'));</zscript>");
    const ServerAnswer three = app_.Get(pages + "/fresh.zml");
    EXPECT_EQ(three.status, "200 OK") << scope;
    EXPECT_EQ(three.body, "three") << scope;
  }
}

// A stylesheet that calls the Request object it was given: the variable
// "who", then a text written at once, then its own output.
constexpr char kKeptCallingXsl[] =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\""
    " xmlns:r=\"urn:fennor:request\" exclude-result-prefixes=\"r\">"
    "<xsl:output method=\"text\"/>"
    "<xsl:template match=\"/\">[<xsl:value-of select=\"r:GetVariable('who')\"/>]"
    "<xsl:if test=\"r:WriteText(concat('written-', count(//v)))\">(ok)</xsl:if>"
    "</xsl:template></xsl:stylesheet>";
// A stylesheet that only writes its output.
constexpr char kKeptPlainXsl[] =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:output method=\"text\"/>"
    "<xsl:template match=\"/\">plain-<xsl:value-of select=\"count(//v)\"/></xsl:template></xsl:stylesheet>";

TEST_F(KeptRequestTest, AProcessorKeptPastItsRequestFailsInsteadOfWritingIntoIt) {
  app_.Write("/calling.xsl", kKeptCallingXsl);
  app_.Write("/plain.xsl", kKeptPlainXsl);
  // What the later page does with the kept processors, and the error it
  // shows: the calling stylesheet's output goes into the later request,
  // but its calls reach the old Request object; the plain one writes into
  // the old request.
  struct Case {
    const char* label;
    std::string page;
    std::string shown;
  };
  for (const char* scope : kKeptScopes) {
    SCOPED_TRACE(scope);
    const std::string calling = std::string(scope) + "::calling";
    const std::string plain = std::string(scope) + "::plain";
    // The first request makes both processors, points their output at its
    // own Request object and runs the calling one, which writes into it.
    const std::string pages = std::string("/public/") + scope;
    app_.Write(pages + "/keep.zml",
               "${who = 'one'}" + HandOverRequest("request") + "${" + calling +
                   " = msxml::get_processor('/calling.xsl')}${" + plain + " = msxml::get_processor('/plain.xsl')}"
                   "${document = msxml::parse_xml('<r><v/><v/></r>')}${" + calling + ".input = document}${" + plain +
                   ".input = document}${" + calling + ".output = request}${" + plain + ".output = request}${" +
                   calling + ".transform()}|");
    EcbHost first;
    const ServerAnswer one = GetOver(first, pages + "/keep.zml");
    ASSERT_EQ(one.body, "written-2[one](ok)true|") << one.written;
    const std::string first_written = first.Written();

    const std::vector<Case> cases = {
        {"calling", "${who = 'two'}" + HandOverRequest("request") + "<ztag>${" + calling + ".output = request}${" +
                        calling + ".transform()}</ztag>",
         "{S014|0xC00CE100}(runtime error: file calling.xsl line 1 element value-of&#10;The call of "
         "&#39;GetVariable&#39; of the "
         "namespace &#39;urn:fennor:request&#39; failed: 0x80010108)"},
        {"plain", "<ztag>${" + plain + ".transform()}</ztag>",
         "{S014|0x80010108}(The object has been disconnected from its clients. (-2147417848))"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      const std::string path = pages + "/" + c.label + ".zml";
      app_.Write(path, std::string(kKeptShowError) + "a" + c.page + "b");
      const ServerAnswer two = app_.Get(path);
      EXPECT_EQ(two.status, "200 OK");
      EXPECT_EQ(two.body, "a" + c.shown + "b");
      EXPECT_EQ(first.Written(), first_written) << "the ended request was written into";
    }

    // The service serves on: a processor of a new request writes into it.
    app_.Write(pages + "/fresh.zml",
               "${who = 'three'}${msxml::transform(msxml::parse_xml('<r><v/></r>'), '/calling.xsl')}");
    const ServerAnswer three = app_.Get(pages + "/fresh.zml");
    EXPECT_EQ(three.status, "200 OK");
    EXPECT_EQ(three.body, "written-1[three](ok)");
  }
}

}  // namespace
