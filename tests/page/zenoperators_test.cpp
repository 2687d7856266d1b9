// The operators on values, the casts and the calls: each row of each
// operator's table as an expression and its outcome, the failures with their
// messages, the spans of results, and the limits that keep a value from
// taking the process down.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "common/base/zendata.h"
#include "common/base/zenobj.h"
#include "common/page/zenlexer.h"
#include "common/page/zenops.h"
#include "tests/page/request_fixture.h"
#include "tests/page/zeval_fixture.h"
#include "tests/scoped_value_limit.h"

namespace {

using testing_support::AttachedError;
using testing_support::ZEvalTest;

using OperatorTest = ZEvalTest;

// In a sum of lists a named entry on the right replaces the one of that name in its place, and
// unnamed entries are appended. In a sum of hashes the right side wins as well. A sum of patterns
// keeps the options of the left one.
TEST_F(OperatorTest, AddByTypes) {
  Expect({
      {"1.5 + 2.25", "number: 3.75"},
      {"'ab' + 'cd'", "string: abcd"},
      {"((datetime) '2024-01-01 12:00:00' + 1.5) == (datetime) '2024-01-03 00:00:00'", "bool: true"},
      {"[1, 2] + [3]", "list: ((number)1, (number)2, (number)3)"},
      {"[a => 1, b => 2] + [a => 3, 4]", "list: (a => (number)3, b => (number)2, (number)4)"},
      {"(binary) 'ab' + (binary) 'cd'", "binary: abcd"},
      // An empty right operand gives the left bytes.
      {"(binary) 'ab' + (binary) ''", "binary: ab"},
      {"({a => 1, b => 2} + {b => 3}) == {a => 1, b => 3}", "bool: true"},
      {"~/a+/i + 'b'", "regexp: ~/a+b/i"},
      {"~/a/i + ~/b/", "regexp: ~/ab/i"},
      {"'ab' + 1", "S004: Cannot add string and number"},
      {"undef + 1", "S004: Cannot add undef and number"},
      {"true + true", "S004: Cannot add bool and bool"},
  });
  // A pattern that does not compile is the regular expression's own error.
  EXPECT_EQ(Eval("~/a/ + '('"), "S050: Error in regexp");
}

// An assignment itself yields undef, so each pair of rows first runs the operator and then reads
// the variable. The rows share one session, so their order matters. The neutral value is of the
// right operand's type: 0 - 2 gives -2, and the empty string less 'a' stays empty.
TEST_F(OperatorTest, InPlaceAddAndSubtractStartUndefinedVariablesFromTheNeutralValue) {
  Expect({
      {"x += 1", "undef: "},  {"x", "number: 1"},
      {"s += 'a'", "undef: "}, {"s", "string: a"},
      {"l += [1]", "undef: "}, {"l", "list: ((number)1)"},
      {"h += {a => 1}", "undef: "}, {"h == {a => 1}", "bool: true"},
      {"b += (binary) 'z'", "undef: "}, {"b", "binary: z"},
      {"n -= 2", "undef: "}, {"n", "number: -2"},
      {"t -= 'a'", "undef: "}, {"t", "string: "},
      // Subtract has no neutral binary, and bools have none at all.
      {"c -= (binary) 'z'", "S004: Cannot subtract undef and binary"},
      {"d += true", "S004: Cannot add undef and bool"},
  });
  // Without the in-place form an undefined operand fails like any other.
  Expect({{"y = y + 1", "S004: Cannot add undef and number"}});
}

// Subtraction removes one match for each value on the right, not all of them: [1, 2, 1] - 1 keeps
// the last 1, and [1, 2, 3, 2] - [2, 3] keeps the second 2. A number taken from a datetime counts
// days, so 1.5 is 36 hours.
TEST_F(OperatorTest, SubtractByTypes) {
  Expect({
      {"3.5 - 1.25", "number: 2.25"},
      {"'hello world' - 'o'", "string: hell world"},
      {"'abc' - 'x'", "string: abc"},
      {"((datetime) '2024-01-03 00:00:00' - 1.5) == (datetime) '2024-01-01 12:00:00'", "bool: true"},
      {"(datetime) '2024-01-02 12:00:00' - (datetime) '2024-01-01 00:00:00'", "number: 1.500000000"},
      // Rounded to whole ten-thousandths of a second: 1 ms is 1/86400000 day.
      {"((datetime) '2024-01-01 00:00:00.001' - (datetime) '2024-01-01 00:00:00') * 86400000", "number: 1.000000000"},
      {"[1, 2, 1] - 1", "list: ((number)2, (number)1)"},
      {"[1, 2, 3, 2] - [2, 3]", "list: ((number)1, (number)2)"},
      {"[1, 2, 3] - {a => 2}", "list: ((number)1, (number)3)"},
      // A hash loses entries by value, not by key.
      {"({a => 1, b => 2} - {z => 1}) == {b => 2}", "bool: true"},
      {"({a => 1, b => 2} - [2]) == {a => 1}", "bool: true"},
      {"({a => 1, b => 2} - 2) == {a => 1}", "bool: true"},
      {"'a' - 1", "S004: Cannot subtract string and number"},
  });
}

// The count is cut to a whole number, 2.9 to 2, and a negative one gives an empty result. For two
// numbers the precisions add up: 8 and 9 digits would make 17, which is held at 16.
TEST_F(OperatorTest, MultiplyRepeatsByTheRightNumber) {
  Expect({
      {"1.5 * 2.25", "number: 3.375"},
      // The sum of the precisions, at most 16.
      {"0.12345678 * 0.123456789", "number: 0.0152415776390794"},
      {"'abc' * 3", "string: abcabcabc"},
      {"'abc' * -1", "string: "},
      {"'abc' * 2.9", "string: abcabc"},
      {"[a => 1, 2] * 2", "list: (a => (number)1, (number)2, a => (number)1, (number)2)"},
      {"(binary) 'ab' * 2", "binary: abab"},
      {"~/ab/i * 2", "regexp: ~/abab/i"},
      {"'a' * 'b'", "S004: Cannot multiply string with string"},
      {"2 * 'b'", "S004: Cannot multiply number with string"},
  });
}

// Modulo works on whole numbers, so 7.9 counts as 7 and 0.5 as 0, which is a modulus by zero. The
// result takes the sign of the divisor, -7 % 3 being 2 where C++ gives -1. The smallest integer %
// -1 needs its own care, as the plain C++ expression overflows and can stop the process.
TEST_F(OperatorTest, DivideAndModulo) {
  Expect({
      {"7 / 2", "number: 3.500000000"},
      {"1 / 0", "S004: Division by zero"},
      {"'a' / 1", "S004: Cannot divide string with number"},
      {"-7 % 3", "number: 2"},
      {"7 % -3", "number: -2"},
      {"7.9 % 3", "number: 1"},
      {"7 % 0.5", "S004: Modulus by zero"},
      {"-2147483648 % -1", "number: 0"},
      {"-2147483648 / -1", "number: 2147483648.000000000"},
      {"'a' % 1", "S004: Cannot mod string with number"},
  });
}

// For numbers the count is taken modulo 32: 33 shifts by 1, and 32 leaves -8 as it is. For strings
// << drops characters from the start and >> from the end. A negative count is not symmetric: <<
// gives an empty string, >> the whole one.
TEST_F(OperatorTest, ShiftsOfNumbersAndStrings) {
  Expect({
      {"1 << 33", "number: 2"},
      {"1 << 2.9", "number: 4"},
      {"1 << 31", "number: -2147483648"},
      {"-8 >> 1", "number: -4"},
      {"-8 >> 32", "number: -8"},
      {"'abcdef' << 2", "string: cdef"},
      {"'abc' << 10", "string: "},
      {"'abc' << -1", "string: "},
      {"'abcdef' >> 2", "string: abcd"},
      {"'abc' >> 10", "string: "},
      {"'abc' >> -1", "string: abc"},
      {"'a' << 'b'", "S004: Cannot left-shift string with string"},
      {"1 >> 'b'", "S004: Cannot right-shift number with string"},
  });
}

// Strings act as sets of characters. And keeps the left characters that occur on the right, so
// 'hello' & 'lo' is "llo" with both l; or appends what the left lacks; xor keeps what only one
// side has. The logical operators take only bools, and the right side's type is checked even where
// the left already decides.
TEST_F(OperatorTest, BitwiseAndLogicalOperators) {
  Expect({
      {"true & false", "bool: false"},
      {"true | false", "bool: true"},
      {"true ^ true", "bool: false"},
      {"12 & 10", "number: 8"},
      {"12 | 10", "number: 14"},
      {"12 ^ 10", "number: 6"},
      {"'hello' & 'lo'", "string: llo"},
      {"'abc' | 'bcd'", "string: abcd"},
      {"'abc' ^ 'bcd'", "string: ad"},
      {"1 & true", "S004: Cannot bitwise-and number with bool"},
      {"'a' | 1", "S004: Cannot bitwise-or string with number"},
      {"[] ^ []", "S004: Cannot bitwise-xor list with list"},
      {"true && false", "bool: false"},
      {"false || true", "bool: true"},
      {"1 && true", "S004: Cannot do logical-and between number and bool"},
      {"true || 2", "S004: Cannot do logical-or between bool and number"},
  });
}

// Equality with undef on either side is answered without an error, while an order between undef
// and another type fails. Two undefs count as equal, so <= holds for them and < does not. Where
// one string or binary begins with the other, the shorter one is less.
TEST_F(OperatorTest, CompareByTypesWithoutConversion) {
  Expect({
      {"undef == 1", "bool: false"},
      {"undef != 1", "bool: true"},
      {"1 == undef", "bool: false"},
      {"undef == undef", "bool: true"},
      {"undef <= undef", "bool: true"},
      {"undef < undef", "bool: false"},
      {"undef < 1", "S004: Cannot logically compare undef and number"},
      {"1 == '1'", "S004: Cannot logically compare number and string"},
      {"2 >= 2", "bool: true"},
      {"true > false", "bool: true"},
      {"'b' > 'a'", "bool: true"},
      {"'a' < 'ab'", "bool: true"},
      {"(binary) 'ab' < (binary) 'abc'", "bool: true"},
      {"(binary) 'b' > (binary) 'abc'", "bool: true"},
      {"(datetime) '2024-01-02' > (datetime) '2024-01-01'", "bool: true"},
      {"~/a/ == ~/a/", "bool: true"},
      {"[1] == [1]", "bool: true"},
      {"[1] != [2]", "bool: true"},
      {"[1] < [2]", "S004: Relative comparision for lists is not supported!"},
      {"{a => 1} == {a => 1}", "bool: true"},
      {"{a => 1} >= {a => 1}", "S004: Relative comparision for hashes is not supported!"},
  });
}

TEST_F(OperatorTest, StringsCompareAsUnsignedBytes) {
  session_.Evaluate("high = 'a'");
  Expect({{"high == 'a'", "bool: true"}});
  // The byte 0xE4 is 228 and 'z' is 122. Read as a signed char it would be -28 and sort before
  // every ASCII letter, which is why the comparison must be unsigned.
  refptr<ZenItem> left = ZenItem::String("\xE4");
  refptr<ZenItem> right = ZenItem::String("z");
  ZenItem result;
  ZenOps::Compare(result, *left, ZenToken::GT, *right);
  EXPECT_TRUE(result.AsBool());
}

// The result is set to a definite false besides the attached error, so code that reads it without
// looking at the error still gets a bool. Even two identifiers with the same name are refused.
TEST(CompareTest, AFailedComparisonLeavesFalseAndIdentifiersNeverCompare) {
  ZenItem left;
  left.SetIdentifier("a");
  ZenItem right;
  right.SetIdentifier("a");
  ZenItem result;
  ZenOps::Compare(result, left, ZenToken::EQ, right);
  EXPECT_EQ(result.Type(), ZEN_BOOL);
  EXPECT_FALSE(result.AsBool());
  EXPECT_EQ(AttachedError(result), "Cannot logically compare identifier and identifier");
}

TEST_F(OperatorTest, CastsByKeyword) {
  // The strict and nostrict casts are for variables only, so one has to exist; the same casts on
  // the literal 5 are errors.
  session_.Evaluate("x = 5");
  Expect({
      {"(bool) 1", "bool: true"},
      {"(num) '1.5'", "number: 1.5"},
      {"(number) '2'", "number: 2"},
      {"(int) 3.9", "number: 3"},
      {"(int) -3.9", "number: -3"},
      {"(date) (datetime) '2024-01-02 12:30:00'", "datetime: 2024-01-02"},
      {"(time) (datetime) '2024-01-02 12:30:00'", "datetime: 12:30:00"},
      {"(datetime) '2024-01-02 12:30:00'", "datetime: 2024-01-02 12:30:00"},
      {"(string) 5", "string: 5"},
      {"(list) 'a'", "list: ((string)a)"},
      {"(binary) 'ab'", "binary: ab"},
      {"(hash) [a => 1] == {a => 1}", "bool: true"},
      {"(regexp) ~/a/ == ~/a/", "bool: true"},
      {"(strict) x", "number: 5"},
      {"(nostrict) x", "number: 5"},
      {"(strict) 5", "S004: strict-casting is only allowed for variables"},
      {"(notstrict) 5", "S004: notstrict-casting is only allowed for variables"},
      {"(none) 5", "string: 5"},
      {"(html) '<a>'", "string: &lt;a&gt;"},
      {"(url) 'a b'", "string: a%20b"},
      {"(sql) \"a'b\"", "string: a''b"},
      {"(quote) 'a\"b'", "string: a\\\"b"},
      {"(num) [1, 2]", "number: 2"},
  });
}

// An unknown keyword is an error attached to the result, while a number out of range is not: both
// 3e9 and -1e300 become the smallest int, so large positive values turn negative. The keyword's
// case does not matter.
TEST(CastTest, AnUnknownKeywordFailsAndIntSaturates) {
  ZenItem result;
  ZenOps::Cast(result, *ZenItem::Number(1), "float");
  EXPECT_EQ(AttachedError(result), "Cannot cast to unknown type 'float'");
  for (const double huge : {1e300, -1e300, 3e9}) {
    ZenItem cast;
    ZenOps::Cast(cast, *ZenItem::Number(huge), "INT");
    EXPECT_EQ(cast.GetError(), nullptr);
    EXPECT_EQ(cast.AsDouble(), static_cast<double>(INT_MIN)) << huge;
  }
}

// A method call on a plain value passes that value as the first argument: 'abcdef'.substr(2, 2)
// runs substr('abcdef', 2, 2). When no overload fits, the error names the types that were given.
TEST_F(OperatorTest, FunctionCallsAndTheirFailures) {
  Expect({
      {"substr('abcdef', 1, 3)", "string: bcd"},
      {"'abcdef'.substr(2, 2)", "string: cd"},
      {"SUBSTR('ab', 0, 1)", "string: a"},
      {"substr('a', 1)", "S005: Unknown function 'substr(string,number)'"},
      {"nofunc()", "S005: Unknown function 'nofunc()'"},
      {"fail(1)", "S004: bad input"},
  });
  // The full text of the error goes on to list the overloads that exist under the name, so a wrong
  // argument can be told from a misspelled name.
  const GStr unknown = session_.Evaluate("substr('a', 1)");
  EXPECT_NE(unknown.Find("Existing functions with the same name:<br>\nSUBSTR(string,number,number)"), -1) << unknown.c_str();
  EXPECT_NE(session_.Evaluate("nofunc()").Find("No functions with the given name found"), -1);
}

TEST_F(OperatorTest, AFunctionErrorNamesTheFunctionAndItsStack) {
  // Uses a lexer directly, because the error's parameters can be read from its message object and
  // not from the text of an evaluation.
  ZenLexer lexer(nullptr);
  lexer.Evaluate("fail(1)");
  const refptr<GErrMsg> error = lexer.GetError();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->GetParam("func")->GetCStr(), "fail");
  EXPECT_NE(error->GetParam("stack"), nullptr);
  EXPECT_NE(error->GetDetails().Find("Function arguments:"), -1);
}

