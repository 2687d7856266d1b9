// The lean walk of loop bodies: which bodies take it, and that a body taking
// it writes what the general walk writes, with the same errors, positions
// and trace lines.
#include <gtest/gtest.h>

#include <string>

#include "tests/page/page_runner.h"

namespace {

class LeanWalkTest : public ::testing::Test {
 protected:
  // Whether the body of the page's first zrepeat takes the lean walk (asked
  // of the prepared tree the run used).
  bool LoopIsLean(const std::string& page) {
    const std::string path = "/lean" + std::to_string(++pages_) + ".zml";
    runner_.WriteFile(path, page);
    runner_.Run(path);
    return runner_.FirstLoopIsLean(path);
  }

  // The run of the page, written to a file of its own.
  testing_support::PageRun Run(const std::string& page, const testing_support::PageInput& input = {}) {
    const std::string path = "/run" + std::to_string(++pages_) + ".zml";
    runner_.WriteFile(path, page);
    return runner_.Run(path, input);
  }

  testing_support::PageRunner runner_;
  int pages_ = 0;
};

// Text with compiled expressions and zif/zelse with compiled conditions are
// lean, also where they store variables or choose with "?:"; any other
// tag, an expression the compiler leaves to the text evaluator, a quoting that must be expanded or an
// ignore_client_disconnect attribute make the whole body general.
TEST_F(LeanWalkTest, OnlyTextAndCompiledConditionsAreLean) {
  const struct Case {
    const char* page;
    bool lean;
  } cases[] = {
      {"<zrepeat count='2'>$iter</zrepeat>", true},
      {"<zrepeat count='2'><zif cond='iter % 2 == 0'>$iter<zelse>\\$${iter * 2}</zelse></zif>.</zrepeat>", true},
      {"<zrepeat count='2'><zif cond='0 < iter'><zif cond='not (iter == 1)'>a</zif></zif></zrepeat>", true},
      {"<zrepeat count='2'>plain</zrepeat>", true},
      {"<zrepeat count='2'>${x = iter}</zrepeat>", true},
      {"<zrepeat count='2'>${x = [iter]}</zrepeat>", true},
      {"<zrepeat count='2'>${x = {a => [iter, ~/a/]}}</zrepeat>", true},
      {"<zrepeat count='2'>${x = nosuchfunction(iter)}</zrepeat>", false},
      {"<zrepeat count='2'>$[iter]</zrepeat>", false},
      {"<zrepeat count='2'><zif cond='iter == \"1\"'>a</zif></zrepeat>", true},
      {"<zrepeat count='2'><zif cond='(string) iter == \"1\"'>a</zif></zrepeat>", true},
      {"<zrepeat count='2'><zif cond='iter == 1 ? true : false'>a</zif></zrepeat>", true},
      {"<zrepeat count='2'><zif cond='iter.f() == 1'>a</zif></zrepeat>", true},
      {"<zrepeat count='2'><zscope/>$iter</zrepeat>", false},
      {"<zrepeat count='2'><zif cond='0 < iter' ignore_client_disconnect='true'>a</zif></zrepeat>", false},
      {"<zrepeat count='2'><zif cond='0 < iter'><zscope>a</zscope></zif></zrepeat>", false},
      {"<zrepeat count='2' default_quoting='$q'>$iter</zrepeat>", false},
      {"<zrepeat count='2' default_quoting='none'>$iter</zrepeat>", true},
      {"<zrepeat count='2' default_quoting='$q'>plain</zrepeat>", true},
  };
  for (const Case& c : cases) EXPECT_EQ(LoopIsLean(c.page), c.lean) << c.page;
}

// Each body runs once as it is (lean) and once with an empty zscope at its
// end, which makes it general and writes nothing: the outputs, the errors
// the request accepted and the error that left the page are the same.
TEST_F(LeanWalkTest, LeanBodiesWriteWhatTheGeneralWalkWrites) {
  const char* const bodies[] = {
      "<zif cond='iter % 2 == 0'>$iter<zelse>-</zelse></zif>,",
      "<zif cond='1 < iter'><zif cond='iter < 4'>[$iter]</zif>x<zelse>y</zelse></zif>",
      "\\$iter ${iter * 1.5};",
      "\n  $iter  \n",
      "$word ${iter}",
      "<zif cond='10 % (3 - iter) == 1'>$iter</zif>",
      "<zif cond='nosuch == 1'>a</zif>b",
      "$nosuch;",
      "<zif cond='iter + 1'>a</zif>",
      "<zif cond='iter == \"2\"'>two</zif>${'<' + iter + '>'}${iter | 4}",
      "<zif cond='-\"x\" == iter'>a</zif>b",
      "${iter + 'x' * iter};",
      "${(string) iter + 1}${(int) '7' + iter}<zif cond='(int) \"x\" == 0'>z</zif>",
      // Errors inside the zelse of a false zif and inside a zif nested in a
      // true one: the zelse that follows reads the outer condition again.
      "<zif cond='iter == 1'>x<zelse>${10 % (2 - iter)}<zif cond='iter == 3'>y</zif></zelse><zelse>z</zelse></zif>.",
      "<zif cond='iter == 2'>(<zif cond='iter == 3'>x<zelse>${10 % (2 - iter)}</zelse></zif>)<zelse>e</zelse></zif>;",
  };
  for (const bool accept : {false, true}) {
    testing_support::PageInput input;
    input.variables = {{"word", "a<b"}};
    input.accept_errors = accept;
    for (const char* body : bodies) {
      SCOPED_TRACE(std::string(body) + (accept ? " (errors accepted)" : ""));
      const std::string lean_page = std::string("<zrepeat count='5'>") + body + "</zrepeat>";
      ASSERT_TRUE(LoopIsLean(lean_page));
      const testing_support::PageRun lean = runner_.RunText(lean_page, input);
      const testing_support::PageRun general =
          runner_.RunText(std::string("<zrepeat count='5'>") + body + "<zscope/></zrepeat>", input);
      EXPECT_EQ(lean.output, general.output);
      EXPECT_EQ(lean.errors, general.errors);
      EXPECT_EQ(lean.Code(), general.Code());
      EXPECT_EQ(lean.Param("errmsg"), general.Param("errmsg"));
    }
  }
}

// A lean loop keeps the text it writes and hands it on in larger pieces:
// before anything that may write to the request's output itself (an error
// handler's page, an itercond) and when it is more than the loop keeps, so
// that the output is the general walk's, in its order. (Reads of the
// request's state are tested where pages are served.)
TEST_F(LeanWalkTest, KeptTextGoesOutBeforeWhatOthersWriteOrRead) {
  const std::string handler =
      "<zprocdef name='h'><zprocarg name='code'/><zprocarg name='errmsg'/><zprocarg name='arg'/>"
      "<zprocbody>{$code}</zprocbody></zprocdef>"
      "<zhandler errcode='S*' proc='h'/>";
  const std::string long_text(3000, 'a');
  const struct Case {
    std::string before;
    std::string loop;
    std::string body;
  } cases[] = {
      {handler, "<zrepeat count='3'>", "[$iter$nosuch]"},
      {handler, "<zrepeat count='3'>", "<zif cond='iter < 3'>[$iter<zif cond='nosuch'>b</zif>]</zif>"},
      {"", "<zrepeat count='3' itercond='iter < 3'>", "x"},
      {"", "<zrepeat count='4'>", "$iter;" + long_text},
      {handler, "<zrepeat count='3' strict='true'>", "[$iter$nosuch]"},
      {handler, "<zrepeat count='3'>", "[$iter${10 % (2 - iter)}]"},
      {"", "<zrepeat count='2'>", "$iter;" + long_text + long_text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before + c.loop + c.body.substr(0, 60));
    const std::string lean_page = c.before + c.loop + c.body + "</zrepeat>";
    ASSERT_TRUE(LoopIsLean(lean_page));
    const testing_support::PageRun lean = runner_.RunText(lean_page);
    const testing_support::PageRun general = runner_.RunText(c.before + c.loop + c.body + "<zscope/></zrepeat>");
    EXPECT_EQ(lean.output, general.output);
    EXPECT_EQ(lean.Code(), general.Code());
  }
}

// A lean loop's expressions find the loop's variables again without a
// lookup; what an error handler's page changes in the loop's scope, within a
// pass or for the passes after it, is read as the general walk reads it.
TEST_F(LeanWalkTest, VariablesAHandlerChangesAreReadAgain) {
  const std::string handler =
      "<zprocdef name='h'><zprocarg name='code'/><zprocarg name='errmsg'/><zprocarg name='arg'/>"
      "<zprocbody>${loop::iter = loop::iter * 10}</zprocbody></zprocdef>"
      "<zhandler errcode='S*' proc='h'/>";
  const char* const bodies[] = {
      "<zif cond='iter == 2'>$nosuch</zif>[$iter]",
      "[$iter]<zif cond='iter % 2 == 1'>$nosuch<zif cond='5 < iter'>big</zif></zif>($iter)",
      "<zif cond='iter == 1'>$nosuch</zif>$iter;",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    // (A missing variable is an error in a strict scope only.)
    const std::string loop = handler + "<zrepeat count='4' newscope='loop' strict='true'>";
    const std::string lean_page = loop + body + "</zrepeat>";
    ASSERT_TRUE(LoopIsLean(lean_page));
    const testing_support::PageRun lean = runner_.RunText(lean_page);
    const testing_support::PageRun general = runner_.RunText(loop + body + "<zscope/></zrepeat>");
    EXPECT_EQ(lean.output, general.output);
    EXPECT_EQ(lean.Code(), general.Code());
  }
  // The handler of pass 2 makes "iter" 20, which the pass writes and the
  // passes after it count on from.
  const std::string first = handler + "<zrepeat count='4' newscope='loop' strict='true'>" + bodies[0] + "</zrepeat>";
  EXPECT_EQ(runner_.RunText(first).output, "[1][20][21][22]");
}

// Loops over lists and hashes change their variables between passes (the
// members of each item come and go): lean bodies read each pass's values.
TEST_F(LeanWalkTest, ListAndHashLoopsReadEachPassesVariables) {
  const std::pair<const char*, const char*> cases[] = {
      {"${m = [[x => 1], [y => 5], [x => 2, y => 3]]}"
       "<zrepeat array='m'><zif cond='iter < 9'>${x}.${y};</zif></zrepeat>",
       "1.;.5;2.3;"},
      {"${h = {a => 2, b => 2}}<zrepeat hash='h'><zif cond='1 < value'>$value</zif>;</zrepeat>", "2;2;"},
  };
  for (const auto& [page, expected] : cases) {
    EXPECT_EQ(Run(page).Outcome(), expected) << page;
  }
}

// An error in a lean body names the part and line it happened in, as the
// general walk does.
TEST_F(LeanWalkTest, ErrorsNameTheirLine) {
  const char* const body = "\n<zif cond='iter == 2'>\n${10 % (2 - iter)}</zif>";
  const testing_support::PageRun lean = runner_.RunText(std::string("<zrepeat count='3'>") + body + "</zrepeat>");
  const testing_support::PageRun general =
      runner_.RunText(std::string("<zrepeat count='3'>") + body + "<zscope/></zrepeat>");
  ASSERT_EQ(lean.Code(), "S004");
  EXPECT_EQ(lean.exception->GetMessage()->GetDetails(), general.exception->GetMessage()->GetDetails());
  EXPECT_EQ(lean.Param("location"), general.Param("location"));
}

}  // namespace
