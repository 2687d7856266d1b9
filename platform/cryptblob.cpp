// Reading and writing the CryptoAPI RSA key blobs through OpenSSL's RSA
// key parameters.
#include "platform/cryptblob.h"

#include <openssl/core_names.h>

#include <cstring>

#include "platform/crypt.h"
#include "platform/winerror.h"

namespace platform {
namespace {

constexpr unsigned char kBlobVersion = 2;
constexpr size_t kPubKeyOffset = kBlobHeaderSize;
// The fixed part after the header is the magic, the bit length and the exponent, 4 bytes each, so
// the modulus starts at byte 20.
constexpr size_t kNumbersOffset = kPubKeyOffset + 12;
constexpr char kPublicMagic[] = "RSA1";
constexpr char kPrivateMagic[] = "RSA2";
constexpr unsigned kMinBits = 384;
constexpr unsigned kMaxBits = 16384;

// The numbers of a blob after the public exponent, in order: the OpenSSL
// parameter and whether it has the full (bits/8) or half ((bits+15)/16) size.
struct NumberRow {
  const char* param;
  bool full;
  bool is_private;
};
// Reader, writer and BlobSize all walk this table, so the row order and the size flags are the
// blob layout itself; moving a row changes the format for both directions at once.
constexpr NumberRow kNumbers[] = {
    {OSSL_PKEY_PARAM_RSA_N, true, false},
    {OSSL_PKEY_PARAM_RSA_FACTOR1, false, true},
    {OSSL_PKEY_PARAM_RSA_FACTOR2, false, true},
    {OSSL_PKEY_PARAM_RSA_EXPONENT1, false, true},
    {OSSL_PKEY_PARAM_RSA_EXPONENT2, false, true},
    {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, false, true},
    {OSSL_PKEY_PARAM_RSA_D, true, true},
};

// Both sizes round up, so a bit length that is not a multiple of 8 still fits: 1024 bits give 128
// and 64 bytes, 1025 bits give 129 and 65.
size_t NumberSize(const NumberRow& row, unsigned bits) { return row.full ? (bits + 7) / 8 : (bits + 15) / 16; }

// The blob size for a key of bits.
size_t BlobSize(unsigned bits, bool is_private) {
  // For 1024 bits a public blob takes 20 + 128 = 148 bytes, a private one 20 + 128 + 5 * 64 + 128
  // = 596.
  size_t size = kNumbersOffset;
  for (const NumberRow& row : kNumbers) {
    if (!row.is_private || is_private) size += NumberSize(row, bits);
  }
  return size;
}

// The top byte is widened to unsigned before its shift, because a value of 0x80 or more shifted by
// 24 would not fit a signed int.
uint32_t Load32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

void Store32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

unsigned RsaKeyFromBlob(OSSL_LIB_CTX* library, const unsigned char* blob, size_t length, EvpPkeyPtr* key,
                        unsigned* algorithm, bool* is_private) {
  // Makes the fixed fields readable; whether the numbers are all there can only be checked once
  // the bit length is known.
  if (length < kNumbersOffset) return NTE_BAD_DATA;
  if (blob[0] != PUBLICKEYBLOB && blob[0] != PRIVATEKEYBLOB) return NTE_BAD_TYPE;
  if (blob[1] != kBlobVersion) return NTE_BAD_VER;
  const unsigned alg = Load32(blob + 4);
  if (alg != CALG_RSA_KEYX && alg != CALG_RSA_SIGN) return NTE_BAD_ALGID;
  const bool with_private = blob[0] == PRIVATEKEYBLOB;
  if (std::memcmp(blob + kPubKeyOffset, with_private ? kPrivateMagic : kPublicMagic, 4) != 0) return NTE_BAD_DATA;
  const unsigned bits = Load32(blob + kPubKeyOffset + 4);
  const uint32_t exponent = Load32(blob + kPubKeyOffset + 8);
  // The range test stands before BlobSize, so the size is computed only from a sane bit length.
  // The length test is what keeps the reads of the number loop inside the blob.
  if (bits < kMinBits || bits > kMaxBits || exponent == 0 || length < BlobSize(bits, with_private)) return NTE_BAD_DATA;

  ParamBldPtr build(OSSL_PARAM_BLD_new());
  BignumPtr e(BN_new());
  if (!build || !e || !BN_set_word(e.get(), exponent) || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
    return NTE_FAIL;
  }
  // The builder refers to the numbers until it has made the parameters.
  std::vector<BignumPtr> numbers;
  size_t offset = kNumbersOffset;
  for (const NumberRow& row : kNumbers) {
    if (row.is_private && !with_private) continue;
    const size_t size = NumberSize(row, bits);
    // The vector owns each number through a pointer, so its growth moves the owners but not the
    // numbers the builder points to.
    numbers.emplace_back(BN_lebin2bn(blob + offset, static_cast<int>(size), nullptr));
    if (!numbers.back() || !OSSL_PARAM_BLD_push_BN(build.get(), row.param, numbers.back().get())) return NTE_FAIL;
    offset += size;
  }
  ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(library, "RSA", nullptr));
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0) return NTE_FAIL;
  EVP_PKEY* made = nullptr;
  // The outputs are written only after this succeeds, so on an error the caller's key, algorithm
  // and is_private stay as they were.
  if (EVP_PKEY_fromdata(context.get(), &made, with_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return NTE_BAD_DATA;
  }
  key->reset(made);
  *algorithm = alg;
  *is_private = with_private;
  return 0;
}

unsigned RsaKeyToBlob(const EVP_PKEY* key, unsigned algorithm, bool is_private, std::vector<unsigned char>* blob) {
  const int key_bits = EVP_PKEY_get_bits(key);
  BIGNUM* e_raw = nullptr;
  // With a null pointer passed in, OpenSSL allocates the number and the caller must free it, hence
  // the owner wrapped around it straight away.
  if (key_bits <= 0 || !EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e_raw)) return NTE_BAD_KEY;
  const BignumPtr e(e_raw);
  const auto bits = static_cast<unsigned>(key_bits);
  // The blob has 32 bits for the exponent; a longer one would be cut off by the store below.
  if (BN_num_bits(e.get()) > 32) return NTE_BAD_KEY;

