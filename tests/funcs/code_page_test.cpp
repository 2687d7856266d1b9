// The built-ins that read or write page texts in the ANSI code page, over a
// page saved as UTF-8 (as Linux editors save it): each case under the
// default code page, UTF-8, and again under FENNOR_ACP=1252, the reading of
// data written for the original platform (CTest runs this suite twice).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/codepage.h"
#include "tests/funcs/func_fixture.h"

namespace {

using testing_support::FuncTest;

class PageTextEachCodePageTest : public FuncTest {};

// Each case's expression and its outcome under UTF-8 and under 1252.
TEST_F(PageTextEachCodePageTest, ConversionsReadThePageInTheAnsiCodePage) {
  struct Case {
    const char* expression;
    std::string utf8;
    std::string cp1252;
  };
  const std::vector<Case> cases = {
      {"json_encode('Grüße')", "string: \"Grüße\"", "string: \"GrÃ¼ÃŸe\""},
      // A list's item names fold their case; under UTF-8 a multi-byte letter
      // stays whole: the 1252 table would turn the lead byte of "ü" into
      // another.
      {"json_encode(['Grüße' => 1, 'ÄB' => 2])", "string: {\"grüße\":1,\"Äb\":2}",
       "string: {\"grã¼ãÿe\":1,\"ã„b\":2}"},
      {"json_decode('\"Gr\\\\u00FC\\\\u00DFe\"')", "string: Grüße", "string: Gr\xFC\xDF" "e"},
      {"json_decode('\"Grüße\"')", "string: Grüße", "string: Gr\xFC\xDF" "e"},
      {"json_decode('\"\\\\ud83d\\\\ude00x\"')", "string: \xF0\x9F\x98\x80x", "string: ?x"},
      {"utf82ansi('Grüße')", "string: Grüße", "string: Gr\xFC\xDF" "e"},
      {"ansi2utf8('Grüße')", "string: Grüße", "string: GrÃ¼ÃŸe"},
      {"wide2html(ansi2wide('Grüße'))", "string: Gr&#252;&#223;e", "string: Gr&#195;&#188;&#195;&#376;e"},
      {"wide2ansi(utf82wide('Grüße'))", "string: Grüße", "string: Gr\xFC\xDF" "e"},
      {"url_decode('Gr%u00FC%u00dfe')", "string: Grüße", "string: Gr\xFC\xDF" "e"},
      {"url_decode('%uD83D%uDE00|%u0410|%uD83Dx')", "string: \xF0\x9F\x98\x80|А|\xEF\xBF\xBDx", "string: ?|?|?x"},
      {"url_decode('%C3%BC')", "string: ü", "string: ü"},
      {"toupper('grüße àšÿ')", "string: GRÜßE ÀŠŸ", "string: GRüßE àšÿ"},
      {"tolower('GRÜSSE ÀŠŸ')", "string: grüsse àšÿ", "string: gr\xE3\x9Csse \xE3\x80\xE5\xA0\xE5\xB8"},
      {"tolower('ÄÖÜ') == 'äöü'", "bool: true", "bool: false"},
      {"char2oem('é')", "string: \x82", "string: \xC7\xB8"},
      {"oem2char('\x82')", "string: é", "string: \xE9"},
      {"idn_decode('xn--bcher-kva.de')", "string: bücher.de", "string: b\xFC" "cher.de"},
      {"idn_encode('bücher.de')", "string: xn--bcher-kva.de", "string: xn--b14cher-xwa2143e.de"},
      // Escapes, names and case over letters beyond the Windows-1252 table:
      // under UTF-8 the bytes 0x80-0xBF are the continuation bytes of "–",
      // "“", "р", "Ê" and the like; an escape keeps each character whole,
      // names that differ in a letter stay two names, and every letter maps
      // to its other case (ß has no one-letter upper case).
      {"(html) 'a – b “q” р 一 <&>'", "string: a – b “q” р 一 &lt;&amp;&gt;",
       "string: a \xE2&#8364;\x93 b \xE2&#8364;\x9Cq\xE2&#8364;\x9D \xD1&#8364; \xE4\xB8&#8364; &lt;&amp;&gt;"},
      {"(rtf) 'à\u00A0– 😀'", "string: \\u224?\\~\\u8211? \\u-10179?\\u-8704?",
       "string: \\'c3\\~\\'c2\\~\\'e2\\'80\\'93 \\'f0\\'9f\\'98\\'80"},
      {"json_encode(['Ê' => 1, 'Ú' => 2, 'Ü' => 3, 'Ì' => 4, 'К' => 5, 'Њ' => 6, 'Ä' => 7, 'ä' => 8])",
       "string: {\"Ê\":1,\"Ú\":2,\"Ü\":3,\"Ì\":4,\"К\":5,\"Њ\":6,\"Ä\":7,\"ä\":8}",
       "string: {\"ãš\":1,\"ãš\":2,\"ãœ\":3,\"ãœ\":4,\"ðš\":5,\"ðš\":6,\"ã„\":7,\"ã¤\":8}"},
      {"toupper('straße Ωμέγα привет')", "string: STRAßE ΩΜΈΓΑ ПРИВЕТ", "string: STRAßE Ωμέγα привет"},
      {"tolower('STRAẞE ΩΜΈΓΑ ПРИВЕТ ÀŠŸ')", "string: straße ωμέγα привет àšÿ",
       "string: stra\xE1\xBA\x9E" "e \xEE\xA9\xEE\x9C\xEE\x88\xEE\x93\xEE\x91 "
       "\xF0\xFF\xF0\xA0\xF0\x98\xF0\x92\xF0\x95\xF0\xA2 \xE3\x80\xE5\xA0\xE5\xB8"},
  };
  const bool utf8 = codepage::AnsiCodePage() == codepage::kUtf8;
  ASSERT_TRUE(utf8 || codepage::AnsiCodePage() == 1252) << "runs under UTF-8 or FENNOR_ACP=1252";
  for (const Case& c : cases) {
    EXPECT_EQ(Eval(c.expression), GStr((utf8 ? c.utf8 : c.cp1252).c_str())) << c.expression;
  }
}

// A domain name of seven labels of 20 letters u-umlaut each: its Unicode
// form takes 150 units and, in UTF-8, 289 bytes, which all come back.
TEST_F(PageTextEachCodePageTest, ALongDomainNameCrossesWhole) {
  const std::string letter = codepage::AnsiCodePage() == codepage::kUtf8 ? "ü" : "\xFC";
  std::string label;
  for (int i = 0; i < 20; ++i) label += letter;
  std::string name;
  for (int i = 0; i < 7; ++i) name += label + ".";
  name += "de";
  const GStr ascii = Eval(("idn_encode('" + name + "')").c_str());
  ASSERT_EQ(ascii.Left(12), GStr("string: xn--"));
  EXPECT_EQ(Eval(("idn_decode('" + std::string(ascii.c_str() + 8) + "')").c_str()), GStr(("string: " + name).c_str()));
}

}  // namespace
