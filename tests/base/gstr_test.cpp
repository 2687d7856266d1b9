// GStr: shared blocks, copy on write, formatting, pieces and comparisons.
#include "common/base/gstr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <latch>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/codepage.h"

using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {

// Windows-1252 text used by the case tests.
constexpr std::string_view kUpperUmlauts = "\xC4" "BC";  // ÄBC
// The literal is split because a hex escape takes every hex digit that follows: unsplit, the b and
// c would be read as part of the number.
constexpr std::string_view kLowerUmlauts = "\xE4" "bc";  // äbc

// A payload whose every position differs from its neighbours, so that a
// dropped, doubled or shifted byte shows up in a comparison.
std::string Pattern(size_t length) {
  std::string s(length, '\0');
  // Each step moves 7 letters on, and i / 26 shifts every new row by one: i = 0 gives 'a', 1 gives
  // 'h', 25 gives 't', and 26 gives 'b' instead of 'a' again. The result has no NUL and no percent
  // sign, so it can go through c_str() and "%s" unchanged.
  for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// The comparisons promise a sign, not a size, so results are reduced to -1, 0 or 1 before they are
// checked.
int Sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

TEST(GStrBasics, ConstructionKeepsEveryByte) {
  const GStr literal("hello");
  EXPECT_EQ(literal.GetLength(), 5u);
  EXPECT_STREQ(literal.c_str(), "hello");
  EXPECT_EQ(literal.view(), "hello"sv);

  // The sv suffix keeps the NULs: the view has 5 bytes, where a plain char pointer would end after
  // the 'a'.
  const std::string_view with_nuls = "a\0b\0c"sv;
  for (const GStr& s : {GStr(with_nuls.data(), with_nuls.size()), GStr(with_nuls)}) {
    EXPECT_EQ(s.GetLength(), 5u);
    EXPECT_EQ(s.view(), with_nuls);
    EXPECT_EQ(s[1], '\0');
    EXPECT_EQ(s.GetAt(4), 'c');
    EXPECT_EQ(s.c_str()[5], '\0');  // still terminated after the last byte
  }
}

TEST(GStrBasics, EveryWayToEmptyGivesEmptyTextAndNoBlock) {
  // Each lambda reaches the empty string by another route, several of them from a string that held
  // a block, which must be given up.
  const std::vector<std::pair<const char*, std::function<GStr()>>> cases = {
      {"default", [] { return GStr(); }},
      {"empty literal", [] { return GStr(""); }},
      {"zero bytes", [] { return GStr("abc", 0); }},
      {"Empty()", [] { GStr s("abc"); s.Empty(); return s; }},
      {"Truncate(0)", [] { GStr s("abc"); s.Truncate(0); return s; }},
      {"assign \"\"", [] { GStr s("abc"); s = ""; return s; }},
      {"Mid past end", [] { return GStr("abc").Mid(3); }},
      {"Left(0)", [] { return GStr("abc").Left(0); }},
      {"Format to nothing", [] { GStr s("abc"); s.Format("%s", ""); return s; }},
      {"ReleaseBuffer(0)", [] { GStr s("abc"); s.GetBuffer(10); s.ReleaseBuffer(0); return s; }},
      {"sum of empties", [] { return GStr() + GStr(""); }},
      {"Printf to nothing", [] { return GStr::Printf("%s", ""); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    const GStr s = make();
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_EQ(s.GetLength(), 0u);
    // c_str() has to return a usable pointer even though there is no block behind it.
    ASSERT_NE(s.c_str(), nullptr);
    EXPECT_STREQ(s.c_str(), "");
    EXPECT_EQ(s, GStr());
    // A copy normally shares its source's block, so a copy that shares nothing shows that the
    // source has none.
    const GStr copy = s;
    EXPECT_FALSE(copy.SharesBufferWith(s)) << "an empty string holds no block";
  }
}

TEST(GStrSharing, CopiesAndAssignmentsShareOneBlock) {
  const GStr original("shared text");
  const GStr copy = original;
  // Starts with a block of its own, so the assignment has to drop that one before or while it
  // takes over the other.
  GStr assigned("something else");
  assigned = original;
  GStr moved_from = original;
  // Moving hands over the reference that moved_from held, so the result still shares the
  // original's block.
  const GStr moved = std::move(moved_from);

  EXPECT_TRUE(copy.SharesBufferWith(original));
  EXPECT_TRUE(assigned.SharesBufferWith(original));
  EXPECT_TRUE(moved.SharesBufferWith(original));
  EXPECT_TRUE(moved_from.IsEmpty());  // NOLINT(bugprone-use-after-move): moving empties the source
  EXPECT_EQ(assigned, "shared text");
}

TEST(GStrSharing, ChangingOneCopyLeavesTheOthersIntact) {
  struct Case {
    const char* name;
    std::function<void(GStr&)> change;
    std::string_view expected;
  };
  // Append takes a byte count, so the first case adds just the '!' of "!?". The expected texts all
  // start from "Hello, World", which has 12 characters.
  const std::vector<Case> cases = {
      {"Append", [](GStr& s) { s.Append("!?", 1); }, "Hello, World!"},
      {"+= text", [](GStr& s) { s += " and more"; }, "Hello, World and more"},
      {"+= char", [](GStr& s) { s += '.'; }, "Hello, World."},
      {"SetAt", [](GStr& s) { s.SetAt(0, 'J'); }, "Jello, World"},
      {"MakeUpper", [](GStr& s) { s.MakeUpper(); }, "HELLO, WORLD"},
      {"MakeLower", [](GStr& s) { s.MakeLower(); }, "hello, world"},
      {"Truncate", [](GStr& s) { s.Truncate(5); }, "Hello"},
      {"Empty", [](GStr& s) { s.Empty(); }, ""},
      {"assign text", [](GStr& s) { s = "Bye"; }, "Bye"},
      {"Format", [](GStr& s) { s.Format("%d", 42); }, "42"},
      {"AppendFormat", [](GStr& s) { s.AppendFormat("#%d", 7); }, "Hello, World#7"},
      {"GetBuffer/ReleaseBuffer",
       [](GStr& s) {
         char* buffer = s.GetBuffer(20);
         // Six bytes are "there" with its NUL, written over "World" from offset 7. ReleaseBuffer()
         // without a length then finds the end at that NUL, giving 7 + 5 = 12 characters.
         std::memcpy(buffer + 7, "there", 6);
         s.ReleaseBuffer();
       },
       "Hello, there"},
      {"GetBuffer, same length",
       [](GStr& s) {
         // Asking for 0 bytes must still give a buffer that is unshared, writable and filled with
         // the old text; otherwise the 'Y' would show up in the other copies.
         s.GetBuffer(0)[0] = 'Y';
         s.ReleaseBuffer(s.GetLength());
       },
       "Yello, World"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Change the copy: the original and a second copy keep the old text.
      const GStr original("Hello, World");
      GStr changed = original;
      const GStr bystander = original;
      c.change(changed);
      EXPECT_EQ(changed.view(), c.expected);
      EXPECT_EQ(original, "Hello, World");
      EXPECT_EQ(bystander, "Hello, World");
      // The changed string has left the block, while the two untouched ones still share it.
      EXPECT_FALSE(changed.SharesBufferWith(original));
      EXPECT_TRUE(bystander.SharesBufferWith(original));
    }
    {
      // Change the original: the copy made before keeps the old text.
      GStr original("Hello, World");
      const GStr copy = original;
      // Having created the block gives no right to write to it: the first owner must unshare just
      // as a copy does.
      c.change(original);
      EXPECT_EQ(original.view(), c.expected);
      EXPECT_EQ(copy, "Hello, World");
    }
  }
}

TEST(GStrSharing, AppendingOrAssigningPiecesOfItself) {
  struct Case {
    const char* name;
    std::function<void(GStr&)> change;
    std::string expected;
  };
  // In most of these cases the argument points into the string's own block, so the old bytes must
  // be copied before that block is freed or overwritten.
  const std::vector<Case> cases = {
      {"s += s", [](GStr& s) { s += s; }, "abcdefabcdef"},
      {"s += s.view()", [](GStr& s) { s += s.view(); }, "abcdefabcdef"},
      {"append own middle", [](GStr& s) { s.Append(s.c_str() + 2, 3); }, "abcdefcde"},
      {"append own tail text", [](GStr& s) { s += s.c_str() + 4; }, "abcdefef"},
      {"s = s.Mid(2)", [](GStr& s) { s = s.Mid(2); }, "cdef"},
      {"s = own char pointer", [](GStr& s) { s = s.c_str() + 2; }, "cdef"},
      {"s = own view piece", [](GStr& s) { s = s.view().substr(1, 3); }, "bcd"},
      {"s = s", [](GStr& s) { GStr& same = s; s = same; }, "abcdef"},
      {"s = move(s)", [](GStr& s) { GStr& same = s; s = std::move(same); }, "abcdef"},
      {"doubling ten times",
       [](GStr& s) {
         // Six bytes doubled ten times make 6,144, so the block has to grow several times while it
         // is also the source.
         for (int i = 0; i < 10; ++i) s += s;
       },
       [] {
         std::string r = "abcdef";
         for (int i = 0; i < 10; ++i) r += r;
         return r;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool shared : {false, true}) {
      GStr s("abcdef");
      // The empty string holds no block, so in the unshared round s is the sole owner and may
      // change in place; in the shared round it must leave the block to other.
      const GStr other = shared ? s : GStr();
      c.change(s);
      EXPECT_EQ(s.view(), c.expected) << (shared ? "while shared" : "unshared");
      if (shared) {
        EXPECT_EQ(other, "abcdef");
      }
    }
  }
  // Growth from a block with spare room: some appends fit in place, later
  // ones move the block while the appended piece still points into it.
  GStr grown("xyz");
  grown.GetBuffer(100);
  grown.ReleaseBuffer(3);
  std::string expected = "xyz";
  // Lengths 6 to 96 stay within the 100 bytes requested above; the sixth doubling, to 192, goes
  // past them, and the eighth ends at 768.
  for (int i = 0; i < 8; ++i) {
    grown.Append(grown.c_str(), grown.GetLength());
    expected += expected;
    ASSERT_EQ(grown.view(), expected) << "after doubling " << i + 1;
  }
}

TEST(GStrBuffer, GetBufferKeepsContentsAndReleaseBufferSetsLength) {
  struct Case {
    const char* name;
    const char* initial;
    std::function<void(GStr&)> write;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"extend up to NUL", "abc",
       [](GStr& s) {
         // Writes from offset 3, over the old terminator, so the kept "abc" and the new "defg"
         // join into one text.
         std::strcpy(s.GetBuffer(10) + 3, "defg");
         s.ReleaseBuffer();
       },
       "abcdefg"},
      {"small request keeps contents", "abc",
       [](GStr& s) {
         // The request is smaller than the three bytes already there. The buffer must not shrink
         // to it, or index 2 would lie outside.
         s.GetBuffer(1)[2] = 'Z';
         s.ReleaseBuffer(3);
       },
       "abZ"},
      {"explicit length keeps NULs", "",
       [](GStr& s) {
         // The length must be given on release: without it the text would end at the first NUL and
         // be just "a".
         std::memcpy(s.GetBuffer(5), "a\0b\0c", 5);
         s.ReleaseBuffer(5);
       },
       "a\0b\0c"s},
      {"shorter length", "hello",
       [](GStr& s) {
         s.GetBuffer(5);
         s.ReleaseBuffer(2);
       },
       "he"},
      {"NUL first", "hello",
       [](GStr& s) {
         // With a NUL in the first place the search for the end gives length 0, whatever bytes
         // follow.
         s.GetBuffer(5)[0] = '\0';
         s.ReleaseBuffer();
       },
       ""},
      {"large", "x",
       [](GStr& s) {
         char* b = s.GetBuffer(5000);
         std::memset(b + 1, 'y', 4999);
         // A buffer of 5,000 has room for a terminator after it, so index 5000 may be written. The
         // 'x' at 0 stays and the 'y' bytes fill 1 to 4999.
         b[5000] = '\0';
         s.ReleaseBuffer();
       },
       "x" + std::string(4999, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GStr s(c.initial);
    c.write(s);
    EXPECT_EQ(s.view(), c.expected);
    EXPECT_EQ(s.c_str()[s.GetLength()], '\0');
  }
}

TEST(GStrBuffer, LongRunsOfAppendsAndShrinkToFitKeepEveryByte) {
  // Pieces of every size up to 1,000 bytes, past the sizes the allocator
  // serves from mapped memory, so the block grows both ways.
  const std::string expected = Pattern(1 << 20);
  GStr built;
  // The piece size runs from 1 to 1,000 and starts over, as 1000 % 1000 + 1 is 1. The min cuts the
  // last piece to the bytes that are left.
  for (size_t at = 0, piece = 1; at < expected.size(); at += piece, piece = piece % 1000 + 1) {
    built.Append(expected.data() + at, std::min(piece, expected.size() - at));
  }
  ASSERT_EQ(built.view(), expected);

  GStr copy = built;
  built.ShrinkToFit();  // shared: left as it is
  EXPECT_TRUE(built.SharesBufferWith(copy));
  // Drops the second owner, so the next ShrinkToFit() works on an unshared block.
  copy.Empty();
  built.ShrinkToFit();
  EXPECT_EQ(built.view(), expected);
  // After shrinking there may be no spare room, so even a single character can force the block to
  // grow again.
  built += '!';
  EXPECT_EQ(built.view(), expected + "!");
  EXPECT_EQ(built.c_str()[built.GetLength()], '\0');

  // An empty string has no block to shrink, and the call must cope with that.
  GStr empty;
  empty.ShrinkToFit();
  EXPECT_TRUE(empty.IsEmpty());
}

TEST(GStrFormat, OutputsOfEveryLength) {
  // Lengths around the size of any first-try buffer, and far beyond it.
  for (size_t length : {size_t{1}, size_t{100}, size_t{255}, size_t{256}, size_t{257}, size_t{4096},
                        size_t{(1u << 20) + 3}}) {
    SCOPED_TRACE(length);
    const std::string payload = Pattern(length);

    // Starts with text in it, so the test also shows that Format replaces the contents, while
    // AppendFormat below keeps the "<".
    GStr formatted("old contents");
    formatted.Format("%s", payload.c_str());
    EXPECT_EQ(formatted.view(), payload);

    GStr appended("<");
    appended.AppendFormat("%s|%d>", payload.c_str(), -12);
    EXPECT_EQ(appended.view(), "<" + payload + "|-12>");

    // The precision in "%.3s" cuts "xyz!" to "xyz".
    EXPECT_EQ(GStr::Printf("%.3s%s", "xyz!", payload.c_str()).view(), "xyz" + payload);
  }
}

TEST(GStrFormat, ConversionsAndRepeatedAppends) {
  GStr s;
  // "%05.1f" rounds to 3.1 and fills up with zeros to a width of five, giving "003.1"; 255 in hex
  // is "ff", and "%%" gives a single percent sign.
  s.Format("%s:%d %05.1f %x %c%%", "host", 8080, 3.14159, 255u, 'Z');
  EXPECT_EQ(s, "host:8080 003.1 ff Z%");

  GStr log;
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    log.AppendFormat("[%d]", i);
    expected += "[" + std::to_string(i) + "]";
  }
  EXPECT_EQ(log.view(), expected);
}

TEST(GStrFormat, ArgumentsMayBeTheStringItself) {
  for (size_t length : {size_t{2}, size_t{200}, size_t{3000}}) {
    SCOPED_TRACE(length);
    const std::string text = Pattern(length);

    GStr s(text);
    // Both arguments point into the string that is being replaced, so the output must be complete
    // before the old block is released or written to.
    s.Format("%s-%s", s.c_str(), s.c_str());
    EXPECT_EQ(s.view(), text + "-" + text);

    GStr a(text);
    a.AppendFormat("+%s", a.c_str());
    EXPECT_EQ(a.view(), text + "+" + text);

    GStr shared(text);
    const GStr copy = shared;
    // The two strings share one block, so the argument is also the text being appended to. The
    // copy must keep that block unchanged while shared gets a new one.
    shared.AppendFormat("%s", copy.c_str());
    EXPECT_EQ(shared.view(), text + text);
    EXPECT_EQ(copy.view(), text);
  }
}

TEST(GStrPieces, LeftMidRightClampToTheString) {
  const GStr s("abcdef");
  // The largest size_t. Adding it to a start position would wrap, 1 + all giving 0, so Mid has to
  // compare the count with the bytes left rather than compute an end.
  const size_t all = static_cast<size_t>(-1);
  struct Case {
    const char* name;
    GStr piece;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"Left(0)", s.Left(0), ""},         {"Left(3)", s.Left(3), "abc"},
      {"Left(6)", s.Left(6), "abcdef"},   {"Left(100)", s.Left(100), "abcdef"},
      {"Mid(0)", s.Mid(0), "abcdef"},     {"Mid(2)", s.Mid(2), "cdef"},
      {"Mid(2,2)", s.Mid(2, 2), "cd"},    {"Mid(1,all)", s.Mid(1, all), "bcdef"},
      {"Mid(5,10)", s.Mid(5, 10), "f"},   {"Mid(6)", s.Mid(6), ""},
      {"Mid(100,1)", s.Mid(100, 1), ""},  {"Mid(all,all)", s.Mid(all, all), ""},
      {"Mid(3,0)", s.Mid(3, 0), ""},      {"Right(0)", s.Right(0), ""},
      {"Right(2)", s.Right(2), "ef"},     {"Right(6)", s.Right(6), "abcdef"},
      {"Right(100)", s.Right(100), "abcdef"},
      {"NULs kept", GStr("a\0b\0c"sv).Mid(1, 3), "\0b\0"sv},
      {"NULs at right", GStr("a\0b\0c"sv).Right(2), "\0c"sv},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.piece.view(), c.expected) << c.name;
    // A piece cannot just point into the source: after "abc" from Left(3) there must be a NUL,
    // where the source goes on with 'd'.
    EXPECT_EQ(c.piece.c_str()[c.piece.GetLength()], '\0') << c.name;
  }
  EXPECT_EQ(s, "abcdef");
}

TEST(GStrPieces, FindAndReverseFind) {
  const GStr s("abcabc");
  // Six bytes of content with NULs at positions 2 and 5; the literal's own terminator is not part
  // of the view.
  const GStr nuls("ab\0cd\0"sv);
  struct Case {
    const char* name;
    long found;
    long expected;
  };
  // Positions count from the start of the string, not from where the search begins: Find('a', 1)
  // gives 3. A start past the end finds nothing and returns -1.
  const std::vector<Case> cases = {
      {"Find('a')", s.Find('a'), 0},
      {"Find('a',1)", s.Find('a', 1), 3},
      {"Find('a',3)", s.Find('a', 3), 3},
      {"Find('a',4)", s.Find('a', 4), -1},
      {"Find('z')", s.Find('z'), -1},
      {"Find('c',100)", s.Find('c', 100), -1},
      {"Find(\"bc\")", s.Find("bc"), 1},
      {"Find(\"bc\",2)", s.Find("bc", 2), 4},
      {"Find(\"bc\",5)", s.Find("bc", 5), -1},
      {"Find(\"cab\")", s.Find("cab"), 2},
      {"Find(\"abcabcd\")", s.Find("abcabcd"), -1},
      {"ReverseFind('a')", s.ReverseFind('a'), 3},
      {"ReverseFind('c')", s.ReverseFind('c'), 5},
      {"ReverseFind('z')", s.ReverseFind('z'), -1},
      {"NUL is a byte", nuls.Find('\0'), 2},
      {"NUL after start", nuls.Find('\0', 3), 5},
      {"last NUL", nuls.ReverseFind('\0'), 5},
      {"text across NUL", nuls.Find("\0cd"sv), 2},
      {"terminator is not content", GStr("abc").Find('\0'), -1},
      {"empty Find", GStr().Find('a'), -1},
      {"empty ReverseFind", GStr().ReverseFind('a'), -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.found, c.expected) << c.name;
}

TEST(GStrCompare, ByteOrderAndCaseBlind1252) {
  struct Case {
    std::string a;
    std::string b;
    int compare;
    int no_case;
  };
  // Byte order and case-blind order can disagree: "Z" is 0x5A and sorts before "a" at 0x61, but
  // ignoring case it comes after. A text that is the beginning of another sorts first, and NULs
  // count as ordinary bytes.
  const std::vector<Case> cases = {
      {"", "", 0, 0},
      {"abc", "abc", 0, 0},
      {"abc", "ABC", 1, 0},
      {std::string(kUpperUmlauts), std::string(kLowerUmlauts), -1, 0},
      {"\x8A\x9F", "\x9A\xFF", -1, 0},  // ŠŸ / šÿ
      {"a", "b", -1, -1},
      {"ab", "abc", -1, -1},
      {"", "a", -1, -1},
      {"Z", "a", -1, 1},
      {"\xE4", "z", 1, 1},  // bytes above 0x7F sort after ASCII
      {"\xDF", "SS", 1, 1},
      {"a\0b"s, "a\0c"s, -1, -1},
      {"a\0"s, "a", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "\"" << c.a << "\" vs \"" << c.b << "\"");
    const GStr a(c.a);
    const GStr b(c.b);
    EXPECT_EQ(Sign(a.Compare(b.view())), c.compare);
    // Swapping the operands must turn the sign around, or a sort using the comparison would have
    // no consistent order.
    EXPECT_EQ(Sign(b.Compare(a.view())), -c.compare);
    EXPECT_EQ(Sign(a.CompareNoCase(b.view())), c.no_case);
    EXPECT_EQ(Sign(b.CompareNoCase(a.view())), -c.no_case);
    EXPECT_EQ(a.EqualsNoCase(b.view()), c.no_case == 0);
    // The operators have to agree with Compare(), equality with 0 and less-than with a negative
    // result.
    EXPECT_EQ(a == b, c.compare == 0);
    EXPECT_EQ(a < b, c.compare < 0);
  }
}

// Under UTF-8 page texts a well-formed multi-byte character keeps its
// bytes (the table would turn the lead byte of "ü" into another); ASCII and
// a stray byte of a Windows-1252 text still map by the table.
TEST(GStrCompare, CaseMappingKeepsUtf8CharactersWhole) {
  if (codepage::AnsiCodePage() != codepage::kUtf8) GTEST_SKIP() << "runs with UTF-8 page texts";
  // 0xC4 followed by 'x' and 0xC3 at the very end lack the continuation byte that UTF-8 requires,
  // so they count as stray and are mapped to 0xE4 and 0xE3. "Ü" and "Ä" are well formed and stay
  // in upper case.
  EXPECT_EQ(GStr("GRÜßE ÄB \xC4x \xC3").MakeLower().view(), "grÜße Äb \xE4x \xE3");
  EXPECT_EQ(GStr("grüße \xE4x €").MakeUpper().view(), "GRüßE \xC4X €");
}

TEST(GStrCompare, CaseMappingUses1252) {
  // straße ÿœš ×÷ µ
  const std::string_view lower = "stra\xDF" "e \xFF\x9C\x9A \xD7\xF7 \xB5";
  const std::string_view upper = "STRA\xDF" "E \x9F\x8C\x8A \xD7\xF7 \xB5";
  EXPECT_EQ(GStr(lower).MakeUpper().view(), upper);
  EXPECT_EQ(GStr(upper).MakeLower().view(), lower);
  EXPECT_EQ(GStr(kUpperUmlauts).MakeLower().view(), kLowerUmlauts);
  EXPECT_TRUE(GStr(kUpperUmlauts).EqualsNoCase(kLowerUmlauts));
}

TEST(GStrOperators, Concatenation) {
  const GStr a("ab");
  const GStr b("cd");
  EXPECT_EQ(a + b, "abcd");
  EXPECT_EQ(a + "xy", "abxy");
  // The left operand is no GStr here, so this form needs an operator that is not a member of the
  // class.
  EXPECT_EQ("xy" + a, "xyab");
  EXPECT_EQ(a + '!', "ab!");
  EXPECT_EQ(a + GStr(), "ab");
  EXPECT_EQ(GStr() + b, "cd");
  // Two bytes on each side make four: joining must go by length, as a join that stopped at the
  // first NUL would lose the rest.
  EXPECT_EQ(GStr("a\0"sv) + GStr("\0b"sv), "a\0\0b"sv);
  EXPECT_EQ(a, "ab");
  EXPECT_EQ(b, "cd");
}

TEST(GStrThreads, ConcurrentCopiesOfOneString) {
  constexpr int kThreads = 8;
  constexpr int kCopies = 100000;
  const std::string text = Pattern(40);
  GStr shared(text);

  // Counts the eight workers and the main thread, so no worker begins copying until all nine have
  // arrived.
  std::latch start(kThreads + 1);
  std::vector<std::thread> threads;
  // One slot per thread: different elements may be written at the same time without a lock, and
  // they are read after the joins.
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns one more copy of the block, dropped when it ends.
    threads.emplace_back([held = shared, &start, &mismatches, &text, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kCopies; ++i) {
        GStr copy = held;
        // Happens in 1,563 of each thread's 100,000 rounds, the first one included; the other
        // rounds just take and drop a reference.
        if (i % 64 == 0) {
          // Changing a copy unshares it while the others come and go.
          copy += static_cast<char>('0' + t);
          if (copy.GetLength() != text.size() + 1 || copy[text.size()] != '0' + t) ++mismatches[t];
        }
        // Compares the first 40 bytes, so the digit added in some rounds does not matter.
        if (copy.view().substr(0, text.size()) != text) ++mismatches[t];
      }
    });
  }
  // The original goes away while the threads still copy: the last copy to go
  // frees the block.
  const GStr before = shared;
  shared.Empty();
  start.arrive_and_wait();
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  EXPECT_EQ(before.view(), text);
}

TEST(GStrEditTest, TruncatePadsTrimsAndSplices) {
  struct TruncateCase {
    const char* text;
    // The length is signed: a larger one pads with blanks, so "ab" at 5 gets three, and a negative
    // one empties the string.
    long length;
    const char* expected;
  } truncates[] = {{"ab", 5, "ab   "}, {"abcdef", 3, "abc"}, {"abc", -2, ""}, {"", 2, "  "}, {"abc", 3, "abc"}};
  for (const auto& c : truncates) {
    GStr s(c.text);
    // A second owner of the same block, so that padding and cutting are also shown to leave other
    // copies alone.
    const GStr shared = s;
    s.Truncate(c.length);
    EXPECT_EQ(s.view(), c.expected) << c.text << " " << c.length;
    EXPECT_EQ(shared.view(), c.text);
  }

  // Mode 0 trims the front, 1 the end and 2 both. Vertical tab and form feed count as white space,
  // and the blank between x and y stays.
  struct TrimCase {
    int mode;
    const char* expected;
  } trims[] = {{0, "x y \t\r\n"}, {1, " \v\fx y"}, {2, "x y"}};
  for (const auto& c : trims) EXPECT_EQ(GStr(" \v\fx y \t\r\n").Trimmed(c.mode).view(), c.expected) << c.mode;

  GStr s("hello world");
  s.Splice(6, 5, s.view().substr(0, 5));  // the replacement points into the string itself
  EXPECT_EQ(s.view(), "hello hello");
  // The count is cut to what is left after position 5, so the six characters " hello" are replaced
  // by "!".
  s.Splice(5, 100, "!");
  EXPECT_EQ(s.view(), "hello!");
  // A start past the end leaves the string unchanged; the replacement is not appended.
  s.Splice(99, 1, "x");
  EXPECT_EQ(s.view(), "hello!");
}
