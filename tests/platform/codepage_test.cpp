// Windows-1252 case mapping and case-blind comparison.
#include "platform/codepage.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Every upper/lower letter pair of the code page, written out byte by byte.
struct CasePair {
  unsigned char upper;
  unsigned char lower;
};

std::vector<CasePair> AllCasePairs() {
  std::vector<CasePair> pairs;
  const std::string_view ascii_upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string_view ascii_lower = "abcdefghijklmnopqrstuvwxyz";
  for (size_t i = 0; i < ascii_upper.size(); ++i) {
    pairs.push_back({static_cast<unsigned char>(ascii_upper[i]), static_cast<unsigned char>(ascii_lower[i])});
  }
  // À..Ö, Ø..Þ and their lower-case forms à..ö, ø..þ; × and ÷ are absent.
  const std::vector<CasePair> latin1 = {
      {0xC0, 0xE0}, {0xC1, 0xE1}, {0xC2, 0xE2}, {0xC3, 0xE3}, {0xC4, 0xE4}, {0xC5, 0xE5},
      {0xC6, 0xE6}, {0xC7, 0xE7}, {0xC8, 0xE8}, {0xC9, 0xE9}, {0xCA, 0xEA}, {0xCB, 0xEB},
      {0xCC, 0xEC}, {0xCD, 0xED}, {0xCE, 0xEE}, {0xCF, 0xEF}, {0xD0, 0xF0}, {0xD1, 0xF1},
      {0xD2, 0xF2}, {0xD3, 0xF3}, {0xD4, 0xF4}, {0xD5, 0xF5}, {0xD6, 0xF6}, {0xD8, 0xF8},
      {0xD9, 0xF9}, {0xDA, 0xFA}, {0xDB, 0xFB}, {0xDC, 0xFC}, {0xDD, 0xFD}, {0xDE, 0xFE},
  };
  pairs.insert(pairs.end(), latin1.begin(), latin1.end());
  // Š š, Œ œ, Ž ž, Ÿ ÿ.
  pairs.insert(pairs.end(), {{0x8A, 0x9A}, {0x8C, 0x9C}, {0x8E, 0x9E}, {0x9F, 0xFF}});
  return pairs;
}

int SignOf(int v) { return (v > 0) - (v < 0); }

