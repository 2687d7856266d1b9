// The credential scrambler: pinned values, round trips, keys and the values
// passed through unchanged.
#include "common/base/scramble.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/crt_rand.h"
#include "tests/gstr_print.h"

namespace {

// Pinned values, computed once outside this code base by a separate Python
// program written from the scheme: the salt is the low bytes of six draws
// of the runtime generator seeded with 12345 (x = x * 214013 + 2531011,
// draw = bits 16..30 of x), the XOR stream is hashlib.md5(first text + salt
// + second text + third text [+ key + separator + key]).digest(), the
// chaining step XORs plain[j - 16] and 17 * j for j >= 16, and the result is
// "&[" + base64.b64encode(salt + scrambled) + "]".
TEST(Scrambler, MatchesValuesComputedFromTheScheme) {
  struct Case {
    const char* plain;
    const char* key;
    const char* scrambled;
  } cases[] = {
      {"secret", nullptr, "&[oNzDbcRtF3BOW4mL]"},
      {"a much longer secret value!", "k3y", "&[oNzDbcRteBP6l3aj+Kf6p+aUeFF1nQtAraACsO9MF2t9]"},
  };
  for (const Case& c : cases) {
    platform::CrtSrand(12345);
    EXPECT_EQ(Scramble(c.plain, c.key), c.scrambled) << c.plain;
    EXPECT_EQ(Unscramble(c.scrambled, c.key), c.plain);
  }
}

TEST(Scrambler, RandomCredentialsRoundTripWithAndWithoutKey) {
  std::mt19937 random(11);
  for (size_t length = 0; length <= 40; ++length) {
    std::string plain;
    for (size_t i = 0; i < length; ++i) plain += static_cast<char>(1 + random() % 255);
    for (const char* key : {static_cast<const char*>(nullptr), "k", "a rather long key \xE9\xFF"}) {
      const GStr scrambled = Scramble(plain.c_str(), key);
      EXPECT_TRUE(scrambled.view().starts_with("&[") && scrambled.view().ends_with("]")) << scrambled.c_str();
      EXPECT_EQ(scrambled.Find('\r'), -1);
      EXPECT_EQ(Unscramble(scrambled, key), GStr(plain)) << length << " " << (key ? key : "(no key)");
    }
  }
}

TEST(Scrambler, KeyedValuesDoNotUnscrambleWithoutTheKey) {
  for (const char* plain : {"short", "exactly 16 chars", "longer than sixteen characters"}) {
    const GStr scrambled = Scramble(plain, "key");
    EXPECT_NE(Unscramble(scrambled, nullptr), plain);
    EXPECT_NE(Unscramble(scrambled, "other"), plain);
    EXPECT_EQ(Unscramble(scrambled, "key"), plain);
  }
}

TEST(Scrambler, AnEmptyKeyCountsAsNoKey) {
  platform::CrtSrand(99);
  const GStr with_empty = Scramble("a password of some length", "");
  platform::CrtSrand(99);
  EXPECT_EQ(Scramble("a password of some length", nullptr), with_empty);
  EXPECT_EQ(Unscramble(with_empty, nullptr), "a password of some length");
}

TEST(Scrambler, SaltMakesEachScrambleDiffer) {
  const GStr first = Scramble("same text", nullptr);
  const GStr second = Scramble("same text", nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(Unscramble(first, nullptr), "same text");
  EXPECT_EQ(Unscramble(second, nullptr), "same text");
}

TEST(Scrambler, OtherValuesPassThroughOrGiveNothing) {
  struct Case {
    const char* value;
    const char* result;
  } cases[] = {
      {"plain password", "plain password"},
      {"&[]", "&[]"},                        // too short
      {"&[oNzDbcRtF3]", ""},                 // only the salt: an empty credential
      {"&[oNzDbcRtF3BOW4mL", "&[oNzDbcRtF3BOW4mL"},  // no closing bracket
      {"[oNzDbcRtF3BOW4mL]", "[oNzDbcRtF3BOW4mL]"},  // no marker
      {"", ""},
      {"&[oNzDbcRtF3BOW4m]", ""},            // cut in the middle of a group
      {"&[oNzDbcRtF3BOW4mLx=]", ""},         // a single digit before the padding
      {"&[YWJj=====]", ""},                  // fewer bytes than the salt
  };
  for (const Case& c : cases) EXPECT_EQ(Unscramble(c.value, nullptr), c.result) << c.value;
}

}  // namespace
