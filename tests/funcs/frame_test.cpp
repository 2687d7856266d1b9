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

}  // namespace
