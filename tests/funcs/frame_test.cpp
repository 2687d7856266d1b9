// What the registry guarantees every built-in of the general tables: a call
// that fits no row is the evaluator's S005 with the signatures; a fixed
// row's failure names the function as the page wrote it and lists the
// arguments; a variadic row's failure passes through bare; an argument
// without a payload fits only rows of any type or undef.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/host/thread.h"
#include "common/page/zenlexer.h"
#include "tests/funcs/func_fixture.h"
#include "common/host/global.h"
#include "common/page/zenfuncs.h"
#include "tests/page/page_runner.h"

namespace {

using testing_support::FuncTest;

// A failure of a built-in: S004 with the text "refused".
bool RefuseCall(ZenItem&, ZenItem&) {
  refptr<GErrMsg> message = new GErrMsg('S', 4);
  message->SetParam("errmsg", "refused");
  throw new GFuncExc(message.get());
}

// Which of the rows of "kind" took the call.
bool KindString(ZenItem& result, ZenItem&) {
  result.SetString("string row");
  return true;
}
bool KindUndef(ZenItem& result, ZenItem&) {
  result.SetString("undef row");
  return true;
}

// Registered beside the general tables: a variadic and a fixed row that
// fail, and a name with a string row before an undef row.
const FuncTableRow kFrameTestFunctions[] = {
    {"refuse_any", RefuseCall, -1, {}},
    {"refuse_one", RefuseCall, 1, {-1}},
    {"kind", KindString, 1, {ZEN_STRING}},
    {"kind", KindUndef, 1, {ZEN_UNDEF}},
    {nullptr, nullptr, 0, {}},
};

class FrameTest : public FuncTest {
 protected:
  FrameTest() { host_.ZenFuncPtr()->RegisterScope(nullptr, kFrameTestFunctions); }

