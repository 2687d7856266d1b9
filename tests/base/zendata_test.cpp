// Script values: number text, text numbers, truth values, type codes, the
// payload types, equality, the value hash and the digest text.
#include "common/base/zendata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/base/databuffer.h"
#include "common/base/datetime.h"
#include "common/base/md5.h"
#include "common/base/strutil.h"
#include "common/base/zenhash.h"
#include "common/base/zenobj.h"
#include "common/base/zenregexp.h"
#include "platform/sysinfo.h"
#include "tests/base/engine_fixture.h"
#include "tests/exact_rounding.h"
#include "tests/gstr_print.h"

namespace {

// 1e300 at the default precision: the double's exact decimal expansion.
constexpr const char kTenTo300[] =
    "100000000000000005250476025520442024870446858110815915491585411551180245798890819578637137508044786404370444"
    "383288387817694252323536043057564479218478670698284838720092657580373783023379478809005936895323497079994508"
    "1119038967640880074652742780142494579258788820056842838115669472196386865459400540160.000000000";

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
      // The binary value decides: 2.675, 1.005 and 0.015 are held just
      // below their halves, 0.035 just above, 0.125 is one.
      {2.675, 2, "2.67"},
      {-2.675, 2, "-2.67"},
      {1.005, 2, "1.00"},
      {0.015, 2, "0.01"},
      {0.035, 2, "0.04"},
      {0.125, 2, "0.13"},
      {-0.4, 0, "-0"},
      {-0.0, 0, "0"},
      {0.00125, 4, "0.0013"},
      {1e15, 0, "1000000000000000"},
      {-123.456, 1, "-123.5"},
      {7, -1, "7.000000000"},           // a negative precision is the default 9
      {1.5, 40, "1.5000000000000000"},  // above 16 is 16
      // Beyond 2^53 after scaling there is nothing to round: the value is
      // written as it is (rounding it would change it or overflow).
      {3958582402092834.0, 1, "3958582402092834.0"},
      {1e300, 9, kTenTo300},
      {-1.7976931348623157e308, 16, nullptr},
      {std::numeric_limits<double>::infinity(), 2, "inf"},
      {-std::numeric_limits<double>::infinity(), 0, "-inf"},
      {std::nan(""), 3, "nan"},
  };
  for (const Case& c : cases) {
    const GStr text = ZenItem::Number(c.value, c.precision)->GetCStr();
    if (c.text) {
      EXPECT_EQ(text, c.text) << c.value << " at " << c.precision;
    } else {
      EXPECT_EQ(text, GStr::Printf("%.16lf", c.value)) << c.value;
    }
  }
}

// Numbers whose scaled value is short are written digit by digit: the text
// must be that of the value rounded on its exact decimal expansion, at
// every precision, up to the largest scaled value that takes that road.
TEST(ZenDataText, ShortNumbersReadAsTheGeneralFormatWritesThem) {
  std::vector<double> values = {0, -0.3, 0.5, -0.5, 1, -1, 0.05, 0.045, 9.995, 123456789.987654321,
                                999999999999999.0, -999999999999999.0, 1e-9, 4.35, 1.0 / 3,
                                // Whole numbers about the largest 32-bit one.
                                4294967295.0, -4294967295.0, 4294967295.5, 4294967296.0, 4294967294.5,
                                // Whole numbers about the ends of int range, and a negative zero.
                                2147483647.0, 2147483648.0, -2147483647.0, -2147483648.0, -2147483649.0,
                                2147483646.5, -0.0, 10000.0, -10000.0};
  for (int i = 1; i < 2000; ++i) values.push_back((i % 2 ? -1 : 1) * i * 1.37e-3 * std::pow(10.0, i % 19 - 4));
  // Whole numbers where the count of digits changes.
  for (double power = 1; power <= 1e15; power *= 10) {
    for (const double value : {power - 1, power, -power, 1 - power}) values.push_back(value);
  }
  for (const double value : values) {
    for (int precision = 0; precision <= 16; ++precision) {
      if (!(std::fabs(value) * std::pow(10.0, precision) < 1e15)) continue;
      EXPECT_EQ(std::string(ZenItem::Number(value, precision)->GetCStr().c_str()),
                testing_support::ExactlyRoundedText(value, precision))
          << value << " at " << precision;
    }
  }
}

