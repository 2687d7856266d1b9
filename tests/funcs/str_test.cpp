// The text built-ins over the general tables: length of every value kind
// it takes, and what a value of another kind gets.
#include <gtest/gtest.h>

#include "tests/funcs/func_fixture.h"

namespace {

using testing_support::FuncTest;

class StrTest : public FuncTest {};

TEST_F(StrTest, LengthCountsBytesItemsAndEntries) {
  Expect({
      {"length('abc')", "number: 3"},
      {"length('')", "number: 0"},
      // Bytes, not characters: the two bytes of one UTF-8 letter.
      {"length('\xc3\xa9t\xc3\xa9')", "number: 5"},
      {"length('x' * 100000)", "number: 100000"},
      {"length((binary) 'abcd')", "number: 4"},
      {"length((binary) '')", "number: 0"},
      // Items of the list itself, not of its sublists.
      {"length([1, [2, 3, 4], 'x'])", "number: 3"},
      {"length([])", "number: 0"},
      {"length({a => 1, b => [2, 3]})", "number: 2"},
      // The pattern's bytes, without its delimiters and flags.
      {"length(~/ab+c/i)", "number: 4"},
      {"length(missing)", "number: 0"},
      {"LENGTH('ab')", "number: 2"},
  });
}

TEST_F(StrTest, LengthOfAnotherKindIsNoCall) {
  Expect({
      {"length(12)", "S005: Unknown function 'length(number)'"},
      {"length(true)", "S005: Unknown function 'length(bool)'"},
      {"length((datetime) '2024-01-01')", "S005: Unknown function 'length(datetime)'"},
      {"length('a', 'b')", "S005: Unknown function 'length(string,string)'"},
      {"length()", "S005: Unknown function 'length()'"},
  });
  const GStr outcome = Outcome("length(1)");
  EXPECT_EQ(outcome.Left(static_cast<size_t>(outcome.Find("\nExpression at"))),
            "S005: Unknown function 'length(number)'\nExisting functions with the same name:<br>\n"
            "LENGTH(string), LENGTH(list), LENGTH(binary), LENGTH(undef), LENGTH(hash), LENGTH(regexp)")
      << outcome.view();
}

}  // namespace
