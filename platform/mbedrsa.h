// The RSA work OpenSSL 3 does not do, over mbed TLS: key pairs below 512
// bits, and the public operation on numbers given as big-endian bytes.
#pragma once

#include <cstddef>

#include "platform/openssl_ptr.h"

namespace platform {

// A new RSA key pair of bits bits (public exponent 65537), made by mbed TLS
// and handed over as an OpenSSL key of the library context. 0, or NTE_FAIL.
unsigned SmallRsaKey(OSSL_LIB_CTX* library, unsigned bits, EvpPkeyPtr* key);

// The bit lengths of big-endian numbers and whether they are odd.
struct BigNumberFacts {
  size_t bits = 0;
  bool odd = false;
};
BigNumberFacts ReadBigNumberFacts(const unsigned char* bytes, size_t length);

// data ^ exponent mod modulus, all big-endian; *out receives the result
// left-padded with zeros to out_length bytes. 0, or the library's negative
// error code (a data value not below the modulus: kRawRsaDataTooLarge).
inline constexpr int kRawRsaDataTooLarge = -1024;
int RawRsaPublic(const unsigned char* data, size_t data_length, const unsigned char* modulus, size_t modulus_length,
                 const unsigned char* exponent, size_t exponent_length, unsigned char* out, size_t out_length);

}  // namespace platform