// Whole numbers of int range take a way of their own to their digits:
// every number below 200,000, then a spread up to the ends of the range,
// both signs.
TEST(ZenDataText, WholeNumbersReadAsTheirDecimalDigits) {
  char text[kZenNumberTextRoom];
  const auto check = [&text](int64_t value) {
    const size_t length = ZenNumberText(text, static_cast<double>(value), 0);
    ASSERT_EQ(std::string(text, length), std::to_string(value)) << value;
  };
  for (int64_t value = 0; value < 200000; ++value) check(value);
  for (int64_t value = 200000; value <= 2147483647; value += 9973) {
    check(value);
    check(-value);
  }
  for (const int64_t value : {99999999LL, 100000000LL, 100000001LL, 2147483647LL, -2147483648LL, -99999999LL}) {
    check(value);
  }
}

TEST(ZenDataText, TextsReadAsDecimalNumbers) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"42", 42},      {"  42abc", 42},   {"\t\n 7", 7}, {"3,5", 3.5},  {"-1e3", -1000},
      {"+.5", 0.5},    {"", 0},           {"abc", 0},    {"1,5e2", 150}, {"- 1", 0},
      {" 12kg", 12},   {"1,5,3", 1.5},    {"7.e1", 70},  {"1e", 1},      {"2e+", 2},
      {"-,25", -0.25}, {".", 0},          {"\v\f-3", -3},
      // Decimal syntax only: no infinity, NaN or hexadecimal spellings.
      {"inf", 0},      {"-Infinity", 0},  {"nan", 0},    {"NAN(1)", 0},  {"0x1A", 0},
      {"0x1p3", 0},    {"1e5x", 100000},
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

// An object kind for tests: equal when the ids are.
class Widget : public ZenObj {
 public:
  explicit Widget(int id) : id_(id) {}
  GStr KindName() const override { return "TEST"; }
  GStr GetClassName() const override { return "Widget"; }
  bool IsEqual(const ZenObj& other) const override { return static_cast<const Widget&>(other).id_ == id_; }

 private:
  int id_;
};

// Another kind with the same contents but a different class.
class Gadget : public Widget {
 public:
  using Widget::Widget;
};

refptr<ZenItemData> Owned(ZenItemData* data) { return data; }

std::string DigestOf(const ZenItemData& data) {
  GMD5 md5;
  data.Dump(md5);
  return md5.HexDigest();
}

std::string Md5(const std::string& text) {
  GMD5 md5(text.data(), static_cast<long>(text.size()));
  return md5.HexDigest();
}

GDateTime ParsedDate(const char* text) {
  GDateTime datetime;
  datetime.Parse(text);
  return datetime;
}