  // The error text evaluates to (null when it gives a value).
  refptr<GErrMsg> ErrorOf(const GStr& text) {
    GThread* thread = GThread::Current(true);
    ZenLexer* lexer = thread->GetLexer();
    lexer->Evaluate(text.c_str());
    refptr<GErrMsg> error = lexer->GetError();
    thread->ReleaseLexer(lexer);
    return error;
  }
  // A parameter of the error's message ("(none)" when it is absent).
  static std::string ParamOf(const refptr<GErrMsg>& error, const char* name) {
    const refptr<ZenItem> param = error->GetParam(name);
    return param ? testing_support::Str(param->GetCStr()) : "(none)";
  }
};

TEST_F(FrameTest, ACallThatFitsNoRowIsUnknownWithTheSignatures) {
  struct Case {
    const char* expression;
    const char* badfunc;
    const char* signatures;
  } cases[] = {
      {"keys('x')", "keys(string)", "KEYS(list), KEYS(hash), KEYS(list,bool)"},
      {"Keys([1], 1)", "Keys(list,number)", "KEYS(list), KEYS(hash), KEYS(list,bool)"},
      {"iter(1)", "iter(number)", "ITER(), ITER(string)"},
      {"objtype(nosuch)", "objtype(undef)", "OBJTYPE(object)"},
      {"no_such_function(1)", "no_such_function(number)", nullptr},
  };
  for (const Case& c : cases) {
    const refptr<GErrMsg> error = ErrorOf(c.expression);
    ASSERT_TRUE(error) << c.expression;
    EXPECT_EQ(error->GetCode(), "S005") << c.expression;
    EXPECT_EQ(ParamOf(error, "badfunc"), c.badfunc) << c.expression;
    const GStr detail = c.signatures ? GStr("Existing functions with the same name:<br>\n") + c.signatures
                                     : GStr("No functions with the given name found");
    EXPECT_EQ(error->GetDetails().Left(detail.GetLength()), detail) << c.expression;
  }
}

TEST_F(FrameTest, OnlyAFixedRowsFailureNamesTheFunctionAndListsItsArguments) {
  struct Case {
    const char* expression;
    const char* code;
    const char* func;
    const char* details;
  } cases[] = {
      {"Exists('')", "S002", "Exists", "Function arguments:\n<ul>\n  <li><i>(string)</i>\n</ul>\n"},
      {"DELETE(5)", "S002", "DELETE", "Function arguments:\n<ul>\n  <li><i>(number)</i>5\n</ul>\n"},
      {"5.Delete()", "S002", "Delete", "Function arguments:\n<ul>\n  <li><i>(number)</i>5\n</ul>\n"},
      {"iter()", "S037", "iter", "Function arguments:\n<ul>\n</ul>\n"},
      {"Refuse_One('<b>')", "S004", "Refuse_One", "Function arguments:\n<ul>\n  <li><i>(string)</i>&lt;b&gt;\n</ul>\n"},
      {"Refuse_Any('<b>')", "S004", "(none)", ""},
  };
  for (const Case& c : cases) {
    const refptr<GErrMsg> error = ErrorOf(c.expression);
    ASSERT_TRUE(error) << c.expression;
    EXPECT_EQ(error->GetCode(), c.code) << c.expression;
    EXPECT_EQ(ParamOf(error, "func"), c.func) << c.expression;
    const GStr details = error->GetDetails();
    EXPECT_EQ(details.Left(std::strlen(c.details)), c.details) << c.expression;
    EXPECT_EQ(details.Find("Function arguments:") >= 0, *c.details != '\0') << c.expression;
  }
}

TEST_F(FrameTest, AnArgumentWithoutPayloadFitsOnlyRowsOfAnyTypeOrUndef) {
  struct Case {
    const char* function;
    const char* outcome;
  } cases[] = {
      {"typeof", "undef"},
      {"defined", "false"},
      {"kind", "undef row"},
      {"objtype", nullptr},
      {"keys", nullptr},
      {"values", nullptr},
      {"iter", nullptr},
  };
  for (const Case& c : cases) {
    const refptr<ZenItem> args = ZenItem::List();
    args->ListAdd(ZenItem(), GStr(), true);
    ASSERT_EQ(args->GetListItem(0)->GetData(), nullptr);
    ZenItem result;
    const bool called = host_.ZenFuncPtr()->Call(c.function, result, *args);
    EXPECT_EQ(called, c.outcome != nullptr) << c.function;
    if (called) {
      EXPECT_EQ(result.GetCStr(), c.outcome) << c.function;
    }
  }
  EXPECT_EQ(Eval("kind(nosuch)"), "string: undef row");
  EXPECT_EQ(Eval("kind('x')"), "string: string row");
}

// The runs of tick() so far.
int g_ticks = 0;

// A fixed row with an effect: counts its runs and gives the count.
bool Tick(ZenItem& result, ZenItem&) {
  result.SetNumber(++g_ticks, 0);
  return true;
}

const FuncTableRow kTickFunctions[] = {
    {"tick", Tick, 0, {}},
    {nullptr, nullptr, 0, {}},
};

// A page run with what tells two runs apart: the output, the code, message,
// "func", "badfunc" and position of what ended it, and the errors the
// request accepted.
std::string Described(const testing_support::PageRun& run) {
  std::string text = run.output + "|" + run.Code() + "|" + run.Param("errmsg") + "|" + run.Param("func") + "|" +
                     run.Param("badfunc") + "|" + run.Param("location");
  for (const std::string& error : run.errors) text += "|" + error;
  return text;
}

// The frame's cases, written in the body of a loop of three passes that
// takes the lean walk (its expressions compiled) and in the same body made
// to take the general walk (an empty zscope): the same output, errors,
// messages and positions, and a built-in with an effect runs once a pass.
TEST(FrameInLoops, TheLeanWalkAgreesWithTheGeneralWalk) {
  testing_support::PageRunner runner;
  runner.Engine().ZenFuncPtr()->RegisterScope(nullptr, kTickFunctions);
  const char* const expressions[] = {
      "keys('x')",         "Exists('')",          "KEYS(iter)",   "typeof(iter)", "defined(nosuch)",
      "count_set_of(0, iter, '')", "first_defined_of(nosuch, iter)", "iter()",      "iter('x')",
      "name(iter)",        "tick() + iter",
  };
  for (const char* expression : expressions) {
    for (const bool accept : {false, true}) {
      SCOPED_TRACE(std::string(expression) + (accept ? " (errors accepted)" : ""));
      testing_support::PageInput input;
      input.accept_errors = accept;
      const std::string body = std::string("[${") + expression + "}]";
      g_ticks = 0;
      const testing_support::PageRun lean = runner.RunText("<zrepeat count='3'>" + body + "</zrepeat>", input);
      EXPECT_TRUE(runner.FirstLoopIsLean("/page.zml"));
      const int lean_ticks = g_ticks;
      g_ticks = 0;
      const testing_support::PageRun general =
          runner.RunText("<zrepeat count='3'>" + body + "<zscope/></zrepeat>", input);
      EXPECT_FALSE(runner.FirstLoopIsLean("/page.zml"));
      EXPECT_EQ(Described(lean), Described(general));
      EXPECT_EQ(lean_ticks, g_ticks);
    }
  }
  g_ticks = 0;
  EXPECT_EQ(runner.RunText("<zrepeat count='3'>${tick()};</zrepeat>").output, "1;2;3;");
  EXPECT_TRUE(runner.FirstLoopIsLean("/page.zml"));
  EXPECT_EQ(g_ticks, 3);
}

}  // namespace
