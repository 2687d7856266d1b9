// The regular-expression built-ins over the general tables: making and
// describing patterns, match, the regexp forms of split, contains, index,
// rindex and replace, and the regexp branch of the list searches; search
// limits and bad replacements; global matches against pcregrep's offsets.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "tests/funcs/func_fixture.h"
#include "tests/scoped_value_limit.h"

namespace {

using testing_support::FuncTest;

class RegexpTest : public FuncTest {
 protected:
  static refptr<ZenItem> Pattern(const std::string& pattern, const char* options) {
    refptr<ZenItem> item = new ZenItem();
    item->SetRegexp(GStr(pattern.data(), pattern.size()), options);
    return item;
  }
  static refptr<ZenItem> Text(const std::string& text) { return ZenItem::String(GStr(text.data(), text.size())); }
  // Calls the built-in name through the registry; an error it raises is
  // handed to failed (which must then be set) instead of the result.
  refptr<ZenItem> Call(const char* name, const std::vector<refptr<ZenItem>>& arguments,
                       refptr<GErrMsg>* failed = nullptr) {
    ZenItem args;
    args.SetList();
    for (const refptr<ZenItem>& argument : arguments) args.ListAdd(*argument, GStr(), true);
    refptr<ZenItem> result = new ZenItem();
    try {
      EXPECT_TRUE(host_.ZenFuncPtr()->Call(name, *result, args)) << name;
    } catch (GFatalExc* e) {
      GExcHolder hold(e);
      e->Handled();
      if (!failed) throw;
      *failed = e->GetMessage();
    }
    return result;
  }
};

TEST_F(RegexpTest, EachFormGivesItsValueOrError) {
  Expect({
      // Making patterns: option letters in either case, others ignored.
      {"match('xAyA', regexp('a', 'gi'))", "list: ((string)A, (string)A)"},
      {"match('xAyA', regexp('a', 'GI'))", "list: ((string)A, (string)A)"},
      {"match('xa', regexp('a', 'qz'))", "list: ((string)a)"},
      {"match('a\\nb', regexp('^b', 'm'))", "list: ((string)b)"},
      {"contains('a\\nb', regexp('a.b', 's'))", "bool: true"},
      {"contains('a\\nb', regexp('a.b'))", "bool: false"},
      {"match('ab', regexp('a b', 'x'))", "list: ((string)ab)"},
      {"match('aaa', regexp('a+', 'u'))", "list: ((string)a)"},
      {"regexp('(')", "S050: Error in regexp"},
      {"regexp('a' * 1048576)", "S050: Error in regexp"},
      {"length(regexp('a+b'))", "number: 3"},
      {"regexp_info(regexp('(a)(?<n>b)\\\\1', 'gi'))",
       "list: (pattern => (string)(a)(?<n>b)\\1, options => (string)gi, capturecount => (number)2, "
       "backrefmax => (number)1, namecount => (number)1, size => (number)98, studysize => (number)44)"},
      // match: groups up to the last that took part, or whole matches.
      {"match('2024-05-06', regexp('(\\\\d+)-(\\\\d+)'))", "list: ((string)2024-05, (string)2024, (string)05)"},
      {"match(regexp('(\\\\d+)-(\\\\d+)'), '2024-05-06')", "list: ((string)2024-05, (string)2024, (string)05)"},
      {"match('2024-05-06', regexp('(\\\\d+)-(\\\\d+)', 'g'))", "list: ((string)2024-05)"},
      {"match('b', regexp('(a)|(b)'))", "list: ((string)b, (undef), (string)b)"},
      {"match('a', regexp('(a)|(b)'))", "list: ((string)a, (string)a)"},
      {"match('abc', regexp('x'))", "undef: "},
      {"match('abc', regexp('x', 'g'))", "undef: "},
      {"match('ab', regexp('x*', 'g'))", "list: ((string), (string), (string))"},
      {"match('aab', regexp('a*', 'g'))", "list: ((string)aa, (string), (string))"},
      // split: the first match, or every match with g.
      {"split('a1b22c', regexp('\\\\d+'))", "list: ((string)a, (string)b22c)"},
      {"split('a1b22c', regexp('\\\\d+', 'g'))", "list: ((string)a, (string)b, (string)c)"},
      {"split('a1', regexp('\\\\d'))", "list: ((string)a, (string))"},
      {"split('a1', regexp('\\\\d', 'g'))", "list: ((string)a)"},
      {"split('1a11b', regexp('\\\\d', 'g'))", "list: ((string), (string)a, (string), (string)b)"},
      {"split('abc', regexp('x', 'g'))", "list: ((string)abc)"},
      {"split('', regexp('x'))", "list: ((string))"},
      {"split('', regexp('x', 'g'))", "list: ((string))"},
      {"split('a1b2c', regexp('\\\\d', 'g'), 0)", "list: ()"},
      {"split('a1b2c', regexp('\\\\d', 'g'), 1)", "list: ((string)a)"},
      {"split('a1b2c', regexp('\\\\d', 'g'), 2)", "list: ((string)a, (string)b)"},
      {"split('a1b2c', regexp('\\\\d'), 1)", "list: ((string)a)"},
      {"split('a1b2c', regexp('\\\\d', 'g'), 2000000000)", "list: ((string)a, (string)b, (string)c)"},
      {"length(split(',' * 5000, regexp(',', 'g')))", "number: 1024"},
      // contains, index and rindex: the whole text searched from an offset.
      {"contains('abc', regexp('B', 'i'))", "bool: true"},
      {"contains('abc', regexp('^b'))", "bool: false"},
      {"index('abcabc', regexp('b'))", "number: 1"},
      {"index('abcabc', regexp('b'), 2)", "number: 4"},
      {"index('abcabc', regexp('b'), -2)", "number: 4"},
      {"index('abcabc', regexp('b'), 6)", "undef: "},
      {"index('aXa', regexp('^a'), 1)", "undef: "},
      {"index('ab', regexp('(?<=a)b'), 1)", "number: 1"},
      {"rindex('abab', regexp('b'))", "number: 3"},
      {"rindex('abab', regexp('b'), 2)", "number: 1"},
      {"rindex('abab', regexp('b'), 0)", "undef: "},
      {"rindex('aaaa', regexp('aa'))", "number: 2"},
      {"rindex('abab', regexp('x'))", "undef: "},
      // The regexp branch of the list and hash searches.
      {"contains(['x', 'Y'], regexp('y', 'i'))", "bool: true"},
      {"contains({a => 'zz'}, regexp('z'))", "bool: true"},
      {"contains([1, 2], regexp('3'))", "bool: false"},
      {"one_of(regexp('^b'), ['abc', 'bcd'])", "string: bcd"},
      {"one_of(regexp('^x'), {a => 'abc'}, 'd')", "string: d"},
      {"index([1, 'b2', 'b3'], regexp('^b'), 2)", "number: 2"},
      {"rindex(['b1', 'c', 'b2'], regexp('b'))", "number: 2"},
      // replace: the first match, or every match with g; the replacement's
      // references.
      {"replace('John Smith', regexp('(\\\\w+) (\\\\w+)'), '$2, $1')", "string: Smith, John"},
      {"replace('John Smith', regexp('(\\\\w+) (\\\\w+)'), '\\\\$1')", "string: $1"},
      {"replace('John Smith', regexp('(\\\\w+) (\\\\w+)'), '${2}$ 1$+1$$')", "string: SmithJohnJohn$"},
      {"replace('John Smith', regexp('(\\\\w+) (\\\\w+)'), '$9')", "S052: Regexp backreference error"},
      {"replace('John Smith', regexp('(\\\\w+) (\\\\w+)'), 'x$')", "S052: Regexp backreference error"},
      {"replace('John Smith', regexp('(\\\\w+) (\\\\w+)'), '$x')", "S052: Regexp backreference error"},
      {"replace('John Smith', regexp('(\\\\w+) (\\\\w+)'), '${1')", "S052: Regexp backreference error"},
      {"replace('John Smith', regexp('(\\\\w+) (\\\\w+)'), '$-1')", "S052: Regexp backreference error"},
      {"replace('John', regexp('x'), '$9')", "string: John"},
      {"replace('a1b22', regexp('\\\\d+'), '<$0>')", "string: a<1>b22"},
      {"replace('a1b22', regexp('\\\\d+', 'g'), '<$0>')", "string: a<1>b<22>"},
      {"replace('ab', regexp('(x)?b'), '[$1]')", "string: a[]"},
      {"replace('abc', regexp('x*', 'g'), '-')", "string: -a-b-c"},
      {"replace('abc', regexp('^', 'g'), '-')", "string: -abc"},
  });
}

// A hostile pattern stops at the search limit with S050 (and its errpos),
// whichever built-in searches; contains and one_of raise it rather than
// attach it.
TEST_F(RegexpTest, SearchLimitsRaiseRegexpErrors) {
  const std::string subject = std::string(100000, 'a') + "b";
  const struct {
    const char* name;
    bool pattern_first;
    bool list;
  } cases[] = {
      {"match", false, false}, {"contains", false, false}, {"index", false, false}, {"split", false, false},
      {"contains", false, true}, {"one_of", true, true},   {"index", false, true},
  };
  for (const auto& c : cases) {
    refptr<ZenItem> haystack = Text(subject);
    if (c.list) {
      haystack = ZenItem::List();
      haystack->ListAdd(*Text(subject), GStr(), true);
    }
    const refptr<ZenItem> pattern = Pattern("(a+)+$", "g");
    refptr<GErrMsg> failure;
    const refptr<ZenItem> result =
        Call(c.name, c.pattern_first ? std::vector{pattern, haystack} : std::vector{haystack, pattern}, &failure);
    ASSERT_NE(failure, nullptr) << c.name;
    EXPECT_EQ(failure->GetCode(), "S050") << c.name;
    EXPECT_NE(failure->GetParam("errpos"), nullptr) << c.name;
    const refptr<ZenItem> error = failure->GetParam("error");
    ASSERT_NE(error, nullptr);
    EXPECT_NE(error->GetCStr().Find("limit exceeded"), -1) << error->GetCStr().view();
  }
}

// Ordinary patterns over long texts give PHP 8.2's answers (preg_match,
// which also runs PCRE): none of them reaches a search limit.
TEST_F(RegexpTest, LongTextsGetTheAnswersPhpGives) {
  Expect({
      {"contains('a' * 2000, regexp('(?:a|b)*c'))", "bool: false"},
      {"contains('a' * 100000, regexp('(?:a|b)*c'))", "bool: false"},
      {"length(match('a' * 2400, regexp('(a|b)*'))[0])", "number: 2400"},
      {"contains('a' * 5000, regexp('(.)*y'))", "bool: false"},
      {"length(match('a' * 5000, regexp('(\\\\w|\\\\s)+$'))[0])", "number: 5000"},
      {"length(match(('a' * 4999) + 'C', regexp('(?:a|b)*c', 'i'))[0])", "number: 5000"},
  });
}

// Hostile patterns over 100 KB still end with S050, in well under the
// generous bound here.
TEST_F(RegexpTest, HostilePatternsStillEndWithS050) {
  for (const char* pattern : {"(a+)+$", "(a|a)+$", "(a*)*$"}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Eval(GStr("contains(('a' * 100000) + 'b', regexp('") + pattern + "'))"), GStr("S050: Error in regexp"))
        << pattern;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << pattern;
  }
}

