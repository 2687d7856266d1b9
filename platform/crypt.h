// The CryptoAPI calls the engine makes, over OpenSSL 3 libcrypto.
//
// A provider handle (CryptAcquireContext) hands out random bytes, keys and
// hash objects. Each provider has two key slots, the exchange key and the
// signature key: a generated or imported RSA key pair fills the slot of its
// algorithm (AT_KEYEXCHANGE / CALG_RSA_KEYX, AT_SIGNATURE / CALG_RSA_SIGN),
// and CryptSignHash signs with the slot it names. A verify context has its
// own empty slots; a named container keeps its slots for the life of the
// process (created with CRYPT_NEWKEYSET). RSA keys travel as PUBLICKEYBLOB
// and PRIVATEKEYBLOB (platform/cryptblob); signatures come out little-endian
// as CryptoAPI gives them, and so do RSA ciphertexts (PKCS #1 v1.5). RC4
// (derived session keys with their salt) comes from OpenSSL's legacy
// provider, loaded into a library context of this layer's own. Generated RSA
// keys have 384 to 16384 bits; those below OpenSSL's smallest (512) come
// from mbed TLS (platform/mbedrsa).
//
// Failures return false and leave a Windows error number (NTE_*, 87, 234)
// in GetLastError(). Handles are used by one thread at a time; a key or hash
// handle stays usable after its provider is released.
#pragma once

#include <cstdint>

