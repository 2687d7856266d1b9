// Small RSA key pairs and the raw RSA public operation over mbed TLS.
#include "platform/mbedrsa.h"

#include <mbedtls/bignum.h>
#include <mbedtls/rsa.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>

#include <vector>

#include "platform/winerror.h"

namespace platform {
namespace {

// Makes RSA key pairs with mbed TLS and carries them over to OpenSSL, and does modular
// exponentiation on big-endian byte strings. SmallRsaKey generates the key with random bytes from
// OpenSSL, exports its eight numbers, converts each with ToBignum and builds an OpenSSL key from
// them. RawRsaPublic works in mbed TLS alone, and ReadBigNumberFacts needs neither library. The
// wrapper classes free the mbed TLS objects on every return path.
constexpr int kSmallRsaExponent = 65537;

// An mbed TLS big number, freed with its owner.
class MbedNumber {
 public:
  // Initialising at once makes the free in the destructor valid even for a number that an early
  // return left unfilled.
  MbedNumber() { mbedtls_mpi_init(&value_); }
  ~MbedNumber() { mbedtls_mpi_free(&value_); }
  MbedNumber(const MbedNumber&) = delete;
  MbedNumber& operator=(const MbedNumber&) = delete;
  mbedtls_mpi* get() { return &value_; }

 private:
  mbedtls_mpi value_;
};

// An mbed TLS RSA context, freed with its owner.
class MbedRsa {
 public:
  MbedRsa() { mbedtls_rsa_init(&context_, MBEDTLS_RSA_PKCS_V15, 0); }
  ~MbedRsa() { mbedtls_rsa_free(&context_); }
  MbedRsa(const MbedRsa&) = delete;
  MbedRsa& operator=(const MbedRsa&) = delete;
  mbedtls_rsa_context* get() { return &context_; }

 private:
  mbedtls_rsa_context context_;
};

// mbed TLS's random source: the system generator through OpenSSL.
int MbedRandom(void*, unsigned char* out, size_t length) {
  // RAND_bytes reports success only as 1, while mbed TLS expects 0 from its random callback and
  // takes other values as failure.
  return RAND_bytes(out, static_cast<int>(length)) == 1 ? 0 : MBEDTLS_ERR_RSA_RNG_FAILED;
}

// An mbed TLS number as an OpenSSL one.
BignumPtr ToBignum(const mbedtls_mpi* number) {
  // The extra byte becomes a leading zero, which BN_bin2bn ignores, and keeps the buffer non-empty
  // for the number 0. For example, 65537 needs 3 bytes and is written as 00 01 00 01.
  std::vector<unsigned char> bytes(mbedtls_mpi_size(number) + 1);
  if (mbedtls_mpi_write_binary(number, bytes.data(), bytes.size()) != 0) return nullptr;
  BignumPtr converted(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
  // The bytes may be a private exponent or a prime, so they are wiped before the vector releases
  // its memory.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return converted;
}

}  // namespace

unsigned SmallRsaKey(OSSL_LIB_CTX* library, unsigned bits, EvpPkeyPtr* key) {
  MbedRsa rsa;
  if (mbedtls_rsa_gen_key(rsa.get(), MbedRandom, nullptr, bits, kSmallRsaExponent) != 0) return NTE_FAIL;
  MbedNumber n, p, q, d, e, dp, dq, qp;
  // The export takes the numbers in the order n, p, q, d, e, unlike the table below; swapping
  // arguments would compile but give a wrong key.
  if (mbedtls_rsa_export(rsa.get(), n.get(), p.get(), q.get(), d.get(), e.get()) != 0 ||
      mbedtls_rsa_export_crt(rsa.get(), dp.get(), dq.get(), qp.get()) != 0) {
    return NTE_FAIL;
  }
  struct Part {
    const char* param;
    mbedtls_mpi* number;
  };
  const Part parts[] = {
      {OSSL_PKEY_PARAM_RSA_N, n.get()},           {OSSL_PKEY_PARAM_RSA_E, e.get()},
      {OSSL_PKEY_PARAM_RSA_D, d.get()},           {OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()},     {OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()},  {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qp.get()},
  };
  ParamBldPtr build(OSSL_PARAM_BLD_new());
  if (!build) return NTE_FAIL;
  // The builder refers to the numbers until it has made the parameters.
  std::vector<BignumPtr> numbers;
  for (const Part& part : parts) {
    numbers.push_back(ToBignum(part.number));
    if (!numbers.back() || !OSSL_PARAM_BLD_push_BN(build.get(), part.param, numbers.back().get())) return NTE_FAIL;
  }
  ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(library, "RSA", nullptr));
  EVP_PKEY* made = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
      EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_KEYPAIR, params.get()) <= 0) {
    return NTE_FAIL;
  }
  // The caller's key is replaced only here, so a failure leaves it as it was; it now owns the new
  // key.
  key->reset(made);
  return 0;
}

// Leading zero bytes do not count. For 00 01 00 01, first is 1 and the top byte has 1 bit, so bits
// is (4 - 1 - 1) * 8 + 1 = 17, and the last byte makes it odd. Empty or all-zero input gives 0
// bits and not odd.
BigNumberFacts ReadBigNumberFacts(const unsigned char* bytes, size_t length) {
  BigNumberFacts facts;
  size_t first = 0;
  while (first < length && bytes[first] == 0) ++first;
  if (first == length) return facts;
  unsigned top = bytes[first];
  size_t top_bits = 0;
  while (top) {
    ++top_bits;
    top >>= 1;
  }
  facts.bits = (length - first - 1) * 8 + top_bits;
  facts.odd = (bytes[length - 1] & 1) != 0;
  return facts;
}

int RawRsaPublic(const unsigned char* data, size_t data_length, const unsigned char* modulus, size_t modulus_length,
                 const unsigned char* exponent, size_t exponent_length, unsigned char* out, size_t out_length) {
  MbedNumber m, n, e, result;
  int error = mbedtls_mpi_read_binary(m.get(), data, data_length);
  if (!error) error = mbedtls_mpi_read_binary(n.get(), modulus, modulus_length);
  if (!error) error = mbedtls_mpi_read_binary(e.get(), exponent, exponent_length);
  if (error) return error;
  // RSA is defined only for values below the modulus. A zero modulus ends here too, since no value
  // is below it.
  if (mbedtls_mpi_cmp_mpi(m.get(), n.get()) >= 0) return kRawRsaDataTooLarge;
  error = mbedtls_mpi_exp_mod(result.get(), m.get(), e.get(), n.get(), nullptr);
  // Fails when the result does not fit in out_length bytes; a buffer as long as the modulus is
  // always enough.
  if (!error) error = mbedtls_mpi_write_binary(result.get(), out, out_length);
  return error;
}

}  // namespace platform
