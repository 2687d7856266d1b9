// callproc through pages that define procedures: the names it resolves
// (local, by prefix, by file, relative to the running page), the arguments
// it passes (never expanded, uid left out, unnamed items), the failures of
// the call tag, a call without a page part, and a procedure that fails
// inside.
#include <gtest/gtest.h>

#include <string>

#include "tests/funcs/func_fixture.h"
#include "tests/page/page_runner.h"

namespace {

using testing_support::FuncTest;
using testing_support::PageRunner;

// p shows its arguments a (required) and b (with a default); q takes none
// and shows a variable of its call scope named uid when there is one;
// r fails inside its body.
constexpr char kCallProcPage[] =
    "<zprocdef name='p'><zprocarg name='a'/><zprocarg name='b' value='-'/>"
    "<zprocbody>[${a},${b}]</zprocbody></zprocdef>"
    "<zprocdef name='q'><zprocbody>(q${exists('uid') ? uid : ''})</zprocbody></zprocdef>"
    "<zprocdef name='r'><zprocbody>before<@nowhere/>after</zprocbody></zprocdef>";

class CallProcTest : public ::testing::Test {
 protected:
  CallProcTest() {
    runner_.WriteFile("/lib.zml", "<zprocdef name='f'><zprocarg name='a' value='-'/><zprocbody>lib${a}</zprocbody>"
                                  "</zprocdef>");
    runner_.WriteFile("/sub/lib.zml", "<zprocdef name='f'><zprocbody>sub</zprocbody></zprocdef>");
  }
  std::string Run(const std::string& body) {
    return runner_.RunText(std::string(kCallProcPage) + "<zimport file='lib.zml' prefix='l'/>" + body).Outcome();
  }
  PageRunner runner_;
};

TEST_F(CallProcTest, CallsTheProcedureItsNameNames) {
  struct Case {
    const char* body;
    const char* outcome;
  } cases[] = {
      {"${callproc('p', [a => 1, b => 2])}", "[1,2]true"},
      {"${callproc('p', [a => 'x'])}", "[x,-]true"},
      {"${callproc('q', [])}", "(q)true"},
      // A name with a dot and no slash: an imported prefix and a name.
      {"${callproc('l.f', [a => 3])}", "lib3true"},
      // The file form, relative to the running page, and a name with both
      // separators split at the last one.
      {"${callproc('f', 'sub/lib.zml', [])}", "subtrue"},
      {"${callproc('f', 'lib.zml', [a => 4])}", "lib4true"},
      {"${callproc('sub/lib.zml/f', [])}", "subtrue"},
      {"${callproc('sub\\\\lib.zml\\\\f', [])}", "subtrue"},
      {"${callproc('x/l.f', [])}", "H015"},
      // The failures of the call tag, with their texts.
      {"${callproc('', [])}", "H008 Invalid procedure name"},
      {"${callproc('sub/', [])}", "H008 Invalid procedure name"},
      {"${callproc('p', [])}", "H008 call to procedure 'p' lacks required argument 'a'"},
      {"${callproc('p', [a => 1, d => 2])}", "H008 Call to procedure 'p' with unknown argument 'd'."},
      {"${callproc('nothere', [])}", "H008 Call to undefined procedure 'nothere'"},
      {"${callproc('f', '../../../secret.zml', [])}", "S030"},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.body), c.outcome) << c.body;
}

TEST_F(CallProcTest, ArgumentsArePassedAsTheyAre) {
  struct Case {
    const char* body;
    const char* outcome;
  } cases[] = {
      // A value that reads like an expression stays text.
      {"${y = 'no'}${callproc('p', [a => '$y', b => '${y}'])}", "[$y,${y}]true"},
      // uid, in any case, never arrives as an argument.
      {"${callproc('q', [uid => 7])}", "(q)true"},
      {"${callproc('q', [UID => 7])}", "(q)true"},
      {"${callproc('p', [a => 1, Uid => 7])}", "[1,-]true"},
      // An unnamed item matches no argument: the call fails before it runs
      // and says which item and what it needs.
      {"${callproc('p', [a => 1, 5])}",
       "H008 Call to procedure 'p' with an unnamed argument (item 1 of the list): each item names the argument it "
       "gives, as in [name => value]."},
      {"${callproc('q', [5])}",
       "H008 Call to procedure 'q' with an unnamed argument (item 0 of the list): each item names the argument it "
       "gives, as in [name => value]."},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.body), c.outcome) << c.body;
}

TEST_F(CallProcTest, AFailedCallNamesTheLineOfTheCallingExpression) {
  // The definitions take the first lines; the calls come below them, in
  // text and inside a tag, and in an imported page's procedure.
  runner_.WriteFile("/calls.zml", "<zprocdef name='f'><zprocarg name='a'/>\n<zprocbody>${a}</zprocbody></zprocdef>\n"
                                  "<zprocdef name='g'><zprocbody>\n\n${callproc('f', [b => 1])}</zprocbody></zprocdef>");
  struct Case {
    const char* page;
    const char* line;
  } cases[] = {
      {"<zprocdef name='p'><zprocarg name='a'/>\n<zprocbody>${a}</zprocbody></zprocdef>\n\n${callproc('p', [5])}",
       "4"},
      {"<zprocdef name='p'><zprocarg name='a'/>\n<zprocbody>${a}</zprocbody></zprocdef>\n<zif cond='true'>\n\n"
       "${callproc('p', [b => 1])}</zif>",
       "5"},
      {"<zimport file='calls.zml' prefix='c'/>\n${callproc('c.g', [])}", "5"},
  };
  for (const Case& c : cases) {
    const auto result = runner_.RunText(c.page);
    EXPECT_EQ(result.Param("line"), c.line) << c.page << "\n" << result.Outcome();
  }
}

TEST_F(CallProcTest, AFailureInsideTheProcedurePassesThroughAndLeavesNoTag) {
  // LeakSanitizer finds a call tag the failure left behind.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Run("${callproc('r', [])}"), "H008 Call to undefined procedure 'nowhere'");
  }
}

TEST_F(CallProcTest, AHugeArgumentListEndsInTheCallsOwnCheck) {
  std::string list = "a => 1";
  for (int i = 0; i < 100000; ++i) list += ", z" + std::to_string(i) + " => 1";
  EXPECT_EQ(Run("${callproc('p', [" + list + "])}"), "H008 Call to procedure 'p' with unknown argument 'z0'.");
}

using CallProcWithoutPage = FuncTest;

TEST_F(CallProcWithoutPage, AnExpressionOutsideAPageRunsNothing) {
  EXPECT_EQ(Eval("callproc('p', [])"), "bool: false");
}

}  // namespace
