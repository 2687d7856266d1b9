// The engine of the built-in tests: a page host whose registry holds the
// general tables, and an evaluation session on the calling thread, so that
// a test evaluates "$"-expressions over the real built-ins to their value
// ("<type>: <text>") or their exact error ("<code>: <message>" and the
// details on the lines after). The first test of a binary prints how many
// rows the general tables register.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/page/scope.h"
#include "common/page/zenfuncs.h"
#include "common/request/httpreq.h"
#include "tests/funcs/call_builtin.h"
#include "tests/gstr_print.h"
#include "tests/page/zeval_fixture.h"
#include "tools/zeval_session.h"

namespace testing_support {

// A list nested levels lists deep: each list holds the next under name,
// the innermost holds the number 1 under leaf.
inline refptr<ZenItem> NestedList(int levels, const char* name, const char* leaf) {
  refptr<ZenItem> value = ZenItem::List();
  value->ListAdd(*ZenItem::Number(1, 0), leaf, true);
  for (int level = 1; level < levels; ++level) {
    const refptr<ZenItem> outer = ZenItem::List();
    outer->ListAdd(*value, name, true);
    value = outer;
  }
  return value;
}

class FuncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool printed = false;
    if (printed) return;
    printed = true;
    ZEvalHost host;
    std::printf("The general tables register %d rows.\n", host.ZenFuncPtr()->Count());
  }

  // Calls the built-in name through the registry with the arguments, as a
  // page calls it, and gives its result.
  refptr<ZenItem> Call(const char* name, const std::vector<refptr<ZenItem>>& arguments) {
    ZenItem args(ZenItemData::NewList());
    for (const refptr<ZenItem>& argument : arguments) args.ListAdd(*argument, GStr(), true);
    refptr<ZenItem> result = new ZenItem;
    EXPECT_TRUE(host_.ZenFuncPtr()->Call(name, *result, args)) << name;
    return result;
  }
  refptr<ZenItem> Call(const char* name, const refptr<ZenItem>& argument) {
    return Call(name, std::vector<refptr<ZenItem>>{argument});
  }

  // The coded error that calling name with the arguments raises (handled),
  // or null when the call gives a value.
  refptr<GErrMsg> Failure(const char* name, const std::vector<refptr<ZenItem>>& arguments) {
    ZenItem result;
    return CallCatchingError(*host_.ZenFuncPtr(), name, arguments, result);
  }
  // A string value of the bytes.
  static refptr<ZenItem> Text(const std::string& bytes) { return ZenItem::String(GStr(bytes.data(), bytes.size())); }

  // The whole outcome of text: the value, or the error with its details.
  GStr Outcome(const GStr& text) { return session_.Evaluate(text); }
  // The first line of the outcome of text.
  GStr Eval(const GStr& text) { return FirstLine(session_.Evaluate(text)); }
  // Evaluates the cases in order, each against the first line of its
  // outcome.
  void Expect(const std::vector<ZEvalCase>& cases) {
    for (const ZEvalCase& c : cases) EXPECT_EQ(Eval(c.expression), GStr(c.outcome)) << c.expression;
  }

  // Pushes scope onto the session's request for the test's life.
  GScope& Push(refptr<GScope> scope) {
    pushed_.push_back(std::make_unique<GScopePusher>(&session_.Request(), scope.get()));
    scopes_.push_back(scope);
    return *scope;
  }

  ~FuncTest() override {
    while (!pushed_.empty()) pushed_.pop_back();
  }

  ZEvalHost host_;
  ZEvalSession session_;

 private:
  std::vector<refptr<GScope>> scopes_;
  std::vector<std::unique_ptr<GScopePusher>> pushed_;
};

}  // namespace testing_support