TEST_F(OperatorTest, ACallRunsOnTheExpressionsLineAndRestoresTheThreadsLine) {
  GThread* thread = GThread::Current(true);
  // The starting line must be known, since lines inside an expression are counted from it: 10 plus
  // the two line breaks gives 12.
  thread->SetLine(10);
  // The call's name comes two lines into the expression.
  EXPECT_EQ(Eval("\n\nfail(1)"), "S004: bad input");
  EXPECT_EQ(thread->GetLine(), 12) << "the recorded error moves the line by the lines passed";
  thread->SetLine(10);
  EXPECT_EQ(Eval("\n\nsubstr('a', 0, 1)"), "string: a");
  EXPECT_EQ(thread->GetLine(), 10);
  // The thread's line outlives this test, so it is not left at 10 for the tests that follow.
  thread->SetLine(-1);
}

// An object of the tests: method "hello" answers "hi <first argument>".
class TestObject : public ZenObj {
 public:
  // This is the text the error for an unknown method gives as its type.
  GStr KindName() const override { return "TEST"; }
  // Shows the three outcomes of a method: a value, an exception of its own, and null, which the
  // caller turns into the error S016 for an unknown method.
  refptr<ZenItemData> MethodCall(const GStr& name, ZenItem& arguments) override {
    if (name == "hello") return ZenItemData::NewString(("hi " + arguments.GetListItem(0)->GetCStr()).c_str());
    if (name == "fail") {
      refptr<GErrMsg> message = new GErrMsg('S', 4);
      message->SetParam("errmsg", "object says no");
      throw new GFuncExc(message.get());
    }
    return nullptr;
  }
  // Equality is identity, so two TestObjects are different even though they hold no data.
  bool IsEqual(const ZenObj& other) const override { return &other == this; }
};

