// The two fixed secrets of application data files, shared by everything
// that reads, checks or writes one: the key material the scrambling ring
// starts from, and the salt the file's MD5 checksum is taken over first.
// A file made with other values does not load.
#pragma once

#include <cstddef>

// The ring's initial contents (cstreambuf::SetKey).
inline constexpr size_t kWadKeySize = 32;
inline constexpr unsigned char kWadKeyMaterial[kWadKeySize] = {
    0xA1, 0x0C, 0x7F, 0x9A, 0x28, 0x89, 0xE9, 0x61, 0xE0, 0xA3, 0x6E, 0xFA, 0x19, 0x12, 0x5A, 0x9A,
    0x14, 0x85, 0x92, 0x56, 0x81, 0x9A, 0xC7, 0x04, 0x03, 0x65, 0xB5, 0x8D, 0x77, 0xDD, 0x86, 0x88,
};

// The text the checksum's MD5 is fed before the file's bytes.
inline constexpr char kWadChecksumSalt[] = "Fennor application data: checksum salt of the files.\n";
inline constexpr size_t kWadChecksumSaltLength = sizeof kWadChecksumSalt - 1;
static_assert(kWadChecksumSaltLength == 53, "the salt is 53 characters, the last a line feed");

// The checksum: lower-case hexadecimal MD5, the last bytes of the file.
inline constexpr size_t kWadChecksumLength = 32;
