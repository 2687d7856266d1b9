// Code-page conversions through UTF-16: our own tables, the UTF-8 coder,
// iconv pages, and the platform's two failures (unknown page, short buffer).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/lasterror.h"
#include "tests/code_page_1252.h"

namespace {

std::u16string Widen(unsigned page, const std::string& bytes) {
  const size_t needed = codepage::MultiByteToWideChar(page, bytes.data(), bytes.size(), nullptr, 0);
  std::u16string wide(needed, u'\0');
  EXPECT_EQ(codepage::MultiByteToWideChar(page, bytes.data(), bytes.size(), wide.data(), wide.size()), needed);
  return wide;
}

std::string Narrow(unsigned page, const std::u16string& wide) {
  const size_t needed = codepage::WideCharToMultiByte(page, wide.data(), wide.size(), nullptr, 0);
  std::string bytes(needed, '\0');
  EXPECT_EQ(codepage::WideCharToMultiByte(page, wide.data(), wide.size(), bytes.data(), bytes.size()), needed);
  return bytes;
}

std::string AllBytes() {
  std::string bytes;
  for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
  return bytes;
}

TEST(CodepageConversion, AnsiAndOemDefaultToUtf8And850) {
  EXPECT_EQ(codepage::AnsiCodePage(), codepage::kUtf8);
  EXPECT_EQ(codepage::OemCodePage(), 850u);
  EXPECT_EQ(Widen(codepage::kAnsi, "\xE2\x82\xAC"), u"\u20AC");
  EXPECT_EQ(Narrow(codepage::kAnsi, u"\u00FC\U0001F600"), "\xC3\xBC\xF0\x9F\x98\x80");
  EXPECT_EQ(Widen(codepage::kOem, "\x80"), u"\u00C7");
}

// Runs with FENNOR_ACP=1252, which names the ANSI code page.
class AnsiCodePageCp1252Test : public testing_support::CodePage1252<> {};

TEST_F(AnsiCodePageCp1252Test, TheEnvironmentNamesTheAnsiCodePage) {
  EXPECT_EQ(codepage::AnsiCodePage(), 1252u);
  EXPECT_EQ(Widen(codepage::kAnsi, "\x80"), u"\u20AC");
  EXPECT_EQ(Narrow(codepage::kAnsi, u"\u00FC\U0001F600"), "\xFC?");
}

TEST(CodepageConversion, EveryByteOfTheTablePagesRoundTrips) {
  const std::string bytes = AllBytes();
  for (unsigned page : {1252u, 850u, 437u}) {
    const std::u16string wide = Widen(page, bytes);
    ASSERT_EQ(wide.size(), 256u) << page;
    for (int c = 0; c < 0x80; ++c) EXPECT_EQ(wide[c], c) << page << " byte " << c;
    EXPECT_EQ(Narrow(page, wide), bytes) << page;
    EXPECT_EQ(Narrow(page, Widen(codepage::kUtf8, Narrow(codepage::kUtf8, wide))), bytes) << page;
  }
}

TEST(CodepageConversion, TablePagesMapLikeThePlatform) {
  struct Case {
    unsigned page;
    unsigned char byte;
    char16_t unit;
  } cases[] = {
      {1252, 0x80, 0x20AC}, {1252, 0x81, 0x0081}, {1252, 0x8D, 0x008D}, {1252, 0x8F, 0x008F},
      {1252, 0x90, 0x0090}, {1252, 0x9D, 0x009D}, {1252, 0x9F, 0x0178}, {1252, 0xE9, 0x00E9},
      {850, 0x81, 0x00FC},  {850, 0x9E, 0x00D7},  {850, 0xD5, 0x0131},  {850, 0xFF, 0x00A0},
      {437, 0x9B, 0x00A2},  {437, 0xE0, 0x03B1},  {437, 0xFE, 0x25A0},  {437, 0x7F, 0x007F},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Widen(c.page, std::string(1, static_cast<char>(c.byte))), std::u16string(1, c.unit))
        << c.page << " byte 0x" << std::hex << int{c.byte};
  }
}

TEST(CodepageConversion, CharactersAPageLacksBecomeQuestionMarks) {
  EXPECT_EQ(Narrow(1252, u"a\u0101b"), "a?b");  // ā
  EXPECT_EQ(Narrow(850, u"\u20AC\u4E2D"), "??");
  EXPECT_EQ(Narrow(437, u"\u00E9"), "\x82");
  // One per character: a character beyond U+FFFF (a surrogate pair) is
  // one, and so is a lone surrogate, on the table pages and on iconv's.
  for (unsigned page : {1252u, 850u, 1250u, 1251u}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(Narrow(page, u"\U0001F600x"), "?x");
    EXPECT_EQ(Narrow(page, u"\U0001F600\U0001F601"), "??");
    EXPECT_EQ(Narrow(page, u"\xD83Dx"), "?x");
    EXPECT_EQ(Narrow(page, u"x\xDE00"), "x?");
    EXPECT_EQ(codepage::WideCharToMultiByte(page, u"\U0001F600x", 3, nullptr, 0), 2u);
  }
}

