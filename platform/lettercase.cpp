// Unicode letter case through towupper_l and towlower_l of the UTF-8 locale,
// and the fold of names over it.
#include "platform/lettercase.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <iterator>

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

// text with each well-formed multi-byte character replaced by map's form
// of it; the other bytes as they are.
std::string MapCharacters(std::string_view text, char32_t (*map)(char32_t)) {
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  std::string mapped(text.substr(0, i));
  if (i == text.size()) return mapped;
  mapped.reserve(text.size() + text.size() / 2);
  while (i < text.size()) {
    const size_t length = codepage::Utf8CharacterLength(text, i);
    if (length == 0) {
      mapped += text[i++];
      continue;
    }
    char bytes[4];
    mapped.append(bytes, codepage::WriteUtf8Character(map(codepage::Utf8CharacterAt(text, i, length)), bytes));
    i += length;
  }
  return mapped;
}

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The lower-case form of c's upper-case form: letters that share an upper
// case ("σ" and "ς", "s" and "ſ") fold alike, as a comparison of upper-case
// names finds them equal.
char32_t FoldCharacter(char32_t c) { return ToLower(ToUpper(c)); }

// A character lower-cased by the Windows-1252 table where that page holds
// it, else kept.
char32_t Fold1252Character(char32_t c) { return c <= 0xFFFF ? codepage::ToLowerUnit1252(static_cast<char16_t>(c)) : c; }

}  // namespace

char32_t ToUpper(char32_t c) { return Map(c, towupper_l, codepage::ToUpperUnit1252); }

char32_t ToLower(char32_t c) { return Map(c, towlower_l, codepage::ToLowerUnit1252); }

std::string MapUtf8Letters(std::string_view text, bool upper) { return MapCharacters(text, upper ? ToUpper : ToLower); }

std::string FoldedName(std::string_view name) {
  // A name of ASCII alone folds by the table under every code page, in one pass.
  std::string folded(name.size(), '\0');
  if (codepage::LowerAsciiInto(name.data(), name.size(), folded.data())) return folded;
  folded = name;
  codepage::LowerNameInPlace(folded.data(), folded.size());
  if (codepage::AnsiCodePage() != codepage::kUtf8) return folded;
  return MapCharacters(folded, FoldCharacter);
}

std::string FoldedUtf8Name(std::string_view name) {
  if (codepage::AnsiCodePage() == codepage::kUtf8) return FoldedName(name);
  std::string folded(name.size(), '\0');
  if (codepage::LowerAsciiInto(name.data(), name.size(), folded.data())) return folded;
  folded = name;
  for (char& c : folded) {
    if (static_cast<unsigned char>(c) >= 0x80) continue;
    c = static_cast<char>(codepage::ToLower1252(static_cast<unsigned char>(c)));
  }
  return MapCharacters(folded, Fold1252Character);
}

bool EqualNames(std::string_view a, std::string_view b) {
  if (codepage::EqualsNoCase(a.data(), a.size(), b.data(), b.size())) return true;
  // Names the code page's comparison tells apart fold alike only where a
  // multi-byte character folds by its Unicode case.
  if (codepage::AnsiCodePage() != codepage::kUtf8 || (IsAscii(a) && IsAscii(b))) return false;
  return FoldedName(a) == FoldedName(b);
}

int CompareUtf8Names(std::string_view a, std::string_view b) {
  if (IsAscii(a) && IsAscii(b)) return codepage::CompareNoCase1252(a.data(), a.size(), b.data(), b.size());
  const int order = FoldedUtf8Name(a).compare(FoldedUtf8Name(b));
  return (order > 0) - (order < 0);
}

size_t NameLetterLength(std::string_view text, size_t i) {
  static constexpr char32_t kLetters[] = {U'\u00E5', U'\u00E4', U'\u00F6', U'\u00C5', U'\u00C4', U'\u00D6'};
  size_t length = codepage::AnsiCodePage() == codepage::kUtf8 ? codepage::Utf8CharacterLength(text, i) : 0;
  char32_t c = static_cast<unsigned char>(text[i]);
  if (length == 0) {
    length = 1;
  } else {
    c = codepage::Utf8CharacterAt(text, i, length);
  }
  return std::find(std::begin(kLetters), std::end(kLetters), c) == std::end(kLetters) ? 0 : length;
}

FoldedNameKey::FoldedNameKey(std::string_view name) {
  if (name.size() <= kShortName && codepage::LowerAsciiInto(name.data(), name.size(), buffer_)) {
    view_ = std::string_view(buffer_, name.size());
    return;
  }
  long_ = FoldedName(name);
  view_ = long_;
}

}  // namespace lettercase
