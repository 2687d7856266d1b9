// Unicode letter case through towupper_l and towlower_l of the UTF-8 locale.
#include "platform/lettercase.h"

#include <locale.h>
#include <wctype.h>

#include "platform/codepage.h"

namespace lettercase {
namespace {

// The UTF-8 locale, made once and kept for the process; null when the
// machine lacks it.
locale_t Utf8Locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

// c mapped by the locale's map, or, without the locale, by the Windows-1252
// table's map of a UTF-16 unit.
char32_t Map(char32_t c, wint_t (*map)(wint_t, locale_t), char16_t (*fallback)(char16_t)) {
  if (const locale_t locale = Utf8Locale()) return static_cast<char32_t>(map(static_cast<wint_t>(c), locale));
  return c <= 0xFFFF ? fallback(static_cast<char16_t>(c)) : c;
}

}  // namespace

char32_t ToUpper(char32_t c) { return Map(c, towupper_l, codepage::ToUpperUnit1252); }

char32_t ToLower(char32_t c) { return Map(c, towlower_l, codepage::ToLowerUnit1252); }

}  // namespace lettercase
