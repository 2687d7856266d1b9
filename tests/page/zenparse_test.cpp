// The expression grammar and its evaluation: precedence, the actions of the
// rules, the parse errors and their marked text, the stack limit, the
// pairing of the lookup-strictness names, the passing of engine exceptions
// and the timing of expressions for the expression log.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/base/tracer.h"
#include "common/host/thread.h"
#include "common/page/scope.h"
#include "common/page/zencompiled.h"
#include "common/page/zenlexer.h"
#include "common/request/httpreq.h"
#include "tests/page/zeval_fixture.h"

namespace {

using testing_support::TestPageHost;
using testing_support::ZEvalTest;

// Feeds expression texts to the evaluator and compares what comes back, in many tests only the
// first line of the outcome. The cases of one test share a session and run in order, so a variable
// stored by one case is read by later ones, and moving a case can change the results after it.
// Tests about exceptions, scanner errors, scanner buffers and timing drive a ZenLexer directly
// instead. The strictness and timing tests make their own host, because they need a strict session
// or a request of their own.
class GrammarTest : public ZEvalTest {
 public:
  // text wrapped n times in open and close.
  static GStr Nested(const char* open, int n, const char* inner, const char* close) {
    // With n = 2, "f(", "" and ")" this builds "f(f())".
    std::string text;
    for (int i = 0; i < n; ++i) text += open;
    text += inner;
    for (int i = 0; i < n; ++i) text += close;
    return GStr(text);
  }
};

TEST_F(GrammarTest, PrecedenceAndAssociativity) {
  session_.Evaluate("a = true");
  session_.Evaluate("b = false");
  session_.Evaluate("c = 3");
  // The values tell the groupings apart: 1 << 2 + 1 is 1 << 3 = 8, where shifting first would give
  // 5, and 7 - 3 - 2 is 4 - 2 = 2, where grouping from the right would give 6.
  Expect({
      {"", "undef: "},
      {" \t\n ", "undef: "},
      {"1, 2", "number: 2"},
      {"1 + 2 * 3", "number: 7"},
      {"1 << 2 + 1", "number: 8"},
      {"7 - 3 - 2", "number: 2"},
      {"2 * 3 % 4", "number: 2"},
      // NOT takes only the operand next to it.
      {"!a && b", "bool: false"},
      {"!(a && b)", "bool: true"},
      {"-c * 2", "number: -6"},
      {"b || a && b", "bool: false"},
      {"(a & b) == false", "bool: true"},
      {"false ? 1 : false ? 2 : 3", "number: 3"},
      {"false ? 1 : true ? 2 : 3", "number: 2"},
  });
}

TEST_F(GrammarTest, AssignmentsYieldUndefAndStore) {
  // In a = b = c the right assignment runs first and stores 3 in b; its own result is undef, and
  // that is what a receives. The later cases are one chain on x: 5, 10, 2.5, 0, -1, -8, -4, 4, 5,
  // 1. Then x++ yields the old value, so the case after it sees 3 and ++x gives 4.
  Expect({
      {"x = 5", "undef: "},
      {"x", "number: 5"},
      {"c = 3", "undef: "},
      {"a = b = c", "undef: "},
      {"b", "number: 3"},
      {"a", "undef: "},
      {"x *= 2, x", "number: 10"},
      {"x /= 4, x", "number: 2.500000000"},
      {"x %= 2, x", "number: 0"},
      {"x -= 1, x", "number: -1"},
      {"x <<= 3, x", "number: -8"},
      {"x >>= 1, x", "number: -4"},
      {"x &= 6, x", "number: 4"},
      {"x |= 1, x", "number: 5"},
      {"x ^= 4, x", "number: 1"},
      {"t = true, t &&= false, t", "bool: false"},
      {"t ||= true, t", "bool: true"},
      {"x++, x", "number: 2"},
      {"x++", "number: 2"},
      {"++x", "number: 4"},
      {"--x, x--", "number: 3"},
      {"x", "number: 2"},
      {"3 = 1", "S004: Cannot assign to non-variable number"},
      {"x += 'a'", "S004: Cannot add number and string"},
  });
}

TEST_F(GrammarTest, BothBranchesAndBothOperandsAlwaysRun) {
  // The counter is a function-local static that outlives each test, so it is zeroed here; the
  // first count() must answer 1.
  TestPageHost::Counted() = 0;
  Expect({{"true ? count() : count()", "number: 1"}});
  EXPECT_EQ(TestPageHost::Counted(), 2);
  Expect({{"count() > 100 && count() > 100", "bool: false"}});
  // The left operand is 3 > 100, already false, yet the right call still runs and brings the count
  // to 4.
  EXPECT_EQ(TestPageHost::Counted(), 4);
  Expect({{"5 ? 1 : 2", "S004: test-expr must be boolean"}});
}

TEST_F(GrammarTest, ParseErrors) {
  session_.Evaluate("a = true");
  // An empty expression is valid, so a first token that cannot start one, such as "#", is reported
  // as a missing end. In "a.1" the scanner takes ".1" as a number, which leaves two operands side
  // by side. A "*" inside a comment keeps it from being read as a comment, so its "/" reaches the
  // parser.
  Expect({
      {"1 == 2 == 3", "S004: parse error, expected end of expression"},
      {"true & true == true", "S004: parse error, expected end of expression"},
      {"1 2", "S004: parse error, expected end of expression"},
      {"a]", "S004: parse error, expected end of expression"},
      {"a => 1", "S004: parse error, expected end of expression"},
      {"a.1", "S004: parse error, expected end of expression"},
      {"a ? b", "S004: parse error, expecting `':''"},
      {"f(1,)", "S004: parse error"},
      {"(", "S004: parse error"},
      {"1 +", "S004: parse error"},
      {"#", "S004: parse error, expected end of expression"},
      {"/* a * b */ 1", "S004: parse error, expected end of expression"},
      {"/* a b */ 1", "number: 1"},
  });
}

TEST_F(GrammarTest, AnErrorMarksItsTextInTheDetails) {
  // Calls the session itself, since Eval would cut off the details after the first line. The mark
  // falls on the second "==", where the parser could not go on.
  EXPECT_EQ(session_.Evaluate("1 == 2 == 3"),
            "S004: parse error, expected end of expression\n"
            "Expression at :\n1 == 2  <font color=\"red\"><b><u> == </u></b></font>  3\n");
  EXPECT_EQ(session_.Evaluate("1 2"),
            "S004: parse error, expected end of expression\n"
            "Expression at :\n1  <font color=\"red\"><b><u> 2 </u></b></font> \n");
  // A failed call marks the whole call.
  EXPECT_NE(session_.Evaluate("1, substr('a', 1)").Find("1,  <font color=\"red\"><b><u> substr(&#39;a&#39;, 1) </u>"), -1);
  // Here the function itself raises the error, while substr above fails for having two arguments
  // instead of three.
  EXPECT_NE(session_.Evaluate("1, fail(2)").Find("1,  <font color=\"red\"><b><u> fail(2) </u>"), -1);
  // An operator's error marks both operands, escaped for HTML; newlines
  // stay newlines.
  session_.Evaluate("x = 1");
  EXPECT_EQ(session_.Evaluate("0,\nx + '<a>'"),
            "S004: Cannot add number and string\n"
            "Expression at :\n0,\n <font color=\"red\"><b><u> x + &#39;&lt;a&gt;&#39; </u></b></font> \n");
}

TEST_F(GrammarTest, ListsHashesAndNamedArguments) {
  session_.Evaluate("x = 7");
  // A list keeps both entries of a repeated name, a hash only the last. Before "=>" a bare x is
  // just a name, though x holds 7; as a plain argument it passes its value under its own name. The
  // number 2.50 keeps its written form as a name.
  Expect({
      {"[a => 1, a => 2]", "list: (a => (number)1, a => (number)2)"},
      {"{a => 1, a => 2} == {a => 2}", "bool: true"},
      {"{A => 1}{'a'}", "number: 1"},
      {"[]", "list: ()"},
      {"{} == {}", "bool: true"},
      {"f(x => 1)", "list: (x => (number)1)"},
      {"f('k' => 1, 2.50 => 3, x)", "list: (k => (number)1, 2.50 => (number)3, x => (number)7)"},
      {"n = 'm', f($n => 1)", "list: (m => (number)1)"},
      {"[1, 2][1]", "number: 2"},
      // A hash made in place has no name: its members are not reached by ".".
      {"{a => 1}.a", "S004: Datatype hash has no members for dot-access"},
  });
}

TEST_F(GrammarTest, CastKeywordsAreNamesWithoutParentheses) {
  session_.Evaluate("string = 'var'");
  session_.Evaluate("x = 5");
  // Only the parenthesized word casts. Followed by an argument list it is looked up as a function,
  // and x.string(1) passes x as the first argument, hence two numbers in the message.
  Expect({
      {"string", "string: var"},
      {"(string) x", "string: 5"},
      {"(string)(x)", "string: 5"},
      {"string(x)", "S005: Unknown function 'string(number)'"},
      {"x.string(1)", "S005: Unknown function 'string(number,number)'"},
      {"[string => 1]", "list: (string => (number)1)"},
  });
}

TEST_F(GrammarTest, Indirection) {
  Expect({
      {"name = 'target', $name = 5", "undef: "},
      {"target", "number: 5"},
      {"$name", "number: 5"},
      {"$('tar' + 'get')", "number: 5"},
      {"n = 3, $n", "S004: Indirection must be a string!"},
  });
}

TEST_F(GrammarTest, TheStackHoldsNinetySixParenthesesAndThirtyTwoCalls) {
  EXPECT_EQ(Eval(Nested("(", 96, "1", ")")), "number: 1");
  EXPECT_EQ(Eval(Nested("(", 97, "1", ")")), "S004: parser stack overflow");
  // Calls nest a third as deep as parentheses, 32 against 96. Only the start is compared, as the
  // rest is the text of the nested lists.
  EXPECT_EQ(Eval(Nested("f(", 32, "", ")")).Left(5), "list:");
  EXPECT_EQ(Eval(Nested("f(", 33, "", ")")), "S004: parser stack overflow");
}

TEST(GrammarStrictnessTest, NamesOfCallsArePushedAndPoppedInPairs) {
  TestPageHost host;
  ZEvalSession session(true);
  session.Evaluate("a = [1]");
  // c is missing: inside exists(...) a lookup is lenient, after it the
  // scope's own strictness holds again, also after a method call inside.
  EXPECT_EQ(testing_support::FirstLine(session.Evaluate("exists(a.f(), c)")), "bool: true");
  // The lookup of c comes after exists has closed, so it is strict again and fails.
  EXPECT_EQ(testing_support::FirstLine(session.Evaluate("exists(a.f()) && c")).Left(5), "S027:");
  // The (nostrict) lookup of c yields undef, so the failure comes from the operator and not from
  // the lookup.
  EXPECT_EQ(testing_support::FirstLine(session.Evaluate("exists(c) || (nostrict) c")), "S004: Cannot do logical-or between bool and undef");
  EXPECT_EQ(testing_support::FirstLine(session.Evaluate("exists((strict) c)")).Left(5), "S027:");
}

TEST_F(GrammarTest, EngineExceptionsLeaveWithTheExpressionOnce) {
  ZenLexer lexer(nullptr);
  try {
    lexer.Evaluate("1 + engine()");
    FAIL() << "the engine error should leave";
  } catch (GFatalExc* e) {
    // The exception was made with new and is caught as a pointer, so leaving the handler does not
    // free it by itself.
    GExcHolder hold(e);
    e->Handled();
    EXPECT_NE(e->GetMessage()->GetDetails().Find("Expression:\n1 + engine()\n"), -1);
  }
  try {
    // The argument becomes a detail that already holds an "Expression:" part, so the lexer must
    // not add a second one for this text.
    lexer.Evaluate("engine('Expression:\nouter\n')");
    FAIL() << "the engine error should leave";
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    EXPECT_EQ(e->GetMessage()->GetDetails().Find("Expression:\nengine("), -1);
  }
  EXPECT_THROW(lexer.Evaluate("std()"), std::runtime_error);
  // The lexer serves the next evaluation as before.
  lexer.Evaluate("1 + 1");
  EXPECT_EQ(lexer.GetResult()->AsDouble(), 2);
}

TEST_F(GrammarTest, ScannerErrorsAreReportedAndTheEvaluationGoesOn) {
  ZenLexer lexer(nullptr);
  // The constant is 1 followed by 16 hex zeros, 2 to the 64th, one more than 64 bits can hold.
  lexer.Evaluate("x = 0x10000000000000000, 1");
  ASSERT_NE(lexer.GetError(), nullptr);
  EXPECT_EQ(lexer.GetError()->GetParam("errmsg")->GetCStr(), "Invalid hex constant (exceeds 64 bits)");
  // The session reads the x that the separate lexer stored: the assignment went ahead with 0 in
  // place of the bad constant.
  EXPECT_EQ(Eval("x"), "number: 0");
}

// A lexer whose scanner buffer the test can see.
class VisibleLexer : public ZenLexer {
 public:
  VisibleLexer() : ZenLexer(nullptr) {}
  // The buffer stack pointer can still be null before anything was scanned, so it is tested before
  // indexing.
  const void* ScannerBuffer() const { return yy_buffer_stack ? yy_buffer_stack[yy_buffer_stack_top] : nullptr; }
};

TEST_F(GrammarTest, AWarmLexerKeepsItsScannerBuffer) {
  VisibleLexer lexer;
  lexer.Evaluate("1 + 2");
  const void* buffer = lexer.ScannerBuffer();
  // Without this check, a null buffer that stayed null would pass the comparisons below.
  ASSERT_NE(buffer, nullptr);
  // The texts include a parse error and an empty text, so the buffer must survive failed and
  // trivial evaluations too.
  for (const char* text : {"x = 'a' * 3", "1 2", "", "f(1, [2, 3])"}) {
    lexer.Evaluate(text);
    EXPECT_EQ(lexer.ScannerBuffer(), buffer) << text;
  }
}

// A request that keeps the timings handed to it.
class TimedRequest : public GHttpRequest {
 public:
  explicit TimedRequest(GThread* thread) : GHttpRequest(thread, true) {}
  void AddExprLogEntry(const GStr& expression, double milliseconds) override {
    entries.emplace_back(expression, milliseconds);
  }
  std::vector<std::pair<GStr, double>> entries;
};

TEST(ExpressionTimingTest, TimedEvaluationsReachTheRequest) {
  TestPageHost host;
  GThread* thread = GThread::Current(true);
  refptr<TimedRequest> request = new TimedRequest(thread);
  refptr<GScope> top = new GScope("page", "", false, false);
  request->PushScope(top.get());
  thread->SetRequest(request.get());
  ZenLexer lexer(nullptr);
  // Kept so that the trace option can be switched on and then taken back below.
  const uint32_t flags = thread->GetTracer()->GetFlags();

  // A compiled expression leaves a timed evaluation to the text evaluator.
  const std::shared_ptr<const ZenCompiled> compiled = ZenCompiled::Compile("5 + 6");
  ASSERT_NE(compiled, nullptr);
  ZenCompiledValue value;

  lexer.Evaluate("1 + 2");  // no expression log: not timed
  host.SetExprLog(true);
  lexer.Evaluate("2 + 3");  // the trace options do not ask for timings
  EXPECT_EQ(compiled->Evaluate(value), ZenCompiledOutcome::kValue);
  // Now both conditions hold, the host's expression log and the trace option, so the next two
  // evaluations are timed.
  thread->GetTracer()->SetFlags(flags | kTraceExpressions);
  lexer.Evaluate("3 + 4");
  // An expression that fails to parse is timed and logged as well.
  lexer.Evaluate("3 +");
  EXPECT_EQ(compiled->Evaluate(value), ZenCompiledOutcome::kDeclined);
  thread->GetTracer()->SetFlags(flags);
  EXPECT_EQ(compiled->Evaluate(value), ZenCompiledOutcome::kValue);
  // Detaches the request from the thread before the test's own references to it end.
  thread->SetRequest(nullptr);

  // The untimed evaluations and the declined compiled one must leave no entry; the check also
  // guards the indexing below.
  ASSERT_EQ(request->entries.size(), 2u);
  EXPECT_EQ(request->entries[0].first, "3 + 4");
  EXPECT_EQ(request->entries[1].first, "3 +");
  // A very short evaluation may measure as zero, so only negative times are ruled out.
  EXPECT_GE(request->entries[0].second, 0.0);
}

}  // namespace
