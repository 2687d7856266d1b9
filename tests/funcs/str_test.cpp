// The text built-ins over the general tables: every form's edge cases as
// expression and outcome, the byte-wise case mapping against Windows-1252,
// the call frames and lexers of eval and expand (also inside a loop's lean
// body), and the replace of binaries at the edges of sizes and counts.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "common/base/exceptions.h"
#include "common/base/zendata.h"
#include "common/host/thread.h"
#include "tests/code_page_1252.h"
#include "tests/funcs/func_fixture.h"
#include "tests/scoped_value_limit.h"
#include "tests/page/page_runner.h"

namespace {

using testing_support::FuncTest;

// The byte each Windows-1252 byte maps to under upper and lower casing, as
// Python's cp1252 codec has them (str.upper and str.lower of the decoded
// character, kept when the result is not one character of the code page;
// the five bytes the code page leaves undefined stay).
constexpr unsigned char kUpper1252[256] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F,
    0x60, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F,
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F,
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F,
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x8A, 0x9B, 0x8C, 0x9D, 0x8E, 0x9F,
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF,
    0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF,
    0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF,
    0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF,
    0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xF7, 0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0x9F,
};
constexpr unsigned char kLower1252[256] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0x2E, 0x2F,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F,
    0x40, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x5B, 0x5C, 0x5D, 0x5E, 0x5F,
    0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F,
    0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F,
    0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x9A, 0x8B, 0x9C, 0x8D, 0x9E, 0x8F,
    0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0xFF,
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF,
    0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF,
    0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xD7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xDF,
    0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
};

class StrTest : public FuncTest {
 protected:
  static refptr<ZenItem> Binary(const std::string& bytes) {
    refptr<ZenItem> item = new ZenItem();
    item->SetBinary(bytes.data(), static_cast<long>(bytes.size()));
    return item;
  }
  // The lexers the thread's pool holds: all its slots are taken and given
  // back, so that a lexer lost or added by a call shows as a difference.
  std::set<ZenLexer*> PooledLexers() {
    GThread* thread = GThread::Current(true);
    std::vector<ZenLexer*> taken;
    for (size_t i = 0; i < ZenLexerPool::kSlots; ++i) taken.push_back(thread->GetLexer());
    for (ZenLexer* lexer : taken) thread->ReleaseLexer(lexer);
    return {taken.begin(), taken.end()};
  }
};

