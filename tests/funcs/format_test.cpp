// The parsing and formatting built-ins over the real general tables: the
// three forms of format, the strict readers, the IPv4 address test,
// characters and codes, hexadecimal dumps, MD5 digests, and the limit on
// the widths a page may ask for.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/request/httpreq.h"
#include "tests/funcs/func_fixture.h"

namespace {

using testing_support::FuncTest;

class FormatFunctions : public FuncTest {};

TEST_F(FormatFunctions, FormatNumbersTextsAndDatetimes) {
  Expect({
      // Numbers: right-aligned in the width, left-aligned for a negative
      // one; halves away from zero on the binary value.
      {"format(3.14159, 8, 2)", "string:     3.14"},
      {"format(-2.5, -6, 0)", "string: -3    "},
      {"format(2.675, 0, 2)", "string: 2.67"},
      {"format(0.125, 0, 2)", "string: 0.13"},
      {"format(123456.5, 3, 0)", "string: 123457"},
      // Without decimals the number's own precision counts; 0 to 16.
      {"format(1.50, 6)", "string:   1.50"},
      {"format(1, 0, -3)", "string: 1"},
      {"format(1, 0, 40)", "string: 1.0000000000000000"},
      {"format(0, 3, 1)", "string: 0.0"},
      // Texts: padded to the width, never cut by it; then cut to the length.
      {"format('ab', 4)", "string:   ab"},
      {"format('ab', -4)", "string: ab  "},
      {"format('abcdef', 2)", "string: abcdef"},
      {"format('ab', 4, 3)", "string:   a"},
      {"format('ab', -4, 3)", "string: ab "},
      {"format('ab', 0, -1)", "string: "},
      // Datetimes: by the picture, else the default form; empty is undef.
      {"format((datetime) '2024-05-06 07:08:09', 'DD.MM.YYYY hh:mm')", "string: 06.05.2024 07:08"},
      {"format((datetime) '2024-05-06 07:08:09')", "string: 2024-05-06 07:08:09"},
      {"format((datetime) '2024-05-06')", "string: 2024-05-06"},
      {"format((datetime) '')", "undef: "},
  });
}

TEST_F(FormatFunctions, FormatADatetimeByTheRequestsDateFormat) {
  session_.Request().SetParam("dateformat", ZenItem::String("D.M.YY").get());
  Expect({
      {"format((datetime) '2024-05-06')", "string: 6.5.24"},
      {"format((datetime) '2024-05-06', 'YYYY')", "string: 2024"},
  });
  session_.Request().SetParam("dateformat", ZenItem::String("").get());
  Expect({{"format((datetime) '2024-05-06')", "string: 2024-05-06"}});
}

TEST_F(FormatFunctions, ReadWholeTextsOrGiveUndef) {
  Expect({
      // parseint: one 32-bit integer, white space around it.
      {"parseint(' 42 ')", "number: 42"},
      {"parseint('-7')", "number: -7"},
      {"parseint('+7')", "number: 7"},
      {"parseint('42x')", "undef: "},
      {"parseint('')", "undef: "},
      {"parseint('4 2')", "undef: "},
      {"parseint('1.5')", "undef: "},
      {"parseint('99999999999')", "number: 2147483647"},
      // parsehex: after "0x", a 64-bit number taken as signed.
      {"parsehex('0x1F')", "number: 31"},
      {"parsehex('ff')", "number: 255"},
      {"parsehex('FFFFFFFFFFFFFFFF')", "number: -1"},
      {"parsehex('0x0x1F')", "number: 31"},
      {"parsehex('-1')", "number: -1"},
      {"parsehex(' 1f ')", "number: 31"},
      {"parsehex('0x')", "undef: "},
      {"parsehex('1g')", "undef: "},
      {"parsehex('')", "undef: "},
      // With true: hexadecimal digits only, an odd count leads with a half
      // byte.
      {"hex(parsehex('abc', true))", "string: 0ABC"},
      {"hex(parsehex('0x0102', true))", "string: 0102"},
      {"parsehex('0g', true)", "undef: "},
      {"parsehex(' ab', true)", "undef: "},
      {"parsehex('-1', true)", "undef: "},
      // parsenumber: "," reads as "."; the precision counts what follows the
      // "." (an exponent too); decimal numbers only.
      {"parsenumber('3.140')", "number: 3.140"},
      {"prec(parsenumber('3.140'))", "number: 3"},
      {"parsenumber('1,5')", "number: 1.5"},
      {"parsenumber('1,234.5')", "undef: "},
      {"parsenumber(' -2 ')", "number: -2"},
      {"parsenumber('1e3')", "number: 1000"},
      {"prec(parsenumber('1.5e3'))", "number: 3"},
      {"parsenumber('nan')", "undef: "},
      {"parsenumber('inf')", "undef: "},
      {"parsenumber('0x10')", "undef: "},
      {"parsenumber('.')", "undef: "},
      {"parsenumber('')", "undef: "},
  });
}

TEST_F(FormatFunctions, AcceptOnlyDottedQuadsAsAddresses) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"192.168.0.1", true},   {"0.0.0.0", true},        {"255.255.255.255", true},
      {"192.168.0.256", false}, {"1.2.3", false},         {"1.2.3.4 ", false},
      {"-1.2.3.4", false},     {"+1.2.3.4", false},      {" 1. 2.3.4", false},
      {"1.2.3.4.5", false},    {"1..3.4", false},        {"0001.2.3.4", false},
      {"1.2.3.", false},       {"a.b.c.d", false},       {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Eval(GStr("is_valid_ip('") + c.text + "')"), GStr(c.valid ? "bool: true" : "bool: false")) << c.text;
  }
}