namespace platform {

struct CryptProvider;
struct CryptKeyHandle;
struct CryptHashObject;
using HCRYPTPROV = CryptProvider*;
using HCRYPTKEY = CryptKeyHandle*;
using HCRYPTHASH = CryptHashObject*;

// The one provider and its type.
inline constexpr char MS_ENHANCED_PROV[] = "Microsoft Enhanced Cryptographic Provider v1.0";
inline constexpr unsigned PROV_RSA_FULL = 1;

// CryptAcquireContext flags.
inline constexpr unsigned CRYPT_NEWKEYSET = 0x8;
inline constexpr unsigned CRYPT_MACHINE_KEYSET = 0x20;
inline constexpr unsigned CRYPT_VERIFYCONTEXT = 0xF0000000;

// CryptGenKey, CryptDeriveKey and CryptImportKey flags (the key size in bits
// goes into the upper 16 bits).
inline constexpr unsigned CRYPT_EXPORTABLE = 0x1;
inline constexpr unsigned CRYPT_NO_SALT = 0x10;

// Key kinds (exchange, signature) and algorithm identifiers.
inline constexpr unsigned AT_KEYEXCHANGE = 1;
inline constexpr unsigned AT_SIGNATURE = 2;
inline constexpr unsigned CALG_MD5 = 0x8003;
inline constexpr unsigned CALG_SHA1 = 0x8004;
inline constexpr unsigned CALG_SHA_256 = 0x800C;
// A 36-byte hash whose value is only ever set (HP_HASHVAL), signed without
// a digest info.
inline constexpr unsigned CALG_SSL3_SHAMD5 = 0x8008;
inline constexpr unsigned CALG_RC4 = 0x6801;
inline constexpr unsigned CALG_RSA_SIGN = 0x2400;
inline constexpr unsigned CALG_RSA_KEYX = 0xA400;

// Hash and key parameters.
inline constexpr unsigned HP_HASHVAL = 2;
inline constexpr unsigned HP_HASHSIZE = 4;
inline constexpr unsigned KP_SALT_EX = 10;

// Key blob types.
inline constexpr unsigned PUBLICKEYBLOB = 6;
inline constexpr unsigned PRIVATEKEYBLOB = 7;

// Opens a provider: provider_name null or MS_ENHANCED_PROV, type
// PROV_RSA_FULL. With CRYPT_VERIFYCONTEXT the container is ignored;
// otherwise the named container is opened (NTE_BAD_KEYSET when missing) or,
// with CRYPT_NEWKEYSET, created (NTE_EXISTS when present).
bool CryptAcquireContext(HCRYPTPROV* provider, const char* container, const char* provider_name, unsigned type,
                         unsigned flags);
bool CryptReleaseContext(HCRYPTPROV provider, unsigned flags);

// length bytes from the system's cryptographic generator.
bool CryptGenRandom(HCRYPTPROV provider, uint32_t length, unsigned char* buffer);

// A new RSA key pair for AT_KEYEXCHANGE or AT_SIGNATURE (or their CALG_RSA_*
// identifiers), filling that slot. Bits in the upper 16 bits of flags (0:
// 1024), a multiple of 8 from 384 to 16384, else NTE_BAD_FLAGS.
bool CryptGenKey(HCRYPTPROV provider, unsigned algorithm, unsigned flags, HCRYPTKEY* key);
// For tests of callers that ask for large keys: when set, the hook is told
// the size each CryptGenKey asks for and gives the size to make instead.
// Null restores generation as asked.
using RsaBitsHook = unsigned (*)(unsigned requested);
void SetRsaBitsForTest(RsaBitsHook hook);

// A CALG_RC4 key made from the first bits/8 bytes of the hash's value (bits
// in the upper 16 bits of flags, 40 to 128; 0: 128), without salt. The hash
// is finished.
bool CryptDeriveKey(HCRYPTPROV provider, unsigned algorithm, HCRYPTHASH hash, unsigned flags, HCRYPTKEY* key);

bool CryptDestroyKey(HCRYPTKEY key);

// KP_SALT_EX sets the salt of an RC4 key, which the cipher appends to the
// key bytes.
bool CryptSetKeyParam(HCRYPTKEY key, unsigned param, const unsigned char* data, uint32_t length, unsigned flags);

// Imports a PUBLICKEYBLOB or PRIVATEKEYBLOB. A private blob fills the slot of
// its algorithm; with an unwrapping RC4 key everything after its 8-byte
// header is deciphered first. CRYPT_EXPORTABLE allows its private export.
bool CryptImportKey(HCRYPTPROV provider, const unsigned char* data, uint32_t length, HCRYPTKEY unwrap_key,
                    unsigned flags, HCRYPTKEY* key);

// Exports an RSA key as PUBLICKEYBLOB or, when it was made exportable, as
// PRIVATEKEYBLOB, enciphered after its header with an RC4 exchange key when
// one is given. data null: *length receives the size; a smaller *length:
// ERROR_MORE_DATA with the size in *length.
bool CryptExportKey(HCRYPTKEY key, HCRYPTKEY exchange_key, unsigned blob_type, unsigned flags, unsigned char* data,
                    uint32_t* length);

// A hash object of CALG_MD5, CALG_SHA1, CALG_SHA_256 or CALG_SSL3_SHAMD5
// (key must be null). A CALG_SSL3_SHAMD5 hash takes no data
// (NTE_BAD_ALGID); its value must be set before it is read or signed
// (NTE_BAD_HASH_STATE).
bool CryptCreateHash(HCRYPTPROV provider, unsigned algorithm, HCRYPTKEY key, unsigned flags, HCRYPTHASH* hash);
// Adds bytes; NTE_BAD_HASH_STATE once the value has been taken.
bool CryptHashData(HCRYPTHASH hash, const unsigned char* data, uint32_t length, unsigned flags);
// HP_HASHSIZE (a 32-bit number) or HP_HASHVAL (finishes the hash), with the
// size rules of CryptExportKey.
bool CryptGetHashParam(HCRYPTHASH hash, unsigned param, unsigned char* data, uint32_t* length, unsigned flags);
// HP_HASHVAL: the hash's value becomes the hash-size bytes of data and the
// hash is finished.
bool CryptSetHashParam(HCRYPTHASH hash, unsigned param, const unsigned char* data, unsigned flags);
// Signs the hash value (PKCS #1 v1.5 with the algorithm's digest info, none
// for CALG_SSL3_SHAMD5) with
// the provider's key of key_kind (NTE_NO_KEY when its slot is empty); the
// signature is little-endian. Size rules of CryptExportKey.
bool CryptSignHash(HCRYPTHASH hash, unsigned key_kind, const char* description, unsigned flags,
                   unsigned char* signature, uint32_t* length);
// Checks a little-endian signature of the hash value made as CryptSignHash
// makes it, with the RSA key; NTE_BAD_SIGNATURE when it does not match.
bool CryptVerifySignature(HCRYPTHASH hash, const unsigned char* signature, uint32_t signature_length,
                          HCRYPTKEY public_key, const char* description, unsigned flags);
bool CryptDestroyHash(HCRYPTHASH hash);

// RSA encryption with PKCS #1 v1.5 padding (final must be true, hash null).
// data null: *length receives the ciphertext size (the key's byte length).
// Otherwise the *length bytes of data (at most the key's length less 11,
// else NTE_BAD_LEN) are replaced by their little-endian ciphertext and
// *length by its size; a buffer_length below it gives ERROR_MORE_DATA.
bool CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, bool final, unsigned flags, unsigned char* data, uint32_t* length,
                  uint32_t buffer_length);
// The inverse with the key's private part (NTE_NO_KEY without one): the
// *length bytes of data, a little-endian ciphertext of the key's length, are
// replaced by the plain data and *length by its size. A ciphertext of
// another length or whose padding does not check gives NTE_BAD_DATA.
bool CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, bool final, unsigned flags, unsigned char* data, uint32_t* length);

}  // namespace platform