TEST_F(OperatorTest, MethodsOfObjects) {
  refptr<ZenObj> object = new TestObject;
  refptr<ZenItem> value = new ZenItem(ZenItemData::NewObject(object.get()));
  // Puts the object into the session's top scope, since no expression here could create one.
  session_.Top().SetVar("obj", value.get());
  Expect({
      {"obj.hello('you')", "string: hi you"},
      {"obj.nothing(1, 2)", "S016: Unknown method nothing"},
      {"obj.fail()", "S004: object says no"},
      {"obj == obj", "bool: true"},
      {"obj < obj", "S004: Relative comparision makes no sense for objects!"},
      // The method's value is a temporary object no assignment reaches.
      {"obj.hello('x') = 1", "S004: Cannot perform assignment, because the left side expression contains"},
  });
  // This lexer is made apart from the session and still finds obj, so variables are looked up in
  // scopes that the two share. It gives access to the parameters behind the S016 message.
  ZenLexer lexer(nullptr);
  lexer.Evaluate("obj.nothing(1, 2)");
  const refptr<GErrMsg> error = lexer.GetError();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->GetParam("method")->GetCStr(), "nothing");
  EXPECT_EQ(error->GetParam("argcount")->GetCStr(), "2");
  EXPECT_EQ(error->GetParam("type")->GetCStr(), "TEST");
}

