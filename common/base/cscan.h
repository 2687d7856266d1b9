// The scanf conversions the number built-ins rely on, written out so that
// they read the same on every C library: "%d%n" (and "%<width>d"),
// "%llX%n" and "%lf%n". Each reads at the start of a NUL-terminated text
// and tells how many characters it consumed; none reads past the NUL.
#pragma once

#include <cstddef>
#include <cstdint>

// "%d%n" and "%<width>d%n" (width 0: none): white space, an optional sign,
// decimal digits, at most width characters after the white space. A value
// beyond the 32-bit range saturates at INT32_MIN or INT32_MAX. False when
// no digit is read.
bool ScanInt32(const char* text, size_t width, int32_t* value, size_t* length);

// "%2d%2d%2d": up to three numbers of at most two characters each (white
// space before each is skipped), as a time without separators is read.
// Returns how many were read; reading stops at the first that fails.
int ScanTwoDigitTriple(const char* text, int32_t (&fields)[3]);

// "%llX%n": white space, an optional sign, an optional "0x" or "0X", then
// hexadecimal digits of either case. The value is taken modulo 2^64 and a
// minus sign negates it there; more than 64 bits of digits give all ones.
// False when no digit is read.
bool ScanHex64(const char* text, uint64_t* value, size_t* length);

// "%lf%n" for decimal numbers only: white space, an optional sign, digits
// with at most one ".", at least one digit, then an optional exponent (an
// "e" or "E", an optional sign, digits) taken only when it has digits.
// "nan", "inf" and hexadecimal floats are not read (false), so the result
// does not depend on which C library runs.
bool ScanDecimalDouble(const char* text, double* value, size_t* length);