TEST_F(StrTest, EachFormGivesItsValueOrError) {
  Expect({
      // strip_ws: L, T, A, M in that order, either case, others ignored.
      {"strip_ws('  a  b  ', 'lt')", "string: a  b"},
      {"strip_ws('  a  b  ', 'TL')", "string: a  b"},
      {"strip_ws(' a   b ', 'm')", "string:  a b "},
      {"strip_ws('a \\t\\tb', 'M')", "string: a \tb"},
      {"strip_ws(' a \\r\\n b ', 'A')", "string: ab"},
      {"strip_ws('  a  ', 'xyz')", "string:   a  "},
      {"strip_ws('   ', 'MLT')", "string: "},
      // split: a set of characters; empty pieces kept; at most limit.
      {"split('a,b;;c', ',;')", "list: ((string)a, (string)b, (string), (string)c)"},
      {"split('a,b;;c', ',;', 2)", "list: ((string)a, (string)b)"},
      {"split('a,b;;c', ',;', 1)", "list: ((string)a)"},
      {"split('a,b;;c', ',;', 0)", "list: ()"},
      {"split('a,b', ',', -5)", "list: ()"},
      {"split('a,b', ',', 2000000000)", "list: ((string)a, (string)b)"},
      {"split(',a,', ',')", "list: ((string), (string)a, (string))"},
      {"split('', ',')", "list: ((string))"},
      {"split('abc', '')", "list: ((string)abc)"},
      {"length(split(',' * 5000, ','))", "number: 1024"},
      // splitw: a whole string, or the earliest of a list's.
      {"splitw('a--b--', '--')", "list: ((string)a, (string)b)"},
      {"splitw('--a----b', '--')", "list: ((string), (string)a, (string), (string)b)"},
      {"splitw('a-b-c', '-', 0)", "list: ()"},
      {"splitw('a-b-c', '-', 1)", "list: ((string)a)"},
      {"splitw('a-b-c', '-', 2)", "list: ((string)a, (string)b)"},
      {"splitw('a-b', '-', 2000000000)", "list: ((string)a, (string)b)"},
      {"splitw('', '-')", "list: ((string))"},
      {"splitw('abc', '')", "list: ((string))"},
      {"splitw('x1y2z', ['2', '1'])", "list: ((string)x, (string)y, (string)z)"},
      {"splitw('a-+b-c', ['-', '-+'])", "list: ((string)a, (string)+b, (string)c)"},
      {"splitw('a-+b-c', ['-+', '-'])", "list: ((string)a, (string)b, (string)c)"},
      {"splitw('a,b', ['', ','])", "list: ((string)a, (string)b)"},
      {"splitw('abc', [''])", "list: ((string)abc)"},
      {"splitw('a,b', [])", "list: ((string)a,b)"},
      {"length(splitw('ab' * 3000, ['b']))", "number: 1024"},
      // join and length.
      {"join([], ',')", "string: "},
      {"join(['a', 1, 2.5], '-')", "string: a-1-2.5"},
      {"join([a => 'x'], '-')", "string: x"},
      {"length('abc')", "number: 3"},
      {"length([1, [2, 3]])", "number: 2"},
      {"length((binary) 'ab')", "number: 2"},
      {"length(nosuch)", "number: 0"},
      {"length({a => 1, b => 2})", "number: 2"},
      {"length(regexp('a+b'))", "number: 3"},
      // reverse.
      {"reverse('abc')", "string: cba"},
      {"reverse('')", "string: "},
      {"reverse([1, a => 2, 'x'])", "list: ((string)x, a => (number)2, (number)1)"},
      // substr: negative starts from the end, then at least 0.
      {"substr('hello', -3, 2)", "string: ll"},
      {"substr('hello', 10)", "string: "},
      {"substr('hello', 5)", "string: "},
      {"substr('hello', 1)", "string: ello"},
      {"substr('hello', -10, 2)", "string: he"},
      {"substr('hello', 1, -1)", "string: ello"},
      {"substr('hello', 1, 0)", "string: "},
      {"substr('hello', 3, 2000000000)", "string: lo"},
      {"substr((binary) 'hello', 3, 100)", "binary: lo"},
      {"substr((binary) 'hello', -2)", "binary: lo"},
      {"substr((binary) 'hello', 1, -7)", "binary: ello"},
      {"substr((binary) 'hello', 9, 1)", "binary: "},
      // contains: texts, and lists and hashes by the equality operator.
      {"contains('abc', '')", "bool: true"},
      {"contains('abc', 'bc')", "bool: true"},
      {"contains('abc', 'bd')", "bool: false"},
      {"contains([1, 2], 2)", "bool: true"},
      {"contains([1, 2], 3)", "bool: false"},
      {"contains({a => 'x'}, 'x')", "bool: true"},
      {"contains([2, '1', 1], 2)", "bool: true"},
      {"contains(['1', 1], 1)", "S004: Cannot logically compare string and number"},
      // one_of: the element itself, else the default, else the first item
      // of a list (undef for a hash).
      {"one_of(2, [1, 2, 3])", "number: 2"},
      {"one_of(5, [1, 2])", "number: 1"},
      {"one_of(5, [1, 2], 'd')", "string: d"},
      {"one_of(5, [])", "undef: "},
      {"one_of(1, {a => 1})", "number: 1"},
      {"one_of(5, {a => 1})", "undef: "},
      {"one_of(5, {a => 1}, 'd')", "string: d"},
      {"one_of(1, ['1', 1])", "S004: Cannot logically compare string and number"},
      // index and rindex: the shared start rule; list elements that cannot
      // be compared are passed over.
      {"index('abcabc', 'bc')", "number: 1"},
      {"index('abcabc', 'bc', 2)", "number: 4"},
      {"index('abcabc', 'bc', -2)", "number: 4"},
      {"index('abcabc', 'bc', -100)", "number: 1"},
      {"index('abcabc', 'bc', 6)", "undef: "},
      {"index('abcabc', 'x')", "undef: "},
      {"index('abc', '', 1)", "number: 1"},
      {"index(['1', 1], 1)", "number: 1"},
      {"index([1, 2, 1], 1, 1)", "number: 2"},
      {"index([1, 2, 1], 1, -1)", "number: 2"},
      {"index([1, 2], 1, 2)", "undef: "},
      {"rindex('abcabc', 'bc')", "number: 4"},
      {"rindex('abcabc', 'bc', 3)", "number: 1"},
      {"rindex('abcabc', 'bc', -3)", "number: 1"},
      {"rindex('abcabc', 'bc', 6)", "undef: "},
      {"rindex('aaaa', 'aa')", "number: 2"},
      {"rindex('abc', 'x')", "undef: "},
      {"rindex([1, 2, 1], 1)", "number: 2"},
      {"rindex([1, 2, 1], 1, 0)", "number: 0"},
      {"rindex([1, 2, 1], 1, 1)", "number: 0"},
      {"rindex([1, 2, 1], 1, 3)", "undef: "},
      {"rindex([1, '1'], 1)", "number: 0"},
      // The spans.
      {"spaninclude('aabbc', 'ab')", "string: aabb"},
      {"spaninclude('aabbc', 'ab', 2)", "string: bb"},
      {"spaninclude('aabbc', 'ab', -1)", "string: "},
      {"spaninclude('aabbc', 'ab', 9)", "string: "},
      {"spanexclude('hello world', ' ')", "string: hello"},
      {"spanexclude('hello world', ' ', -5)", "string: world"},
      // replace of texts.
      {"replace('aaa', 'aa', 'b')", "string: ba"},
      {"replace('abab', 'b', 'xy')", "string: axyaxy"},
      {"replace('abc', '', 'x')", "string: abc"},
      {"replace('Abc', 'a', 'x')", "string: Abc"},
      // eval and expand.
      {"eval('3 * 4')", "number: 12"},
      {"eval('')", "undef: "},
      {"eval('1 +')", "S004: parse error"},
      {"expand('a${1 + 2}b')", "string: a3b"},
      {"expand('${1 +}')", "S004: parse error"},
  });
}