// The index is cut to a whole number, 2.7 to 2, and a part keeps the type of the whole, so a
// binary yields a binary. An index past the end, below zero or not a number gives undef and no
// error.
TEST_F(OperatorTest, StringsAndBinariesIndexByPosition) {
  session_.Evaluate("s = 'abc'");
  session_.Evaluate("b = (binary) 'xy'");
  Expect({
      {"s[0]", "string: a"},
      {"s[2.7]", "string: c"},
      {"b[1]", "binary: y"},
      {"s[3]", "undef: "},
      {"s[-1]", "undef: "},
      {"s['a']", "undef: "},
  });
  // In a strict session the same index past the end is an error that names the index and the
  // variable.
  ZEvalSession strict(true);
  strict.Evaluate("s = 'abc'");
  EXPECT_EQ(testing_support::FirstLine(strict.Evaluate("s[3]")), "S004: Array index 3 is not valid for array 's'");
}

TEST(OperatorSpanTest, AResultSpansItsOperandsWhetherOrNotItSucceeded) {
  // The spans are set by hand: the number covers 2 to 3 with line count 1, the string 6 to 9 with
  // 0. The differing values show which operand each part of the result comes from.
  refptr<ZenItem> left = ZenItem::Number(1);
  left->SetAttributes(2, 3, 1);
  refptr<ZenItem> right = ZenItem::String("a");
  right->SetAttributes(6, 9, 0);
  // Start and lines come from the first operand and the end from the second, with no sorting by
  // position. The failing sum spans 2 to 9; the product, given in reverse order, starts at 6 and
  // ends at 3.
  for (const bool fails : {false, true}) {
    ZenItem result;
    if (fails) {
      ZenOps::Add(result, *left, *right, false);
      EXPECT_NE(result.GetError(), nullptr);
    } else {
      ZenOps::Multiply(result, *right, *left);
      EXPECT_EQ(result.GetError(), nullptr);
    }
    const ZenItem& from = fails ? *left : *right;
    const ZenItem& to = fails ? *right : *left;
    EXPECT_EQ(result.GetStart(), from.GetStart());
    EXPECT_EQ(result.GetEnd(), to.GetEnd());
    EXPECT_EQ(result.GetLines(), from.GetLines());
  }
  // An operand without a position makes the whole span unknown: both ends are -1, although the
  // other operand has its place at 6 to 9.
  ZenItem empty;
  ZenItem result;
  ZenOps::Add(result, empty, *right, false);
  EXPECT_EQ(result.GetStart(), -1);
  EXPECT_EQ(result.GetEnd(), -1);
}

