// StringHashMap: the hash, the growth of the bucket table and both key
// flavours.
#include "common/base/hashmap.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/codepage.h"
#include "tests/gstr_print.h"

namespace {

TEST(StringHashMapTest, HashTakesEachByteSigned) {
  struct Case {
    std::string key;
    uint32_t hash;
  } cases[] = {
      {"", 0},
      {"a", 97},
      {"ab", 97 * 31 + 98},
      // 0xE9 counts as -23, not 233.
      {"\xE9", static_cast<uint32_t>(-23)},
      {"a\xE9", 97u * 31u - 23u},
      // 32-bit wrap-around: 31^7 * 'z' overflows.
      {"zzzzzzzz", [] {
         uint32_t h = 0;
         for (int i = 0; i < 8; ++i) h = h * 31u + 'z';
         return h;
       }()},
  };
  for (const Case& c : cases) EXPECT_EQ(StringHashKey(c.key), c.hash) << c.key;
}

TEST(StringHashMapTest, BucketsGrowEightfoldBelow512ThenToTheNeededPowerOfTwo) {
  StringHashMap<int> map;
  EXPECT_EQ(map.BucketCount(), 8u);
  struct Step {
    int inserts;
    size_t buckets;
  } steps[] = {{8, 8}, {9, 64}, {64, 64}, {65, 512}, {512, 512}, {513, 1024}, {1025, 2048}};
  int inserted = 0;
  for (const Step& step : steps) {
    for (; inserted < step.inserts; ++inserted) map.Set(GStr::Printf("key%d", inserted), inserted);
    EXPECT_EQ(map.BucketCount(), step.buckets) << step.inserts << " inserts";
    EXPECT_EQ(map.Count(), static_cast<size_t>(step.inserts));
  }
  // Every entry survives the redistributions.
  for (int i = 0; i < inserted; ++i) {
    const int* value = map.Find(GStr::Printf("key%d", i).view());
    ASSERT_NE(value, nullptr) << i;
    EXPECT_EQ(*value, i);
  }
  // The growth rule on its own: a table jumped past by a large need.
  EXPECT_EQ(StringHashGrownBuckets(8, 100), 128u);
  EXPECT_EQ(StringHashGrownBuckets(1024, 1025), 2048u);
  EXPECT_EQ(StringHashGrownBuckets(64, 64), 64u);
}

TEST(StringHashMapTest, KeyFlavours) {
  StringHashMap<int, ExactKeys> exact;
  StringHashMap<int, NoCaseKeys> nocase;
  EXPECT_TRUE(exact.Set("Menu", 1));
  EXPECT_TRUE(nocase.Set("Menu", 1));
  // Exact keys tell case apart; a no-case map finds the same bytes, and
  // another spelling only where it hashes alike (callers use one spelling).
  EXPECT_EQ(exact.Find("menu"), nullptr);
  EXPECT_TRUE(exact.Set("menu", 2));
  EXPECT_EQ(exact.Count(), 2u);
  EXPECT_NE(nocase.Find("Menu"), nullptr);
  EXPECT_FALSE(nocase.Set("Menu", 3));
  EXPECT_EQ(*nocase.Find("Menu"), 3);
  EXPECT_EQ(nocase.Count(), 1u);
  // Two spellings in one bucket compare equal without case (1252 table).
  EXPECT_TRUE(NoCaseKeys::Equal("\xC9T\xC9", "\xE9t\xE9"));
  EXPECT_FALSE(ExactKeys::Equal("\xC9T\xC9", "\xE9t\xE9"));
}

// Names compare without case as the ANSI code page reads them (CTest runs
// this suite under UTF-8 and under FENNOR_ACP=1252). Under UTF-8 the second
// bytes of Ê/Ú, Ü/Ì and К/Њ are the bytes the 1252 table pairs as Š/š, Œ/œ
// and Ž/ž: the letters stay distinct, only ASCII letters and stray bytes
// fold. Under 1252 each byte is a letter of its own and folds as always.
TEST(NoCaseNamesEachCodePageTest, DistinctLettersAreNeverOneName) {
  const struct {
    const char* a;
    const char* b;
    bool equal_utf8;
    bool equal_1252;
  } cases[] = {
      {"Ê", "Ú", false, true},
      {"Ü", "Ì", false, true},
      {"К", "Њ", false, true},
      {"xÊy", "XÚY", false, true},
      {"MenÊ", "mENÊ", true, true},
      {"Ä", "ä", false, false},
      {"\xC9T\xC9", "\xE9t\xE9", true, true},   // stray bytes fold by the table
      {"a\x8A", "A\x9A", true, true},             // a stray continuation byte
      {"\xC3\x8A\x8A", "\xC3\x8A\x9A", true, true},  // a stray byte after a character
  };
  const bool utf8 = codepage::AnsiCodePage() == codepage::kUtf8;
  ASSERT_TRUE(utf8 || codepage::AnsiCodePage() == 1252) << "runs under UTF-8 or FENNOR_ACP=1252";
  for (const auto& c : cases) {
    const bool want = utf8 ? c.equal_utf8 : c.equal_1252;
    EXPECT_EQ(NoCaseKeys::Equal(c.a, c.b), want) << c.a << " " << c.b;
    EXPECT_EQ(GStr(c.a).CompareNoCase(c.b) == 0, want) << c.a << " " << c.b;
    // Unequal names order the same way both ways round.
    if (!want) {
      EXPECT_EQ(GStr(c.a).CompareNoCase(c.b) < 0, GStr(c.b).CompareNoCase(c.a) > 0) << c.a;
    }
    // A name lower-cased for a map is the same name.
    GStr lower(c.a);
    lower.MakeLower();
    EXPECT_TRUE(NoCaseKeys::Equal(lower.view(), c.a)) << c.a;
  }
}

// Names of every length from one byte to past two words, differing first at
// every position: the first difference decides, a difference of case alone
// is none, the bytes next to the letters stay apart, a prefix sorts first,
// and a character beyond ASCII there is read as the code page reads it.
TEST(NoCaseNamesEachCodePageTest, FirstDifferenceDecidesAtEveryPositionAndLength) {
  const bool utf8 = codepage::AnsiCodePage() == codepage::kUtf8;
  // The sign of the comparison both ways round, checked against equality.
  const auto order = [](const std::string& a, const std::string& b) {
    const int forward = GStr(a).CompareNoCase(b);
    const int backward = GStr(b).CompareNoCase(a);
    EXPECT_EQ(forward < 0, backward > 0) << a << " " << b;
    EXPECT_EQ(forward == 0, backward == 0) << a << " " << b;
    EXPECT_EQ(GStr(a).EqualsNoCase(b), forward == 0) << a << " " << b;
    EXPECT_EQ(NoCaseKeys::Equal(a, b), forward == 0) << a << " " << b;
    return (forward > 0) - (forward < 0);
  };
  const std::string letters = "abcdefghijklmnopqrstuvwxy";
  for (size_t length = 1; length <= 20; ++length) {
    const std::string name = letters.substr(0, length);
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
    for (size_t i = 0; i < length; ++i) {
      SCOPED_TRACE(testing::Message() << "length " << length << ", position " << i);
      std::string one_upper = name;
      one_upper[i] = upper[i];
      EXPECT_EQ(order(one_upper, name), 0);
      EXPECT_EQ(order(upper, name), 0);
      // A greater letter at i decides over lesser letters after it.
      std::string greater = name;
      greater[i] = static_cast<char>(greater[i] + 1);
      for (size_t k = i + 1; k < length; ++k) greater[k] = 'a';
      EXPECT_EQ(order(greater, upper), 1);
      // ... and over a character beyond ASCII after it.
      EXPECT_EQ(order(greater.substr(0, i + 1) + "\xC3\xA9" + greater.substr(i + 1), upper), 1);
      // '@' '[' '`' '{' lie next to the letters and fold to nothing.
      for (const auto& [low, high] : {std::pair{'@', '`'}, std::pair{'[', '{'}, std::pair{'@', 'a'}, std::pair{'[', 'Z'}, std::pair{'y', 'Z'}}) {
        std::string a = name;
        std::string b = upper;
        a[i] = low;
        b[i] = high;
        EXPECT_EQ(order(a, b), -1) << low << high;
      }
      EXPECT_EQ(order(upper.substr(0, i), name), -1);
      // Ê and Ú: one letter pair by the 1252 table, two letters in UTF-8.
      const std::string e_acute = name.substr(0, i) + "\xC3\x8A" + name.substr(i);
      const std::string u_acute = upper.substr(0, i) + "\xC3\x9A" + name.substr(i);
      EXPECT_EQ(order(e_acute, u_acute), utf8 ? -1 : 0);
      // A byte beyond ASCII sorts after every ASCII byte.
      std::string beyond = upper;
      beyond[i] = '\x80';
      std::string last_ascii = name;
      last_ascii[i] = '\x7F';
      EXPECT_EQ(order(beyond, last_ascii), 1);
    }
  }
}

TEST(StringHashMapTest, RemoveAndReplaceDestroyValuesOnceTheMapIsConsistent) {
  StringHashMap<std::shared_ptr<int>> map;
  auto first = std::make_shared<int>(1);
  map.Set("a", first);
  map.Set("b", std::make_shared<int>(2));
  EXPECT_EQ(first.use_count(), 2);
  map.Set("a", std::make_shared<int>(3));
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(**map.Find("a"), 3);
  EXPECT_TRUE(map.Remove("a"));
  EXPECT_FALSE(map.Remove("a"));
  EXPECT_EQ(map.Find("a"), nullptr);
  EXPECT_EQ(map.Count(), 1u);
  int seen = 0;
  map.ForEach([&seen](const GStr& key, const std::shared_ptr<int>& value) {
    EXPECT_EQ(key, "b");
    seen += *value;
  });
  EXPECT_EQ(seen, 2);
  map.Clear();
  EXPECT_EQ(map.Count(), 0u);
  EXPECT_EQ(map.Find("b"), nullptr);
}

}  // namespace