// A global match visits the same matches as pcregrep (the same PCRE), at
// the same offsets: each match's offset and length as "--file-offsets"
// prints them.
TEST_F(RegexpTest, GlobalMatchesAgreeWithPcregrep) {
  const struct {
    const char* pattern;
    const char* subject;
    const char* options;
    std::vector<std::pair<int, int>> offsets;
  } cases[] = {
      {R"(\d+)", "a1b22c333", "g", {{1, 1}, {3, 2}, {6, 3}}},
      {R"(\bfoo\b)", "foo food foo.bar xfoo foo", "g", {{0, 3}, {9, 3}, {22, 3}}},
      {R"((?<=a)b)", "abcbab ab", "g", {{1, 1}, {5, 1}, {8, 1}}},
      {R"([A-Z][a-z]+)", "Hello World From PCRE", "g", {{0, 5}, {6, 5}, {12, 4}}},
      {R"(a|ab|abc)", "abcabab", "g", {{0, 1}, {3, 1}, {5, 1}}},
      {R"((\w)\1)", "aabbcdde", "g", {{0, 2}, {2, 2}, {5, 2}}},
      {R"(^a)", "aaa", "g", {{0, 1}}},
      {R"(\s+)", "a  b\tc   d", "g", {{1, 2}, {4, 1}, {6, 3}}},
      {R"((?:ab)+)", "abababxab", "g", {{0, 6}, {7, 2}}},
      {R"([^,]+)", "one,two,,three", "g", {{0, 3}, {4, 3}, {9, 5}}},
      {R"(\d{2,3})", "1234567", "g", {{0, 3}, {3, 3}}},
      {R"((?=\d\d)\d)", "12345", "g", {{0, 1}, {1, 1}, {2, 1}, {3, 1}}},
      {R"(.$)", "abc", "g", {{2, 1}}},
      {R"(B[a-z])", "abAbBcbd", "gi", {{1, 2}, {3, 2}, {6, 2}}},
      {R"(a.+?c)", "abcxxac abbc", "g", {{0, 3}, {5, 7}}},
  };
  for (const auto& c : cases) {
    const refptr<ZenItem> matches = Call("match", {Text(c.subject), Pattern(c.pattern, c.options)});
    const ZenList* list = matches->GetList();
    ASSERT_NE(list, nullptr) << c.pattern;
    ASSERT_EQ(list->Count(), static_cast<int>(c.offsets.size())) << c.pattern;
    // Each match begins where index finds the pattern from the previous
    // match's end.
    int from = 0;
    for (size_t i = 0; i < c.offsets.size(); ++i) {
      const refptr<ZenItem> at =
          Call("index", {Text(c.subject), Pattern(c.pattern, c.options), ZenItem::Number(from, 0)});
      EXPECT_EQ(at->AsNumber(), c.offsets[i].first) << c.pattern << " match " << i;
      EXPECT_EQ(list->At(static_cast<int>(i))->GetCStr(),
                GStr(std::string(c.subject).substr(static_cast<size_t>(c.offsets[i].first),
                                                   static_cast<size_t>(c.offsets[i].second))
                         .c_str()))
          << c.pattern << " match " << i;
      from = c.offsets[i].first + c.offsets[i].second;
    }
  }
}

// A global replace whose result passes the value limit (lowered to 1 MiB)
// fails with W037.
TEST_F(RegexpTest, GlobalReplacePastTheValueLimitFails) {
  const testing_support::ScopedValueLimit limit;
  Expect({
      {"length(replace('a' * 4096, regexp('a', 'g'), 'b' * 300))", "W037: Value too large"},
      {"length(replace('a' * 1024, regexp('a', 'g'), 'b' * 300))", "number: 307200"},
  });
}

}  // namespace