// Under a single-byte code page the mapping goes byte by byte: CTest runs
// these cases with FENNOR_ACP=1252.
class StrCp1252Test : public testing_support::CodePage1252<StrTest> {};

TEST_F(StrCp1252Test, CaseMappingFollowsWindows1252ForEveryByte) {
  // Texts end at a NUL byte: every other byte, in order.
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  const struct {
    const char* name;
    const unsigned char* golden;
  } cases[] = {{"toupper", kUpper1252}, {"tolower", kLower1252}};
  for (const auto& c : cases) {
    const refptr<ZenItem> result = Call(c.name, {ZenItem::String(GStr(all.data(), all.size()))});
    const GStr mapped = result->GetCStr();
    ASSERT_EQ(mapped.GetLength(), 255u) << c.name;
    for (int b = 1; b < 256; ++b) {
      EXPECT_EQ(static_cast<unsigned char>(mapped[static_cast<size_t>(b - 1)]), c.golden[b]) << c.name << " of " << b;
    }
    for (int undefined : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) {
      EXPECT_EQ(static_cast<unsigned char>(mapped[static_cast<size_t>(undefined - 1)]), undefined) << c.name;
    }
  }
}

// eval attaches its failure, expand throws it; both name the evaluated text
// as the position, and both leave the frames, line and lexers as they found
// them, also when called from evaluated text (which has a position of its
// own, so a frame is saved).
TEST_F(StrTest, EvalAndExpandRestoreFramesAndLexersOnFailure) {
  const struct {
    const char* expression;
    const char* location;
  } cases[] = {
      {"eval('1 +')", "line 1 of eval-call"},
      {"expand('${1 +}')", "line 1 of expand-call"},
      {"eval('eval(\\'1 +\\')')", "line 1 of eval-call"},
      {"eval('expand(\\'\\${1 +}\\')')", "line 1 of expand-call"},
      {"eval('\\n\\n eval(\\'1 +\\')')", "line 1 of eval-call"},
  };
  GThread* thread = GThread::Current(true);
  for (const auto& c : cases) {
    const std::set<ZenLexer*> lexers = PooledLexers();
    thread->SetLine(7);
    const GStr stack = thread->GetCallStack(true);
    const GStr outcome = Outcome(c.expression);
    EXPECT_EQ(testing_support::FirstLine(outcome), "S004: parse error") << c.expression;
    EXPECT_NE(outcome.Find(GStr::Printf("Expression at %s:", c.location).c_str()), -1) << outcome.view();
    EXPECT_EQ(thread->GetCallStack(true), stack) << c.expression;
    EXPECT_EQ(thread->GetLine(), 7) << c.expression;
    EXPECT_EQ(PooledLexers(), lexers) << c.expression;
  }
  thread->SetLine(-1);
}

