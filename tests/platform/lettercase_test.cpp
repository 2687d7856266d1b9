// The one fold of names under each ANSI code page (CTest runs the suite
// under UTF-8 and under FENNOR_ACP=1252): the folded form, the equality, the
// cache's key on the stack and the order all agree, for short and long
// names, ASCII ones and ones with letters beyond ASCII.
#include <gtest/gtest.h>

#include <string>

#include "platform/codepage.h"
#include "platform/lettercase.h"

namespace {

TEST(NameFoldEachCodePageTest, EveryFormOfTheFoldAgrees) {
  const bool utf8 = codepage::AnsiCodePage() == codepage::kUtf8;
  ASSERT_TRUE(utf8 || codepage::AnsiCodePage() == 1252) << "runs under UTF-8 or FENNOR_ACP=1252";
  const std::string long_ascii(300, 'Q');
  const struct {
    std::string a;
    std::string b;
    bool equal_utf8;
    bool equal_1252;
  } cases[] = {
      {"/Dir/Page.ZML", "/dir/page.zml", true, true},
      {"/a/very/long/Path/Name.ZML", "/A/VERY/LONG/path/name.zml", true, true},
      {"@[\\]^`{|}~", "@[\\]^`{|}~", true, true},  // the bytes beside the letters stay
      {"@", "`", false, false},
      {"[", "{", false, false},
      {long_ascii, std::string(300, 'q'), true, true},
      {long_ascii + "x", std::string(300, 'q') + "X", true, true},
      {"/\xC3\x84pfel.zml", "/\xC3\xA4PFEL.ZML", true, false},
      {"secret.ba\xE2\x84\xAA", "SECRET.BAK", true, false},  // the Kelvin sign is a K
      {"\xC3\x8A", "\xC3\x9A", false, true},                 // Ê and Ú; under 1252 Ã and Š/š
      {"\xC4pfel", "\xE4PFEL", true, true},                  // Windows-1252 bytes fold by the table
      {"stra\xC3\x9F" "e", "STRASSE", false, false},
  };
  for (const auto& c : cases) {
    const bool equal = utf8 ? c.equal_utf8 : c.equal_1252;
    const std::string shown = c.a.substr(0, 40) + " / " + c.b.substr(0, 40);
    EXPECT_EQ(lettercase::FoldedName(c.a) == lettercase::FoldedName(c.b), equal) << shown;
    EXPECT_EQ(lettercase::EqualNames(c.a, c.b), equal) << shown;
    const lettercase::FoldedNameKey ka(c.a);
    const lettercase::FoldedNameKey kb(c.b);
    EXPECT_EQ(ka.view(), lettercase::FoldedName(c.a)) << shown;
    EXPECT_EQ(ka.view() == kb.view(), equal) << shown;
  }
}

// Names given in UTF-8 whatever the code page: each character stays whole,
// so under 1252 only the characters that page holds fold, by its table.
TEST(NameFoldEachCodePageTest, Utf8NamesKeepEachCharacterWhole) {
  const bool utf8 = codepage::AnsiCodePage() == codepage::kUtf8;
  const struct {
    const char* a;
    const char* b;
    bool equal_utf8;
    bool equal_1252;
  } cases[] = {
      {"\xC3\x84pfel", "\xC3\xA4PFEL", true, true},  // Ä and ä: 1252 holds them
      {"\xC3\x8A", "\xC3\x9A", false, false},        // Ê and Ú never
      {"\xCE\xA9", "\xCF\x89", true, false},         // Ω and ω: 1252 lacks them
      {"b.txt", "B.TXT", true, true},
  };
  for (const auto& c : cases) {
    const bool equal = utf8 ? c.equal_utf8 : c.equal_1252;
    EXPECT_EQ(lettercase::FoldedUtf8Name(c.a) == lettercase::FoldedUtf8Name(c.b), equal) << c.a << " / " << c.b;
    EXPECT_EQ(lettercase::CompareUtf8Names(c.a, c.b) == 0, equal) << c.a << " / " << c.b;
  }
  EXPECT_LT(lettercase::CompareUtf8Names("\xC3\x84" "a", "\xC3\xA4" "b"), 0);
  EXPECT_GT(lettercase::CompareUtf8Names("\xC3\xA4" "b", "\xC3\x84" "a"), 0);
  EXPECT_LT(lettercase::CompareUtf8Names("A", "b"), 0);
}

}  // namespace
