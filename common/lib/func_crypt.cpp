// The "crypt" table: random bytes, MD5, SHA-1 and SHA-256 digests (whole or
// in steps whose state travels as a binary), Blowfish envelopes, RSA key
// pairs as key texts, RSA encryption, decryption, signatures and their
// check, and the raw RSA public operation on big-endian numbers.
//
// Every RSA built-in works on a verify-only provider context of its own;
// nothing is shared between calls. Ciphertexts and signatures are in the
// provider's little-endian byte order.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/base/blowfish.h"
#include "common/base/byteorder.h"
#include "common/base/cryptcontext.h"
#include "common/base/crypthash.h"
#include "common/base/cryptkey.h"
#include "common/base/md5.h"
#include "common/base/sha256.h"
#include "common/base/zendata.h"
#include "common/funcs/funcframe.h"
#include "common/lib/libtables.h"
#include "platform/clock.h"
#include "platform/crypt.h"
#include "platform/lasterror.h"
#include "platform/mbedrsa.h"
#include "platform/winerror.h"

namespace {

constexpr char kFuncCryptSource[] = "func_crypt.cpp";
// genrandom gives at most this many bytes.
constexpr int kMaxRandomBytes = 0x100000;
// Blowfish envelope: the header (length, time), which is also the initial
// vector, and the key sizes accepted.
constexpr size_t kEnvelopeHeader = 8;
constexpr size_t kMinBlowfishKey = 4;
constexpr size_t kMaxBlowfishKey = 56;
// Key pairs: the sizes accepted, in bits.
constexpr int kMinPairBits = 384;
constexpr int kMaxPairBits = 16384;
// raw_rsa's key check, in bits.
constexpr size_t kMinRawModulusBits = 128;
constexpr size_t kMaxRawModulusBits = 4096;
constexpr size_t kMinRawExponentBits = 2;
constexpr size_t kMaxRawExponentBits = 64;

// The bytes an argument contributes: a binary all of its bytes, any other
// value its text up to the first zero byte.
std::string_view CryptData(const ZenItem& args, int i) {
  const ZenItem& value = FuncArg(args, i);
  const ZenItemData* data = value.GetData();
  if (!data) return {};
  const GStr& bytes = data->AsString();
  if (value.Type() == ZEN_BINARY) return bytes.view();
  return std::string_view(bytes.c_str());
}

const unsigned char* CryptBytePtr(std::string_view view) { return reinterpret_cast<const unsigned char*>(view.data()); }

void SetBinaryResult(ZenItem& result, const void* bytes, size_t length) {
  result.SetBinary(bytes, static_cast<long>(length));
}

// The state argument of a stepwise digest: a binary of exactly size bytes,
// else S054 naming the function.
const unsigned char* DigestState(const ZenItem& args, size_t size) {
  const ZenItem& state = FuncArg(args, 0);
  if (state.Type() != ZEN_BINARY || static_cast<size_t>(state.GetBinaryLength()) != size) FuncError('S', 54).Raise();
  return reinterpret_cast<const unsigned char*>(state.GetBinaryData());
}

// genrandom(n): n random bytes, n truncated and held to 0..1048576.
bool CryptGenRandom(ZenItem& result, ZenItem& args) {
  const int count = std::clamp(FuncArgInt(args, 0), 0, kMaxRandomBytes);
  std::vector<unsigned char> bytes(static_cast<size_t>(count));
  if (count) {
    refptr<CryptContext> context = new CryptContext();
    context->GenRandom(bytes.size(), bytes.data());
  }
  SetBinaryResult(result, bytes.data(), bytes.size());
  return true;
}

// md5_hash(data), sha256_hash(data): the digest in hexadecimal, by the
// engine's MD5 or SHA-256 class.
template <class Digest>
bool CryptDigestHash(ZenItem& result, ZenItem& args) {
  const std::string_view data = CryptData(args, 0);
  Digest digest;
  digest.Update(data.data(), static_cast<long>(data.size()));
  result.SetString(digest.HexDigest());
  return true;
}

// md5_init(), sha256_init(): a fresh state.
template <class Digest>
bool CryptDigestInit(ZenItem& result, ZenItem&) {
  unsigned char image[Digest::kStateSize];
  Digest().ExportState(image);
  SetBinaryResult(result, image, sizeof image);
  return true;
}

// md5_add(state, data), sha256_add(state, data): the state after the data.
template <class Digest>
bool CryptDigestAdd(ZenItem& result, ZenItem& args) {
  Digest digest;
  digest.ImportState(DigestState(args, Digest::kStateSize));
  const std::string_view data = CryptData(args, 1);
  digest.Update(data.data(), static_cast<long>(data.size()));
  unsigned char image[Digest::kStateSize];
  digest.ExportState(image);
  SetBinaryResult(result, image, sizeof image);
  return true;
}

// md5_final(state), sha256_final(state): the digest of the state in
// hexadecimal.
template <class Digest>
bool CryptDigestFinal(ZenItem& result, ZenItem& args) {
  Digest digest;
  digest.ImportState(DigestState(args, Digest::kStateSize));
  result.SetString(digest.HexDigest());
  return true;
}

// sha1_hash(data): the provider's SHA-1 digest in hexadecimal.
bool CryptSha1Hash(ZenItem& result, ZenItem& args) {
  const std::string_view data = CryptData(args, 0);
  refptr<CryptContext> context = new CryptContext();
  refptr<CryptHash> hash = new CryptHash(context.get(), platform::CALG_SHA1);
  hash->HashData(data.data(), data.size());
  const GStr value = hash->GetValue();
  result.SetString(value.c_str(), static_cast<long>(value.GetLength()));
  return true;
}

// A Blowfish cipher keyed with the key argument (4 to 56 bytes, else W023).
void KeyEnvelopeCipher(Blowfish& cipher, const ZenItem& args) {
  const std::string_view key = CryptData(args, 1);
  if (key.size() < kMinBlowfishKey || key.size() > kMaxBlowfishKey) FuncError('W', 23).Raise();
  cipher.SetKey(key.data(), key.size());
}

// blowfish_encrypt(data, key): the envelope of the data: its length and the
// time, little-endian, as the initial vector, then the data zero-padded to
// whole blocks and enciphered in chained mode.
bool CryptBlowfishEncrypt(ZenItem& result, ZenItem& args) {
  Blowfish cipher;
  KeyEnvelopeCipher(cipher, args);
  const std::string_view data = CryptData(args, 0);
  const size_t size = kEnvelopeHeader + Blowfish::PaddedLength(data.size());
  CheckValueBytes(static_cast<double>(size));
  // Written in place and handed over: envelopes may be large.
  GStr envelope;
  auto* bytes = reinterpret_cast<unsigned char*>(envelope.GetBuffer(size));
  StoreLE32(bytes, static_cast<uint32_t>(data.size()));
  StoreLE32(bytes + 4, static_cast<uint32_t>(platform::NowSeconds()));
  cipher.SetIV(bytes, kEnvelopeHeader);
  cipher.Encrypt(data.data(), bytes + kEnvelopeHeader, data.size());
  envelope.ReleaseBuffer(size);
  result.AdoptBinary(std::move(envelope));
  return true;
}

// blowfish_decrypt(envelope, key): the data of an envelope. An envelope
// that is not whole blocks, or whose length field is beyond its deciphered
// bytes, is W026.
bool CryptBlowfishDecrypt(ZenItem& result, ZenItem& args) {
  Blowfish cipher;
  KeyEnvelopeCipher(cipher, args);
  const std::string_view envelope = CryptData(args, 0);
  if (envelope.size() < kEnvelopeHeader || envelope.size() % Blowfish::kBlockSize != 0) FuncError('W', 26).Raise();
  const size_t length = LoadLE32(CryptBytePtr(envelope));
  const size_t carried = envelope.size() - kEnvelopeHeader;
  if (length > carried) FuncError('W', 26).Raise();
  GStr plain;
  cipher.SetIV(envelope.data(), kEnvelopeHeader);
  cipher.Decrypt(envelope.data() + kEnvelopeHeader, plain.GetBuffer(carried), carried);
  plain.ReleaseBuffer(length);
  result.AdoptBinary(std::move(plain));
  return true;
}

// rsa_genkeypair / rsa_gensigpair (bits, passphrase): a new key pair of the
// kind as the list of the texts "public_key" and "private_key" (protected
// when the passphrase is not empty).
bool MakeKeyPair(ZenItem& result, ZenItem& args, unsigned kind) {
  const int bits = FuncArgInt(args, 0);
  if (bits < kMinPairBits || bits > kMaxPairBits) FuncError('W', 23).Raise();
  const int rounded = (bits + 7) / 8 * 8;
  const GStr pass_phrase = FuncArgText(args, 1);
  refptr<CryptContext> context = new CryptContext();
  refptr<CryptKey> key = context->GenKey(rounded, kind);
  const GStr public_text = key->ExportText(false, nullptr);
  const GStr private_text = key->ExportText(true, pass_phrase.c_str());
  result.SetList();
  result.ListAdd(*ZenItem::String(public_text), "public_key", true);
  result.ListAdd(*ZenItem::String(private_text), "private_key", true);
  return true;
}

bool CryptRsaGenKeyPair(ZenItem& result, ZenItem& args) { return MakeKeyPair(result, args, platform::AT_KEYEXCHANGE); }
bool CryptRsaGenSigPair(ZenItem& result, ZenItem& args) { return MakeKeyPair(result, args, platform::AT_SIGNATURE); }

// The key of a public key text: W025 when the provider refuses its blob,
// W034 when the text holds none.
refptr<CryptKey> PublicKeyOf(CryptContext& context, const ZenItem& args, int i) {
  refptr<CryptKey> key = context.ImportKeyText(FuncArgText(args, i).c_str(), nullptr, true);
  if (!key) FuncError('W', 34).Raise();
  return key;
}

// The private key of decryption and signing (text, passphrase, strict).
// Null when strict is false and no usable key results; otherwise W034 for a
// text without a key, W025 for a blob the provider refuses.
refptr<CryptKey> PrivateKeyOf(CryptContext& context, const ZenItem& args, bool strict) {
  refptr<CryptKey> key = context.ImportKeyText(FuncArgText(args, 1).c_str(), FuncArgText(args, 2).c_str(), strict);
  if (!strict && (!key || !key->GetHandle())) return nullptr;
  if (!key) FuncError('W', 34).Raise();
  if (!key->GetHandle()) FuncError('W', 25).Raise();
  return key;
}

bool StrictArg(const ZenItem& args) { return args.GetCountOrNone() < 4 || FuncArgBool(args, 3); }

// The provider refused the key: W025 when strict, else an undef result.
bool KeyRefused(ZenItem& result, bool strict) {
  if (strict) FuncError('W', 25).Raise();
  ClearResult(result);
  return true;
}

bool IsMissingKey(unsigned error) { return error == platform::NTE_BAD_KEY || error == platform::NTE_NO_KEY; }

// rsa_encrypt(data, public key text): the PKCS #1 v1.5 ciphertext, at most
// the key's length less 11 bytes of data (else W024).
bool CryptRsaEncrypt(ZenItem& result, ZenItem& args) {
  const std::string_view data = CryptData(args, 0);
  refptr<CryptContext> context = new CryptContext();
  refptr<CryptKey> key = PublicKeyOf(*context, args, 1);
  auto length = static_cast<uint32_t>(data.size());
  if (!platform::CryptEncrypt(key->GetHandle(), nullptr, true, 0, nullptr, &length, 0)) {
    if (platform::GetLastError() == platform::NTE_BAD_LEN) FuncError('W', 24).Raise();
    RaiseWinApiError("CryptEncrypt", kFuncCryptSource, __LINE__);
  }
  std::vector<unsigned char> buffer(std::max<size_t>(length, data.size()));
  std::memcpy(buffer.data(), data.data(), data.size());
  length = static_cast<uint32_t>(data.size());
  if (!platform::CryptEncrypt(key->GetHandle(), nullptr, true, 0, buffer.data(), &length,
                              static_cast<uint32_t>(buffer.size()))) {
    RaiseWinApiError("CryptEncrypt", kFuncCryptSource, __LINE__);
  }
  SetBinaryResult(result, buffer.data(), length);
  return true;
}

// rsa_decrypt(ciphertext, private key text, passphrase [, strict]): the
// plain data; a ciphertext the key does not open is W026.
bool CryptRsaDecrypt(ZenItem& result, ZenItem& args) {
  const bool strict = StrictArg(args);
  const std::string_view cipher = CryptData(args, 0);
  refptr<CryptContext> context = new CryptContext();
  refptr<CryptKey> key = PrivateKeyOf(*context, args, strict);
  if (!key) {
    ClearResult(result);
    return true;
  }
  std::vector<unsigned char> buffer(CryptBytePtr(cipher), CryptBytePtr(cipher) + cipher.size());
  auto length = static_cast<uint32_t>(buffer.size());
  if (!platform::CryptDecrypt(key->GetHandle(), nullptr, true, 0, buffer.data(), &length)) {
    const unsigned error = platform::GetLastError();
    if (IsMissingKey(error)) return KeyRefused(result, strict);
    if (error == platform::NTE_BAD_DATA) FuncError('W', 26).Raise();
    RaiseWinApiError("CryptDecrypt", kFuncCryptSource, __LINE__);
  }
  SetBinaryResult(result, buffer.data(), length);
  return true;
}

// The value signed for data: a 36-byte hash object whose value is the data,
// or its SHA-256 digest when the data is longer, zero-padded.
refptr<CryptHash> SignedValue(CryptContext& context, std::string_view data) {
  refptr<CryptHash> hash = new CryptHash(&context, platform::CALG_SSL3_SHAMD5);
  std::vector<unsigned char> value(static_cast<size_t>(hash->GetSize()), 0);
  if (data.size() > value.size()) {
    SHA256 digest;
    digest.Update(data.data(), static_cast<long>(data.size()));
    std::memcpy(value.data(), digest.Digest(), 32);
  } else {
    std::memcpy(value.data(), data.data(), data.size());
  }
  hash->SetValue(value.data());
  return hash;
}

// rsa_sign(data, private key text, passphrase [, strict]): the signature by
// the context's exchange key, so that a signature pair's key, which sits in
// the signature slot, is refused (W025, or undef when not strict).
bool CryptRsaSign(ZenItem& result, ZenItem& args) {
  const bool strict = StrictArg(args);
  const std::string_view data = CryptData(args, 0);
  refptr<CryptContext> context = new CryptContext();
  refptr<CryptKey> key = PrivateKeyOf(*context, args, strict);
  if (!key) {
    ClearResult(result);
    return true;
  }
  refptr<CryptHash> hash = SignedValue(*context, data);
  uint32_t length = 0;
  if (!platform::CryptSignHash(hash->GetHandle(), platform::AT_KEYEXCHANGE, nullptr, 0, nullptr, &length)) {
    if (IsMissingKey(platform::GetLastError())) return KeyRefused(result, strict);
    RaiseWinApiError("CryptSignHash", kFuncCryptSource, __LINE__);
  }
  std::vector<unsigned char> signature(length);
  if (!platform::CryptSignHash(hash->GetHandle(), platform::AT_KEYEXCHANGE, nullptr, 0, signature.data(), &length)) {
    RaiseWinApiError("CryptSignHash", kFuncCryptSource, __LINE__);
  }
  SetBinaryResult(result, signature.data(), length);
  return true;
}

// rsa_verify(data, signature, public key text): whether the signature is
// the key's over the value rsa_sign signs for the data.
bool CryptRsaVerify(ZenItem& result, ZenItem& args) {
  const std::string_view data = CryptData(args, 0);
  const std::string_view signature = CryptData(args, 1);
  refptr<CryptContext> context = new CryptContext();
  refptr<CryptKey> key = PublicKeyOf(*context, args, 2);
  refptr<CryptHash> hash = SignedValue(*context, data);
  result.SetBool(platform::CryptVerifySignature(hash->GetHandle(), CryptBytePtr(signature),
                                                static_cast<uint32_t>(signature.size()), key->GetHandle(), nullptr, 0));
  return true;
}

// raw_rsa(data, modulus, exponent): data ^ exponent mod modulus, all
// big-endian, as k bytes (k the modulus's byte length). The modulus must be
// odd with 128 to 4096 bits and the exponent odd with 2 to 64 bits (W023);
// the data exactly k bytes (W027) and below the modulus (W028).
bool CryptRawRsa(ZenItem& result, ZenItem& args) {
  const std::string_view data = CryptData(args, 0);
  const std::string_view modulus = CryptData(args, 1);
  const std::string_view exponent = CryptData(args, 2);
  const platform::BigNumberFacts n = platform::ReadBigNumberFacts(CryptBytePtr(modulus), modulus.size());
  const platform::BigNumberFacts e = platform::ReadBigNumberFacts(CryptBytePtr(exponent), exponent.size());
  if (!n.odd || !e.odd || n.bits < kMinRawModulusBits || n.bits > kMaxRawModulusBits ||
      e.bits < kMinRawExponentBits || e.bits > kMaxRawExponentBits) {
    FuncError('W', 23).Raise();
  }
  const size_t key_length = (n.bits + 7) / 8;
  if (data.size() != key_length) {
    FuncError('W', 27)
        .ParamInt("datalen", static_cast<long>(data.size()))
        .ParamInt("keylen", static_cast<long>(key_length))
        .Raise();
  }
  std::vector<unsigned char> out(key_length);
  const int error = platform::RawRsaPublic(CryptBytePtr(data), data.size(), CryptBytePtr(modulus), modulus.size(), CryptBytePtr(exponent),
                                           exponent.size(), out.data(), out.size());
  if (error) FuncError('W', 28).ParamInt("error", error).Raise();
  SetBinaryResult(result, out.data(), out.size());
  return true;
}

}  // namespace

