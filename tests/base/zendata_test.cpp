// Script values: number text, text numbers, truth values and type codes.
#include "common/base/zendata.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/gstr_print.h"

namespace {

TEST(ZenDataText, NumbersRoundHalfAwayFromZeroAtTheirPrecision) {
  struct Case {
    double value;
    int precision;
    const char* text;
  } cases[] = {
      {2.5, 0, "3"},
      {-2.5, 0, "-3"},
      {0.1, ZenItemData::kDefaultPrecision, "0.100000000"},
      {3, 2, "3.00"},
      {2.675, 2, "2.68"},
      {1.005, 2, "1.00"},
      {-0.4, 0, "-0"},
      {-0.0, 0, "0"},
      {0.00125, 4, "0.0013"},
      {1e15, 0, "1000000000000000"},
      {-123.456, 1, "-123.5"},
      {7, -1, "7.000000000"},           // a negative precision is the default 9
      {1.5, 40, "1.5000000000000000"},  // above 16 is 16
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZenItem::Number(c.value, c.precision)->GetCStr(), c.text) << c.value << " at " << c.precision;
  }
}

TEST(ZenDataText, TextsReadAsDecimalNumbers) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"42", 42},      {"  42abc", 42},   {"\t\n 7", 7}, {"3,5", 3.5},  {"-1e3", -1000},
      {"+.5", 0.5},    {"", 0},           {"abc", 0},    {"1,5e2", 150}, {"- 1", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ZenItem::String(c.text)->AsDouble(), c.value) << '"' << c.text << '"';
  const double huge = ZenItem::String("1e400")->AsDouble();
  EXPECT_TRUE(std::isinf(huge) && huge > 0);
  // The 32-bit reading saturates instead of overflowing.
  EXPECT_EQ(ZenItem::String("1e400")->AsNumber(), std::numeric_limits<int>::min());
  EXPECT_EQ(ZenItem::String("12.9")->AsNumber(), 12);
}

TEST(ZenDataTruth, EachTypeHasItsRule) {
  refptr<ZenItem> full = ZenItem::List();
  full->ListAdd(*ZenItem::Number(1), "a", true);
  struct Case {
    refptr<ZenItem> value;
    bool truth;
    const char* text;
    double number;
  } cases[] = {
      {new ZenItem, false, "", 0},
      {ZenItem::Bool(true), true, "true", 1},
      {ZenItem::Bool(false), false, "false", 0},
      {ZenItem::Number(0, 0), false, "0", 0},
      {ZenItem::Number(-0.0, 0), false, "0", 0},
      {ZenItem::Number(0.25, 2), true, "0.25", 0.25},
      {ZenItem::String(""), false, "", 0},
      {ZenItem::String("0"), true, "0", 0},
      {ZenItem::String("false"), true, "false", 0},
      {ZenItem::List(), false, "()", 0},
      {full, true, "(a => (number)1.000000000)", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value->AsBool(), c.truth) << c.text;
    EXPECT_EQ(c.value->GetCStr(), c.text);
    EXPECT_EQ(c.value->AsDouble(), c.number) << c.text;
  }
  EXPECT_TRUE(ZenItem::Number(std::nan(""))->AsBool());
}

TEST(ZenDataTypes, CodesAndNamesAreFixed) {
  const char* names[] = {"undef", "bool", "number", "string", "datetime", "identifier",
                         "list",  "binary", "object", "hash", "regexp"};
  for (int type = 0; type <= ZEN_REGEXP; ++type) EXPECT_STREQ(ZenTypeName(type), names[type]) << type;
  EXPECT_STREQ(ZenTypeName(-1), "");
  EXPECT_STREQ(ZenTypeName(11), "");
  EXPECT_EQ(ZenItem::String("x")->Type(), ZEN_STRING);
  EXPECT_EQ(ZenItem::Number(1)->Type(), 2);
  EXPECT_EQ(ZenItem::List()->Type(), 6);
  EXPECT_EQ(ZenItem().Type(), ZEN_UNDEF);
}

}  // namespace