TEST(CodepageConversion, Utf8DecodingReplacesIllFormedParts) {
  struct Case {
    std::string bytes;
    std::u16string wide;
  } cases[] = {
      {"abc", u"abc"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\x80", u"\uFFFD"},                    // stray continuation byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},          // over-long lead byte, then a stray byte
      {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"\xE2\x82", u"\uFFFD"},                 // truncated at the end
      {"\xE2\x82x", u"\uFFFDx"},               // truncated before an ASCII byte
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xFF", u"\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(Widen(codepage::kUtf8, c.bytes), c.wide) << c.bytes;
}

TEST(CodepageConversion, Utf8EncodingReplacesLoneSurrogates) {
  EXPECT_EQ(Narrow(codepage::kUtf8, u"\u00E9\u20AC\U0001F600"), "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(Narrow(codepage::kUtf8, std::u16string(1, char16_t{0xD800}) + u"x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(Narrow(codepage::kUtf8, std::u16string(1, char16_t{0xDC00})), "\xEF\xBF\xBD");
}

TEST(CodepageConversion, IconvPagesConvertAndNeverFailOnContent) {
  EXPECT_EQ(Widen(1251, "\xCF\xF0\xE8"), u"\u041F\u0440\u0438");
  EXPECT_EQ(Narrow(1251, u"\u041F\u0440\u0438"), "\xCF\xF0\xE8");
  EXPECT_EQ(Widen(932, "\x82\xA0"), u"\u3042");
  EXPECT_EQ(Narrow(932, u"\u3042"), "\x82\xA0");
  EXPECT_EQ(Widen(37, "\xC1"), u"A");
  // Bytes 1250 leaves undefined map to the control character of their number
  // and back, as the table pages do.
  EXPECT_EQ(Widen(1250, "\x81\x83"), u"\u0081\u0083");
  EXPECT_EQ(Narrow(1250, u"\u0081\u0083"), "\x81\x83");
  EXPECT_EQ(Narrow(1250, u"\u4E2D"), "?");
  // A stateful page closes its escape sequences.
  EXPECT_EQ(Narrow(50220, u"\u3042a"), "\x1B$B$\"\x1B(Ba");
  EXPECT_EQ(Widen(50220, "\x1B$B$\"\x1B(Ba"), u"\u3042a");
  // A broken double-byte sequence becomes U+FFFD.
  EXPECT_EQ(Widen(932, "a\x82"), u"a\uFFFD");
  // UTF-7 input that never completes a character still converts.
  EXPECT_EQ(Widen(65000, "+AGE-"), u"a");
  EXPECT_EQ(Widen(65000, "+c"), u"\uFFFD");
}

// A page said to keep ASCII reads every byte below 0x80 as the character of
// its number both ways (text of such a page is converted by copying); the
// pages a setting may name that do not (EBCDIC, UTF-7) are not said to.
TEST(CodepageConversion, OnlyPagesThatReadAsciiAsItselfKeepAscii) {
  struct Row {
    unsigned page;
    bool keeps;
  };
  const Row rows[] = {{1252, true}, {850, true},  {437, true}, {65001, true},
                      {1251, true}, {1250, true}, {37, false}, {1047, false}, {65000, false}};
  std::string ascii;
  std::u16string units;
  for (int c = 1; c < 0x80; ++c) {
    ascii += static_cast<char>(c);
    units += static_cast<char16_t>(c);
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.page);
    EXPECT_EQ(codepage::KeepsAscii(row.page), row.keeps);
    EXPECT_EQ(Widen(row.page, ascii) == units && Narrow(row.page, units) == ascii, row.keeps);
  }
  EXPECT_EQ(codepage::KeepsAscii(codepage::kAnsi), codepage::KeepsAscii(codepage::AnsiCodePage()));
}

TEST(CodepageConversion, UnknownPagesAndEmptyInputsAreError87) {
  char16_t wide[4];
  char bytes[4];
  for (unsigned page : {2u, 1200u, 12345u, 65002u}) {
    platform::SetLastError(0);
    EXPECT_EQ(codepage::MultiByteToWideChar(page, "a", 1, wide, 4), 0u) << page;
    EXPECT_EQ(platform::GetLastError(), 87u) << page;
    platform::SetLastError(0);
    EXPECT_EQ(codepage::WideCharToMultiByte(page, u"a", 1, bytes, 4), 0u) << page;
    EXPECT_EQ(platform::GetLastError(), 87u) << page;
  }
  platform::SetLastError(0);
  EXPECT_EQ(codepage::MultiByteToWideChar(1252, "", 0, wide, 4), 0u);
  EXPECT_EQ(platform::GetLastError(), 87u);
}

TEST(CodepageConversion, ShortBuffersAreError122) {
  char16_t wide[2];
  char bytes[2];
  struct Case {
    unsigned page;
    std::string text;
  } cases[] = {{1252, "abc"}, {codepage::kUtf8, "\xF0\x9F\x98\x80x"}, {1251, "abc"}};
  for (const Case& c : cases) {
    platform::SetLastError(0);
    EXPECT_EQ(codepage::MultiByteToWideChar(c.page, c.text.data(), c.text.size(), wide, 2), 0u) << c.page;
    EXPECT_EQ(platform::GetLastError(), 122u) << c.page;
  }
  platform::SetLastError(0);
  EXPECT_EQ(codepage::WideCharToMultiByte(codepage::kUtf8, u"\u20AC", 1, bytes, 2), 0u);
  EXPECT_EQ(platform::GetLastError(), 122u);
  EXPECT_EQ(codepage::WideCharToMultiByte(codepage::kUtf8, u"\u20AC", 1, nullptr, 0), 3u);
}

}  // namespace
