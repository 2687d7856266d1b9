// Text utilities: formatting, heap copies, dumps, sort links, scanners,
// search, hash, line reading and the escape family, with hostile inputs.
#include "common/base/strutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/codecs.h"
#include "platform/codepage.h"

using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {

// Big enough that a scanner that goes back over the text for every character would seem to hang,
// and one that recurses for every bracket would run out of stack.
constexpr size_t kTenMegabytes = 10 * 1024 * 1024;

// Runs an in-place C-text operation on a copy of text.
std::string OnCText(void (*operation)(char*), std::string text) {
  // The operation writes into the copy's own buffer and so must not lengthen the text. Building
  // the result from c_str() cuts it at the NUL the operation left, since the string's size does
  // not follow.
  operation(text.data());
  return std::string(text.c_str());
}

}  // namespace

TEST(StrFormat, FormatsLikePrintfAndNullGivesEmpty) {
  // The last field is rounded to 3.1 and then filled with zeros to a width of five, which gives
  // 003.1.
  EXPECT_EQ(StrFormat("%d-%s-%05.1f", 42, "x", 3.14159), "42-x-003.1");
  EXPECT_EQ(StrFormat("%s", std::string(1000, 'z').c_str()).GetLength(), 1000u);
  const char* no_format = nullptr;
  EXPECT_TRUE(StrFormat(no_format).IsEmpty());
}

TEST(StrDupTrim, CopiesTrimsAndCutsAsAsked) {
  struct Case {
    const char* text;
    bool trim;
    long length;
    const char* expected;  // null: no copy
  };
  // A length of -1 sets no limit. Otherwise the length counts from the first character kept, after
  // leading blanks have been skipped, and trailing blanks are trimmed from what the cut leaves.
  const Case cases[] = {
      {nullptr, true, -1, nullptr},
      {"", false, -1, ""},
      {" \t\r\n ab c \r\n\t ", false, -1, " \t\r\n ab c \r\n\t "},
      {" \t\r\n ab c \r\n\t ", true, -1, "ab c"},
      {"\v ab\f", true, -1, "\v ab\f"},  // only blank, tab, line feed and carriage return are trimmed
      {"abcdef", false, 3, "abc"},
      {"ab", false, 10, "ab"},         // stops at the NUL
      {"abcdef", false, 0, ""},
      {"  abc  def", true, 5, "abc"},  // start after the blanks, cut to "abc  ", trim the copy
      {"   ", true, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    char* copy = StrDupTrim(c.text, c.trim, c.length);
    if (!c.expected) {
      EXPECT_EQ(copy, nullptr);
    } else {
      ASSERT_NE(copy, nullptr);
      EXPECT_STREQ(copy, c.expected);
      // Even a text that needs no trimming comes back as a new allocation, which the caller has to
      // free.
      EXPECT_NE(copy, c.text);
    }
    // SafeFree also sets the caller's pointer to null, which is what makes the second call below
    // harmless.
    SafeFree(copy);
    EXPECT_EQ(copy, nullptr);
    SafeFree(copy);  // a null pointer is accepted
  }
}

TEST(FormatSize, PicksUnitAndDecimalsByMagnitude) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {1023, "1023"},
      {1024, "1.00k"},
      {1536, "1.50k"},
      {10239, "10.00k"},
      {10240, "10.0k"},
      {102400, "100k"},
      {1048575, "1024k"},
      {1048576, "1.00M"},
      {10485760, "10.0M"},
      {104857600, "100M"},
      {1073741823, "1024M"},
      {1073741824, "1.00G"},
      {5e12, "4656.61G"},
  };
  // The unit and the number of decimals are chosen before rounding: 10239 bytes are 9.999k, still
  // below ten, so they print with two decimals as 10.00k, and 1048575 bytes print as 1024k and not
  // as 1.00M. Nothing lies above G, so 5e12 stays at 4656.61G.
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(FormatSize(bytes), expected) << bytes;
}

