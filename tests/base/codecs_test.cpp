// Text codecs: Base64, URL encoding, encoded words and quoted-printable,
// code-page conversions with their coded errors, and identifier texts.
#include "common/base/codecs.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/base/exceptions.h"
#include "tests/base/engine_fixture.h"

namespace {

// Runs the codecs over tables of inputs and expected texts, and sends random bytes and identifiers
// there and back. Encode and the Decode after it wrap the Base64 calls, which work on pointers and
// sizes, for the Base64 tests; the other tests call the codecs directly. UrlEncode, UrlDecode and
// MimeEncodeWord change their argument, so each row is copied before the call. The code-page tests
// use the engine fixture and also check the raised error's parameters and that lossy conversions
// log no report.
GStr Encode(std::string_view bytes, bool line_breaks = false) {
  return Base64Encode(bytes.data(), bytes.size(), line_breaks);
}

// Decodes into a buffer of the given capacity; "<fail>" when it refuses.
std::string Decode(std::string_view text, size_t capacity = 256) {
  std::vector<char> buffer(capacity);
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  size_t size = capacity;
  if (!Base64Decode(text, buffer.data(), &size)) return "<fail>";
  return std::string(buffer.data(), size);
}

TEST(Base64, EncodesGroupsWithPaddingAndLineBreaks) {
  struct Case {
    std::string bytes;
    // A break follows a run of 54 bytes, 18 groups or 72 characters, even at the end of the text.
    // 53 bytes also fill 72 characters, but their last group is padded and gets no break.
    bool line_breaks;
    std::string text;
  } cases[] = {
      {"abc", false, "YWJj"},
      {"a", false, "YQ=="},
      {"ab", false, "YWI="},
      {"", true, ""},
      {std::string(54, 'x'), true, std::string(72, 'x') + "\r\n"},
      {std::string(53, 'x'), true, std::string(68, 'x') + "eHg="},
      {std::string(108, 'x'), true, std::string(72, 'x') + "\r\n" + std::string(72, 'x') + "\r\n"},
      {std::string(55, 'x'), true, std::string(72, 'x') + "\r\neA=="},
      {std::string(54, 'x'), false, std::string(72, 'x')},
  };
  for (Case& c : cases) {
    // "xxx" encodes as "eHh4": turn the plain x runs of the table into that.
    std::string want;
    for (size_t i = 0; i < c.text.size();) {
      // Four x's in the table stand for one encoded group, so the runs there have lengths
      // divisible by four. Other characters, such as the tail "eHg=", are copied as they are.
      if (c.text.compare(i, 4, "xxxx") == 0) {
        want += "eHh4";
        i += 4;
      } else {
        want += c.text[i++];
      }
    }
    EXPECT_EQ(Encode(c.bytes, c.line_breaks), want) << c.bytes.size() << " bytes";
  }
}

TEST(Base64, DecodesByTheDecoderRules) {
  struct Case {
    std::string text;
    size_t capacity;
    // "<fail>" is a refusal, while an empty text is a success without bytes, as for "=".
    std::string bytes;
  } cases[] = {
      {"YQ==", 256, "a"},
      {"YQ", 256, "<fail>"},        // a started group without padding
      {"YW Jj", 256, "abc"},        // a blank is skipped
      {"YWJj", 2, "<fail>"},        // the buffer cannot take the group
      {"YWJj", 3, "abc"},
      {"", 0, ""},
      {"Y===", 256, "<fail>"},      // one digit before the padding
      {"YWI=", 256, "ab"},
      {"YWI=", 1, "<fail>"},
      {"YWJj=@@@junk", 256, "abc"},  // nothing after "=" counts
      {"=", 256, ""},
      {"YW\r\nJj\x80\xFF", 256, "abc"},
      {"YWJjZA", 256, "<fail>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.text, c.capacity), c.bytes) << c.text;
}

TEST(Base64, RandomBytesRoundTripWithAndWithoutLineBreaks) {
  std::mt19937 random(7);
  // Steps of 7 go through all remainders of a division by three, so texts with no, one and two
  // padding characters come up.
  for (size_t length = 0; length < 300; length += 7) {
    std::string bytes(length, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    for (bool breaks : {false, true}) {
      const GStr text = Encode(bytes, breaks);
      // The capacity is exactly the decoded length, so the decoder must not ask for spare room.
      EXPECT_EQ(Decode(text.view(), length), bytes) << length;
    }
  }
}

TEST(UrlCoding, EncodesEverythingButLettersDigitsAndUnderscore) {
  struct Case {
    std::string text;
    std::string encoded;
  } cases[] = {
      {"a b/c", "a%20b%2Fc"},
      {"a_1", "a_1"},
      {"caf\xE9", "caf%E9"},
      {"%+.-~", "%25%2B%2E%2D%7E"},
      {std::string("a\0b", 3), "a%00b"},
      {"", ""},
  };
  for (const Case& c : cases) {
    GStr text(c.text);
    // Encodes in place, so the row's text is copied first and stays whole for the failure message.
    UrlEncode(text);
    EXPECT_EQ(text, c.encoded) << c.text;
  }
  GStr unchanged("a_1");
  const GStr copy = unchanged;
  UrlEncode(unchanged);
  // With nothing to encode the text must not be written to at all; a write would give it a buffer
  // of its own.
  EXPECT_TRUE(unchanged.SharesBufferWith(copy));
}

TEST(UrlCoding, DecodesInPlaceWithoutCheckingDigits) {
  struct Case {
    std::string text;
    // A digit counts by its low four bits, a letter 9 more. 'x' is 0x78, so a blank and 'x' give 0
    // * 16 + 8 + 9 = 0x11. Of the 0x143 for "%zz" the byte keeps 0x43, which is 'C'.
    std::string decoded;
  } cases[] = {
      {"a+b%41%u00e9", "a bA\xC3\xA9"},  // in the ANSI code page, UTF-8
      {"x%4", "x%4"},          // one character after "%": the rest stays
      {"ab%", "ab%"},
      {"%u12", "%u12"},        // "%u" needs four characters
      {"%41%u004", "A%u004"},
      {"%u20AC", "\xE2\x82\xAC"},
      {"%U4E2D%u4e2d", "\xE4\xB8\xAD\xE4\xB8\xAD"},
      {"%uD83D%uDE00.", "\xF0\x9F\x98\x80."},  // a surrogate pair is one character
      {"%uD83D.%uDE00", "\xEF\xBF\xBD.\xEF\xBF\xBD"},  // lone halves are broken
      {"%zz", "C"},            // 'z' counts 10 + 9: 19 * 16 + 19 = 0x143
      {"%4a%4A", "JJ"},
      {"+%2B+", " + "},
      {"100%+x", "100\x11"},   // "+" becomes a blank first, then a digit of value 0
  };
  for (const Case& c : cases) {
    // UrlDecode writes over its input and needs a closing NUL. The result fits, as decoding does
    // not lengthen the text: the six characters of "%u20AC" become three bytes.
    std::vector<char> buffer(c.text.begin(), c.text.end());
    buffer.push_back('\0');
    UrlDecode(buffer.data());
    EXPECT_EQ(std::string(buffer.data()), c.decoded) << c.text;
  }
}

TEST(MimeEncodeWord, HeaderValuesBecomeEncodedWords) {
  struct Case {
    std::string value;
    // False means that the value needed no encoding and was left as it was.
    bool changed;
    // Quotes around the whole value are dropped. A blank inside becomes "_", but blanks and tabs
    // at the end are written as hex codes.
    std::string encoded;
  } cases[] = {
      {"Hello there", false, "Hello there"},
      {"caf\xE9 au lait", true, "=?iso-8859-1?q?caf=E9_au_lait?="},
      {"\"caf\xE9\"", true, "=?iso-8859-1?q?caf=E9?="},
      {"\xE9 \t", true, "=?iso-8859-1?q?=E9=20=09?="},
      {"a=b?c_d\n\xE9", true, "=?iso-8859-1?q?a=3Db=3Fc=5Fd=0A=E9?="},
      {"!*+-/\xE9", true, "=?iso-8859-1?q?!*+-/=E9?="},
  };
  for (const Case& c : cases) {
    GStr text(c.value);
    EXPECT_EQ(MimeEncodeWord(text, "iso-8859-1"), c.changed) << c.value;
    EXPECT_EQ(text, c.encoded) << c.value;
  }
}

TEST(MimeEncodeWord, LongHeaderValuesAreFoldedIntoSeveralWords) {
  // "utf-8" starts the column at 5 + 25 = 30: 42 characters fill the first
  // word, a later word starts at 5 + 6 = 11 and takes 61.
  GStr text(std::string(110, 'a'));
  EXPECT_TRUE(MimeEncodeWord(text, "utf-8"));
  // Both kinds of word fill up to column 72: 30 + 42 and 11 + 61. The last word takes the
  // remaining 110 - 42 - 61 = 7 characters.
  EXPECT_EQ(text, "=?utf-8?q?" + std::string(42, 'a') + "?=\r\n =?utf-8?q?" + std::string(61, 'a') +
                      "?=\r\n =?utf-8?q?" + std::string(7, 'a') + "?=");
  // An encoded character counts three columns.
  GStr wide(std::string(20, '\xE9'));
  EXPECT_TRUE(MimeEncodeWord(wide, "utf-8"));
  std::string want = "=?utf-8?q?";
  // 14 codes of three columns fill the 42 columns of the first word exactly; the other 6 of the 20
  // go into the second.
  for (int i = 0; i < 14; ++i) want += "=E9";
  want += "?=\r\n =?utf-8?q?=E9=E9=E9=E9=E9=E9?=";
  EXPECT_EQ(wide, want);
}

TEST(MimeEncodeWord, BodiesBecomeQuotedPrintable) {
  struct Case {
    std::string body;
    // Line ends become CR LF, and a last line without one gets it; a carriage return not followed
    // by a line feed is encoded as a character.
    std::string encoded;
  } cases[] = {
      {"line ends in a blank \nnext", "line ends in a blank=20\r\nnext\r\n"},
      {"a=b\r\ncaf\xE9\t x", "a=3Db\r\ncaf=E9\t x\r\n"},
      {"tab\t", "tab=09\r\n"},
      {"x\n\ny\n", "x\r\n\r\ny\r\n"},
      {"cr\rinside\r", "cr=0Dinside=0D\r\n"},
      {"del\x7F", "del=7F\r\n"},
      {"", ""},
      {std::string(100, 'a'), std::string(73, 'a') + "=\r\n" + std::string(27, 'a') + "\r\n"},
      {std::string(30, '\xFF'), [] {
         std::string s;
         // A soft break comes once a line has reached 73 columns. 24 codes take only 72, so a 25th
         // follows and the line has 75 columns before its "=".
         for (int i = 0; i < 25; ++i) s += "=FF";
         s += "=\r\n";
         for (int i = 0; i < 5; ++i) s += "=FF";
         return s + "\r\n";
       }()},
  };
  for (const Case& c : cases) {
    GStr text(c.body);
    // A null character set selects the body form. The answer is true even for the empty body,
    // which stays empty.
    EXPECT_TRUE(MimeEncodeWord(text, nullptr)) << c.body;
    EXPECT_EQ(text, c.encoded) << c.body;
  }
}

using CodepageCodecTest = EngineTest;

TEST_F(CodepageCodecTest, ConvertsThroughUtf16WithoutFailingOnContent) {
  struct Case {
    const char* from;
    unsigned page;
    const char* utf8;
  } cases[] = {
      {"caf\xE9", 1252, "caf\xC3\xA9"},
      {"\x80", 1252, "\xE2\x82\xAC"},
      {"\x81", 1252, "\xC2\x81"},  // a byte 1252 leaves undefined
      {"\x82", 850, "\xC3\xA9"},
      {"\xE0", 437, "\xCE\xB1"},
      {"\xCF", 1251, "\xD0\x9F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUtf8(c.from, c.page), c.utf8) << c.from;
    // The same rows are read backwards, so each pair has to convert without loss in both
    // directions.
    EXPECT_EQ(FromUtf8(c.utf8, c.page), c.from) << c.from;
  }
  // The ANSI code page is UTF-8: its text stays, broken bytes become U+FFFD.
  EXPECT_EQ(ToUtf8("caf\xC3\xA9"), "caf\xC3\xA9");
  // E9 opens a longer UTF-8 sequence that the text does not finish, so it becomes one U+FFFD.
  EXPECT_EQ(ToUtf8("caf\xE9"), "caf\xEF\xBF\xBD");
  EXPECT_EQ(FromUtf8("\xC4\x81"), "\xC4\x81");
  // A character that the page lacks becomes one "?", however many bytes it had: two for the first,
  // three for the second.
  EXPECT_EQ(FromUtf8("\xC4\x81 \xE4\xB8\xAD", 850), "? ?");
  EXPECT_EQ(ToUtf8(""), "");
  // An empty text returns before the page matters: 87 is unknown and raises an error for the text
  // "a".
  EXPECT_EQ(FromUtf8("", 87), "");
  EXPECT_EQ(WideToString(u"\u20AC\u0101"), "\xE2\x82\xAC\xC4\x81");
  EXPECT_EQ(WideToString(u""), "");
  // Replaced and undefined characters are no errors, so none of the conversions above may leave a
  // report.
  EXPECT_EQ(LoggedReports(), 0);
}

TEST_F(CodepageCodecTest, UnknownCodePageRaisesS017) {
  struct Case {
    bool to_utf8;
    const char* func;
  } cases[] = {{true, "ToUtf8"}, {false, "FromUtf8"}};
  for (const Case& c : cases) {
    try {
      c.to_utf8 ? ToUtf8("a", 87) : FromUtf8("a", 87);
      // Reached only when no error came. It records the failure without leaving the test, so the
      // other direction is still tried.
      ADD_FAILURE() << c.func << " did not raise";
    } catch (GFatalExc* e) {
      GExcHolder hold(e);
      e->Handled();
      GErrMsg* message = e->GetMessage();
      EXPECT_STREQ(e->ClassName(), "GFuncExc");
      EXPECT_EQ(message->GetCode(), "S017");
      EXPECT_EQ(message->GetParam("func")->GetCStr(), c.func);
      // Both directions are expected to name this function, also FromUtf8.
      EXPECT_EQ(message->GetParam("winfunc")->GetCStr(), "MultiByteToWideChar");
      // 0x57 is 87, the Windows error for an invalid parameter; the code page asked for merely has
      // the same number.
      EXPECT_EQ(message->GetParam("resultcode")->GetCStr(), "0x57");
      EXPECT_EQ(message->GetParam("description")->GetCStr(), "Invalid argument (87)");
    }
  }
}

TEST(ClassIdentifiers, TextFormRoundTrips) {
  const platform::Guid dispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  EXPECT_EQ(ClsidToString(dispatch), "{00020400-0000-0000-C000-000000000046}");
  // Distinct bytes within each field, so that swapped bytes or fields would show in the text.
  const platform::Guid mixed = {0x89ABCDEF, 0x0123, 0xFEDC, {0xBA, 0x98, 0x76, 0x54, 0x32, 0x10, 0xAB, 0xCD}};
  const GStr text = ClsidToString(mixed);
  EXPECT_EQ(text, "{89ABCDEF-0123-FEDC-BA98-76543210ABCD}");
  platform::Guid parsed;
  EXPECT_EQ(GuidFromString(text, &parsed), platform::kOk);
  EXPECT_EQ(parsed, mixed);
  // Lower-case digits are read too, although ClsidToString writes upper case.
  EXPECT_EQ(GuidFromString("{89abcdef-0123-fedc-ba98-76543210abcd}", &parsed), platform::kOk);
  EXPECT_EQ(parsed, mixed);
}

TEST(ClassIdentifiers, MalformedTextsAreRefused) {
  // From the third on, the texts have one defect each: a digit short, a letter beyond F, a wrong
  // separator, a digit too many and no closing brace.
  const char* texts[] = {
      "",
      "89ABCDEF-0123-FEDC-BA98-76543210ABCD",
      "{89ABCDEF-0123-FEDC-BA98-76543210ABC}",
      "{89ABCDEF-0123-FEDC-BA98-76543210ABCG}",
      "{89ABCDEF+0123-FEDC-BA98-76543210ABCD}",
      "{89ABCDEF-0123-FEDC-BA98-76543210ABCDE}",
      "{89ABCDEF-0123-FEDC-BA98-76543210ABCD",
  };
  for (const char* text : texts) {
    platform::Guid parsed;
    EXPECT_EQ(GuidFromString(text, &parsed), platform::kInvalidArgument) << text;
  }
}

}  // namespace