// An expression nested far deeper than the parser's stack fails with the
// parser's error, attached to eval's result.
TEST_F(StrTest, EvalOfADeepExpressionFailsCleanly) {
  const std::string deep = std::string(10000, '(') + "1" + std::string(10000, ')');
  const refptr<ZenItem> result = Call("eval", {ZenItem::String(GStr(deep.data(), deep.size()))});
  ASSERT_NE(result->GetError(), nullptr);
  const refptr<ZenItem> message = result->GetError()->GetParam("errmsg");
  ASSERT_NE(message, nullptr);
  EXPECT_NE(message->GetCStr().Find("stack overflow"), -1) << message->GetCStr().view();
}

// Binary replace: counts and sizes at their edges, an empty old, growth
// past the value limit (W037, no result set).
TEST_F(StrTest, BinaryReplaceHoldsAtTheEdges) {
  const struct {
    const char* name;
    std::string bytes, old, replacement;
    double count;  // negative: no count argument
    std::string expected;
  } cases[] = {
      {"all occurrences", "abcabc", "b", "XYZ", -1, "aXYZcaXYZc"},
      {"huge count with growth", "abab", "b", "0123456789", 2147483647.0, "a0123456789a0123456789"},
      {"count beyond int", "abab", "b", "xx", 4e9, "axxaxx"},
      {"count 1", "abab", "b", "x", 1, "axab"},
      {"count 0", "abab", "b", "x", 0, "abab"},
      {"negative count", "abab", "b", "", -3, "aa"},
      {"empty old", "abc", "", "xyz", 2147483647.0, "abc"},
      {"old absent", std::string("a\0b", 3), "z", "y", -1, std::string("a\0b", 3)},
      {"bytes with NUL", std::string("a\0b\0", 4), std::string("\0", 1), "--", -1, "a--b--"},
  };
  for (const auto& c : cases) {
    std::vector<refptr<ZenItem>> arguments = {Binary(c.bytes), Binary(c.old), Binary(c.replacement)};
    if (c.count >= 0 || c.count == -3) arguments.push_back(ZenItem::Number(c.count));
    const refptr<ZenItem> result = Call("replace", arguments);
    EXPECT_EQ(result->Type(), ZEN_BINARY) << c.name;
    EXPECT_EQ(std::string(result->GetCStr().view()), c.expected) << c.name;
  }
  // 1 MiB of "a", each becoming 300 bytes: past the value limit.
  ZenItem args;
  args.SetList();
  for (const refptr<ZenItem>& argument :
       {Binary(std::string(1 << 20, 'a')), Binary("a"), Binary(std::string(300, 'b'))}) {
    args.ListAdd(*argument, GStr(), true);
  }
  ZenItem result;
  result.SetString("before");
  try {
    host_.ZenFuncPtr()->Call("replace", result, args);
    ADD_FAILURE() << "no W037";
  } catch (GFuncExc* failure) {
    GExcHolder hold(failure);
    failure->Handled();
    EXPECT_EQ(failure->GetMessage()->GetCode(), "W037");
  }
  EXPECT_EQ(result.GetCStr(), "before");
}