// Every type: its text, number, truth value and digest text.
TEST(ZenDataTypes, EachTypeConvertsAndDigests) {
  refptr<ZenItem> list = ZenItem::List();
  list->ListAdd(*ZenItem::Number(1, 0), "", true);
  list->ListAdd(*ZenItem::String("a"), "K", true);
  refptr<ZenItemData> hash = ZenItemData::NewHash();
  hash->HashSet(ZenItem::Number(2, 0).get(), "x");
  refptr<ZenItemData> regexp = new ZenItemData;
  regexp->SetRegexpText("/ab+/gi", -1, true);
  refptr<ZenItemData> identifier = new ZenItemData;
  identifier->SetIdentifier();
  const GDateTime when = ParsedDate("2023-05-17 08:05:09.123");
  // Containers within containers, an item without payload among them.
  refptr<ZenItem> nested_hash = new ZenItem(ZenItemData::NewHash());
  nested_hash->HashSet(ZenItem::List().get(), "k");
  refptr<ZenItem> inner = ZenItem::List();
  inner->ListAdd(*nested_hash, "", true);
  inner->ListAdd(ZenItem(), "", true);
  refptr<ZenItem> nested = ZenItem::List();
  nested->ListAdd(*inner, "", true);
  nested->ListAdd(*ZenItem::Bool(true), "", true);
  struct Case {
    refptr<ZenItemData> data;
    int type;
    std::string text;
    double number;
    bool truth;
    std::string digest;
  } cases[] = {
      {new ZenItemData, ZEN_UNDEF, "", 0, false, ""},
      {identifier, ZEN_IDENTIFIER, "", 0, false, ""},
      {ZenItemData::NewBool(true), ZEN_BOOL, "true", 1, true, "(bool)true"},
      {ZenItemData::NewBool(false), ZEN_BOOL, "false", 0, false, "(bool)false"},
      {ZenItemData::NewNumber(2.5, 0), ZEN_NUMBER, "3", 2.5, true, "(number)2.500000000000000"},
      {ZenItemData::NewString("0"), ZEN_STRING, "0", 0, true, "(string)'0'"},
      {ZenItemData::NewDateTime(when), ZEN_DATETIME, "2023-05-17 08:05:09.123", when.ToDays(), true,
       "(datetime)2023-05-17 08:05:09.123"},
      {ZenItemData::NewDateTime(GDateTime()), ZEN_DATETIME, "", 0, false, "(datetime)"},
      {list->GetData(), ZEN_LIST, "((number)1, k => (string)a)", 2, true,
       "(list)((number)1.000000000000000(string)'a')"},
      {ZenItemData::NewBinary("a\0b", 3), ZEN_BINARY, std::string("a\0b", 3), 3, true,
       std::string("(binary)'a\0b'", 13)},
      {ZenItemData::NewBinary(nullptr, 0), ZEN_BINARY, "", 0, false, "(binary)''"},
      {ZenItemData::NewObject(new Widget(1)), ZEN_OBJECT, "TEST::Widget", 0, false, "(object)TEST::Widget"},
      {hash, ZEN_HASH, "{hash(1/8)}", 1, true, "(hash){x(number)2.000000000000000}"},
      {nested->GetData(), ZEN_LIST, "((list)((hash){hash(1/8)}, (undef)), (bool)true)", 2, true,
       "(list)((list)((hash){k(list)()})(bool)true)"},
      {regexp, ZEN_REGEXP, "~/ab+/gi", 3, true, "(regexp)~/ab+/gi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ZenTypeName(c.data->Type()));
    EXPECT_EQ(c.data->Type(), c.type);
    EXPECT_EQ(c.data->AsString(), GStr(c.text));
    EXPECT_EQ(c.data->AsNumber(), c.number);
    EXPECT_EQ(c.data->AsBool(), c.truth);
    EXPECT_EQ(DigestOf(*c.data), Md5(c.digest));
  }
  // An object value without an object is undef; one read back from a stream
  // would print as "NULL", as the digest does.
  EXPECT_EQ(Owned(ZenItemData::NewObject(nullptr))->Type(), ZEN_UNDEF);
}

TEST(ZenDataSetters, BuildTheirContents) {
  refptr<ZenItemData> data = new ZenItemData;
  data->SetString("a\\tb\\\\c", -1, true);
  EXPECT_EQ(data->AsString(), "a\tb\\c");
  data->SetString("abcdef", 3);
  EXPECT_EQ(data->AsString(), "abc");
  data->SetString("ab\0cd", 5);
  EXPECT_EQ(data->AsString(), "ab");
  data->SetString(nullptr, 4);
  EXPECT_EQ(data->Type(), ZEN_STRING);
  EXPECT_EQ(data->AsString(), "");
  data->SetBinary(nullptr, 4);
  EXPECT_EQ(data->AsString(), GStr(std::string(4, '\0')));
  data->SetBinary("xyz", 2);
  EXPECT_EQ(data->AsString(), "xy");

  refptr<GDataBuffer> buffer = new GDataBuffer(0, 1024);
  const std::string bytes = std::string(3000, 'q') + '\0' + "tail";
  buffer->Append(bytes.data(), static_cast<int>(bytes.size()));
  refptr<ZenItemData> binary = ZenItemData::NewBuffer(*buffer, true);
  EXPECT_EQ(binary->AsString(), GStr(bytes));
  refptr<ZenItemData> text = ZenItemData::NewBuffer(*buffer, false);
  EXPECT_EQ(text->Type(), ZEN_STRING);
  EXPECT_EQ(text->AsString(), GStr(std::string(3000, 'q')));

  // Regexp texts: split takes "/pattern/flags"; without split the whole text
  // is the pattern.
  struct Case {
    const char* text;
    long length;
    bool split;
    const char* pattern;
    const char* flags;
  } cases[] = {
      {"/x/i", -1, true, "x", "i"},       {"/x/i", -1, false, "/x/i", ""}, {"/ab+/gi", -1, true, "ab+", "gi"},
      {"/x/i", 3, true, "x", ""},         {"abc", -1, true, "abc", ""},    {"a/b", -1, true, "", "b"},
  };
  for (const Case& c : cases) {
    data->SetRegexpText(c.text, c.length, c.split);
    EXPECT_EQ(data->GetRegexp()->GetPattern(), c.pattern) << c.text;
    EXPECT_EQ(data->GetRegexp()->GetFlags(), c.flags) << c.text;
  }
}

TEST(ZenDataCopy, KeepsPrecisionAndFlagButNotTheSpan) {
  refptr<ZenItemData> number = ZenItemData::NewNumber(1.25, 2);
  number->SetEscaped(true);
  number->SetAttributes(3, 7, 1);
  refptr<ZenItemData> copy = new ZenItemData(*number);
  EXPECT_EQ(copy->Precision(), 2);
  EXPECT_TRUE(copy->Escaped());
  EXPECT_EQ(copy->GetStart(), -1);
  EXPECT_EQ(copy->GetEnd(), -1);
  EXPECT_EQ(copy->GetLines(), 0);
  EXPECT_TRUE(copy->Equals(*number));

  // A change of contents resets precision, flag and span.
  number->SetString("x");
  EXPECT_EQ(number->Precision(), 0);
  EXPECT_FALSE(number->Escaped());
  EXPECT_EQ(number->GetStart(), -1);

  // Unshare copies only a shared payload.
  refptr<ZenItemData> sole = ZenItemData::NewString("s");
  EXPECT_EQ(sole->Unshare(), sole.get());
  refptr<ZenItemData> other = sole;
  refptr<ZenItemData> own = sole->Unshare();
  EXPECT_NE(own.get(), sole.get());
  EXPECT_TRUE(own->Equals(*sole));

  // Containers copy their handles and share the elements' payloads.
  refptr<ZenItem> list = ZenItem::List();
  list->ListAdd(*ZenItem::String("e"), "Name", true);
  refptr<ZenItemData> list_copy = new ZenItemData(*list->GetData());
  EXPECT_NE(list_copy->GetListItem(0).get(), list->GetData()->GetListItem(0).get());
  EXPECT_EQ(list_copy->GetListItem(0)->GetData(), list->GetData()->GetListItem(0)->GetData());
  EXPECT_EQ(list_copy->GetListItem(0)->GetName(), "name");

  // A regexp copy is compiled anew; a datetime is its own.
  refptr<ZenItemData> regexp = new ZenItemData;
  regexp->SetRegexp("a+", "G");
  refptr<ZenItemData> regexp_copy = new ZenItemData(*regexp);
  EXPECT_NE(regexp_copy->GetRegexp(), regexp->GetRegexp());
  EXPECT_TRUE(regexp_copy->GetRegexp()->IsCompiled());
  EXPECT_TRUE(regexp_copy->GetRegexp()->IsGlobal());
  EXPECT_TRUE(regexp_copy->Equals(*regexp));
}

TEST(ZenDataEquality, ByTypeAndContents) {
  refptr<ZenObj> one = new Widget(1);
  refptr<ZenItem> list_a = ZenItem::List();
  refptr<ZenItem> list_b = ZenItem::List();
  list_a->ListAdd(*ZenItem::Number(1), "x", true);
  list_b->ListAdd(*ZenItem::Number(1), "y", true);  // names are not compared
  refptr<ZenItem> list_c = ZenItem::List();
  list_c->ListAdd(ZenItem(), "", true);
  refptr<ZenItem> list_d = ZenItem::List();
  list_d->ListAdd(ZenItem(), "", true);
  refptr<ZenItemData> rx_a = new ZenItemData;
  rx_a->SetRegexp("a", "i");
  refptr<ZenItemData> rx_b = new ZenItemData;
  rx_b->SetRegexp("a", "I");
  struct Case {
    refptr<ZenItemData> a;
    refptr<ZenItemData> b;
    bool equal;
  } cases[] = {
      {new ZenItemData, new ZenItemData, true},
      {ZenItemData::NewNumber(1), ZenItemData::NewString("1"), false},
      {ZenItemData::NewNumber(1, 0), ZenItemData::NewNumber(1, 5), true},
      {ZenItemData::NewNumber(std::nan("")), ZenItemData::NewNumber(std::nan("")), false},
      {ZenItemData::NewString("Ab"), ZenItemData::NewString("ab"), false},
      {ZenItemData::NewBinary(nullptr, 0), ZenItemData::NewBinary("", 0), true},
      {ZenItemData::NewBinary("ab", 2), ZenItemData::NewBinary("ac", 2), false},
      {ZenItemData::NewDateTime(ParsedDate("2020-01-02")), ZenItemData::NewDateTime(ParsedDate("2020-01-02")), true},
      {ZenItemData::NewDateTime(ParsedDate("2020-01-02")), ZenItemData::NewDateTime(ParsedDate("2020-01-03")), false},
      {list_a->GetData(), list_b->GetData(), true},
      {list_c->GetData(), list_d->GetData(), true},
      {list_a->GetData(), list_c->GetData(), false},
      {ZenItemData::NewObject(one.get()), ZenItemData::NewObject(new Widget(1)), true},
      {ZenItemData::NewObject(one.get()), ZenItemData::NewObject(new Widget(2)), false},
      {ZenItemData::NewObject(one.get()), ZenItemData::NewObject(new Gadget(1)), false},
      {rx_a, rx_b, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].a->Equals(*cases[i].b), cases[i].equal) << "case " << i;
    EXPECT_EQ(cases[i].b->Equals(*cases[i].a), cases[i].equal) << "case " << i;
  }
}

