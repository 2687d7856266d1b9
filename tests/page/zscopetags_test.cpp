// The scope and loop tags run through the page runner: zrepeat in its count,
// list and hash forms with "iter", limits and conditions, zscope with named,
// aliased and strict scopes, zwhile, a zonchange inside a loop, the call
// frame of each pass, the error level that ends loops, and the validation
// messages.
#include "common/page/zscopetags.h"

#include <gtest/gtest.h>

#include <string>

#include "common/host/thread.h"
#include "common/page/reqscope.h"
#include "tests/page/page_runner.h"
#include "tests/page/pageoutput_fixture.h"

namespace {

using testing_support::PageInput;
using testing_support::PageRun;
using testing_support::PageRunner;

class ZScopeTagsTest : public ::testing::Test {
 protected:
  PageRunner runner_;
};

TEST_F(ZScopeTagsTest, RepeatRunsItsPassesWithIter) {
  struct Case {
    const char* page;
    const char* outcome;
  } cases[] = {
      {"<zrepeat count='3'>${iter}</zrepeat>", "123"},
      {"<zrepeat count='0'>x</zrepeat><zrepeat count='-2'>y</zrepeat>", ""},
      {"<zrepeat count='2.9'>${iter}</zrepeat>", "12"},
      // Out of range counts saturate instead of reaching undefined behaviour.
      {"<zrepeat count='3000000000'>x</zrepeat><zrepeat count='-3000000000'>y</zrepeat>"
       "<zrepeat count='10000000000 * 10000000000'>z</zrepeat>",
       ""},
      // A page that changes iter carries it on.
      {"<zrepeat count='2'>${iter}${iter = 10}|</zrepeat>", "1|11|"},
      {"${iter = 'a'}<zrepeat count='2'>${iter}</zrepeat>", "12"},
      {"<zrepeat count='5' itercond='iter < 3'>${iter}</zrepeat>", "12"},
      {"<zrepeat count='5' initcond='false'>x</zrepeat>", ""},
      // "$" in a condition is replaced once, before the first pass.
      {"${n = 2}<zrepeat count='5' itercond='iter <= $n'>${iter}${n = 5}</zrepeat>", "12"},
      {"<zrepeat count='2'>${iter}<zrepeat count='2'>${iter}</zrepeat>|</zrepeat>", "112|212|"},
      {"${l = [a => 'p', 'q']}<zrepeat array='l' keyvar='k' valuevar='v'>[${k}=${v}]</zrepeat>", "[a=p][=q]"},
      {"${m = [[x => 1], [x => 2, y => 3]]}<zrepeat array='m'>${x}</zrepeat>", "12"},
      {"${l = [1, 2, 3]}<zrepeat array='l' valuevar='v' maxrepeat='2'>${v}</zrepeat>", "12"},
      {"${l = []}<zrepeat array='l' valuevar='v'>x</zrepeat>", ""},
      {"${h = {x => 1}}<zrepeat hash='h'>${key}=${value}</zrepeat>", "x=1"},
      {"${h = {x => 1}}<zrepeat hash='h' keyvar='a' valuevar='b' minrepeat='0'>${a}=${b}</zrepeat>", "x=1"},
      {"${h = {}}<zrepeat hash='h'>x</zrepeat>", ""},
      {"${h = {a => 1, b => 2, c => 3}}<zrepeat hash='h' maxrepeat='2'>${iter}</zrepeat>", "12"},
      // The walk keeps the value it started with.
      {"${l = [1, 2]}<zrepeat array='l' valuevar='v'>${v}${l = [7, 8, 9]}</zrepeat>", "12"},
  };
  for (const Case& c : cases) EXPECT_EQ(runner_.RunText(c.page).CodeOrOutput(), c.outcome) << c.page;
}

TEST_F(ZScopeTagsTest, ConditionsThatAreNoBoolAreTheTagsSyntaxError) {
  for (const char* page : {"<zrepeat count='2' initcond='1'>x</zrepeat>", "<zrepeat count='2' itercond='\"a\"'>x</zrepeat>"}) {
    const PageRun run = runner_.RunText(page);
    EXPECT_EQ(run.Code(), "S006") << page;
    EXPECT_NE(run.Param("errmsg").find("must evaluate to a boolean!"), std::string::npos) << run.Param("errmsg");
    EXPECT_EQ(run.Param("tagname"), "zrepeat");
  }
  EXPECT_EQ(runner_.RunText("<zrepeat count='2' itercond='1 +'>x</zrepeat>").Code(), "S004");
  EXPECT_EQ(runner_.RunText("${l = 1}<zrepeat array='l'>x</zrepeat>").Code(), "S006");
  EXPECT_EQ(runner_.RunText("${l = [1]}<zrepeat hash='l'>x</zrepeat>").Code(), "S006");
  EXPECT_EQ(runner_.RunText("${l = [1]}<zrepeat array='l' maxrepeat='\"x\"'>y</zrepeat>").Code(), "S006");
}

TEST_F(ZScopeTagsTest, AnErrorInAPassNamesThePass) {
  // The thread's position text is what each pass's call frame saves. The
  // second body is one of text and compiled expressions, whose passes share
  // one frame renamed for each: the texts are the same, and no frame is left.
  GThread* thread = GThread::Current(true);
  const GStr before = thread->SetStatusText("serving the test");
  for (const char* body : {"<zif cond='iter == 2'>${1 +}</zif>", "<zif cond='iter == 2'>${10 % (2 - iter)}</zif>"}) {
    const PageRun run = runner_.RunText(std::string("<zrepeat count='3'>\n") + body + "</zrepeat>");
    ASSERT_EQ(run.Code(), "S004") << body;
    EXPECT_NE(std::string(run.exception->GetText().c_str()).find("from zrepeat iter=2 at serving the test"),
              std::string::npos)
        << run.exception->GetText().c_str();
    EXPECT_EQ(thread->GetCallStack(true), "serving the test");
  }
  thread->SetStatusText(before);
}

TEST_F(ZScopeTagsTest, ListItemsThatAreNoListsOnlyWarn) {
  EXPECT_EQ(runner_.RunText("${l = [1, 2]}<zrepeat array='l'>${iter}</zrepeat>").CodeOrOutput(), "12");
}

TEST_F(ZScopeTagsTest, ScopesLiveForTheirTagsBody) {
  struct Case {
    const char* page;
    const char* outcome;
  } cases[] = {
      {"<zscope newscope='tmp'>${x = 5}${tmp::x}</zscope>[${page::x}]", "5[]"},
      // The scope ended with its tag: a name that addresses it has no scope.
      {"<zscope newscope='tmp'>${x = 5}</zscope>[${tmp::x}]", "S026"},
      {"<zscope aliasedscope='page'>${x = 7}</zscope>${page::x}", "7"},
      {"<zscope newscope='$name'>${x = 1}${ann::x}</zscope>", "1"},
      {"<zscope aliasedscope='nosuch'>x</zscope>", "H008"},
      {"<zscope readonly='true'>${x = 1}</zscope>", "S046"},
      {"<zrepeat count='2' newscope='loop'>${loop::iter}</zrepeat>", "12"},
  };
  const PageInput input{{{"name", "Ann"}}, {}, false, ""};
  for (const Case& c : cases) EXPECT_EQ(runner_.RunText(c.page, input).CodeOrOutput(), c.outcome) << c.page;
  const PageRun missing = runner_.RunText("<zscope aliasedscope='nosuch'>x</zscope>");
  EXPECT_EQ(missing.Param("errmsg"), "Cannot find scope 'nosuch' to alias to");
}

TEST_F(ZScopeTagsTest, StrictnessComesFromTheParameterThePageAndTheTag) {
  struct Case {
    const char* strict_varscopes;
    const char* page;
    const char* outcome;
  } cases[] = {
      {"", "<zscope>[${nosuch}]</zscope>", "[]"},
      {"1", "<zscope>[${nosuch}]</zscope>", "S027"},
      {"0", "<zscope>[${nosuch}]</zscope>", "[]"},
      {"1", "<zscope strict='false'>[${nosuch}]</zscope>", "[]"},
      {"", "<zscope strict='true'>[${nosuch}]</zscope>", "S027"},
      {"1", "<zpage strict='false'><zscope>[${nosuch}]</zscope>", "[]"},
      {"", "<zpage strict='true'><zscope>[${nosuch}]</zscope>", "S027"},
      {"", "<zpage strict='true'><zscope strict='false'>[${nosuch}]</zscope>", "[]"},
  };
  for (const Case& c : cases) {
    PageInput input;
    if (*c.strict_varscopes) input.params = {{"strict_varscopes", c.strict_varscopes}};
    EXPECT_EQ(runner_.RunText(c.page, input).CodeOrOutput(), c.outcome) << c.strict_varscopes << " " << c.page;
  }
}

TEST_F(ZScopeTagsTest, WhileRepeatsWhileItsConditionHolds) {
  EXPECT_EQ(runner_.RunText("${n = 0}<zwhile cond='n < 3'>${n}${n = n + 1}</zwhile>").CodeOrOutput(), "012");
  EXPECT_EQ(runner_.RunText("<zwhile condition='false'>x</zwhile>").CodeOrOutput(), "");
  // No scope of its own: the body's variables stay after it.
  EXPECT_EQ(runner_.RunText("${n = 0}<zwhile cond='n < 2'>${n = n + 1}${m = n}</zwhile>${m}").CodeOrOutput(), "2");
  EXPECT_EQ(runner_.RunText("${n = 0}<zwhile cond='n'>x</zwhile>").Code(), "S006");
}

TEST_F(ZScopeTagsTest, OnChangeInsideALoopFiresOnTheFirstPassAndOnEachChange) {
  const PageRun run = runner_.RunText(
      "${l = [1, 1, 2, 2, 1]}<zrepeat array='l' valuevar='v'>"
      "<zonchange usescope='page' name='last' value='v'>${v}<zelse>.</zelse></zonchange></zrepeat>|${page::last}");
  EXPECT_EQ(run.CodeOrOutput(), "1.2.1|1");
}

TEST_F(ZScopeTagsTest, InvalidLoopsAreRefusedWithTheirMessages) {
  struct Case {
    const char* page;
    const char* message;
  } cases[] = {
      {"<zrepeat>x</zrepeat>", "one of the attributes 'count', 'array' or 'hash' must be set"},
      {"<zrepeat count='1' array='l'>x</zrepeat>", "only one of the attributes 'count', 'array' and 'hash' may be set"},
      {"<zrepeat array='l' hash='h'>x</zrepeat>", "only one of the attributes 'count', 'array' and 'hash' may be set"},
      {"<zrepeat count='1' keyvar='k'>x</zrepeat>", "you cannot use attribute 'keyvar' when using 'count'"},
      {"<zrepeat count='1' valuevar='v'>x</zrepeat>", "you cannot use attribute 'valuevar' when using 'count'"},
      {"<zrepeat hash='h' minrepeat='1'>x</zrepeat>", "you cannot use attribute 'minrepeat' when iterating through a hash"},
      {"<zwhile>x</zwhile>", "required attribute 'cond' (or 'condition') missing"},
  };
  for (const Case& c : cases) {
    const PageRun run = runner_.RunText(c.page);
    EXPECT_EQ(run.Code(), "H008") << c.page;
    EXPECT_EQ(run.Param("errmsg"), c.message) << c.page;
  }
}

}  // namespace

namespace {

// Loops on a request whose scope stack has request::, so that a page can
// raise its error level.
class LoopStopTest : public testing_support::PageOutputTest {
 protected:
  void SetUp() override {
    PageOutputTest::SetUp();
    request_->PushScope(new GReqScope(request_.get(), false));
    request_->PushScope(new GScope("page", "", false, false));
  }
};

TEST_F(LoopStopTest, AnErrorLevelAboveTwoEndsTheLoops) {
  EXPECT_EQ(Output("${n = 0}<zwhile cond='true'>${n = n + 1}<zif cond='n == 5'>${request::errorlevel = 3}</zif>"
                   "</zwhile>$n"),
            "5");
  request_->SetErrorLevel(2);
  EXPECT_EQ(Output("<zrepeat count='3'>${iter}</zrepeat>"), "123");
  EXPECT_EQ(Output("<zrepeat count='9'>${iter}<zif cond='iter == 2'>${request::errorlevel = 3}</zif></zrepeat>"), "12");
  EXPECT_EQ(Output("<zrepeat count='3'>${iter}</zrepeat><zwhile cond='true'>x</zwhile>"), "");
}

}  // namespace
