// Pages whose texts hold characters beyond the Windows-1252 table, run as
// the engine serves them, under the default code page (UTF-8) and again
// under FENNOR_ACP=1252 (CTest runs this suite twice): what ${...} writes,
// which names are one name, and the case of letters.
#include <gtest/gtest.h>

#include <string>

#include "platform/codepage.h"
#include "tests/page/page_runner.h"

namespace {

using testing_support::PageRunner;

class UnicodePageEachCodePageTest : public ::testing::Test {};

// Under UTF-8 every multi-byte character of a value is written whole by the
// default HTML escaping, the letters Ê/Ú, Ü/Ì and К/Њ (whose second bytes
// the Windows-1252 table pairs as Š/š, Œ/œ, Ž/ž) name distinct items and
// variables, and toupper maps every letter. Under 1252 each byte is a
// character of that page, as it always was: those second bytes are case
// pairs there, so the names fold together.
TEST_F(UnicodePageEachCodePageTest, ValuesNamesAndCaseKeepTheirCharacters) {
  struct Case {
    std::string page;
    std::string utf8;
    std::string cp1252;
  };
  const Case cases[] = {
      {"${'отчёт – март.txt'}|${\"a – b\"}|${(html) \"“q”\"}|${\"р\"}|${'<a&b>'}",
       "отчёт – март.txt|a – b|“q”|р|&lt;a&amp;b&gt;",
       "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82 \xE2&#8364;\x93 \xD0\xBC\xD0\xB0\xD1&#8364;\xD1\x82.txt|"
       "a \xE2&#8364;\x93 b|\xE2&#8364;\x9Cq\xE2&#8364;\x9D|\xD1&#8364;|&lt;a&amp;b&gt;"},
      {"${h = ['Ê' => 'E', 'Ü' => 'U', 'К' => 'K']}${h['Ú'] = 'u'}${h['Ì'] = 'i'}${h['Њ'] = 'nj'}"
       "${h['Ä'] = 'A'}${h['ä'] = 'a'}"
       "${h['Ê']} ${h['Ú']} ${h['Ü']} ${h['Ì']} ${h['К']} ${h['Њ']} ${h['Ä']} ${h['ä']} ${length(h)}",
       "E u U i K nj A a 8", "u u i i nj nj A a 5"},
      {"${list2scope(['Ê' => 1, 'Ü' => 3, 'К' => 5], 'page')}${list2scope(['Ú' => 2, 'Ì' => 4, 'Њ' => 6], 'page')}"
       "${v = scope2list('page')}${v['Ê']} ${v['Ú']} ${v['Ü']} ${v['Ì']} ${v['К']} ${v['Њ']}",
       "truetrue1 2 3 4 5 6", "truetrue2 2 4 4 6 6"},
      {"${toupper('straße Ωμέγα привет')}|${tolower('ΩΜΈΓΑ ПРИВЕТ')}", "STRAßE ΩΜΈΓΑ ПРИВЕТ|ωμέγα привет",
       "STRA\xC3\x9F" "E \xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1 \xD0\xBF\xD1&#8364;\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82|"
       "\xEE\xA9\xEE\x9C\xEE\x88\xEE\x93\xEE\x91 \xF0\xFF\xF0\xA0\xF0\x98\xF0\x92\xF0\x95\xF0\xA2"},
  };
  const bool utf8 = codepage::AnsiCodePage() == codepage::kUtf8;
  ASSERT_TRUE(utf8 || codepage::AnsiCodePage() == 1252) << "runs under UTF-8 or FENNOR_ACP=1252";
  PageRunner runner;
  for (const Case& c : cases) EXPECT_EQ(runner.RunText(c.page).Outcome(), utf8 ? c.utf8 : c.cp1252) << c.page;
}

}  // namespace
