// IdnToAscii and IdnToUnicode: names beyond one code page against Python's
// "idna" codec (IDNA2003), where the newer processing of UTS 46 would give
// another name, and the names the conversions refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/idn.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

// The conversion of text with room for capacity units: the result without
// its terminator, or "!" and the last error.
std::u16string Converted(size_t (*convert)(const char16_t*, size_t, char16_t*, size_t), const std::u16string& text,
                         size_t capacity = 256) {
  std::vector<char16_t> output(capacity);
  const size_t units = convert(text.c_str(), text.size() + 1, output.data(), capacity);
  if (units == 0) return u"!" + std::u16string(1, static_cast<char16_t>(platform::GetLastError()));
  return std::u16string(output.data(), units - 1);
}

TEST(Idn, NamesConvertAsIdna2003Does) {
  struct Case {
    bool to_ascii;
    std::u16string input;
    std::u16string output;
  };
  const std::vector<Case> cases = {
      // The final sigma folds to a plain sigma (UTS 46 would keep it).
      {true, u"\u03b2\u03cc\u03bb\u03bf\u03c2.gr", u"xn--nxasmq6b.gr"},
      {false, u"xn--nxasmq6b.gr", u"\u03b2\u03cc\u03bb\u03bf\u03c3.gr"},
      // The zero-width joiner is mapped away (UTS 46 would refuse it here).
      {true, u"a\u200db.com", u"ab.com"},
      {true, u"\u2460.com", u"1.com"},
      {true, u"\uff21\uff22.com", u"ab.com"},
      {true, u"\U0001d400.com", u"a.com"},
      // The ideographic full stop separates labels.
      {true, u"\u4e2d\u6587\u3002\u4e2d\u56fd", u"xn--fiq228c.xn--fiqs8s"},
      {false, u"xn--fiqs8s.xn--fiqz9s", u"\u4e2d\u56fd.\u4e2d\u570b"},
      {true, u"\u0627\u0644\u0639\u0631\u0628\u064a\u0629", u"xn--mgbcd4a2b0d2b"},
      {false, u"xn--mgbcd4a2b0d2b", u"\u0627\u0644\u0639\u0631\u0628\u064a\u0629"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Converted(c.to_ascii ? platform::IdnToAscii : platform::IdnToUnicode, c.input), c.output)
        << (c.to_ascii ? "to ASCII" : "to Unicode") << " of case " << (&c - cases.data());
  }
}

TEST(Idn, RefusedNamesAndShortBuffersFail) {
  const std::u16string invalid = u"!" + std::u16string(1, static_cast<char16_t>(platform::ERROR_INVALID_NAME));
  // Unassigned in Unicode 3.2 (Python's codec, which allows unassigned code
  // points, would take it).
  EXPECT_EQ(Converted(platform::IdnToAscii, u"\u0221x.com"), invalid);
  EXPECT_EQ(Converted(platform::IdnToAscii, std::u16string(u"a\xd800z")), invalid);
  EXPECT_EQ(Converted(platform::IdnToUnicode, std::u16string(u"xn--a\xdc00")), invalid);
  EXPECT_EQ(Converted(platform::IdnToAscii, std::u16string(64, u'a')), invalid);
  EXPECT_EQ(Converted(platform::IdnToUnicode, u"xn--strae-oqa.de"), invalid);
  const std::u16string short_buffer = u"!" + std::u16string(1, static_cast<char16_t>(platform::ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(Converted(platform::IdnToAscii, u"b\u00fccher.example", 21), short_buffer);
  EXPECT_EQ(Converted(platform::IdnToAscii, u"b\u00fccher.example", 22), u"xn--bcher-kva.example");
}

}  // namespace
