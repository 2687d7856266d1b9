// The character-set and line-end built-ins: every byte of the 1252 and 850
// code pages through UTF-16 and between the two pages against reference
// tables of those pages, UTF-8 against the C library's iconv, line ends,
// empty texts, unknown code pages, HTML references of every kind of unit
// (a megabyte of the longest one under the address checker) and results
// past the value limit.
#include <gtest/gtest.h>

#include <iconv.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/exceptions.h"
#include "common/base/sysutil.h"
#include "common/base/zendata.h"
#include "tests/code_page_1252.h"
#include "tests/funcs/func_fixture.h"
#include "tests/scoped_value_limit.h"

namespace {

// The UTF-16 unit of every byte of Windows-1252, from a reference codec; the
// five bytes it leaves undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the
// control character of their own number.
constexpr uint16_t kReference1252[256] = {
    0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007,
    0x0008, 0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x000E, 0x000F,
    0x0010, 0x0011, 0x0012, 0x0013, 0x0014, 0x0015, 0x0016, 0x0017,
    0x0018, 0x0019, 0x001A, 0x001B, 0x001C, 0x001D, 0x001E, 0x001F,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x007F,
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
};

// The UTF-16 unit of every byte of code page 850, from a reference codec.
constexpr uint16_t kReference850[256] = {
    0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007,
    0x0008, 0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x000E, 0x000F,
    0x0010, 0x0011, 0x0012, 0x0013, 0x0014, 0x0015, 0x0016, 0x0017,
    0x0018, 0x0019, 0x001A, 0x001B, 0x001C, 0x001D, 0x001E, 0x001F,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x007F,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// The byte of the table that holds unit, or "?" when none does.
char ByteOf(const uint16_t (&table)[256], uint16_t unit) {
  for (int b = 0; b < 256; ++b) {
    if (table[b] == unit) return static_cast<char>(b);
  }
  return '?';
}

// Code units as the bytes of a UTF-16 binary (little-endian).
std::string WideBytes(const std::u16string& units) {
  std::string bytes;
  for (const char16_t unit : units) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

// Every byte a string holds (all but NUL, which ends a string) in order.
std::string AllBytes() {
  std::string bytes;
  for (int b = 1; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

// The bytes converted by the C library's iconv between the named
// encodings.
std::string Iconv(const std::string& bytes, const char* from, const char* to) {
  const iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string in = bytes;
  std::string out(bytes.size() * 4, '\0');
  char* in_at = in.data();
  size_t in_left = in.size();
  char* out_at = out.data();
  size_t out_left = out.size();
  EXPECT_NE(iconv(cd, &in_at, &in_left, &out_at, &out_left), static_cast<size_t>(-1));
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

class CharsetTest : public testing_support::FuncTest {
 protected:
  // The error the call raises (null when it gives a value); result keeps
  // what the call left in it.
  refptr<GErrMsg> Failure(const char* name, const std::vector<refptr<ZenItem>>& arguments, ZenItem& result) {
    ZenItem args;
    args.SetList();
    for (const refptr<ZenItem>& argument : arguments) args.ListAdd(*argument, GStr(), true);
    try {
      host_.ZenFuncPtr()->Call(name, result, args);
    } catch (GFuncExc* failure) {
      GExcHolder hold(failure);
      failure->Handled();
      return failure->GetMessage();
    }
    return nullptr;
  }
  static refptr<ZenItem> Text(const std::string& bytes) { return ZenItem::String(GStr(bytes.data(), bytes.size())); }
  static refptr<ZenItem> Binary(const std::string& bytes) {
    refptr<ZenItem> item = new ZenItem();
    item->SetBinary(bytes.data(), static_cast<long>(bytes.size()));
    return item;
  }
  static refptr<ZenItem> Page(double number) { return ZenItem::Number(number, 0); }
  static std::string Bytes(const ZenItem& item) { return std::string(item.GetCStr().view()); }
};

// The cases that read texts in Windows-1252 as the ANSI code page: CTest
// runs them with FENNOR_ACP=1252.
class CharsetCp1252Test : public testing_support::CodePage1252<CharsetTest> {};

// Every byte of the ANSI page (by default, as 0 and by number) and of 850
// becomes its reference unit, and every unit becomes its byte again (NUL
// ends a string, so byte 0 stays out).
TEST_F(CharsetCp1252Test, EveryByteOfAPageWidensToItsReferenceUnitAndBack) {
  struct Case {
    const char* name;
    std::vector<refptr<ZenItem>> page;  // the optional code page argument
    const uint16_t (&table)[256];
  };
  const std::vector<Case> cases = {
      {"ANSI by default", {}, kReference1252},
      {"ANSI as 0", {Page(0)}, kReference1252},
      {"1252", {Page(1252)}, kReference1252},
      {"1252 truncated", {Page(1252.9)}, kReference1252},
      {"850", {Page(850)}, kReference850},
  };
  for (const Case& c : cases) {
    std::u16string units;
    for (int b = 1; b < 256; ++b) units += static_cast<char16_t>(c.table[b]);
    std::vector<refptr<ZenItem>> widen = {Text(AllBytes())};
    widen.insert(widen.end(), c.page.begin(), c.page.end());
    const refptr<ZenItem> wide = Call("ansi2wide", widen);
    EXPECT_EQ(wide->Type(), ZEN_BINARY) << c.name;
    EXPECT_EQ(Bytes(*wide), WideBytes(units)) << c.name;
    for (int b = 1; b < 256; ++b) {
      std::vector<refptr<ZenItem>> narrow = {Binary(WideBytes(std::u16string(1, static_cast<char16_t>(c.table[b]))))};
      narrow.insert(narrow.end(), c.page.begin(), c.page.end());
      const refptr<ZenItem> text = Call("wide2ansi", narrow);
      EXPECT_EQ(text->Type(), ZEN_STRING) << c.name;
      EXPECT_EQ(Bytes(*text), std::string(1, static_cast<char>(b))) << c.name << " byte " << b;
    }
  }
}

// char2oem and oem2char carry each byte to the byte of the other page that
// holds the same character, "?" where that page lacks it.
TEST_F(CharsetCp1252Test, EveryByteCrossesBetweenTheAnsiAndOemPages) {
  for (int b = 1; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    EXPECT_EQ(Bytes(*Call("char2oem", {Text(byte)})), std::string(1, ByteOf(kReference850, kReference1252[b])))
        << "char2oem of byte " << b;
    EXPECT_EQ(Bytes(*Call("oem2char", {Text(byte)})), std::string(1, ByteOf(kReference1252, kReference850[b])))
        << "oem2char of byte " << b;
  }
  EXPECT_EQ(Bytes(*Call("char2oem", {Text("caf\xE9 \x80")})), "caf\x82 ?");
  EXPECT_EQ(Bytes(*Call("oem2char", {Text("caf\x82 \xB0")})), "caf\xE9 ?");
}

// ansi2utf8 gives what iconv makes of every byte 1252 defines, and
// utf82ansi gives the bytes back.
TEST_F(CharsetCp1252Test, AnsiAndUtf8AgreeWithIconv) {
  std::string defined;
  for (int b = 1; b < 256; ++b) {
    if (b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 && b != 0x9D) defined += static_cast<char>(b);
  }
  const std::string utf8 = Iconv(defined, "CP1252", "UTF-8");
  const refptr<ZenItem> encoded = Call("ansi2utf8", {Text(defined)});
  EXPECT_EQ(encoded->Type(), ZEN_STRING);
  EXPECT_EQ(Bytes(*encoded), utf8);
  const refptr<ZenItem> decoded = Call("utf82ansi", {Text(utf8)});
  EXPECT_EQ(decoded->Type(), ZEN_STRING);
  EXPECT_EQ(Bytes(*decoded), defined);
  const std::string oem = Iconv(AllBytes(), "CP850", "UTF-8");
  EXPECT_EQ(Bytes(*Call("ansi2utf8", {Text(AllBytes()), Page(850)})), oem);
  EXPECT_EQ(Bytes(*Call("utf82ansi", {Text(oem), Page(850)})), AllBytes());
}

// Each row's value for the edge cases: type and bytes, and the escaped mark.
TEST_F(CharsetCp1252Test, EachRowGivesItsValue) {
  struct Case {
    const char* name;
    std::vector<refptr<ZenItem>> arguments;
    int type;
    std::string bytes;
    bool escaped;
  };
  const std::string face = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, é, €, U+1F600
  const std::string face_wide = WideBytes(u"a\u00E9\u20AC\U0001F600");
  const std::vector<std::pair<const char*, std::vector<Case>>> rows = {
      {"lf2crlf",
       {{"every feed, also after a return", {Text("a\r\nb\nc\n\n")}, ZEN_STRING, "a\r\r\nb\r\nc\r\n\r\n", false},
        {"empty", {Text("")}, ZEN_STRING, "", false}}},
      {"crlf2lf",
       {{"pairs only", {Text("a\r\nb\rc\r\r\nd\r")}, ZEN_STRING, "a\nb\rc\r\nd\r", false},
        {"empty", {Text("")}, ZEN_STRING, "", false}}},
      {"ansi2utf8",
       {{"empty", {Text("")}, ZEN_BINARY, "", false},
        {"850", {Text("\x82"), Page(850)}, ZEN_STRING, "\xC3\xA9", false}}},
      {"utf82ansi",
       {{"empty", {Text("")}, ZEN_BINARY, "", false},
        {"broken and missing", {Text("a\xFF\xC3z\xE6\x97\xA5")}, ZEN_STRING, "a??z?", false},
        {"euro", {Text("\xE2\x82\xAC")}, ZEN_STRING, "\x80", false},
        {"beyond U+FFFF", {Text("\xF0\x9F\x98\x80x"), Page(1252)}, ZEN_STRING, "?x", false},
        {"850", {Text("\xC3\xA9"), Page(850)}, ZEN_STRING, "\x82", false}}},
      {"ansi2wide",
       {{"empty", {Text("")}, ZEN_BINARY, "", false},
        {"UTF-8 page", {Text(face), Page(65001)}, ZEN_BINARY, face_wide, false}}},
      {"utf82wide",
       {{"empty", {Text("")}, ZEN_BINARY, "", false},
        {"surrogate pair", {Text(face)}, ZEN_BINARY, face_wide, false}}},
      {"wide2ansi",
       {{"empty", {Binary("")}, ZEN_STRING, "", false},
        {"odd last byte", {Binary(std::string("A\0B", 3))}, ZEN_STRING, "A", false},
        {"missing character", {Binary(WideBytes(u"\u65E5x"))}, ZEN_STRING, "?x", false},
        {"beyond U+FFFF", {Binary(WideBytes(u"\U0001F600x")), Page(1252)}, ZEN_STRING, "?x", false}}},
      {"wide2utf8",
       {{"empty", {Binary("")}, ZEN_STRING, "", false},
        {"surrogate pair", {Binary(face_wide)}, ZEN_STRING, face, false}}},
      {"wide2html",
       {{"empty", {Binary("")}, ZEN_STRING, "", true},
        {"a, less-than, e acute", {Binary(WideBytes(u"a<\u00E9"))}, ZEN_STRING, "a&lt;&#233;", true},
        {"named and controls", {Binary(WideBytes(std::u16string(u"'\"&<> ~\x7F\n\t", 10) + u'\0'))}, ZEN_STRING,
         "&#39;&#34;&amp;&lt;&gt; ~\x7F&#10;&#9;&#0;", true},
        {"surrogate halves", {Binary(WideBytes(u"\U0001F600\uFFFF"))}, ZEN_STRING, "&#55357;&#56832;&#65535;", true}}},
  };
  for (const auto& [name, cases] : rows) {
    for (const Case& c : cases) {
      const refptr<ZenItem> result = Call(name, c.arguments);
      EXPECT_EQ(result->Type(), c.type) << name << ": " << c.name;
      EXPECT_EQ(Bytes(*result), c.bytes) << name << ": " << c.name;
      EXPECT_EQ(result->GetData() && result->GetData()->Escaped(), c.escaped) << name << ": " << c.name;
    }
  }
}

// A code page the platform does not know fails with S017 naming the
// platform function, error 87 and its system text.
TEST_F(CharsetTest, AnUnknownCodePageFailsWithTheConversionError) {
  struct Case {
    const char* name;
    refptr<ZenItem> input;
    double page;
    const char* winfunc;
  };
  const std::vector<Case> cases = {
      {"ansi2utf8", Text("a"), 99999, "MultiByteToWideChar"},
      {"utf82ansi", Text("a"), 99999, "MultiByteToWideChar"},
      {"ansi2wide", Text("a"), 99999, "MultiByteToWideChar"},
      {"wide2ansi", Binary(WideBytes(u"a")), 99999, "WideCharToMultiByte"},
      {"ansi2wide", Text("a"), -1, "MultiByteToWideChar"},
      {"wide2ansi", Binary(WideBytes(u"a")), 1e20, "WideCharToMultiByte"},
  };
  for (const Case& c : cases) {
    ZenItem result;
    const refptr<GErrMsg> error = Failure(c.name, {c.input, Page(c.page)}, result);
    ASSERT_TRUE(error) << c.name << " " << c.page;
    EXPECT_EQ(error->GetCode(), "S017") << c.name;
    EXPECT_EQ(error->GetParam("func")->GetCStr(), c.name);
    EXPECT_EQ(error->GetParam("winfunc")->GetCStr(), c.winfunc) << c.name;
    EXPECT_EQ(error->GetParam("resultcode")->GetCStr(), "0x57") << c.name;
    EXPECT_EQ(error->GetParam("description")->GetCStr(), Win32ErrorText(87)) << c.name;
  }
}

// A megabyte of the unit with the longest reference writes the whole
// reference of every unit and nothing past its buffer.
TEST_F(CharsetTest, TheLongestReferencesFitTheirBuffer) {
  const refptr<ZenItem> html = Call("wide2html", {Binary(std::string(1 << 20, '\xFF'))});
  const std::string text = Bytes(*html);
  ASSERT_EQ(text.size(), size_t{4} << 20);
  for (size_t at = 0; at < text.size(); at += 8) ASSERT_EQ(text.compare(at, 8, "&#65535;"), 0) << at;
  EXPECT_TRUE(html->GetData()->Escaped());
}

// Results past the value limit (lowered to 1 MiB) fail with W037 and leave
// the result as it was.
TEST_F(CharsetTest, ResultsPastTheValueLimitFailAsTooLarge) {
  const testing_support::ScopedValueLimit limit;
  struct Case {
    const char* name;
    refptr<ZenItem> input;
  };
  const std::vector<Case> cases = {
      {"lf2crlf", Text(std::string(200 << 12, '\n'))},
      {"wide2html", Binary(std::string(100 << 12, '\xFF'))},
      {"ansi2wide", Text(std::string(150 << 12, 'a'))},
  };
  for (const Case& c : cases) {
    ZenItem result;
    result.SetString("before");
    const refptr<GErrMsg> error = Failure(c.name, {c.input}, result);
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->GetCode(), "W037") << c.name;
    EXPECT_EQ(result.GetCStr(), "before") << c.name;
  }
}

}  // namespace
