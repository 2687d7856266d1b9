// The CryptoAPI RSA key blobs: PUBLICKEYBLOB and PRIVATEKEYBLOB, all numbers
// little-endian.
//
//   BLOBHEADER  type (6 public, 7 private), version 2, 2 reserved bytes,
//               algorithm (CALG_RSA_KEYX or CALG_RSA_SIGN, 32-bit)
//   RSAPUBKEY   magic "RSA1" (public) or "RSA2" (private), bit length,
//               public exponent (32-bit each)
//   modulus     bits/8 bytes
//   private blobs only: prime1, prime2, exponent1, exponent2, coefficient
//               ((bits+15)/16 bytes each), private exponent (bits/8 bytes)
#pragma once

#include <cstddef>
#include <vector>

#include "platform/openssl_ptr.h"

namespace platform {

// Size of the BLOBHEADER, which an unwrapping key leaves in clear.
inline constexpr size_t kBlobHeaderSize = 8;

// The RSA key of a blob. 0 with *key, *algorithm and *is_private set, or an
// NTE code: NTE_BAD_TYPE, NTE_BAD_VER, NTE_BAD_ALGID, NTE_BAD_DATA (short
// blob, wrong magic, bit length outside 384..16384, bad numbers). Bytes after
// the key's last field are ignored.
unsigned RsaKeyFromBlob(OSSL_LIB_CTX* library, const unsigned char* blob, size_t length, EvpPkeyPtr* key,
                        unsigned* algorithm, bool* is_private);

// The blob of an RSA key: 0, or NTE_BAD_KEY when the key lacks a number the
// blob needs.
unsigned RsaKeyToBlob(const EVP_PKEY* key, unsigned algorithm, bool is_private, std::vector<unsigned char>* blob);

}  // namespace platform
