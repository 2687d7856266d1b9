// ZenRegexp: flags, compile errors, information, matching, limits, the
// patterns a thread keeps compiled and the character tables.
#include "common/base/zenregexp.h"

#include <gtest/gtest.h>
#include <pcre.h>

#include <memory>
#include <string>
#include <vector>

#include "common/base/enginelink.h"
#include "tests/base/engine_fixture.h"

namespace {

using ZenRegexpTest = EngineTest;

// The whole match of pattern with flags in subject, or "<none>".
std::string FirstMatch(const char* pattern, const char* flags, const char* subject) {
  ZenRegexp regexp;
  regexp.Compile(pattern, flags);
  std::vector<int> offsets;
  const GStr text = subject;
  if (regexp.Match(text, 0, offsets) == 0) return "<none>";
  return std::string(subject + offsets[0], static_cast<size_t>(offsets[1] - offsets[0]));
}

TEST_F(ZenRegexpTest, FlagLettersInEitherCase) {
  struct Case {
    const char* pattern;
    const char* flags;
    const char* subject;
    const char* match;
  } cases[] = {
      {"abc", "", "xABCx", "<none>"},
      {"abc", "i", "xABCx", "ABC"},
      {"abc", "I", "xABCx", "ABC"},
      {"a.c", "", "a\nc", "<none>"},
      {"a.c", "s", "a\nc", "a\nc"},
      {"a b c", "x", "abc", "abc"},
      {"^b", "", "a\nb", "<none>"},
      {"^b", "M", "a\nb", "b"},
      {"a+", "", "aaa", "aaa"},
      {"a+", "u", "aaa", "a"},  // u is ungreedy
      {"a+", "gzq!", "aaa", "aaa"},  // g is no search option; others are ignored
      {"\xE4", "i", "\xC4", "<none>"},  // caseless only for the C locale's letters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FirstMatch(c.pattern, c.flags, c.subject), c.match) << c.pattern << "/" << c.flags;
  }

  ZenRegexp regexp;
  regexp.Compile("a", "Gi");
  EXPECT_TRUE(regexp.IsGlobal());
  EXPECT_EQ(FirstMatch("a", "Gi", "xA"), "A");
  regexp.Compile("a", "i");
  EXPECT_FALSE(regexp.IsGlobal());
  EXPECT_EQ(regexp.GetFlags(), "i");
}

TEST_F(ZenRegexpTest, BadPatternRaisesS050) {
  ZenRegexp regexp;
  regexp.Compile("(x)", "g");
  refptr<GErrMsg> message = CaughtMessage([&] { regexp.Compile("a(", "g"); });
  ASSERT_TRUE(message);
  EXPECT_EQ(message->GetCode(), "S050");
  EXPECT_EQ(message->GetTitle(), "Error in regexp");
  EXPECT_EQ(message->GetParam("regexp")->GetCStr(), "a(");
  EXPECT_EQ(message->GetParam("errpos")->GetCStr(), "2");
  EXPECT_EQ(message->GetParam("error")->GetCStr(), "missing )");
  // The failed pattern leaves nothing compiled behind.
  EXPECT_FALSE(regexp.IsCompiled());
  std::vector<int> offsets;
  EXPECT_EQ(regexp.Match("a(", 0, offsets), 0);
  EXPECT_EQ(regexp.FullInfo(PCRE_INFO_CAPTURECOUNT), 0);
}

TEST_F(ZenRegexpTest, FullInfoAnswersSafely) {
  ZenRegexp regexp;
  EXPECT_EQ(regexp.FullInfo(PCRE_INFO_CAPTURECOUNT), 0);
  regexp.Compile("(a)(?<name>b)(c)?", "");
  EXPECT_EQ(regexp.FullInfo(PCRE_INFO_CAPTURECOUNT), 3);
  EXPECT_EQ(regexp.FullInfo(PCRE_INFO_NAMECOUNT), 1);
  EXPECT_GT(regexp.FullInfo(PCRE_INFO_SIZE), 0);  // a size_t answer
  EXPECT_EQ(regexp.FullInfo(PCRE_INFO_NAMETABLE), 0);  // a pointer answer
  EXPECT_EQ(regexp.FullInfo(9999), 0);             // no answer
  std::vector<int> offsets;
  ASSERT_EQ(regexp.Match("xab", 0, offsets), 3);
  EXPECT_EQ(offsets[0], 1);
  EXPECT_EQ(offsets[5], 3);
  EXPECT_EQ(offsets[6], -1);  // the third group did not take part
  EXPECT_EQ(regexp.Match("xab", 2, offsets), 0);
  regexp.Destroy();
  EXPECT_EQ(regexp.GetPattern(), "");
  EXPECT_FALSE(regexp.IsCompiled());
}

// A megabyte of subject against patterns that backtrack without end, or
// nest deeper than the search's stack holds, fails with a regexp error
// instead of running for ever or blowing the stack; a pattern whose
// required character the subject lacks is no match at once.
TEST_F(ZenRegexpTest, CatastrophicSearchesHitTheLimits) {
  const GStr subject(std::string(1 << 20, 'a') + "!");
  struct Case {
    const char* pattern;
    const char* error;  // null: no match
  } cases[] = {
      {"(a+)+$", "match limit exceeded"},
      {"(a|b)*!", "recursion limit exceeded"},
      {"(a|aa)*b", nullptr},
      {"(a|b)*c", nullptr},
  };
  for (const Case& c : cases) {
    ZenRegexp regexp;
    regexp.Compile(c.pattern, "");
    std::vector<int> offsets;
    if (!c.error) {
      EXPECT_EQ(regexp.Match(subject, 0, offsets), 0) << c.pattern;
      continue;
    }
    refptr<GErrMsg> message = CaughtMessage([&] { regexp.Match(subject, 0, offsets); });
    ASSERT_TRUE(message) << c.pattern;
    EXPECT_EQ(message->GetCode(), "S050");
    EXPECT_EQ(message->GetParam("regexp")->GetCStr(), c.pattern);
    EXPECT_EQ(message->GetParam("error")->GetCStr(), c.error) << c.pattern;
  }
}

TEST_F(ZenRegexpTest, CopiesKeepWorkingWhenTheOriginalGoes) {
  ZenRegexp regexp;
  regexp.Compile("(b+)", "ig");
  ZenRegexp copy(regexp);
  EXPECT_EQ(copy.GetPattern(), "(b+)");
  EXPECT_EQ(copy.GetFlags(), "ig");
  EXPECT_TRUE(copy.IsGlobal());
  EXPECT_EQ(copy.FullInfo(PCRE_INFO_CAPTURECOUNT), 1);
  regexp.Destroy();
  std::vector<int> offsets;
  EXPECT_EQ(copy.Match("aBBc", 0, offsets), 2);
}

// A pattern compiled again on the same thread with the same flag texts is
// taken from what the thread kept; other flags compile anew, and a thread
// keeps a bounded number of patterns, dropping the one used least lately.
TEST_F(ZenRegexpTest, AThreadKeepsThePatternsItCompiledLast) {
  ZenRegexp first;
  first.Compile("k(e+)pt", "i");
  ZenRegexp again;
  again.Compile("k(e+)pt", "i");
  EXPECT_TRUE(again.SharesCompiled(first));
  ZenRegexp other_flags;
  other_flags.Compile("k(e+)pt", "I");
  EXPECT_FALSE(other_flags.SharesCompiled(first));
  std::vector<int> offsets;
  EXPECT_EQ(other_flags.Match("KEEPT", 0, offsets), 2);
  // As many other patterns as the thread keeps, the first used between
  // them: it stays while the one compiled with other flags goes.
  for (size_t i = 0; i < ZenRegexp::kKeptPerThread; ++i) {
    ZenRegexp filler;
    filler.Compile(GStr(("f" + std::to_string(i)).c_str()), "");
    if (i == ZenRegexp::kKeptPerThread / 2) again.Compile("k(e+)pt", "i");
  }
  ZenRegexp still_kept;
  still_kept.Compile("k(e+)pt", "i");
  EXPECT_TRUE(still_kept.SharesCompiled(first));
  ZenRegexp dropped;
  dropped.Compile("k(e+)pt", "I");
  EXPECT_FALSE(dropped.SharesCompiled(other_flags));
  EXPECT_EQ(dropped.Match("xkeept", 0, offsets), 2);
}

TEST_F(ZenRegexpTest, TheEngineHandsOutTheProcessTables) {
  const unsigned char* tables = GetRegexTables();
  ASSERT_NE(tables, nullptr);
  EXPECT_EQ(global_->GetRegexTables(), tables);
}

TEST(ZenRegexpTables, BuiltOnceForTheCLocaleWithoutAnEngine) {
  ASSERT_EQ(GEngineLink::Get(), nullptr);
  const unsigned char* tables = GetRegexTables();
  ASSERT_NE(tables, nullptr);
  EXPECT_EQ(GetRegexTables(), tables);
  // The C locale's tables: the same as a fresh build of them.
  std::unique_ptr<unsigned char, void (*)(void*)> fresh(const_cast<unsigned char*>(pcre_maketables()),
                                                        [](void* block) { pcre_free(block); });
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(tables), 1088),
            std::string(reinterpret_cast<const char*>(fresh.get()), 1088));
  EXPECT_EQ(FirstMatch("\\w+", "", "\xE9t\xE9"), "t");
}

}  // namespace
