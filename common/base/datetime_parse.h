// Readers of date texts from outside the engine: HTTP dates and the simple
// character-class pictures they are recognised by; and the writer of HTTP
// dates. (The GDateTime readers, Parse and ParsePicture, are declared with
// their class in datetime.h.)
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/base/gstr.h"

// The Unix time of an HTTP date in RFC 1123 ("Sun, 06 Nov 1994 08:49:37 GMT"),
// RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT") or asctime form ("Sun Nov  6
// 08:49:37 1994"), taken as UTC. 0 for a null text, any other form, an
// impossible date or time, or a date before 1970.
int64_t ParseHttpDate(const char* text);

// The HTTP date of a Unix time as headers carry it ("%a, %d %b %Y %H:%M:%S
// GMT", UTC).
GStr FormatHttpDate(int64_t t);

// Matches text against a picture: "#" a decimal digit, "@" an upper-case
// letter A-Z, "$" a lower-case letter a-z, "&" a hexadecimal digit, "~" a
// space or a digit, "*" the rest of the text, any other character itself.
// Without "*" the text must end where the picture ends.
bool MatchPicture(const char* text, const char* picture);
