// The credential scrambler: passwords and other credentials stored in the
// registry may be kept scrambled, "&[" + Base64 text + "]", so that they are
// not legible there. This is a reversible obfuscation over MD5 and Base64,
// not encryption. Unscramble passes plain values through unchanged, so
// plain and scrambled values both work wherever a credential is read.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/base/gstr.h"

// The scrambled form of a C text (it ends at its first NUL). A key, when
// given (not null and not empty), changes the digest and chains each
// character to the one 16 places before it; the value can then only be
// unscrambled with the same key. Six salt bytes from the thread's C-runtime
// generator make two scrambles of one text differ.
GStr Scramble(const char* plain, const char* key);

// The credential of a scrambled value. A value that does not begin with
// "&[", does not end with "]" or is shorter than 11 characters is returned
// unchanged; one whose Base64 part does not decode to at least the salt
// gives "".
GStr Unscramble(const GStr& value, const char* key);

// The length of the scrambled form ("&[" ... "]") that text begins with,
// closing bracket included; 0 when text does not begin with one. Its Base64
// part may hold "/", so a URL's user part in this form runs to the "]".
size_t ScrambledFormLength(std::string_view text);
