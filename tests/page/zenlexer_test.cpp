// The lexer's lookup strictness from its stack of enclosing calls and casts.
#include "common/page/zenlexer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Names that decide nothing, such as "func(substr)" or "(int)", are passed over on the way
// outward. The match is on the whole name and its case: "func(Exists)" and "func(exists_not)" do
// not count, so the outer "(strict)" decides, or 0 remains.
TEST(ZenLexerTest, InnermostDecidingNameGivesTheStrictness) {
  struct Case {
    std::vector<const char*> names;  // outermost first
    int expected;
  } cases[] = {
      {{}, 0},
      {{""}, 0},
      {{"func(exists)"}, -1},
      {{"func(defined)"}, -1},
      {{"func(first_defined_of)"}, -1},
      {{"func(count_defined_of)"}, -1},
      {{"func(is_set)"}, -1},
      {{"func(first_set_of)"}, -1},
      {{"func(count_set_of)"}, -1},
      {{"(nostrict)"}, -1},
      {{"(nonstrict)"}, -1},
      {{"(notstrict)"}, -1},
      {{"(strict)"}, 1},
      {{"func(exists)", "(strict)"}, 1},
      {{"(strict)", "func(is_set)"}, -1},
      {{"(nostrict)", "func(substr)", "method(trim)", "(int)"}, -1},
      {{"(strict)", "func(Exists)", "(NOSTRICT)"}, 1},
      {{"func(exists_not)", "func(substr)"}, 0},
  };
  for (const Case& c : cases) {
    ZenLexer lexer("x");
    // The last name pushed is the innermost one, so it is looked at first.
    for (const char* name : c.names) lexer.PushName(name);
    EXPECT_EQ(lexer.GetLookupStrictness(), c.expected) << (c.names.empty() ? "(empty)" : c.names.back());
  }
}

TEST(ZenLexerTest, PoppingRestoresTheOuterStrictness) {
  // A null text is taken as an empty one.
  ZenLexer lexer(nullptr);
  EXPECT_EQ(lexer.GetText(), "");
  lexer.PushName("(strict)");
  lexer.PushName("func(defined)");
  EXPECT_EQ(lexer.GetLookupStrictness(), -1);
  lexer.PopName();
  EXPECT_EQ(lexer.GetLookupStrictness(), 1);
  // This empties the stack; the second pop finds nothing to remove and must do no harm.
  lexer.PopName();
  lexer.PopName();
  EXPECT_EQ(lexer.GetLookupStrictness(), 0);
}

}  // namespace
