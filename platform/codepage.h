// Character tables and code-page conversions.
//
// Names, keys and cache names are compared and case-mapped through one
// Windows-1252 table, never through the C library's locale: the mapping must
// not change with the machine's settings.
//
// Conversions between a code page and UTF-16 behave as the original
// platform's: they never fail on content (bytes a code page leaves undefined
// map to the control character of the same number, characters a code page
// lacks become "?", broken UTF-8 becomes U+FFFD); they fail only for a code
// page that is not known (error 87) or an output buffer that is too small
// (error 122). Windows-1252, 850 and 437 use tables of our own, UTF-8 our own
// coder, and the other code pages the C library's iconv.
#pragma once

#include <cstddef>
#include <string_view>

namespace codepage {

// Lower-case form of a Windows-1252 byte (A-Z, À-Þ except ×, Š, Œ, Ž, Ÿ).
unsigned char ToLower1252(unsigned char c);

// Upper-case form of a Windows-1252 byte (a-z, à-þ except ÷, š, œ, ž, ÿ).
unsigned char ToUpper1252(unsigned char c);

// Lower-case form of a UTF-16 unit by the same Windows-1252 table: a unit
// that is a Windows-1252 character is mapped as its byte is; any other unit
// stays as it is.
char16_t ToLowerUnit1252(char16_t unit);

// Upper-case form of a UTF-16 unit by the same table.
char16_t ToUpperUnit1252(char16_t unit);

// Compares two byte ranges without regard to case: <0, 0 or >0, as the
// lower-cased bytes compare unsigned; a shorter prefix sorts first.
int CompareNoCase1252(const char* a, size_t alen, const char* b, size_t blen);

// Compares two names without regard to case as the ANSI code page reads
// them: under a single-byte code page as CompareNoCase1252; under UTF-8 each
// well-formed multi-byte character is kept whole (so two different letters
// never compare equal) and only ASCII letters and stray bytes fold by the
// table, as GStr::MakeLower folds a name. The folding keeps each name's
// length, so equal names are equally long.
int CompareNoCase(const char* a, size_t alen, const char* b, size_t blen);

// Whether two names of one length are equal by CompareNoCase.
bool SameLengthEqualsNoCase(const char* a, const char* b, size_t length);

// Whether two names are equal by CompareNoCase: as the folding keeps
// lengths, names of different lengths never are.
inline bool EqualsNoCase(const char* a, size_t alen, const char* b, size_t blen) {
  return alen == blen && SameLengthEqualsNoCase(a, b, alen);
}

// Lower-cases length bytes of text in place by the folding CompareNoCase
// compares with.
void LowerNameInPlace(char* text, size_t length);

// Writes length bytes of text to out (as long) with their ASCII letters
// lowered, eight at a time, and returns true when every byte is ASCII;
// false, with out partly written, at the first word holding a byte beyond.
bool LowerAsciiInto(const char* text, size_t length, char* out);

// Code-page numbers with a meaning of their own: the process's ANSI and OEM
// code pages, and UTF-8.
inline constexpr unsigned kAnsi = 0;
inline constexpr unsigned kOem = 1;
inline constexpr unsigned kUtf8 = 65001;

// The process's ANSI code page, in which page texts are read: UTF-8 (65001),
// as Linux editors, file names and databases write text, or the number in
// FENNOR_ACP (1252 for data written for the original platform). Read once.
unsigned AnsiCodePage();

// The process's OEM code page: 850, or the number in FENNOR_OEMCP. Read once.
unsigned OemCodePage();

// Whether the code page reads the bytes 0x00-0x7F as the ASCII characters
// of the same numbers, so that ASCII text converts by copying: UTF-8, the
// table pages and the Windows single-byte pages (EBCDIC pages and UTF-7,
// which a setting may name, do not).
bool KeepsAscii(unsigned code_page);

// The length (2 to 4) of the well-formed multi-byte UTF-8 character that
// starts at text[i], or 0 when none does (an ASCII byte, a stray or broken
// sequence, an over-long form or an encoded surrogate), as the UTF-8
// decoder reads them.
size_t Utf8CharacterLength(std::string_view text, size_t i);

// Whether text is well-formed UTF-8: ASCII bytes and whole characters as
// Utf8CharacterLength reads them (no over-long form, surrogate or code
// point past U+10FFFF).
bool IsWellFormedUtf8(std::string_view text);

// The code point of the well-formed character of length bytes (as
// Utf8CharacterLength gives it) that starts at text[i].
char32_t Utf8CharacterAt(std::string_view text, size_t i, size_t length);

// Writes the UTF-8 form of the code point c (below 0x110000, no surrogate)
// to out, which holds at least four bytes; returns its length (1 to 4).
size_t WriteUtf8Character(char32_t c, char* out);

// Converts length bytes of the code page to UTF-16 (MultiByteToWideChar).
// With capacity 0 nothing is written and the number of code units needed is
// returned; otherwise the units are written to wide and their number is
// returned. Returns 0 and sets the last error to 87 for an unknown code page,
// an empty input or a missing buffer, to 122 when the result does not fit
// into capacity (the buffer may then hold part of it).
size_t MultiByteToWideChar(unsigned code_page, const char* bytes, size_t length, char16_t* wide,
                           size_t capacity);

// Converts length UTF-16 code units to the code page (WideCharToMultiByte),
// with the same rules for capacity, result and errors.
size_t WideCharToMultiByte(unsigned code_page, const char16_t* wide, size_t length, char* bytes,
                           size_t capacity);

}  // namespace codepage