// A timestamp kept as its text is a datetime like the one read from it:
// the same text, number, truth, digest, equality and hash; a copy keeps the
// text unread; the text is replaced in place only in such a payload while
// nothing marks it.
TEST(ZenDataTimestampText, IsTheDatetimeItsTextShows) {
  GDateTime when;
  when.SetTimestamp({2023, 5, 17, 8, 5, 9, 0}, 0);
  for (bool read_first : {false, true}) {
    SCOPED_TRACE(read_first ? "read as a datetime first" : "unread");
    refptr<ZenItemData> kept = ZenItemData::NewTimestampText("2023-05-17 08:05:09");
    if (read_first) {
      ASSERT_TRUE(kept->GetDateTime());
    }
    const refptr<ZenItemData> eager = ZenItemData::NewDateTime(when);
    EXPECT_EQ(kept->Type(), ZEN_DATETIME);
    EXPECT_EQ(kept->AsString(), "2023-05-17 08:05:09");
    EXPECT_EQ(kept->AsNumber(), when.ToDays());
    EXPECT_TRUE(kept->AsBool());
    EXPECT_EQ(DigestOf(*kept), DigestOf(*eager));
    EXPECT_TRUE(kept->Equals(*eager));
    EXPECT_TRUE(eager->Equals(*kept));
    EXPECT_FALSE(kept->Equals(*Owned(ZenItemData::NewDateTime(ParsedDate("2023-05-17 08:05:10")))));
    EXPECT_EQ(kept->Hash(), eager->Hash());
    const refptr<ZenItemData> copy = new ZenItemData(*kept);
    EXPECT_EQ(copy->AsString(), "2023-05-17 08:05:09");
    EXPECT_EQ(GDateTime::Compare(*copy->GetDateTime(), when), 0);

    EXPECT_TRUE(kept->ReplaceTimestampText("2024-02-29 23:59:58"));
    EXPECT_EQ(kept->AsString(), "2024-02-29 23:59:58");
    EXPECT_EQ(GDateTime::Compare(*kept->GetDateTime(), ParsedDate("2024-02-29 23:59:58")), 0);
    EXPECT_EQ(copy->AsString(), "2023-05-17 08:05:09");
    EXPECT_FALSE(eager->ReplaceTimestampText("2024-02-29 23:59:58"));
    EXPECT_FALSE(Owned(ZenItemData::NewString("x"))->ReplaceTimestampText("2024-02-29 23:59:58"));
    kept->SetAttributes(1, 2, 0);
    EXPECT_FALSE(kept->ReplaceTimestampText("2024-01-01 00:00:00"));
    EXPECT_EQ(kept->AsString(), "2024-02-29 23:59:58");
  }
}