TEST_F(FormatFunctions, ConvertCharactersCodesAndHexadecimalDumps) {
  Expect({
      {"chr(65)", "string: A"},
      {"chr(65.9)", "string: A"},
      {"chr(0)", "string: "},
      {"length(chr(0))", "number: 0"},
      {"chr(256)", "undef: "},
      {"chr(-1)", "undef: "},
      {"asc('')", "number: 0"},
      {"asc('A')", "number: 65"},
      {"asc(chr(200))", "number: 200"},
      {"asc(parsehex('ff01', true))", "number: 255"},
      {"hex(255, 4)", "string: 00FF"},
      {"hex(255, -4)", "string: FF"},
      {"hex(-1)", "string: FFFFFFFFFFFFFFFF"},
      {"hex(3.9)", "string: 3"},
      {"hex(pow(10, 30))", "string: 7FFFFFFFFFFFFFFF"},
      {"hex(-pow(10, 30))", "string: 8000000000000000"},
      {"hex('AB')", "string: 4142"},
      {"hex('')", "string: "},
  });
}

// The digests are those of Python's hashlib.md5 of the bytes named.
TEST_F(FormatFunctions, HashTheTypedDumpOrTheRawBytes) {
  Expect({
      // "(string)'abc'"
      {"md5_hash('abc')", "string: 5bc991938bd1749d5eae1e452a65c715"},
      {"md5_hash('abc', false)", "string: 5bc991938bd1749d5eae1e452a65c715"},
      // "abc"
      {"md5_hash('abc', true)", "string: 900150983cd24fb0d6963f7d28e17f72"},
      {"md5_hash(parsehex('616263', true), true)", "string: 900150983cd24fb0d6963f7d28e17f72"},
      // nothing
      {"md5_hash(undefined_variable)", "string: d41d8cd98f00b204e9800998ecf8427e"},
  });
  // Equal texts of different types differ.
  EXPECT_NE(Eval("md5_hash(1)"), Eval("md5_hash('1')"));
}

// The MD5 digests Python's hashlib gives for each text, in order.
std::vector<std::string> PythonDigests(const std::vector<std::string>& texts) {
  std::string command =
      "/usr/bin/python3 -c 'import hashlib, sys\n"
      "for a in sys.argv[1:]: print(hashlib.md5(bytes.fromhex(a)).hexdigest())'";
  for (const std::string& text : texts) {
    command += " '";
    for (const char c : text) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
      command += pair;
    }
    command += "'";
  }
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::vector<std::string> digests;
  char line[64];
  while (pipe && std::fgets(line, sizeof line, pipe.get())) digests.emplace_back(line, 32);
  return digests;
}

TEST_F(FormatFunctions, HashRawTextsAsPythonsHashlib) {
  // Lengths around the 55, 56 and 64 bytes where MD5's padding changes,
  // several blocks, and bytes of every value.
  std::string every_byte;
  for (int c = 1; c < 256; ++c) every_byte += static_cast<char>(c);
  const std::vector<std::string> texts = {
      "", "abc", std::string(55, 'a'), std::string(56, 'b'), std::string(64, 'c'), std::string(1000, 'd'), every_byte,
  };
  const std::vector<std::string> digests = PythonDigests(texts);
  ASSERT_EQ(digests.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    session_.Request().SetVariable("s", ZenItem::String(GStr(texts[i].data(), texts[i].size())).get());
    const GStr expected(("string: " + digests[i]).c_str());
    EXPECT_EQ(Eval("md5_hash(s, true)"), expected) << "text " << i;
    EXPECT_EQ(Eval("md5_hash(parsehex(hex(s), true), true)"), expected) << "binary " << i;
  }
}

TEST_F(FormatFunctions, StopWidthsAtOneMebibyte) {
  Expect({
      {"length(format('x', 2000000000))", "number: 1048576"},
      {"length(format('x', -2000000000))", "number: 1048576"},
      {"length(format(1, 2000000000, 0))", "number: 1048576"},
      {"length(format(1, -2000000000, 0))", "number: 1048576"},
      {"length(hex(1, 2000000000))", "number: 1048576"},
      {"length(format('x', 1048577))", "number: 1048576"},
      {"length(format('x', 1048575))", "number: 1048575"},
      // A width out of the whole-number range reads as INT_MIN.
      {"length(format('x', pow(10, 300)))", "number: 1048576"},
  });
}

}  // namespace
