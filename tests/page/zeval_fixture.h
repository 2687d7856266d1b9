// The engine of the expression tests: a page host with a registry of test
// built-ins, and an evaluation session (tools/zeval_session.h) on the
// calling thread. Test built-ins: f(...) answers its argument list, count()
// counts its calls, substr(string,number,number), exists(...) whether its
// first argument is defined, fail(any) raises a function error "bad input",
// engine(detail...) an engine error "engine trouble" (with its first
// argument as a detail), std() a std::runtime_error.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "tests/gstr_print.h"
#include "tools/zeval_session.h"

namespace testing_support {

class TestPageHost : public ZEvalHost {
 public:
  TestPageHost();
  // The calls of count() so far.
  static int& Counted();
};

inline bool ArgumentsOf(ZenItem& result, ZenItem& args) {
  result.SetData(args.GetData());
  return true;
}
inline bool CountCall(ZenItem& result, ZenItem&) {
  result.SetNumber(++TestPageHost::Counted(), 0);
  return true;
}
inline bool Substring(ZenItem& result, ZenItem& args) {
  const GStr text = args.GetListItem(0)->GetCStr();
  const int start = args.GetListItem(1)->AsNumber();
  const int count = args.GetListItem(2)->AsNumber();
  result.SetString(text.Mid(static_cast<size_t>(start), static_cast<size_t>(count)).c_str());
  return true;
}
inline bool Exists(ZenItem& result, ZenItem& args) {
  const refptr<ZenItem> first = args.GetListItem(0);
  result.SetBool(first && first->Type() != ZEN_UNDEF);
  return true;
}
inline bool Fail(ZenItem&, ZenItem&) {
  refptr<GErrMsg> message = new GErrMsg('S', 4);
  message->SetParam("errmsg", "bad input");
  throw new GFuncExc(message.get());
}

inline bool RaiseEngineError(ZenItem&, ZenItem& args) {
  refptr<GErrMsg> message = new GErrMsg('S', 4);
  message->SetParam("errmsg", "engine trouble");
  if (args.GetList() && args.GetList()->Count() > 0) message->AddDetail(args.GetListItem(0)->GetCStr());
  throw new GFatalExc(message.get(), false);
}
inline bool RaiseStd(ZenItem&, ZenItem&) { throw std::runtime_error("std trouble"); }

inline const FuncTableRow kTestFunctions[] = {
    {"f", ArgumentsOf, -1, {}},
    {"count", CountCall, -1, {}},
    {"substr", Substring, 3, {ZEN_STRING, ZEN_NUMBER, ZEN_NUMBER}},
    {"exists", Exists, -1, {}},
    {"fail", Fail, 1, {-1}},
    {"engine", RaiseEngineError, -1, {}},
    {"std", RaiseStd, -1, {}},
    {nullptr, nullptr, 0, {}},
};

inline TestPageHost::TestPageHost() : ZEvalHost(kTestFunctions) {}
inline int& TestPageHost::Counted() {
  static int count = 0;
  return count;
}

// The first line of an outcome: the value, or the error's code and message.
inline GStr FirstLine(const GStr& outcome) {
  const long end = outcome.Find('\n');
  return end < 0 ? outcome : outcome.Left(static_cast<size_t>(end));
}

// An expression and the first line of its outcome.
struct ZEvalCase {
  const char* expression;
  const char* outcome;
};

// A test with the page host and an evaluation session (top scope not
// strict unless a test makes its own).
class ZEvalTest : public ::testing::Test {
 protected:
  // The first line of the outcome of text.
  GStr Eval(const GStr& text) { return FirstLine(session_.Evaluate(text)); }
  // Evaluates the cases in order, each against its outcome.
  void Expect(const std::vector<ZEvalCase>& cases) {
    for (const ZEvalCase& c : cases) EXPECT_EQ(Eval(c.expression), GStr(c.outcome)) << c.expression;
  }

  TestPageHost host_;
  ZEvalSession session_;
};

}  // namespace testing_support
