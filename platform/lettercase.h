// The case of a Unicode letter: the simple one-to-one mappings of the C
// library's UTF-8 locale ("C.UTF-8"), read through a locale object of our
// own so that the process's locale stays "C"; and the one fold of names,
// in which every check, key and look-up of a name compares it.
#pragma once

#include <string>
#include <string_view>

namespace lettercase {

// The upper-case form of a character (a code point), or the character
// itself when it has none; "ß" stays "ß". Without the UTF-8 locale on the
// machine only the letters of the Windows-1252 case table are mapped.
char32_t ToUpper(char32_t c);

// The lower-case form of a character, or the character itself.
char32_t ToLower(char32_t c);

// text with each well-formed multi-byte UTF-8 character mapped by its
// simple case mapping, to upper case or to lower case; ASCII bytes and
// broken sequences stay as they are. A mapped character may take more or
// fewer bytes than the original.
std::string MapUtf8Letters(std::string_view text, bool upper);

// The one fold of a name: every comparison, hash key, cache key, look-up
// and check of a file, page, registry, parameter, procedure or type
// library name goes through the functions below, so that a check and the
// look-up it guards never disagree. Content (words shown, sent or compared
// as text) keeps the code page's own rules (platform/charclass.h).

// The form of a name in the ANSI code page in which names equal without
// regard to case agree: under a single-byte code page each byte lower-cased
// by the Windows-1252 table; under UTF-8 ASCII letters and stray bytes so
// too (codepage::LowerNameInPlace), and each multi-byte character mapped to
// the lower-case form of its upper-case form, so that "Ä" and "ä", "Ω" and
// "ω", "Σ", "σ" and "ς", "K" and the Kelvin sign agree while two different
// letters never do. The form may be longer or shorter than the name.
std::string FoldedName(std::string_view name);

// The same fold of a name given in UTF-8 whatever the ANSI code page (the
// registry's and the type libraries' names, the service's file names):
// under UTF-8 FoldedName; under a single-byte code page each character that
// Windows-1252 holds lower-cased by its table, every other character kept
// whole.
std::string FoldedUtf8Name(std::string_view name);

// Whether two names are equal without regard to case: whether their
// FoldedName forms are, found without making them where the names hold no
// multi-byte character.
bool EqualNames(std::string_view a, std::string_view b);

// Orders two UTF-8 names by their FoldedUtf8Name forms (<0, 0, >0), without
// making them where both are ASCII alone.
int CompareUtf8Names(std::string_view a, std::string_view b);

// The length of the letter å, ä, ö, Å, Ä or Ö that begins at text[i], the
// letters beyond ASCII that a request path and a procedure name may hold,
// as the ANSI code page writes them: under UTF-8 as its UTF-8 character or
// as a stray byte read as Windows-1252 reads it, under Windows-1252 as its
// byte; 0 where none begins there.
size_t NameLetterLength(std::string_view text, size_t i);

// The FoldedName form of a name, held on the stack where the name is short
// and ASCII alone (the key of each look-up in the object cache).
class FoldedNameKey {
 public:
  explicit FoldedNameKey(std::string_view name);
  FoldedNameKey(const FoldedNameKey&) = delete;
  FoldedNameKey& operator=(const FoldedNameKey&) = delete;
  std::string_view view() const { return view_; }

 private:
  static constexpr size_t kShortName = 256;
  char buffer_[kShortName];
  std::string long_;
  std::string_view view_;
};

}  // namespace lettercase
