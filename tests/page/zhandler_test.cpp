// Error handlers run through the page runner, whose request offers every
// error to the page's handlers first: registration and removal by
// zhandler with its messages, the candidates from the exact code to "*",
// the arguments a handler receives, the error's parameters in its scope,
// and a handler that fails itself.
#include "common/page/zhandler.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/page/page_runner.h"

namespace {

using testing_support::PageInput;
using testing_support::PageRun;
using testing_support::PageRunner;

// A handler procedure that shows what it receives, and a page part that
// raises S027 ("No variable found", its parameter var naming nosuch, which
// the handler reads from the error it receives).
constexpr char kHandler[] =
    "<zprocdef name='h'><zprocarg name='code'/><zprocarg name='errmsg'/><zprocarg name='arg'/>"
    "<zprocbody>{${code}:${arg}:${errmsg.code}:${errmsg.attrs.var}}</zprocbody></zprocdef>";
constexpr char kRaise[] = "<ztag>$[nosuch]</ztag>";

class ZHandlerTest : public ::testing::Test {
 protected:
  PageRunner runner_;
};

TEST_F(ZHandlerTest, ARegisteredHandlerRunsForItsCodeOrPattern) {
  struct Case {
    const char* page;
    const char* outcome;
  } cases[] = {
      {"<zhandler errcode='S027' proc='h' arg='x'/>", "a{S027:x:S027:nosuch}b"},
      {"<zhandler code='S02*' procedure='h'/>", "a{S027::S027:nosuch}b"},
      {"<zhandler errcode='S0*' proc='h'/>", "a{S027::S027:nosuch}b"},
      {"<zhandler errcode='S*' proc='h'/>", "a{S027::S027:nosuch}b"},
      {"<zhandler errcode='*' proc='h' argument='any'/>", "a{S027:any:S027:nosuch}b"},
      // The exact code comes before a pattern.
      {"<zhandler errcode='*' proc='h' arg='wide'/><zhandler errcode='S027' proc='h' arg='exact'/>",
       "a{S027:exact:S027:nosuch}b"},
      {"<zhandler errcode='S028' proc='h'/><zhandler errcode='S1*' proc='h'/>", "S027"},
      // Removed again.
      {"<zhandler errcode='S027' proc='h'/><zhandler errcode='S027' proc=''/>", "S027"},
      // A registration that is no list of three is no handler.
      {"${handler::S027 = ['h', '/page.zml']}", "S027"},
      {"${handler::S027 = 'h'}", "S027"},
      // An argument that is no text arrives empty.
      {"${handler::S027 = ['h', '/page.zml', 5]}", "a{S027::S027:nosuch}b"},
      // The registered argument was expanded once, when it was registered:
      // its text reaches the handler unexpanded.
      {"<zhandler errcode='S027' proc='h' arg='\\${1 + 1}'/>", "a{S027:${1 + 1}:S027:nosuch}b"},
      // The error's parameters are a scope named errmsg while the handler runs.
      {"<zprocdef name='g'><zprocarg name='code'/><zprocarg name='errmsg'/><zprocarg name='arg'/>"
       "<zprocbody>{${errmsg::var}}</zprocbody></zprocdef><zhandler errcode='S027' proc='g'/>",
       "a{nosuch}b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runner_.RunText(std::string(kHandler) + c.page + "a" + kRaise + "b").Outcome(), c.outcome)
        << c.page;
  }
  EXPECT_EQ(runner_.RunText("<zprocdef name='g'><zprocarg name='code'/><zprocarg name='errmsg'/><zprocarg name='arg'/>"
                            "<zprocbody>{${errmsg::errmsg}}</zprocbody></zprocdef>"
                            "<zhandler errcode='S004' proc='g'/>a<ztag>${1 + 'x'}</ztag>b").Outcome(),
            "a{Cannot add number and string}b");
}

TEST_F(ZHandlerTest, HandlersComeFromImportsAndFiles) {
  runner_.WriteFile("/lib.zml", "<zprocdef name='h'><zprocarg name='code'/><zprocarg name='errmsg'/>"
                                "<zprocarg name='arg'/><zprocbody>lib ${code}</zprocbody></zprocdef>");
  struct Case {
    const char* page;
    const char* outcome;
  } cases[] = {
      {"<zimport file='lib.zml' prefix='l'/><zhandler errcode='S027' proc='l.h'/>", "lib S027"},
      {"<zhandler errcode='S027' proc='h' src='lib.zml'/>", "lib S027"},
      {"<zhandler errcode='S027' proc='h' file='/lib.zml'/>", "lib S027"},
  };
  for (const Case& c : cases) EXPECT_EQ(runner_.RunText(std::string(c.page) + kRaise).Outcome(), c.outcome) << c.page;
}

TEST_F(ZHandlerTest, RegistrationsFailWithTheirMessages) {
  runner_.WriteFile("/lib.zml", "<zprocdef name='h'><zprocbody>lib</zprocbody></zprocdef>");
  struct Case {
    const char* page;
    const char* outcome;
  } cases[] = {
      {"<zhandler proc='h'/>", "H008 required attribute 'errcode' is missing"},
      {"<zhandler errcode='S027' proc='l.'/>", "H008 Invalid procedure name"},
      {"<zhandler errcode='S027' proc='l.h'/>", "H008 Procedure prefix 'l' has not been imported."},
      {"<zhandler errcode='S027' proc='nosuch'/>", "H008 Handler referring to undefined procedure 'nosuch'"},
      {"<zimport file='lib.zml' prefix='l'/><zhandler errcode='S027' proc='l.nosuch'/>",
       "H008 Handler referring to undefined procedure 'nosuch' in file imported with prefix 'l'"},
      {"<zhandler errcode='S027' proc='nosuch' src='lib.zml'/>",
       "H008 Handler referring to undefined procedure 'nosuch' in sourcefile 'lib.zml'"},
      {"<zhandler errcode='S027' proc='h' src='missing.zml'/>", "H015"},
  };
  for (const Case& c : cases) EXPECT_EQ(runner_.RunText(c.page).Outcome(), c.outcome) << c.page;
}

// While a handler runs, its exact code has no handler: the same error
// raised inside it is not handled again; the registration is back after.
TEST_F(ZHandlerTest, TheSameErrorInsideItsHandlerIsNotHandledAgain) {
  const std::string page = std::string(
                               "<zprocdef name='h'><zprocarg name='code'/><zprocarg name='errmsg'/>"
                               "<zprocarg name='arg'/><zprocbody>(<ztag>$[inner]</ztag>)</zprocbody></zprocdef>"
                               "<zhandler errcode='S027' proc='h'/>") +
                           kRaise + kRaise;
  PageInput accept;
  accept.accept_errors = true;
  const PageRun accepted = runner_.RunText(page, accept);
  EXPECT_EQ(accepted.output, "()()");
  ASSERT_EQ(accepted.errors.size(), 2u);
  EXPECT_EQ(accepted.errors[0].substr(0, 4), "S027");

  // Refused by the request, the handler's error ends the handler, which
  // then handled nothing: the first error leaves the page.
  const PageRun refused = runner_.RunText(page);
  EXPECT_EQ(refused.Code(), "S027");
  EXPECT_EQ(refused.Param("var"), "nosuch");
  EXPECT_EQ(refused.output, "(");
}

// A handler whose call fails (here: an argument it does not declare) does
// not handle the error; its failure carries a detail naming the code.
TEST_F(ZHandlerTest, AFailingHandlerHandlesNothing) {
  PageInput accept;
  accept.accept_errors = true;
  const PageRun run = runner_.RunText(
      "<zprocdef name='h'><zprocbody>never</zprocbody></zprocdef><zhandler errcode='S027' proc='h'/>" +
          std::string(kRaise) + "after",
      accept);
  EXPECT_EQ(run.output, "after");
  ASSERT_EQ(run.errors.size(), 2u);
  EXPECT_EQ(run.errors[0].substr(0, 4), "H008");
  EXPECT_EQ(run.errors[1].substr(0, 4), "S027");
}

}  // namespace