  // The zero fill also supplies the two reserved header bytes, which are not written again.
  blob->assign(BlobSize(bits, is_private), 0);
  unsigned char* out = blob->data();
  out[0] = static_cast<unsigned char>(is_private ? PRIVATEKEYBLOB : PUBLICKEYBLOB);
  out[1] = kBlobVersion;
  Store32(out + 4, algorithm);
  std::memcpy(out + kPubKeyOffset, is_private ? kPrivateMagic : kPublicMagic, 4);
  Store32(out + kPubKeyOffset + 4, bits);
  Store32(out + kPubKeyOffset + 8, static_cast<uint32_t>(BN_get_word(e.get())));
  size_t offset = kNumbersOffset;
  for (const NumberRow& row : kNumbers) {
    if (row.is_private && !is_private) continue;
    const size_t size = NumberSize(row, bits);
    BIGNUM* raw = nullptr;
    // A key with only its public half stops here when a private blob is asked for, with the blob
    // already partly filled; callers must go by the return code.
    if (!EVP_PKEY_get_bn_param(key, row.param, &raw)) return NTE_BAD_KEY;
    const BignumPtr number(raw);
    // Pads with zeros at the high end to the fixed width, and fails when the number is too wide: a
    // 520-bit prime of a 1024-bit key does not fit its 64 bytes.
    if (BN_bn2lebinpad(number.get(), out + offset, static_cast<int>(size)) < 0) return NTE_BAD_KEY;
    offset += size;
  }
  return 0;
}

}  // namespace platform