TEST(ZenDataHash, MixesContentsTypePrecisionSpanAndFlag) {
  // Undef: 0x00CD, then the unset span (-1 * 131 and -1 * 73 as 16 bits).
  refptr<ZenItemData> undef = new ZenItemData;
  EXPECT_EQ(undef->Hash(), 0x0007);
  // An empty binary has no buffer: HashBytes of nothing, 0xDEAD.
  EXPECT_EQ(Owned(ZenItemData::NewBinary(nullptr, 0))->Hash(), 0x0007 ^ 0x61EB ^ 0xDEAD);
  EXPECT_EQ(HashBytes(nullptr, 0), 0xDEAD);

  refptr<ZenItemData> text = ZenItemData::NewString("abc");
  const uint16_t plain = text->Hash();
  EXPECT_EQ(plain, 0x0007 ^ static_cast<uint16_t>(3 * 3581) ^ HashBytes("abc", 3));
  text->SetAttributes(2, 5, 0);
  EXPECT_NE(text->Hash(), plain);  // a checksum of the span as well
  text->SetAttributes(-1, -1, 0);
  text->SetEscaped(true);
  EXPECT_EQ(text->Hash(), plain ^ 0x00CD ^ 0xAB00);

  // Equal values hash alike; a list mixes its elements, 0xB01F for an
  // element without payload.
  refptr<ZenItem> list = ZenItem::List();
  list->ListAdd(*ZenItem::String("abc"), "", true);
  list->ListAdd(ZenItem(), "", true);
  const uint16_t list_base = 0x0007 ^ static_cast<uint16_t>(6 * 3581);
  EXPECT_EQ(list->GetData()->Hash(), list_base ^ plain ^ 0xB01F);
  EXPECT_EQ(Owned(ZenItemData::NewNumber(0.5))->Hash(), Owned(ZenItemData::NewNumber(0.5))->Hash());
  EXPECT_NE(Owned(ZenItemData::NewBool(true))->Hash(), Owned(ZenItemData::NewBool(false))->Hash());
}