// Values past the size limit, and overflowing integers: a value or W037,
// never a signal.
TEST_F(OperatorTest, HugeResultsAreRefusedAsTooLargeAndTheProcessLives) {
  // The count 2000000000 still fits an int, so it is the size of the result that is refused.
  // 3000000000 does not fit and becomes the smallest int, a negative count, which gives an empty
  // string.
  Expect({
      {"'x' * 2000000000", "W037: Value too large"},
      {"[1, 2] * 2000000000", "W037: Value too large"},
      {"(binary) 'ab' * 2000000000", "W037: Value too large"},
      {"~/ab/ * 2000000000", "W037: Value too large"},
      // Past the 32-bit range the count saturates to the smallest integer.
      {"'x' * 3000000000", "string: "},
      {"(int) 3000000000", "number: -2147483648"},
  });
  // A doubling loop under the limit lowered to 1 MiB: 400 KiB doubles once
  // within it.
  const testing_support::ScopedValueLimit limit;
  EXPECT_EQ(Eval("s = 'x' * 409600"), "undef: ");
  GStr last;
  int rounds = 0;
  // The first round doubles 409600 to 819200, below the limit of 1048576; the second would need
  // 1638400 and fails with one round counted. The bound of 40 ends the loop should the limit not
  // take effect.
  for (; rounds < 40; ++rounds) {
    last = Eval("s += s");
    if (last != "undef: ") break;
  }
  EXPECT_EQ(last, "W037: Value too large");
  EXPECT_EQ(rounds, 1);
  // Dropping 819199 characters leaves exactly one, so the refused append did not change the
  // string.
  EXPECT_EQ(Eval("s >> 819199"), "string: x");
  // The session still accepts assignments after the error, and this one replaces the long string.
  EXPECT_EQ(Eval("s = 1"), "undef: ");
}

}  // namespace