const FuncTableRow kCryptFunctions[] = {
    {"genrandom", CryptGenRandom, 1, {ZEN_NUMBER}},
    {"md5_hash", CryptDigestHash<GMD5>, 1, {ZEN_STRING}},
    {"md5_hash", CryptDigestHash<GMD5>, 1, {ZEN_BINARY}},
    {"md5_init", CryptDigestInit<GMD5>, 0, {}},
    {"md5_add", CryptDigestAdd<GMD5>, 2, {ZEN_BINARY, ZEN_STRING}},
    {"md5_add", CryptDigestAdd<GMD5>, 2, {ZEN_BINARY, ZEN_BINARY}},
    {"md5_final", CryptDigestFinal<GMD5>, 1, {ZEN_BINARY}},
    {"sha1_hash", CryptSha1Hash, 1, {ZEN_STRING}},
    {"sha1_hash", CryptSha1Hash, 1, {ZEN_BINARY}},
    {"sha256_hash", CryptDigestHash<SHA256>, 1, {ZEN_STRING}},
    {"sha256_hash", CryptDigestHash<SHA256>, 1, {ZEN_BINARY}},
    {"sha256_init", CryptDigestInit<SHA256>, 0, {}},
    {"sha256_add", CryptDigestAdd<SHA256>, 2, {ZEN_BINARY, ZEN_STRING}},
    {"sha256_add", CryptDigestAdd<SHA256>, 2, {ZEN_BINARY, ZEN_BINARY}},
    {"sha256_final", CryptDigestFinal<SHA256>, 1, {ZEN_BINARY}},
    {"blowfish_encrypt", CryptBlowfishEncrypt, 2, {ZEN_BINARY, ZEN_BINARY}},
    {"blowfish_encrypt", CryptBlowfishEncrypt, 2, {ZEN_STRING, ZEN_BINARY}},
    {"blowfish_encrypt", CryptBlowfishEncrypt, 2, {ZEN_BINARY, ZEN_STRING}},
    {"blowfish_encrypt", CryptBlowfishEncrypt, 2, {ZEN_STRING, ZEN_STRING}},
    {"blowfish_decrypt", CryptBlowfishDecrypt, 2, {ZEN_BINARY, ZEN_BINARY}},
    {"blowfish_decrypt", CryptBlowfishDecrypt, 2, {ZEN_STRING, ZEN_BINARY}},
    {"blowfish_decrypt", CryptBlowfishDecrypt, 2, {ZEN_BINARY, ZEN_STRING}},
    {"blowfish_decrypt", CryptBlowfishDecrypt, 2, {ZEN_STRING, ZEN_STRING}},
    {"rsa_genkeypair", CryptRsaGenKeyPair, 2, {ZEN_NUMBER, ZEN_STRING}},
    {"rsa_gensigpair", CryptRsaGenSigPair, 2, {ZEN_NUMBER, ZEN_STRING}},
    {"rsa_encrypt", CryptRsaEncrypt, 2, {ZEN_BINARY, ZEN_STRING}},
    {"rsa_encrypt", CryptRsaEncrypt, 2, {ZEN_STRING, ZEN_STRING}},
    {"rsa_decrypt", CryptRsaDecrypt, 3, {ZEN_BINARY, ZEN_STRING, ZEN_STRING}},
    {"rsa_decrypt", CryptRsaDecrypt, 4, {ZEN_BINARY, ZEN_STRING, ZEN_STRING, ZEN_BOOL}},
    {"rsa_decrypt", CryptRsaDecrypt, 3, {ZEN_STRING, ZEN_STRING, ZEN_STRING}},
    {"rsa_decrypt", CryptRsaDecrypt, 4, {ZEN_STRING, ZEN_STRING, ZEN_STRING, ZEN_BOOL}},
    {"rsa_sign", CryptRsaSign, 3, {ZEN_BINARY, ZEN_STRING, ZEN_STRING}},
    {"rsa_sign", CryptRsaSign, 4, {ZEN_BINARY, ZEN_STRING, ZEN_STRING, ZEN_BOOL}},
    {"rsa_sign", CryptRsaSign, 3, {ZEN_STRING, ZEN_STRING, ZEN_STRING}},
    {"rsa_sign", CryptRsaSign, 4, {ZEN_STRING, ZEN_STRING, ZEN_STRING, ZEN_BOOL}},
    {"rsa_verify", CryptRsaVerify, 3, {ZEN_BINARY, ZEN_BINARY, ZEN_STRING}},
    {"rsa_verify", CryptRsaVerify, 3, {ZEN_STRING, ZEN_BINARY, ZEN_STRING}},
    {"raw_rsa", CryptRawRsa, 3, {ZEN_BINARY, ZEN_BINARY, ZEN_BINARY}},
    {nullptr, nullptr, 0, {}},
};
