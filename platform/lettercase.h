// The case of a Unicode letter: the simple one-to-one mappings of the C
// library's UTF-8 locale ("C.UTF-8"), read through a locale object of our
// own so that the process's locale stays "C"; and the folded form in which
// the case-blind file system and registry compare names.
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

// The form of a file or registry name in which names equal without regard
// to case agree, as the ANSI code page reads them: under a single-byte code
// page each byte lower-cased by the Windows-1252 table; under UTF-8 ASCII
// letters and stray bytes so too (codepage::LowerNameInPlace), and each
// multi-byte character mapped to the lower-case form of its upper-case
// form, so that "Ä" and "ä", "Ω" and "ω", "Σ", "σ" and "ς" agree while two
// different letters never do. The form may be longer or shorter than the
// name.
std::string FoldedName(std::string_view name);

// Whether two names are equal without regard to case: whether their
// FoldedName forms are, found without making them where the names hold no
// multi-byte character.
bool EqualNames(std::string_view a, std::string_view b);

}  // namespace lettercase
