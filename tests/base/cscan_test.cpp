// The written-out scanf conversions: what each reads, how far, and where it
// stops, including the widths the time readers use ("%2d", "%6d").
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "common/base/cscan.h"

namespace {

// Runs every case through scan(text, &value, &length): whether it reads,
// and when it does, the value and the characters consumed.
template <typename Value, typename Case, size_t N, typename Scan>
void ExpectScans(const Case (&cases)[N], Scan scan) {
  for (const Case& c : cases) {
    Value value{};
    size_t length = 0;
    // A failing ASSERT leaves this helper only, so the remaining cases of the table are skipped.
    ASSERT_EQ(scan(c, &value, &length), c.read) << c.text;
    // The value and length columns of a rejected text are not compared.
    if (!c.read) continue;
    EXPECT_EQ(value, c.value) << c.text;
    EXPECT_EQ(length, c.length) << c.text;
  }
}

TEST(CScan, ReadsDecimalIntegersAsPercentD) {
  // Width 0 means no limit. The length counts skipped white space as well as the sign and digits,
  // so " 42 " gives 3. Numbers out of range stop at the nearest limit, but their digits are still
  // consumed to the end.
  const struct {
    const char* text;
    size_t width;
    bool read;
    int32_t value;
    size_t length;
  } cases[] = {
      {" 42 ", 0, true, 42, 3},
      {"-17x", 0, true, -17, 3},
      {"+5", 0, true, 5, 2},
      {"123456", 2, true, 12, 2},       // "%2d" of a time without separators
      {"-123", 2, true, -1, 2},         // the sign counts in the width
      {"  7", 2, true, 7, 3},           // white space does not
      {"1234567", 6, true, 123456, 6},  // "%6d" of a fraction
      {"99999999999", 0, true, INT32_MAX, 11},
      {"-99999999999999999999999", 0, true, INT32_MIN, 24},
      {"", 0, false, 0, 0},
      {"-", 0, false, 0, 0},
      {"+x", 0, false, 0, 0},
      {"- 1", 0, false, 0, 0},
  };
  ExpectScans<int32_t>(cases, [](const auto& c, int32_t* value, size_t* length) {
    return ScanInt32(c.text, c.width, value, length);
  });
}

TEST(CScan, ReadsUpToThreeTwoDigitNumbers) {
  // Each field takes at most two characters, a sign included, after optional white space. "1-2-3"
  // therefore reads as 1, -2 and -3, while the colon in "12:30" ends the scan after one field. The
  // seventh digit of "1234567" is left unread.
  const struct {
    const char* text;
    int count;
    int32_t fields[3];
  } cases[] = {
      {"123045", 3, {12, 30, 45}},
      {"1230", 2, {12, 30, 0}},
      {"12 3 4", 3, {12, 3, 4}},
      {"1-2-3", 3, {1, -2, -3}},
      {"12:30", 1, {12, 0, 0}},
      {"1234567", 3, {12, 34, 56}},
      {"x", 0, {0, 0, 0}},
      {"", 0, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    int32_t fields[3] = {};
    ASSERT_EQ(ScanTwoDigitTriple(c.text, fields), c.count) << c.text;
    // Only the fields that were read are compared.
    for (int i = 0; i < c.count; ++i) EXPECT_EQ(fields[i], c.fields[i]) << c.text << " field " << i;
  }
}

TEST(CScan, ReadsHexadecimalAsPercentLlx) {
  // A minus sign negates modulo 2^64, so "-1" gives the largest value, and 17 digits stop at that
  // value too. The prefix counts only with a hexadecimal digit behind it: "0x" and "0xg" read the
  // single character "0".
  const struct {
    const char* text;
    bool read;
    uint64_t value;
    size_t length;
  } cases[] = {
      {"1F", true, 0x1F, 2},
      {" 0x1f!", true, 0x1F, 5},
      {"-1", true, UINT64_MAX, 2},
      {"+0XaB", true, 0xAB, 5},
      {"FFFFFFFFFFFFFFFF", true, UINT64_MAX, 16},
      {"8000000000000000", true, 0x8000000000000000ULL, 16},
      {"10000000000000000", true, UINT64_MAX, 17},
      {"0x", true, 0, 1},
      {"0xg", true, 0, 1},
      {"x1", false, 0, 0},
      {"", false, 0, 0},
      {"-", false, 0, 0},
  };
  ExpectScans<uint64_t>(cases, [](const auto& c, uint64_t* value, size_t* length) {
    return ScanHex64(c.text, value, length);
  });
}

TEST(CScan, ReadsOnlyDecimalFloatingPointNumbers) {
  // An exponent without digits is left unread, so "1e+" consumes one character. Too large a number
  // becomes HUGE_VAL. Hexadecimal, "nan" and "inf" forms, which strtod would accept, are not read:
  // "0x10" stops after its zero.
  const struct {
    const char* text;
    bool read;
    double value;
    size_t length;
  } cases[] = {
      {"3.140", true, 3.14, 5},   {" -2", true, -2, 3},      {".5", true, 0.5, 2},
      {"5.", true, 5, 2},         {"1e3", true, 1000, 3},    {"1.5E-1x", true, 0.15, 6},
      {"1e", true, 1, 1},         {"1e+", true, 1, 1},       {"2.5.1", true, 2.5, 3},
      {"1e400", true, HUGE_VAL, 5},
      {"0x10", true, 0, 1},       {"nan", false, 0, 0},      {"inf", false, 0, 0},
      {"-infinity", false, 0, 0}, {".", false, 0, 0},        {"", false, 0, 0},
      {"+.e1", false, 0, 0},
  };
  // Values are compared exactly, so the scan must round to the same double as the compiler does
  // for the literal.
  ExpectScans<double>(cases, [](const auto& c, double* value, size_t* length) {
    return ScanDecimalDouble(c.text, value, length);
  });
}

}  // namespace