// A string payload is a copy of its text, never null: the empty text hashes
// as 0 wherever it stands (a string, an element, a pattern's flags), unlike
// the empty binary, which has no buffer (0xDEAD, above).
TEST(ZenDataHash, TheEmptyTextHashesAsZero) {
  const uint16_t base = 0x0007;  // undef's hash: no contents, unset span
  auto type = [](int code) { return static_cast<uint16_t>(code * 3581); };
  refptr<ZenItem> list = ZenItem::List();
  list->ListAdd(*ZenItem::String(""), "", true);
  refptr<ZenItemData> regexp = new ZenItemData;
  regexp->SetRegexp("a", "");
  const struct {
    const char* what;
    refptr<ZenItemData> data;
    uint16_t hash;
  } cases[] = {
      {"empty string", Owned(ZenItemData::NewString("")), static_cast<uint16_t>(base ^ type(3))},
      {"list holding an empty string", list->GetData(), static_cast<uint16_t>(base ^ type(6) ^ base ^ type(3))},
      {"regexp without flags", regexp, static_cast<uint16_t>(base ^ type(10) ^ HashBytes("a", 1))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.data->Hash(), c.hash) << c.what;
}

// A list added to itself holds a copy of itself, not itself: printing,
// comparing and hashing it end.
TEST(ZenDataFaults, AListOrHashAddedToItselfHoldsACopy) {
  refptr<ZenItem> list = ZenItem::List();
  list->ListAdd(*ZenItem::Number(1, 0), "", true);
  ASSERT_EQ(list->GetData()->RefCount(), 1);
  list->ListAdd(*list, "self", true);
  EXPECT_EQ(list->GetCStr(), "((number)1, self => (list)((number)1))");
  EXPECT_NE(list->GetData()->GetListItem(1)->GetData(), list->GetData());
  EXPECT_TRUE(list->Equals(*list));
  list->GetData()->GetList()->InsertAt(0, *list, "");
  list->GetData()->GetList()->SetAt(2, *list, "");
  EXPECT_EQ(list->GetData()->ListCount(), 3);
  EXPECT_NE(list->GetData()->GetListItem(0)->GetData(), list->GetData());
  EXPECT_NE(list->GetData()->GetListItem(2)->GetData(), list->GetData());
  list->GetData()->Hash();

  refptr<ZenItem> hash = new ZenItem(ZenItemData::NewHash());
  hash->GetData()->HashSet(ZenItem::Number(1, 0).get(), "a");
  hash->GetData()->HashSet(hash.get(), "me");
  EXPECT_EQ(hash->GetData()->HashCount(), 2);
  refptr<ZenItem> inner = hash->GetData()->GetItem("me");
  EXPECT_NE(inner->GetData(), hash->GetData());
  EXPECT_EQ(inner->GetData()->HashCount(), 1);
  EXPECT_EQ(DigestOf(*hash->GetData()).size(), 32u);
}

// Internal walks of a hash leave a script's walk where it was: comparing a
// hash with itself in the middle of a walk is true and the walk goes on.
TEST(ZenDataFaults, InternalHashWalksKeepTheScriptCursor) {
  refptr<ZenItemData> data = ZenItemData::NewHash();
  for (const char* key : {"a", "b", "c", "d"}) data->HashSet(ZenItem::String(key).get(), key);
  refptr<ZenItemData> shared = data;
  ZenHash& hash = *data->GetHash();
  std::string walked = hash.First()->GetName().c_str();
  EXPECT_TRUE(data->Equals(*shared));
  data->Hash();
  DigestOf(*data);
  refptr<ZenItemData> copy = new ZenItemData(*data);
  EXPECT_TRUE(copy->Equals(*data));
  EXPECT_TRUE(hash.RemoveValue(*ZenItem::String("zz")) == false);
  for (refptr<GVarNode> node = hash.Next(); node; node = hash.Next()) walked += node->GetName().c_str();
  std::sort(walked.begin(), walked.end());
  EXPECT_EQ(walked, "abcd");
}

// The stored text stays put while the contents do not change, so that other
// threads reading it are safe; a change of contents gives a new text.
TEST(ZenDataText, StoredTextIsStableUntilTheContentsChange) {
  refptr<ZenItemData> number = ZenItemData::NewNumber(1.5, 1);
  const GStr* first = &number->AsString();
  EXPECT_EQ(&number->AsString(), first);
  EXPECT_EQ(*first, "1.5");
  number->SetNumber(2, 0);
  EXPECT_EQ(number->AsString(), "2");

  refptr<ZenItem> list = ZenItem::List();
  list->ListAdd(*ZenItem::Number(1, 0), "", true);
  const GStr* text = &list->GetData()->AsString();
  EXPECT_EQ(&list->GetData()->AsString(), text);
  // An element changed behind the list shows in its next text, and the old
  // text is still readable.
  list->GetData()->GetListItem(0)->SetData(ZenItemData::NewNumber(2, 0));
  EXPECT_EQ(list->GetData()->AsString(), "((number)2)");
  EXPECT_EQ(*text, "((number)1)");
}

// A list printed after each of 1,000 appends (about 50 KB at the end; all
// its texts together would be 25 MB) keeps only its current text: each
// append drops the texts printed before, whichever way the element arrives.
TEST(ZenDataText, AListPrintedAfterEachAppendKeepsOnlyItsCurrentText) {
  constexpr int kAppends = 1000;
  constexpr size_t kBound = 8u << 20;
  const refptr<ZenItem> element = ZenItem::String(GStr(std::string(40, 'x')));
  const struct {
    const char* way;
    std::function<void(ZenItem& list, const ZenItem& element)> append;
  } ways[] = {
      {"ListAdd", [](ZenItem& list, const ZenItem& element) { list.ListAdd(element, "", true); }},
      {"Unshare and add",
       [](ZenItem& list, const ZenItem& element) {
         list.Unshare();
         list.GetList()->Add(element, "");
       }},
  };
  for (const auto& way : ways) {
    const size_t before = platform::HeapBytesInUse();
    size_t printed = 0;
    {
      refptr<ZenItem> list = ZenItem::List();
      for (int i = 0; i < kAppends; ++i) {
        way.append(*list, *element);
        printed = list->GetData()->AsString().GetLength();
      }
      EXPECT_GT(printed, 40000u) << way.way;
      EXPECT_LT(platform::HeapBytesInUse(), before + kBound) << way.way;
    }
  }
}

TEST(ZenDataContainers, AccessByIndexAndName) {
  refptr<ZenItemData> list = ZenItemData::NewList();
  list->ListAdd(*ZenItem::Number(1), "Total", false);
  list->ListAdd(*ZenItem::Number(2), "TOTAL", false);  // replaces
  list->ListAdd(*ZenItem::Number(3), "total", true);   // appends
  list->ListAdd(*ZenItem::Number(4), "", false);
  EXPECT_EQ(list->ListCount(), 3);
  EXPECT_EQ(list->HashCount(), -1);
  EXPECT_EQ(list->GetItem("ToTaL")->AsNumber(), 2);
  EXPECT_EQ(list->GetListItem(-1), nullptr);
  EXPECT_EQ(list->GetListItem(3), nullptr);
  EXPECT_FALSE(list->RemoveAt(3));
  EXPECT_TRUE(list->Remove("TOTAL"));
  EXPECT_EQ(list->GetItem("total")->AsNumber(), 3);
  EXPECT_TRUE(list->RemoveAt(0));
  EXPECT_FALSE(list->Remove("total"));
  EXPECT_EQ(list->ListCount(), 1);

  refptr<ZenItemData> hash = ZenItemData::NewHash();
  hash->HashSet(ZenItem::Number(1).get(), "Key");
  EXPECT_EQ(hash->ListCount(), -1);
  EXPECT_EQ(hash->GetItem("key"), nullptr);
  EXPECT_EQ(hash->GetItem("Key")->AsNumber(), 1);
  EXPECT_FALSE(hash->RemoveAt(0));
  EXPECT_FALSE(hash->Remove("key"));
  EXPECT_TRUE(hash->Remove("Key"));
  EXPECT_EQ(hash->HashCount(), 0);

  refptr<ZenItemData> text = ZenItemData::NewString("s");
  EXPECT_EQ(text->GetItem("s"), nullptr);
  EXPECT_FALSE(text->Remove("s"));
}

using ZenDataChecks = EngineTest;

TEST_F(ZenDataChecks, ListAndHashOperationsNeedTheirType) {
  refptr<ZenItemData> text = ZenItemData::NewString("s");
  struct Case {
    std::function<void()> call;
    const char* expression;
    const char* location;
  } cases[] = {
      {[&] { text->ListAdd(*ZenItem::Number(1), "", true); }, "_type==ZEN_LIST", "zendata:1086"},
      {[&] { text->HashSet(ZenItem::Number(1).get(), "k"); }, "_type==ZEN_HASH", "zendata:1144"},
  };
  for (const Case& c : cases) {
    refptr<GErrMsg> message = CaughtMessage(c.call);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->GetCode(), "W001");
    EXPECT_EQ(message->GetParam("location")->GetCStr(), c.location);
    EXPECT_NE(message->GetText().Find(c.expression), -1) << message->GetText().c_str();
  }
}

}  // namespace