// The well-formed multi-byte characters, and what is none: ASCII, stray
// and cut bytes, over-long forms and encoded surrogates.
TEST(CodepageUtf8, CharacterLengthKnowsWellFormedCharactersOnly) {
  const struct {
    std::string_view text;
    size_t at;
    size_t length;
  } cases[] = {
      {"a\xC3\xBC", 0, 0},        {"a\xC3\xBC", 1, 2},      {"\xE2\x82\xAC", 0, 3},
      {"\xF0\x9F\x98\x80", 0, 4}, {"\xC3x", 0, 0},          {"\xC3", 0, 0},
      {"\xE2\x82", 0, 0},          {"\xC0\x80", 0, 0},      {"\xE0\x80\x80", 0, 0},
      {"\xED\xA0\x80", 0, 0},      {"\xF4\x90\x80\x80", 0, 0}, {"\xBC", 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(codepage::Utf8CharacterLength(c.text, c.at), c.length) << c.at;
}

}  // namespace

TEST(Codepage1252, EveryByteMapsToItsPartnerOrItself) {
  std::map<int, int> to_lower;
  std::map<int, int> to_upper;
  for (const CasePair& p : AllCasePairs()) {
    to_lower[p.upper] = p.lower;
    to_upper[p.lower] = p.upper;
  }
  ASSERT_EQ(to_lower.size(), 26u + 30u + 4u);

  for (int c = 0; c < 256; ++c) {
    const auto byte = static_cast<unsigned char>(c);
    const int want_lower = to_lower.count(c) ? to_lower[c] : c;
    const int want_upper = to_upper.count(c) ? to_upper[c] : c;
    EXPECT_EQ(codepage::ToLower1252(byte), want_lower) << "ToLower of 0x" << std::hex << c;
    EXPECT_EQ(codepage::ToUpper1252(byte), want_upper) << "ToUpper of 0x" << std::hex << c;
  }
}

TEST(Codepage1252, LetterLookalikesWithoutPartnerAreUnchanged) {
  // × ÷ ß µ ƒ ª º € and the digits/punctuation next to the letter ranges.
  const std::vector<unsigned char> fixed = {0xD7, 0xF7, 0xDF, 0xB5, 0x83, 0xAA, 0xBA, 0x80,
                                            '@', '[', '`', '{', '0', 0x00, 0xA0};
  for (unsigned char c : fixed) {
    EXPECT_EQ(codepage::ToLower1252(c), c) << "0x" << std::hex << int{c};
    EXPECT_EQ(codepage::ToUpper1252(c), c) << "0x" << std::hex << int{c};
  }
}

TEST(Codepage1252, MappingsAreIdempotentAndRoundTripOnLetters) {
  for (int c = 0; c < 256; ++c) {
    const auto byte = static_cast<unsigned char>(c);
    const unsigned char lower = codepage::ToLower1252(byte);
    const unsigned char upper = codepage::ToUpper1252(byte);
    EXPECT_EQ(codepage::ToLower1252(lower), lower) << "0x" << std::hex << c;
    EXPECT_EQ(codepage::ToUpper1252(upper), upper) << "0x" << std::hex << c;
    // A byte is at most one of "has a lower form" and "has an upper form".
    EXPECT_TRUE(lower == byte || upper == byte) << "0x" << std::hex << c;
    if (upper != byte) {
      EXPECT_EQ(codepage::ToLower1252(upper), byte) << "0x" << std::hex << c;
    }
    if (lower != byte) {
      EXPECT_EQ(codepage::ToUpper1252(lower), byte) << "0x" << std::hex << c;
    }
  }
}

TEST(Codepage1252, CompareNoCaseOrdersByLoweredUnsignedBytes) {
  struct Case {
    std::string a;
    std::string b;
    int sign;
  };
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {"", "", 0},
      {"abc", "ABC", 0},
      {"\xC4" "BC", "\xE4" "bc", 0},           // ÄBC / äbc
      {"\x8A\x8C\x8E\x9F", "\x9A\x9C\x9E\xFF", 0},  // ŠŒŽŸ / šœžÿ
      {"\xDE", "\xFE", 0},                       // Þ / þ
      {"", "a", -1},
      {"ab", "abc", -1},                         // a prefix sorts first
      {"ABC", "ab", 1},
      {"a", "B", -1},                            // byte order would say the opposite
      {"\xE4", "z", 1},                          // ä after z: bytes compare unsigned
      {"\xC4", "z", 1},                          // Ä lowers to ä
      {"[", "A", -1},                            // compared lowered, not uppered
      {"_", "a", -1},
      {"\xD7", "\xF7", -1},                      // × and ÷ stay distinct
      {"\xDF", "ss", 1},                         // ß is not expanded
      {"\xB5", "\xB5", 0},
      {"a\0b"s, "A\0C"s, -1},                    // embedded NULs are ordinary bytes
      {"a\0"s, "a", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "\"" << c.a << "\" vs \"" << c.b << "\"");
    EXPECT_EQ(SignOf(codepage::CompareNoCase1252(c.a.data(), c.a.size(), c.b.data(), c.b.size())), c.sign);
    EXPECT_EQ(SignOf(codepage::CompareNoCase1252(c.b.data(), c.b.size(), c.a.data(), c.a.size())), -c.sign);
  }
}

TEST(Codepage1252, CompareNoCaseUsesOnlyTheGivenLengths) {
  const char a[] = "abcX";
  const char b[] = "ABCY";
  EXPECT_EQ(codepage::CompareNoCase1252(a, 3, b, 3), 0);
  EXPECT_LT(codepage::CompareNoCase1252(a, 4, b, 4), 0);
  EXPECT_EQ(codepage::CompareNoCase1252(nullptr, 0, nullptr, 0), 0);
}
