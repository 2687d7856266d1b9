// Character tables of the system's "ANSI" code page, Windows-1252.
//
// Names, keys and cache names are compared and case-mapped through this one
// table, never through the C library's locale: the mapping must not change
// with the machine's settings.
#pragma once

#include <cstddef>

namespace codepage {

// Lower-case form of a Windows-1252 byte (A-Z, À-Þ except ×, Š, Œ, Ž, Ÿ).
unsigned char ToLower1252(unsigned char c);

// Upper-case form of a Windows-1252 byte (a-z, à-þ except ÷, š, œ, ž, ÿ).
unsigned char ToUpper1252(unsigned char c);

// Compares two byte ranges without regard to case: <0, 0 or >0, as the
// lower-cased bytes compare unsigned; a shorter prefix sorts first.
int CompareNoCase1252(const char* a, size_t alen, const char* b, size_t blen);

}  // namespace codepage