namespace {

// A value nested depth levels deep: lists in lists, or hashes in hashes
// (each level's only entry under "x"), the innermost holding a number.
refptr<ZenItem> NestedValue(int depth, bool hashes) {
  refptr<ZenItem> inner = ZenItem::Number(1, 0);
  for (int level = 0; level < depth; ++level) {
    refptr<ZenItem> outer = new ZenItem(hashes ? ZenItemData::NewHash() : ZenItemData::NewList());
    if (hashes) {
      outer->HashSet(inner.get(), "x");
    } else {
      outer->ListAdd(*inner, "x", true);
    }
    inner = outer;
  }
  return inner;
}

}  // namespace

// A page can build a value as deep as its loop runs; letting go of it must
// not take one call level per level of nesting.
TEST(ZenDataRelease, DeeplyNestedValuesAreReleasedWithoutDeepRecursion) {
  for (const bool hashes : {false, true}) {
    refptr<ZenItem> deep = NestedValue(100000, hashes);
    // A list inside a hash inside a list, mixed kinds released together.
    refptr<ZenItem> mixed = new ZenItem(ZenItemData::NewList());
    mixed->ListAdd(*deep, "d", true);
    deep = nullptr;
    EXPECT_EQ(mixed->GetCountOrNone(), 1);
    mixed = nullptr;
  }
  // Releasing again afterwards on the same thread still works.
  refptr<ZenItem> shallow = NestedValue(3, false);
  EXPECT_EQ(shallow->GetCountOrNone(), 1);
}
