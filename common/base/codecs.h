// Text codecs of the engine and the service: Base64, URL encoding, mail
// header encoded words and quoted-printable bodies, code-page conversions
// through UTF-16 and the text form of class identifiers. All work on 8-bit
// texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/base/gstr.h"
#include "platform/codepage.h"
#include "platform/guid.h"

// The standard Base64 encoding of length bytes ("=" padding). With
// line_breaks, "\r\n" follows every 72 output characters (after every 18th
// complete group of three bytes, the last one included), never a final
// partial group. An empty input gives "".
GStr Base64Encode(const void* bytes, size_t length, bool line_breaks);

// Decodes Base64 text into buffer, whose capacity *size gives on entry; on
// success *size holds the number of bytes written. Characters outside the
// alphabet are skipped; decoding stops at the first "=". Returns false for
// a started group at the end of the text without padding, a single digit
// before the padding, or a buffer that is too small (which may then hold a
// partial result).
bool Base64Decode(std::string_view text, void* buffer, size_t* size);

// Encodes text in place for a URL query value: letters, digits and "_" are
// kept, every other byte becomes "%" and two upper-case hexadecimal digits.
void UrlEncode(GStr& text);

// Decodes a C text in place: every "+" becomes a blank, then "%" and two
// characters one byte and "%u" (or "%U") and four characters the UTF-16 unit
// they spell, written as its bytes in the ANSI code page ("?" when the page
// lacks it; an escaped surrogate pair is one character). Digits are not checked: a digit's value is its low four bits,
// plus 9 for a letter. A "%" without enough characters after it ends the
// decoding and leaves the rest unchanged.
void UrlDecode(char* text);
// The same over length bytes (NULs included, no terminator written);
// returns the decoded length.
size_t UrlDecode(char* text, size_t length);

// With a charset: encodes a mail header value in place as RFC 2047 "Q"
// encoded words, folded so that lines stay short; returns false and leaves
// the value alone when it is printable ASCII and shorter than 72 characters.
// Without a charset (null): encodes a mail body as quoted-printable lines
// ending in "\r\n" with soft breaks, and returns true.
bool MimeEncodeWord(GStr& text, const char* charset);

// Raises S017 for a platform conversion that failed: "func" names the
// caller, "winfunc" the platform function, "resultcode" its last error as
// "0x%X" and "description" the system's text for that error.
[[noreturn]] void ThrowConversionError(const char* func, const char* winfunc);

// Converts a text of the code page to UTF-8 (through UTF-16). An empty text
// gives "". A conversion the platform refuses (an unknown code page) raises
// S017 naming "MultiByteToWideChar".
GStr ToUtf8(const GStr& text, unsigned code_page = codepage::kAnsi);

// Converts a UTF-8 text to the code page (through UTF-16); characters the
// page lacks become "?". Failures raise S017 naming "MultiByteToWideChar".
GStr FromUtf8(const GStr& text, unsigned code_page = codepage::kAnsi);

// Converts a UTF-16 text to the ANSI code page. Failures raise S017 naming
// "WideCharToMultiByte".
GStr WideToString(std::u16string_view wide);

// The registry form of a class or interface identifier:
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper-case hexadecimal.
GStr ClsidToString(const platform::Guid& clsid);

// Parses the registry form of an identifier into guid: 0 on success, else
// the error of the platform's parser.
platform::HRESULT GuidFromString(const GStr& text, platform::Guid* guid);