TEST(HexDump, EightBytesPerLineAndPaddedPartialLine) {
  const unsigned char bytes[] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 0x01, 0xFF, ' ', '~', 0x7F, 0x00,
                                 'z', 'y', 'x'};
  struct Case {
    size_t length;
    std::string expected;
  };
  // A short row is padded with three blanks for each missing byte, so the text column lines up
  // with that of full rows. Offsets are hexadecimal: the third row of the 17 bytes starts at 0010.
  // A blank and "~" show as themselves, while 7F, FF and 00 show as dots.
  const Case cases[] = {
      {0, ""},
      {3, "    0000: 41 42 43                \tABC\n"},
      {8, "    0000: 41 42 43 44 45 46 47 48 \tABCDEFGH\n"},
      {10,
       "    0000: 41 42 43 44 45 46 47 48 \tABCDEFGH\n"
       "    0008: 01 FF                   \t..\n"},
      {17,
       "    0000: 41 42 43 44 45 46 47 48 \tABCDEFGH\n"
       "    0008: 01 FF 20 7E 7F 00 7A 79 \t.. ~..zy\n"
       "    0010: 78                      \tx\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(HexDump(bytes, c.length).view(), c.expected) << c.length;
  // A null pointer gives an empty text whatever length comes with it, so nothing is read.
  EXPECT_TRUE(HexDump(nullptr, 5).IsEmpty());
}

TEST(MakeSortLink, NewColumnLeadsAndCurrentColumnReverses) {
  struct Case {
    char column;
    const char* key;
    const char* extra;
    const char* expected;
  };
  // A new key holds at most four letters: the clicked column in the case it was given, then up to
  // three of the old key. So "n" on "Dabc" gives "nDab" and drops the "c". A click on the leading
  // column keeps the length and flips just the first letter, as "nDab" becomes "NDab".
  const Case cases[] = {
      // Another column becomes primary; the old key's first three letters follow.
      {'n', "Dabc", "&dir=x", "<a href=\"?sort=nDab&dir=x\">Name</a>"},
      {'N', "dA", "", "<a href=\"?sort=NdA\">Name</a>"},
      // The current column (compared without case) flips its case.
      {'n', "nDab", "", "<a href=\"?sort=NDab\"><b>Name</b></a>"},
      {'n', "Nda", "&x=1", "<a href=\"?sort=nda&x=1\"><b>Name</b></a>"},
      {'N', "n", "", "<a href=\"?sort=N\"><b>Name</b></a>"},
      // No current key, no extra query.
      {'s', "", nullptr, "<a href=\"?sort=s\">Name</a>"},
      {'s', nullptr, nullptr, "<a href=\"?sort=s\">Name</a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key ? c.key : "(null)");
    // The extra query is appended as given, so it has to bring its own "&"; null and empty both
    // add nothing.
    EXPECT_EQ(MakeSortLink("Name", c.column, c.key, c.extra), c.expected);
  }
}

TEST(MatchBracket, FindsTheMatchingCloser) {
  const std::pair<std::string_view, int> cases[] = {
      {"(a(b)c)", 6},
      {"(a\\)b)", 5},          // the escaped parenthesis does not close
      {"{x // }", 6},          // the brace inside the comment closes
      {"[a", 0},
      {"x", -1},
      {"", -1},
      {"\"a(\"", 3},           // quotes do not nest brackets
      {"''", 1},
      {"\"a\\\"b\"", 5},
      {"(a\\", 0},             // a backslash at the very end
      {"<a<b>c>", 4},          // "<" does not nest
      {"{a{b}c}", 6},
      {"[a(b]", 4},            // only the same bracket nests
      {"(a \")\" b)", 8},      // a quoted closer inside brackets
      {"(a 'x)", 0},           // an unterminated nested quote
      {"(a (b)", 0},           // an unterminated nested group
      {"{a // x\n}", 8},       // the comment ends at the line feed
      {"{a // x", 0},          // the text ends inside the comment
      {"{ { // }\n }", 10},    // the inner group closes inside its comment
      {"<a // >", 6},
      {"(a // b)", 7},         // no comments in parentheses
      {"\"a // \"", 6},        // nor in quotes
      {"{ \"}\" }", 6},
  };
  // The result is the offset of the closer. An opener without a closer gives 0, which cannot be
  // confused with a match because offset 0 is the opener itself, and a text that does not begin
  // with an opener gives -1.
  for (const auto& [text, expected] : cases) {
    // The view is copied into a string because the function takes a NUL-terminated text.
    EXPECT_EQ(MatchBracket(std::string(text).c_str()), expected) << text;
  }
  EXPECT_EQ(MatchBracket(nullptr), -1);
}

TEST(MatchBracket, DeepAndUnbalancedHostileText) {
  const std::string opens(kTenMegabytes, '(');
  EXPECT_EQ(MatchBracket(opens.c_str()), 0);
  const std::string balanced = opens + std::string(kTenMegabytes, ')');
  // The first bracket pairs with the very last character, after the depth has risen to ten million
  // and come back to zero.
  EXPECT_EQ(MatchBracket(balanced.c_str()), static_cast<int>(2 * kTenMegabytes - 1));
  // The comment starts at the end of the text and has no line feed to finish it, so the search for
  // one must stop at the NUL.
  EXPECT_EQ(MatchBracket((std::string(kTenMegabytes, '{') + "//").c_str()), 0);
  // Backslashes are skipped together with the character after them, and the last such step must
  // not jump over the terminator.
  EXPECT_EQ(MatchBracket(std::string(kTenMegabytes, '\\').insert(0, "[").c_str()), 0);
  // After the parenthesis comes an odd number of quotes: they pair up into empty quoted parts
  // until one is left open at the end, and nothing closes the parenthesis.
  std::string quotes(kTenMegabytes, '"');
  quotes[0] = '(';
  EXPECT_EQ(MatchBracket(quotes.c_str()), 0);
}

TEST(IdentifierLength, MeasuresScopesIdentifiersAndRest) {
  struct Case {
    const char* text;
    bool scope, start, rest;
    int expected;
  };
  // With scope, a leading name and "::" count along: "sys::name.x" measures 3 + 2 + 4 = 9 and
  // stops at the dot. With start, the identifier may not begin with a digit, a rule that does not
  // reach the scope name. With rest, a dot right after the identifier takes everything to the end,
  // blanks included, so "a.b c" gives 5 but "a b.c" gives 1.
  const Case cases[] = {
      {"sys::name.x", true, true, false, 9},
      {"1abc", true, true, false, 0},
      {"::name", true, true, false, 6},
      {"..::x+", true, true, false, 5},   // a scope of dots only
      {"a.b::c", true, true, false, 1},   // a mixed scope name: its identifier part
      {"1ab::x", true, true, false, 6},   // the scope name has no start rule
      {"sys::", true, true, false, 3},    // "::" without an identifier after it
      {"::1x", true, true, false, 0},
      {"a:b", true, true, false, 1},
      {"sys::name", false, true, false, 3},
      {"1abc", false, false, false, 4},
      {"_a1 b", false, true, false, 3},
      {"a.b c", false, true, true, 5},    // a dot takes the whole rest
      {"a b.c", false, true, true, 1},
      {"::name.x", true, true, true, 8},
      {"1abc+x::y", true, true, false, 0},  // a colon beyond an operator is no scope
      {"ab+c::d", true, false, false, 2},
      {"", true, true, true, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IdentifierLength(c.text, c.scope, c.start, c.rest), c.expected)
        << c.text << " scope=" << c.scope << " start=" << c.start << " rest=" << c.rest;
  }
  EXPECT_EQ(IdentifierLength(nullptr, true, true, true), 0);
}

TEST(VarRefLength, ScopedNameDotsAndClosingGroup) {
  // A group at the start may be followed by dotted names, so "(x).a+1" counts 3 + 2 = 5, whereas a
  // group after a name closes the reference, so "a.b[1].c" stops at 6. An operator or a blank ends
  // it as well.
  const std::pair<const char*, int> cases[] = {
      {"a.b[1].c", 6},  // the bracket group ends the reference
      {"a.b(c).d", 6},
      {"(x).a+1", 5},
      {"(x", 2},        // an unterminated group counts one character
      {"a[1", 2},
      {"a.", 2},
      {"a..b", 4},      // a dot without an identifier is taken alone
      {"sys::v.w+1", 8},
      {"::v", 3},
      {"1a", 0},
      {"", 0},
      {"a b", 1},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(VarRefLength(text), expected) << text;
  EXPECT_EQ(VarRefLength(nullptr), 0);
}

TEST(Scanners, HostileLongTexts) {
  const std::string digits(100, '9');
  EXPECT_EQ(IdentifierLength(digits.c_str(), true, true, true), 0);
  // Without the start rule digits are plain identifier characters. They are counted and never
  // turned into a number, so a hundred of them cannot overflow anything.
  EXPECT_EQ(IdentifierLength(digits.c_str(), false, false, false), 100);
  EXPECT_EQ(VarRefLength(digits.c_str()), 0);
  EXPECT_EQ(VarRefLength(("x" + digits).c_str()), 101);

  const std::string name(kTenMegabytes, 'a');
  EXPECT_EQ(VarRefLength(name.c_str()), static_cast<int>(kTenMegabytes));
  // The scanner has to pass the whole name before it meets the "::" that makes it a scope; the two
  // colons and the "b" add 3.
  EXPECT_EQ(IdentifierLength((name + "::b").c_str(), true, true, false), static_cast<int>(kTenMegabytes + 3));
  // No bracket is ever closed, so the group counts as one character after the name, and the
  // brackets that follow are not counted.
  EXPECT_EQ(VarRefLength((name + "[" + std::string(kTenMegabytes, '[')).c_str()),
            static_cast<int>(kTenMegabytes + 1));
  // Each dot without an identifier behind it is taken alone, so the scanner takes one step per dot
  // up to the end of the text.
  std::string dots(kTenMegabytes, '.');
  dots[0] = 'a';
  EXPECT_EQ(VarRefLength(dots.c_str()), static_cast<int>(kTenMegabytes));
}

TEST(MemFind, FindsBytesIncludingNuls) {
  const char haystack[] = "ab\0cab\0d";  // 8 bytes before the terminator
  // Leaves out the literal's own terminator, the ninth byte, so that a match cannot rest on it.
  const long size = 8;
  struct Case {
    const char* needle;
    long needle_length;
    long haystack_length;
    long expected;  // offset, -1 for none
  };
  // A needle length of -1 means the needle is a C text and is measured up to its NUL; a needle
  // that holds a NUL must come with its length. "b", NUL, "d" also tests a false start: the "b" at
  // offset 1 is followed by NUL and "c", so the search has to go on to offset 5.
  const Case cases[] = {
      {"cab", -1, size, 3},
      {"b\0d", 3, size, 5},
      {"\0c", 2, size, 2},
      {"", 0, size, 0},     // an empty needle: the start
      {"", -1, size, 0},
      {"x", -1, size, -1},
      {"ab", -1, 0, -1},    // no haystack
      {"ab", -1, -5, -1},
      {"ab\0cab\0dX", 9, size, -1},  // longer than the haystack
      {"d", 1, 7, -1},      // beyond the given length
  };
  for (const Case& c : cases) {
    const char* found = MemFind(haystack, c.needle, c.haystack_length, c.needle_length);
    // Compares offsets, with -1 standing for null, so that a failure prints a position and not an
    // address.
    EXPECT_EQ(found ? found - haystack : -1, c.expected) << c.needle << "/" << c.needle_length;
  }
  EXPECT_EQ(MemFind(nullptr, "a", 5, -1), nullptr);
  EXPECT_EQ(MemFind(haystack, nullptr, size, -1), nullptr);
}

TEST(LineCounting, CountLinesAndLastLineLength) {
  // The count is of line feeds within the first n bytes and not of lines: "a", line feed, "b",
  // line feed, "c" holds three lines and gives 2, and n = 2 reaches just the first line feed.
  const std::tuple<const char*, size_t, size_t> counts[] = {
      {"a\nb\nc", 100, 2}, {"a\nb\nc", 2, 1}, {"a\nb\nc", 1, 0}, {"a\nb\nc", 0, 0},
      {"\n\n\0\n", 4, 2},  // a NUL ends the count
      {nullptr, 10, 0},
  };
  for (const auto& [text, n, expected] : counts) EXPECT_EQ(CountLines(text, n), expected) << n;

  // The length is that of the text after the last line feed, so a text that ends in one has a last
  // line of length 0.
  const std::pair<const char*, size_t> lasts[] = {{"abc", 3}, {"a\nbc", 2}, {"ab\n", 0}, {"", 0}, {nullptr, 0}};
  for (const auto& [text, expected] : lasts) EXPECT_EQ(LastLineLength(text), expected);
}

TEST(HashBytes, FoldedStepsEqualTheByteByByteDefinition) {
  std::string text;
  // 37 is odd, so the first 256 bytes are all different. The text thus holds NULs and bytes of
  // 0x80 and up, which would give another hash if they were taken as signed.
  for (int i = 0; i < 300; ++i) text += static_cast<char>(i * 37 + 11);
  for (size_t length = 0; length <= text.size(); ++length) {
    // The plain definition: start from length * 6151, then multiply by 53 and add the byte, modulo
    // 65536 throughout. Trying every length from 0 to 300 covers each remainder that a loop taking
    // several bytes at once can leave over.
    uint32_t h = static_cast<uint32_t>(length * 6151) & 0xFFFF;
    for (size_t i = 0; i < length; ++i) h = (h * 53 + static_cast<unsigned char>(text[i])) & 0xFFFF;
    EXPECT_EQ(HashBytes(text.data(), length), h) << length;
  }
}

TEST(HashBytes, SelfCheckHashValues) {
  // Worked through: the length gives 3 * 6151 = 18453, and the bytes 97, 98 and 99 then lead to
  // 60602, 740 and 39319.
  EXPECT_EQ(HashBytes("abc", 3), 39319);
  // A null pointer has a value of its own, even with a length, and so differs from the 0 of an
  // empty text.
  EXPECT_EQ(HashBytes(nullptr, 3), 0xDEAD);
  EXPECT_EQ(HashBytes("", 0), 0);
  EXPECT_EQ(HashBytes("\xFF", 1), 64114);  // (6151 * 53 + 255) mod 65536: the byte counts unsigned
  const std::string big(kTenMegabytes, '\x80');
  // The same bytes are hashed at two addresses, so the result must depend on the content and not
  // on where the buffer lies.
  EXPECT_EQ(HashBytes(big.data(), big.size()), HashBytes(std::string(big).data(), big.size()));
}

TEST(HashBytes, TextHashTakesEveryByteAndTheEmptyTextAsNoBytes) {
  // A default-constructed text must hash like an empty one and not take the value kept for a null
  // pointer.
  EXPECT_EQ(TextHash(GStr()), 0);
  EXPECT_EQ(TextHash(GStr("")), 0);
  EXPECT_EQ(TextHash(GStr("abc")), 39319);
  const GStr with_nul("a\0b", 3);
  EXPECT_EQ(TextHash(with_nul), HashBytes("a\0b", 3));
  // A hash that stopped at the NUL would see "a" in both texts and give equal values.
  EXPECT_NE(TextHash(with_nul), TextHash(GStr("a")));
}

TEST(ReadLine, LinesEmptyLinesLongLinesAndEnd) {
  const std::string long_line(1500, 'L');
  const std::string exact(511, 'E');  // one full piece, then the delimiter
  // The carriage return of "cd" is expected to stay in the line, since nothing but the delimiter
  // is removed. The last line has no delimiter and ends with the stream.
  std::istringstream stream("ab\n\ncd\r\n" + long_line + "\n" + exact + "\nlast");
  const std::string expected[] = {"ab", "", "cd\r", long_line, exact, "last"};
  // Starts with old content to show that each read replaces the line and does not append to it.
  GStr line("stale");
  for (const std::string& want : expected) {
    ReadLine(stream, line);
    EXPECT_EQ(line.view(), want);
    // The stream's own getline sets the fail bit when its buffer fills before the delimiter comes,
    // so a line longer than one piece must not leave that bit set, or the reads after it would
    // return nothing.
    EXPECT_FALSE(stream.fail()) << "after " << want.substr(0, 8);
  }
  EXPECT_TRUE(stream.eof());
  ReadLine(stream, line);  // reading at the end gives an empty line and stays at the end
  EXPECT_TRUE(line.IsEmpty());
  EXPECT_TRUE(stream.eof());
  EXPECT_FALSE(stream.fail());
}

TEST(ReadLine, OtherDelimiterAndTrailingDelimiter) {
  std::istringstream stream("a;;b;");
  GStr line;
  for (const char* want : {"a", "", "b"}) {
    ReadLine(stream, line, ';');
    EXPECT_EQ(line, want);
    EXPECT_FALSE(stream.fail());
  }
  // The last delimiter was consumed, but the stream has not yet tried to read past it. A loop that
  // runs until eof() therefore gets one more line, an empty one.
  EXPECT_FALSE(stream.eof());
  ReadLine(stream, line, ';');
  EXPECT_TRUE(line.IsEmpty());
  EXPECT_TRUE(stream.eof());
}

TEST(Escapes, EachRuleOnItsCharacters) {
  struct Case {
    const char* name;
    std::function<void(GStr&)> escape;
    // A view, so that inputs written with the sv suffix keep their embedded NULs.
    std::string_view input;
    std::string_view expected;
  };
  // Several rows fix rules that are easy to break. StripSlashes makes a single pass, so two
  // backslashes and a quote become one backslash and the quote. The limit of PrintableLogText
  // counts bytes of input, not of output, and a text exactly at the limit gets no ellipsis.
  // MarkupToPlainLine resolves a reference once, so an escaped ampersand followed by "lt;" does
  // not go on to become "<", and it reads a reference of seven digits but leaves one of eight as
  // it was.
  const std::vector<Case> cases = {
      {"HtmlEscape markup", [](GStr& s) { s = HtmlEscape(s); }, "a<b>&'\"c", "a&lt;b&gt;&amp;&#39;&#34;c"},
      {"HtmlEscape controls", [](GStr& s) { s = HtmlEscape(s); }, "\x01\t\n\r\x1F", "&#1;&#9;&#10;&#13;&#31;"},
      {"HtmlEscape NUL", [](GStr& s) { s = HtmlEscape(s); }, "a\0b"sv, "a\0b"sv},
      {"HtmlEscapeText keeps layout", [](GStr& s) { s = HtmlEscapeText(s); }, "\x01\t\n\r<'", "&#1;\t\n\r&lt;&#39;"},
      {"EscapeChars", [](GStr& s) { EscapeChars(s, "+*", '\\'); }, "a+b*c\\", "a\\+b\\*c\\"},
      {"EscapeChars own escape", [](GStr& s) { EscapeChars(s, "%", '%'); }, "a%%b", "a%%%%b"},
      {"EscapeQuotes", [](GStr& s) { EscapeQuotes(s); }, "it's \"x\" \\", "it\\'s \\\"x\\\" \\\\"},
      {"StripSlashes", [](GStr& s) { StripSlashes(s); }, "\\'a\\\"b\\\\c", "'a\"b\\c"},
      {"StripSlashes once", [](GStr& s) { StripSlashes(s); }, "\\\\'", "\\'"},
      {"StripSlashes others", [](GStr& s) { StripSlashes(s); }, "\\d\\n\\", "\\d\\n\\"},
      {"EscapeC", [](GStr& s) { EscapeC(s); }, "a_Z9 \n\r\t\a\f\"\v\xE9", "a_Z9\\ \\n\\r\\t\\a\\f\\\"\\\v\\\xE9"},
      {"RtfEscape braces", [](GStr& s) { RtfEscape(s); }, "a{b}", "a\\'7bb\\'7d"},
      {"RtfEscape words", [](GStr& s) { RtfEscape(s); }, "\t\n\f-\\\x7F\xA0\xAD", "\\tab \\line \\page \\_\\'5c\\'7f\\~\\-"},
      {"RtfEscape bytes", [](GStr& s) { RtfEscape(s); }, "\x01\r\x80\xE9\xFF~ ", "\\'01\\'0d\\'80\\'e9\\'ff~ "},
      {"SqlLikeEscape", [](GStr& s) { SqlLikeEscape(s); }, "50%_[x]", "50[%][_][[]x]"},
      {"DoubleChar", [](GStr& s) { DoubleChar(s, '\''); }, "'it's'", "''it''s''"},
      {"PrintableLogText controls", [](GStr& s) { s = PrintableLogText(s.view()); }, "a\0\t\r\n[\x1F\x7F\x80\xE9 ~"sv,
       "a\\x00\\x09\\x0D\\x0A[\\x1F\\x7F\x80\xE9 ~"},
      {"PrintableLogText cut", [](GStr& s) { s = PrintableLogText(s.view(), 4); }, "ab\ncdef", "ab\\x0Ac\xE2\x80\xA6"},
      {"PrintableLogText at the limit", [](GStr& s) { s = PrintableLogText(s.view(), 4); }, "abcd", "abcd"},
      {"MarkupToPlainLine engine error", [](GStr& s) { s = MarkupToPlainLine(s.view()); },
       "S004 Expression error: at run.zml:2&#10;from total call at /public/run.zml:5:<br>\nDivision by zero<br>\n",
       "S004 Expression error: at run.zml:2 from total call at /public/run.zml:5: Division by zero"},
      {"MarkupToPlainLine reason", [](GStr& s) { s = MarkupToPlainLine(s.view()); },
       "  Connection refused&#10;&#9;Is the server running?  ", "Connection refused Is the server running?"},
      {"MarkupToPlainLine tags", [](GStr& s) { s = MarkupToPlainLine(s.view()); },
       "<p style=\"x\">a <b>b</b><!-- c --> &lt;d&gt; 1 < 2 <3</p>", "a b <d> 1 < 2 <3"},
      {"MarkupToPlainLine references", [](GStr& s) { s = MarkupToPlainLine(s.view()); },
       "&amp;lt; &#x41;&#65;&quot;&apos;&#39; &nbsp; &#0; &#x0; &#; &#x; &#-1; &#1a; &amp",
       "&lt; AA\"'' &nbsp; &#0; &#x0; &#; &#x; &#-1; &#1a; &amp"},
      {"MarkupToPlainLine longest references", [](GStr& s) { s = MarkupToPlainLine(s.view()); },
       "&#x0000041;&#0000065; &#x00000041;&#00000065; &amp&#65; & <a 1 <b 2 &lt;",
       "AA &#x00000041;&#00000065; &ampA & <a 1 <b 2 <"},
      {"MarkupToPlainLine tabs stay inside a line", [](GStr& s) { s = MarkupToPlainLine(s.view()); },
       "a&#9;b\r\n\r\n\tc", "a\tb c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GStr text(c.input);
    // Copying a GStr shares its buffer, so an escape that wrote in place without detaching first
    // would change this copy too.
    const GStr before = text;
    c.escape(text);
    EXPECT_EQ(text.view(), c.expected);
    EXPECT_EQ(before.view(), c.input) << "a shared copy must not change";
  }
}

// Every byte that stays within a line comes back as it was once escaped,
// under each code page (CTest runs this suite under UTF-8 and under
// FENNOR_ACP=1252), and so does a text of UTF-8 characters.
TEST(EscapesEachCodePageTest, MarkupToPlainLineUndoesHtmlEscape) {
  // The "x" at both ends keeps bytes that count as blanks away from the edges, where they would be
  // trimmed.
  std::string every_byte = "x";
  for (int c = 1; c < 256; ++c) {
    // Line breaks are left out because MarkupToPlainLine folds them into a single blank and so
    // cannot give them back.
    if (c != '\n' && c != '\r') every_byte += static_cast<char>(c);
  }
  every_byte += "x";
  for (const std::string& text : {every_byte, "Café – \"€5\" <b>ā</b> 😀 \x80\x81"s}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(MarkupToPlainLine(HtmlEscape(GStr(text)).view()).view(), text);
    EXPECT_EQ(MarkupToPlainLine(HtmlEscapeText(GStr(text)).view()).view(), text);
    // The three escapes differ in what they leave alone: HtmlEscapeText keeps tabs and
    // HtmlEscapeElementText keeps double quotes. The way back has to accept both the plain and the
    // escaped form.
    EXPECT_EQ(MarkupToPlainLine(HtmlEscapeElementText(GStr(text)).view()).view(), text);
  }
}

// A peer's markup may write any character as a numeric reference: the line
// holds the character as the code page writes it, the one HtmlEscape was
// given, so that under UTF-8 it is well-formed UTF-8 for the log. Under
// Windows-1252 only the bytes' references and the euro sign's are read.
TEST(EscapesEachCodePageTest, MarkupToPlainLineWritesReferencedCharacters) {
  struct Case {
    const char* name;
    std::string_view markup;
    std::string_view utf8;
    std::string_view cp1252;
  };
  // The same reference has two right answers: 233 is the two bytes C3 A9 under UTF-8 and the
  // single byte E9 under Windows-1252. Some literals are split, as before the "5", because a
  // hexadecimal escape would otherwise take the digits after it as its own.
  const std::vector<Case> cases = {
      {"a peer's answer", "<p>Caf&#233; &#8364;5</p>", "Café €5", "Caf\xE9 \x80" "5"},
      {"hexadecimal", "&#xE9;&#XE9;&#xe9;&#x20AC;", "ééé€", "\xE9\xE9\xE9\x80"},
      {"Latin-1 and DEL", "&#160;&#255;&#127;", "\u00A0ÿ\x7F", "\xA0\xFF\x7F"},
      {"past Latin-1", "&#256;&#8211;&#x4E00;", "Ā–一", "&#256;&#8211;&#x4E00;"},
      {"beyond U+FFFF", "&#128512;&#x1F600;&#1114111;&#x10FFFF;", "😀😀\U0010FFFF\U0010FFFF",
       "&#128512;&#x1F600;&#1114111;&#x10FFFF;"},
      {"past U+10FFFF", "&#1114112;&#x110000;&#9999999;", "&#1114112;&#x110000;&#9999999;",
       "&#1114112;&#x110000;&#9999999;"},
      {"surrogates", "&#55296;&#xD800;&#xDBFF;&#xDC00;&#57343;", "&#55296;&#xD800;&#xDBFF;&#xDC00;&#57343;",
       "&#55296;&#xD800;&#xDBFF;&#xDC00;&#57343;"},
      {"128 to 159 as Windows-1252 reads them", "&#128;&#x80;&#133;&#150;&#159;", "€€…–Ÿ",
       "\x80\x80\x85\x96\x9F"},
      {"undefined in Windows-1252", "&#129;&#141;&#143;&#144;&#x9D;", "&#129;&#141;&#143;&#144;&#x9D;",
       "\x81\x8D\x8F\x90\x9D"},
      {"leading zeros", "&#0000233;&#x00E9;&#00000233;", "éé&#00000233;", "&#0000233;\xE9&#00000233;"},
      {"controls", "a&#1;&#9;b&#10;&#13;c&#x1F;", "a\x01\tb c\x1F", "a\x01\tb c\x1F"},
  };
  const bool utf8 = codepage::AnsiCodePage() == codepage::kUtf8;
  // The table has a column for each of these two code pages, so under another one the comparison
  // below would have nothing to go by.
  ASSERT_TRUE(utf8 || codepage::AnsiCodePage() == 1252) << "runs under UTF-8 or FENNOR_ACP=1252";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MarkupToPlainLine(c.markup).view(), utf8 ? c.utf8 : c.cp1252);
  }
}

// The references of values from 1 to past U+10FFFF, decimal and
// hexadecimal (each value below U+10000 and from U+10FF00 on, every 257th
// between): under UTF-8 the character's UTF-8 bytes (128 to 159 aside, read
// as HTML reads them), a surrogate's or a larger value's reference as
// written; under Windows-1252 a byte below 256, 0x80 for the euro sign, any
// other reference as written.
TEST(EscapesEachCodePageTest, MarkupToPlainLineReadsEveryNumericReference) {
  const bool utf8 = codepage::AnsiCodePage() == codepage::kUtf8;
  const auto next = [](char32_t value) -> char32_t {
    // Steps of 257 add one to each of the two lowest bytes, so the sampled values vary in more
    // than one byte of their UTF-8 form. Single steps resume near the end to hit the border at
    // 0x10FFFF, and the loop's last value, 0x110000, is the first beyond it.
    return value + (value < 0x10000 || value >= 0x10FF00 ? 1 : 257);
  };
  for (char32_t value = 1; value <= 0x110000; value = next(value)) {
    // Line breaks become blanks, and 128 to 159 are read by another rule under UTF-8, which the
    // table in the test above covers.
    if (value == '\n' || value == '\r' || (utf8 && value >= 0x80 && value <= 0x9F)) continue;
    const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
    for (const char* format : {"&#%u;", "&#x%X;"}) {
      const GStr reference = StrFormat(format, static_cast<unsigned>(value));
      std::string expected;
      if (utf8 && value <= 0x10FFFF && !surrogate) {
        char bytes[4];
        // WriteUtf8Character returns the number of bytes it wrote, at most four, and assign takes
        // exactly that many, so the array needs no terminator.
        expected.assign(bytes, codepage::WriteUtf8Character(value, bytes));
      } else if (!utf8 && (value < 256 || value == 8364)) {
        // 8364 does not fit into a byte, so the euro sign's place in Windows-1252 is written out;
        // the other values here are their own byte.
        expected.assign(1, value == 8364 ? '\x80' : static_cast<char>(value));
      } else {
        expected = reference.view();
      }
      // The letters around the reference keep a character such as a blank or a tab from being
      // trimmed at the edge of the line.
      const GStr line = MarkupToPlainLine("x" + std::string(reference.view()) + "x");
      // An ASSERT, so that a broken rule stops at the first wrong reference and does not print a
      // failure for each of many thousands.
      ASSERT_EQ(line.view(), "x" + expected + "x") << reference.view();
    }
  }
}

// The escapes over the bytes 0x80 and up, which under UTF-8 (the default
// code page) are the bytes of multi-byte characters and under
// FENNOR_ACP=1252 characters of their own (CTest runs this suite under
// both): under UTF-8 every well-formed character passes whole, or as one
// escape of its own, and a cut never splits one.
TEST(EscapesEachCodePageTest, CharactersPassWholeUnderUtf8) {
  struct Case {
    const char* name;
    std::function<void(GStr&)> escape;
    std::string_view input;
    std::string_view utf8;
    std::string_view cp1252;
  };
  // Under Windows-1252 the byte 80 is the euro sign and becomes a reference, even where it is the
  // middle byte of a dash (E2 80 93). Under UTF-8 the three bytes pass as one character.
  const auto html = [](GStr& s) { s = HtmlEscape(s); };
  const auto header = [](GStr& s) { MimeEncodeWord(s, "utf-8"); };
  // 40 letters reach column 70 of the first encoded word, whose fold column
  // is 72: "é" takes six columns.
  const std::string letters(40, 'a');
  const std::string folded_utf8 = "=?utf-8?q?" + letters + "?=\r\n =?utf-8?q?=C3=A9?=";
  // Under Windows-1252 the two bytes of the accented letter are two characters, so the fold may
  // fall between them; under UTF-8 both move to the second word together.
  const std::string folded_1252 = "=?utf-8?q?" + letters + "=C3?=\r\n =?utf-8?q?=A9?=";
  const std::string folded_input = letters + "é";
  // Some numbers behind the rows: RTF takes signed 16-bit units, so the emoji U+1F600 is written
  // as its surrogates D83D and DE00, each less 65536, that is -10179 and -8704.
  // PrintableLogTextWithin counts the output, ellipsis included: with 8 bytes, a text that is cut
  // keeps 5 beside the 3 of the ellipsis. An ESC after "ab" would need 4 more, which makes 6, so
  // it is dropped whole.
  const std::vector<Case> cases = {
      {"HtmlEscape", html, "a – b “q” р € <", "a – b “q” р € &lt;",
       "a \xE2&#8364;\x93 b \xE2&#8364;\x9Cq\xE2&#8364;\x9D \xD1&#8364; \xE2\x82\xAC &lt;"},
      {"HtmlEscape euro byte", html, "5\x80 \x81\xFF", "5\x80 \x81\xFF", "5&#8364; \x81\xFF"},
      {"HtmlEscapeText", [](GStr& s) { s = HtmlEscapeText(s); }, "\t—\x80", "\t—\x80", "\t\xE2&#8364;\x94&#8364;"},
      {"HtmlEscapeElementText", [](GStr& s) { s = HtmlEscapeElementText(s); }, "\"一\"", "\"一\"",
       "\"\xE4\xB8&#8364;\""},
      {"RtfEscape", [](GStr& s) { RtfEscape(s); }, "à\u00A0\u00AD–😀{\x80", "\\u224?\\~\\-\\u8211?\\u-10179?\\u-8704?\\'7b\\'80",
       "\\'c3\\~\\'c2\\~\\'c2\\-\\'e2\\'80\\'93\\'f0\\'9f\\'98\\'80\\'7b\\'80"},
      {"PrintableLogText cut inside a character", [](GStr& s) { s = PrintableLogText(s.view(), 3); }, "ab–c",
       "ab…", "ab\xE2…"},
      {"PrintableLogText cut after a character", [](GStr& s) { s = PrintableLogText(s.view(), 4); }, "a–b", "a–…",
       "a–…"},
      {"PrintableLogText C1 controls", [](GStr& s) { s = PrintableLogText(s.view()); },
       "a\xC2\x9B" "1m\xC2\x85\xC2\xA0\x9B",
       "a\\xC2\\x9B1m\\xC2\\x85\xC2\xA0\x9B", "a\xC2\x9B" "1m\xC2\x85\xC2\xA0\x9B"},
      {"PrintableLogTextWithin whole", [](GStr& s) { s = PrintableLogTextWithin(s.view(), 8); }, "abcde–", "abcde–",
       "abcde–"},
      {"PrintableLogTextWithin cut", [](GStr& s) { s = PrintableLogTextWithin(s.view(), 8); }, "abcdefghi", "abcde…",
       "abcde…"},
      {"PrintableLogTextWithin cut inside a character", [](GStr& s) { s = PrintableLogTextWithin(s.view(), 8); },
       "abc–defgh", "abc…", "abc\xE2\x80…"},
      {"PrintableLogTextWithin cut inside an escape", [](GStr& s) { s = PrintableLogTextWithin(s.view(), 8); },
       "ab\x1B" "cdefgh", "ab…", "ab…"},
      {"PrintableLogTextWithin C1 past the end", [](GStr& s) { s = PrintableLogTextWithin(s.view(), 8); },
       "abcd\xC2\x9B", "abcd…", "abcd\xC2\x9B"},
      {"PrintableLogLines forged lines", [](GStr& s) { s = PrintableLogLines(s.view()); },
       "ok\n[01.01.2030 00:00:00.000] In Import: x\r\n"
       "\x1B]0;owned\x07\x1B[2J\xC2\x9B" "31m\0[tail\rover\n\n\t\xE2\x80\xA6"sv,
       "\tok\n\t[01.01.2030 00:00:00.000] In Import: x\n"
       "\t\\x1B]0;owned\\x07\\x1B[2J\\xC2\\x9B31m\\x00[tail\\x0Dover\n\t\n\t\\x09…",
       "\tok\n\t[01.01.2030 00:00:00.000] In Import: x\n"
       "\t\\x1B]0;owned\\x07\\x1B[2J\xC2\x9B" "31m\\x00[tail\\x0Dover\n\t\n\t\\x09…"},
      {"MimeEncodeWord header fold", header, folded_input, folded_utf8, folded_1252},
  };
  // The code page is that of the running process, so one run checks one of the two expected
  // columns.
  const bool utf8 = codepage::AnsiCodePage() == codepage::kUtf8;
  ASSERT_TRUE(utf8 || codepage::AnsiCodePage() == 1252) << "runs under UTF-8 or FENNOR_ACP=1252";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GStr text(c.input);
    c.escape(text);
    EXPECT_EQ(text.view(), utf8 ? c.utf8 : c.cp1252);
  }
}

TEST(Escapes, CleanTextIsLeftUntouchedWithoutCopy) {
  const std::vector<std::pair<const char*, std::function<void(GStr&)>>> cases = {
      {"HtmlEscape", [](GStr& s) { s = HtmlEscape(s); }},
      {"EscapeChars", [](GStr& s) { EscapeChars(s, "#", '#'); }},
      {"EscapeQuotes", [](GStr& s) { EscapeQuotes(s); }},
      {"StripSlashes", [](GStr& s) { StripSlashes(s); }},
      {"EscapeC", [](GStr& s) { EscapeC(s); }},
      {"RtfEscape", [](GStr& s) { RtfEscape(s); }},
      {"SqlLikeEscape", [](GStr& s) { SqlLikeEscape(s); }},
      {"DoubleChar", [](GStr& s) { DoubleChar(s, '\''); }},
  };
  for (const auto& [name, escape] : cases) {
    SCOPED_TRACE(name);
    // Letters and a digit only: a blank, for one, would be escaped by EscapeC.
    const GStr original("Plain1Text");
    GStr text = original;
    escape(text);
    // Comparing the text would not be enough, since a needless copy has the same content; the
    // shared buffer proves that none was made.
    EXPECT_TRUE(text.SharesBufferWith(original));
    GStr empty;
    escape(empty);
    EXPECT_TRUE(empty.IsEmpty());
  }
}

TEST(Escapes, CTextConversionsInPlace) {
  const std::pair<const char*, const char*> unescapes[] = {
      {"\\q", "q"},  {"\\n", "\n"},       {"\\\\n", "\\n"},         {"a\\r\\t\\a\\fb", "a\r\t\a\fb"},
      {"ab\\", "ab"}, {"\\\"x\\'", "\"x'"}, {"plain", "plain"},     {"", ""},
  };
  // Pairs are read from the left, so two backslashes before an "n" give a backslash and an "n",
  // not a line feed. A backslash at the very end has nothing to escape and is dropped.
  for (const auto& [text, expected] : unescapes) EXPECT_EQ(OnCText(UnescapeC, text), expected) << text;
  EXPECT_EQ(OnCText(BackslashesToSlashes, "a\\b/c\\"), "a/b/c/");
  EXPECT_EQ(OnCText(SlashesToBackslashes, "a\\b/c/"), "a\\b\\c\\");
  // These return nothing, so coming back without a crash is the whole check.
  UnescapeC(nullptr);
  BackslashesToSlashes(nullptr);
  SlashesToBackslashes(nullptr);
}

TEST(Escapes, EscapeAndUnescapeRoundTrip) {
  std::string every_byte;
  // Starts at 1 because UnescapeC works on C text, which a NUL would end.
  for (int c = 1; c < 256; ++c) every_byte += static_cast<char>(c);
  GStr c_text(every_byte);
  EscapeC(c_text);
  std::string buffer(c_text.view());
  UnescapeC(buffer.data());
  // Compares through c_str(), because the buffer keeps the size of the longer, escaped text after
  // UnescapeC has shortened it in place.
  EXPECT_EQ(std::string(buffer.c_str()), every_byte);

  GStr quoted(every_byte);
  EscapeQuotes(quoted);
  // EscapeQuotes also doubles backslashes, and that makes this reversible: a backslash already in
  // the text comes back as one and is not taken for an escape.
  StripSlashes(quoted);
  EXPECT_EQ(quoted.view(), every_byte);
}

TEST(Escapes, HostileTenMegabyteTexts) {
  const GStr dirty(std::string(kTenMegabytes, '<'));
  // Each "<" grows to the four characters of its named reference, the fourfold length expected
  // here.
  EXPECT_EQ(HtmlEscape(dirty).GetLength(), 4 * kTenMegabytes);
  GStr rtf(std::string(kTenMegabytes, '\xA0'));
  RtfEscape(rtf);
  EXPECT_EQ(rtf.GetLength(), 2 * kTenMegabytes);
  GStr slashes(std::string(kTenMegabytes, '\\'));
  StripSlashes(slashes);
  // Every two backslashes shrink to one; the text has an even number of them, so none is left
  // over.
  EXPECT_EQ(slashes.GetLength(), kTenMegabytes / 2);
  std::string c_text(kTenMegabytes, '\\');
  UnescapeC(c_text.data());
  // Measured with strlen because the string's own size is still that of the text before the
  // conversion.
  EXPECT_EQ(std::strlen(c_text.c_str()), kTenMegabytes / 2);
}
