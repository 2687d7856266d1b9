// The conversions of internationalised domain names between their Unicode
// and their ASCII ("xn--") forms, as IdnToAscii and IdnToUnicode do without
// flags: IDNA2003 (nameprep of Unicode 3.2, Punycode), unassigned code
// points refused, no STD3 rules.
#pragma once

#include <cstddef>

namespace platform {

// Converts length UTF-16 units of input (it ends earlier at a NUL unit) to
// the ASCII form (IdnToAscii), written to output with a terminating NUL
// unit. Returns the units written, terminator included; 0 on failure with
// the last error set to 123 (ERROR_INVALID_NAME) for a name the conversion
// refuses (unpaired surrogates included), or to 122 when the result and its
// terminator do not fit into capacity units.
size_t IdnToAscii(const char16_t* input, size_t length, char16_t* output, size_t capacity);

// The same for the Unicode form (IdnToUnicode).
size_t IdnToUnicode(const char16_t* input, size_t length, char16_t* output, size_t capacity);

}  // namespace platform
