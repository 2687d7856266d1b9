// The traditional PKWARE encryption of ZIP entries: three 32-bit keys that
// start from fixed values, take in the password and then every plain byte,
// and give the byte that is XORed with the data.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zip {

// The 12 bytes that precede the data of an encrypted entry.
inline constexpr size_t kZipEncryptionHeaderSize = 12;

// ZipCryptKeys: the key state of one entry's encryption or decryption.
class ZipCryptKeys {
 public:
  explicit ZipCryptKeys(std::string_view password) {
    for (char c : password) Update(static_cast<unsigned char>(c));
  }

  unsigned char Encrypt(unsigned char plain) {
    const unsigned char cipher = plain ^ Stream();
    Update(plain);
    return cipher;
  }
  unsigned char Decrypt(unsigned char cipher) {
    const unsigned char plain = cipher ^ Stream();
    Update(plain);
    return plain;
  }

 private:
  unsigned char Stream() const {
    const uint32_t t = keys_[2] | 2;
    return static_cast<unsigned char>(((t * (t ^ 1)) >> 8) & 0xFF);
  }

  void Update(unsigned char c) {
    keys_[0] = CrcByte(keys_[0], c);
    keys_[1] = (keys_[1] + (keys_[0] & 0xFF)) * 134775813u + 1;
    keys_[2] = CrcByte(keys_[2], static_cast<unsigned char>(keys_[1] >> 24));
  }

  // The byte step of the CRC-32 that drives the keys.
  static uint32_t CrcByte(uint32_t crc, unsigned char byte) {
    static const std::array<uint32_t, 256> table = [] {
      std::array<uint32_t, 256> t{};
      for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[n] = c;
      }
      return t;
    }();
    return table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  }

  std::array<uint32_t, 3> keys_{0x12345678u, 0x23456789u, 0x34567890u};
};

}  // namespace zip