// Results past the value limit (lowered to 1 MiB) fail with W037 and leave
// nothing behind.
TEST_F(StrTest, ResultsPastTheValueLimitFailAsTooLarge) {
  const testing_support::ScopedValueLimit limit;
  Expect({
      {"length(join(split(',' * 1023, ','), 'z' * 1200))", "W037: Value too large"},
      {"length(join(split(',' * 1023, ','), 'z' * 800))", "number: 818400"},
      {"length(replace('a' * 4096, 'a', 'b' * 300))", "W037: Value too large"},
      {"length(replace('a' * 1024, 'a', 'b' * 200))", "number: 204800"},
  });
}

// Counts, starts and limits outside the int range, and NaN, convert as the
// processor converts them (to the smallest int): a limit then makes no
// piece, a start counts from 0, a len or count means all.
TEST_F(StrTest, NumbersOutsideTheIntRangeConvertAsTheProcessorDoes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    std::vector<refptr<ZenItem>> arguments;
    const char* outcome;  // the result's text form
  } cases[] = {
      {"split", {ZenItem::String("a,b"), ZenItem::String(","), ZenItem::Number(nan)}, "()"},
      {"split", {ZenItem::String("a,b"), ZenItem::String(","), ZenItem::Number(2e9)}, "((string)a, (string)b)"},
      {"split", {ZenItem::String("a,b"), ZenItem::String(","), ZenItem::Number(1e300)}, "()"},
      {"splitw", {ZenItem::String("a-b"), ZenItem::String("-"), ZenItem::Number(nan)}, "()"},
      {"splitw", {ZenItem::String("a-b"), ZenItem::String("-"), ZenItem::Number(2e9)}, "((string)a, (string)b)"},
      {"substr", {ZenItem::String("hello"), ZenItem::Number(nan), ZenItem::Number(2)}, "he"},
      {"substr", {ZenItem::String("hello"), ZenItem::Number(-1e12), ZenItem::Number(1e12)}, "hello"},
      {"index", {ZenItem::String("abcabc"), ZenItem::String("bc"), ZenItem::Number(-1e12)}, "1"},
      {"rindex", {ZenItem::String("abcabc"), ZenItem::String("bc"), ZenItem::Number(1e12)}, ""},
      {"spaninclude", {ZenItem::String("aab"), ZenItem::String("a"), ZenItem::Number(nan)}, "aa"},
      {"replace", {Binary("abab"), Binary("b"), Binary("x"), ZenItem::Number(nan)}, "axax"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(Call(c.name, c.arguments)->GetCStr().view()), c.outcome) << c.name;
  }
}

// eval and expand in a loop body: they see the loop's variables, what they
// set is seen by the loop's own expressions, and eval's attached error
// fails the loop's expression.
TEST(StrPageTest, EvalAndExpandInsideALoopSeeAndSetItsVariables) {
  testing_support::PageRunner runner;
  const struct {
    const char* page;
    const char* output;
  } cases[] = {
      {"<zrepeat count='3'>${eval('iter * 10')},</zrepeat>", "10,20,30,"},
      {"<zrepeat count='3'>${expand('[$iter]')}</zrepeat>", "[1][2][3]"},
      {"<zrepeat count='2'>${eval('x = iter + 5')}$x;</zrepeat>", "6;7;"},
      {"<zrepeat count='2'>$iter;${eval('1 +')}</zrepeat>", "S004 parse error"},
  };
  for (const auto& c : cases) {
    const testing_support::PageRun run = runner.RunText(c.page);
    EXPECT_EQ(run.Outcome(), c.output) << c.page;
    EXPECT_TRUE(runner.FirstLoopIsLean("/page.zml")) << c.page;
    // The same body made to take the general walk (an empty zscope).
    std::string general = c.page;
    general.insert(general.rfind("</zrepeat>"), "<zscope/>");
    const testing_support::PageRun walked = runner.RunText(general);
    EXPECT_FALSE(runner.FirstLoopIsLean("/page.zml")) << general;
    EXPECT_EQ(walked.Outcome(), run.Outcome()) << general;
    EXPECT_EQ(walked.Param("location"), run.Param("location")) << general;
  }
}

}  // namespace
