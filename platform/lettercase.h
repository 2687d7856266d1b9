// The case of a Unicode letter: the simple one-to-one mappings of the C
// library's UTF-8 locale ("C.UTF-8"), read through a locale object of our
// own so that the process's locale stays "C".
#pragma once

namespace lettercase {

// The upper-case form of a character (a code point), or the character
// itself when it has none; "ß" stays "ß". Without the UTF-8 locale on the
// machine only the letters of the Windows-1252 case table are mapped.
char32_t ToUpper(char32_t c);

// The lower-case form of a character, or the character itself.
char32_t ToLower(char32_t c);

}  // namespace lettercase
