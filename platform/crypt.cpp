// The CryptoAPI stand-in: providers with their key slots, RSA and RC4 keys,
// hash objects and signatures over OpenSSL 3.
#include "platform/crypt.h"

#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cryptblob.h"
#include "platform/lasterror.h"
#include "platform/mbedrsa.h"
#include "platform/openssl_ptr.h"
#include "platform/winerror.h"

namespace platform {
namespace {

// This layer's own library context with the default provider and the legacy
// provider (RC4), so that the rest of the process keeps OpenSSL's defaults.
class CryptLibrary {
 public:
  static const CryptLibrary& Get() {
    // Built on first use, and the language makes that happen once even when several threads arrive
    // together.
    static const CryptLibrary library;
    return library;
  }
  OSSL_LIB_CTX* Context() const { return context_.get(); }
  // RC4, or null when the legacy provider is missing.
  const EVP_CIPHER* Rc4() const { return rc4_.get(); }

 private:
  // The default provider is loaded by name because loading another provider explicitly turns off
  // OpenSSL's automatic fallback to it. The RC4 fetch comes last, as it needs the legacy provider
  // in place.
  CryptLibrary()
      : context_(OSSL_LIB_CTX_new()),
        default_(OSSL_PROVIDER_load(context_.get(), "default")),
        legacy_(OSSL_PROVIDER_load(context_.get(), "legacy")),
        rc4_(EVP_CIPHER_fetch(context_.get(), "RC4", nullptr)) {}

  // The order of these members is binding. They are built from top to bottom and destroyed from
  // bottom to top, so the cipher and the providers go before the context they belong to.
  LibCtxPtr context_;
  ProviderPtr default_;
  ProviderPtr legacy_;
  EvpCipherPtr rc4_;
};

// The hash algorithms and their OpenSSL names; a hash without a name only
// has a value of size bytes set on it.
struct HashRow {
  unsigned algorithm;
  // Null makes CryptCreateHash leave out the digest. Such a hash refuses data and takes its value
  // from CryptSetHashParam.
  const char* name;
  size_t size;
};
// The last row's 36 bytes are the lengths of an MD5 and a SHA-1 value together, 16 + 20.
constexpr HashRow kHashes[] = {
    {CALG_MD5, "MD5", 16},
    {CALG_SHA1, "SHA1", 20},
    {CALG_SHA_256, "SHA256", 32},
    {CALG_SSL3_SHAMD5, nullptr, 36},
};

// Used when the upper 16 bits of CryptGenKey's flags are zero.
constexpr unsigned kDefaultRsaBits = 1024;
constexpr unsigned kMinRsaBits = 384;
// OpenSSL's smallest RSA key; smaller ones come from mbed TLS.
constexpr unsigned kMinOpensslRsaBits = 512;
// PKCS #1 v1.5 encryption padding takes at least this many bytes.
constexpr size_t kRsaPaddingBytes = 11;
constexpr unsigned kMaxRsaBits = 16384;
// Both the length CryptDeriveKey takes when none is asked for and the longest it accepts.
constexpr unsigned kDefaultRc4Bits = 128;
constexpr unsigned kMinRc4Bits = 40;
// CryptAcquireContext refuses flags outside this set. CRYPT_MACHINE_KEYSET is accepted but does
// not change which container is found.
constexpr unsigned kAcquireFlags = CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_VERIFYCONTEXT;

// A key: an RSA key (with or without its private part) or an RC4 secret
// with its salt.
struct KeyMaterial {
  // The algorithm tells which members count: rsa and has_private for the two RSA kinds, secret and
  // salt for CALG_RC4. Code that needs an RSA key tests rsa for null instead.
  unsigned algorithm = 0;
  bool exportable = false;
  bool has_private = false;
  EvpPkeyPtr rsa;
  std::vector<unsigned char> secret;
  std::vector<unsigned char> salt;
};

// The exchange and signature key of a provider.
struct KeySlots {
  // Guards the two pointers, not the keys they point to.
  std::mutex lock;
  std::shared_ptr<KeyMaterial> exchange;
  std::shared_ptr<KeyMaterial> signature;

  // Takes no lock itself: the reference it returns may be used only while the caller holds the
  // lock, as Fill and Get do.
  std::shared_ptr<KeyMaterial>& Slot(unsigned algorithm) { return algorithm == CALG_RSA_SIGN ? signature : exchange; }
  void Fill(const std::shared_ptr<KeyMaterial>& key) {
    std::lock_guard<std::mutex> hold(lock);
    // A key already in the slot is replaced, yet lives on while a handle or a running signature
    // still shares it.
    Slot(key->algorithm) = key;
  }
  std::shared_ptr<KeyMaterial> Get(unsigned key_kind) {
    std::lock_guard<std::mutex> hold(lock);
    // The pointer is returned by value, so the caller's key survives a later Fill. A kind other
    // than AT_SIGNATURE reads the exchange slot, which is why CryptSignHash checks the kind first.
    return Slot(key_kind == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX);
  }
};

// Named key containers, kept for the life of the process.
struct Containers {
  // Guards the map. The key sets inside have their own locks, as they are used long after the map
  // has been searched.
  std::mutex lock;
  std::map<std::string, std::shared_ptr<KeySlots>> sets;
};

Containers& NamedContainers() {
  static Containers containers;
  return containers;
}

// Null means that CryptGenKey uses the length the caller asked for.
std::atomic<RsaBitsHook> rsa_bits_hook{nullptr};

// Hands bytes to a caller's buffer: data null gives the size in *length, a
// buffer smaller than size ERROR_MORE_DATA with the size.
bool GiveBytes(const unsigned char* bytes, size_t size, unsigned char* data, uint32_t* length) {
  // The caller's room is read before the same variable is overwritten with the needed size. The
  // size is thus reported in each outcome: with room 10 for 20 bytes the call fails, and *length
  // says 20.
  const uint32_t room = *length;
  *length = static_cast<uint32_t>(size);
  if (!data) return true;
  if (room < size) return FailWithError(ERROR_MORE_DATA);
  std::memcpy(data, bytes, size);
  return true;
}

// RC4 over bytes in place, keyed with the key's secret followed by its salt.
bool Rc4(const KeyMaterial& key, unsigned char* bytes, size_t length) {
  const EVP_CIPHER* rc4 = CryptLibrary::Get().Rc4();
  if (!rc4) return FailWithError(NTE_BAD_ALGID);
  // The salt lengthens the key: a 5-byte secret with an 11-byte salt gives a 16-byte RC4 key.
  std::vector<unsigned char> material(key.secret);
  material.insert(material.end(), key.salt.begin(), key.salt.end());
  EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
  int written = 0;
  // The cipher is chosen first without a key, because the key length has to be set before the key
  // bytes are read. RC4 encrypts and decrypts alike, so direction 1 serves both, and a new context
  // starts the key stream afresh on each call.
  if (!context || !EVP_CipherInit_ex2(context.get(), rc4, nullptr, nullptr, 1, nullptr) ||
      !EVP_CIPHER_CTX_set_key_length(context.get(), static_cast<int>(material.size())) ||
      !EVP_CipherInit_ex2(context.get(), nullptr, material.data(), nullptr, 1, nullptr) ||
      !EVP_CipherUpdate(context.get(), bytes, &written, bytes, static_cast<int>(length))) {
    return FailWithError(NTE_FAIL);
  }
  return true;
}

}  // namespace

struct CryptProvider {
  // Shared with the named container and with hashes made from this provider. Two handles on one
  // container therefore see each other's keys.
  std::shared_ptr<KeySlots> slots;
};

struct CryptKeyHandle {
  // Shared with the provider's slot for RSA keys that have a private part, so destroying the
  // handle leaves the slot's key usable.
  std::shared_ptr<KeyMaterial> key;
};

struct CryptHashObject {
  unsigned algorithm = 0;
  size_t size = 0;
  EvpMdPtr md;
  EvpMdCtxPtr context;
  // The provider's slots, held here so that CryptSignHash finds the key without a provider handle,
  // even after the provider is released.
  std::shared_ptr<KeySlots> slots;
  // Set by Finish or by CryptSetHashParam. From then on value is the result and CryptHashData
  // refuses more data.
  bool finished = false;
  std::vector<unsigned char> value;

  // Takes the value once; the hash then accepts no more data.
  bool Finish() {
    if (finished) return true;
    // Without a digest there is nothing to compute, so a value has to be set before the hash is
    // used.
    if (!md) return FailWithError(NTE_BAD_HASH_STATE);
    // This size is the member, the algorithm's length; the local of the same name begins on the
    // next line and just receives OpenSSL's count.
    value.resize(size);
    unsigned size = 0;
    if (!EVP_DigestFinal_ex(context.get(), value.data(), &size)) return FailWithError(NTE_FAIL);
    finished = true;
    return true;
  }
};

namespace {

KeyMaterial* Rc4Key(CryptKeyHandle* handle) {
  // Null stands for both a missing handle and a key that is not RC4, so callers need one check.
  return handle && handle->key->algorithm == CALG_RC4 ? handle->key.get() : nullptr;
}

HCRYPTKEY NewKeyHandle(std::shared_ptr<KeyMaterial> key) { return new CryptKeyHandle{std::move(key)}; }

}  // namespace

bool CryptAcquireContext(HCRYPTPROV* provider, const char* container, const char* provider_name, unsigned type,
                         unsigned flags) {
  if (!provider) return FailWithError(ERROR_INVALID_PARAMETER);
  if (provider_name && std::strcmp(provider_name, MS_ENHANCED_PROV) != 0) return FailWithError(NTE_KEYSET_NOT_DEF);
  if (type != PROV_RSA_FULL) return FailWithError(NTE_PROV_TYPE_NOT_DEF);
  if (flags & ~kAcquireFlags) return FailWithError(NTE_BAD_FLAGS);
  // Checked before a handle exists, so the calls that take a provider can count on a library
  // context.
  if (!CryptLibrary::Get().Context()) return FailWithError(NTE_FAIL);
  std::shared_ptr<KeySlots> slots;
  // Compared with the whole constant, so that a value of several bits counts just when all of them
  // are set. These slots are new and in no container, and they vanish with their last user.
  if ((flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT) {
    slots = std::make_shared<KeySlots>();
  } else {
    Containers& containers = NamedContainers();
    std::lock_guard<std::mutex> hold(containers.lock);
    // The lookup adds an empty entry for an unknown name, which is taken out again below if the
    // call fails. A null container and an empty name mean the same set.
    std::shared_ptr<KeySlots>& set = containers.sets[container ? container : ""];
    const bool create = (flags & CRYPT_NEWKEYSET) != 0;
    // Both failures in one test: creating a set that exists, or opening one that does not. For a
    // new name, a plain open gives NTE_BAD_KEYSET, CRYPT_NEWKEYSET then creates it, and
    // CRYPT_NEWKEYSET once more gives NTE_EXISTS.
    if (create == static_cast<bool>(set)) {
      if (!set) containers.sets.erase(container ? container : "");
      return FailWithError(create ? NTE_EXISTS : NTE_BAD_KEYSET);
    }
    if (create) set = std::make_shared<KeySlots>();
    slots = set;
  }
  *provider = new CryptProvider{std::move(slots)};
  return true;
}

bool CryptReleaseContext(HCRYPTPROV provider, unsigned) {
  if (!provider) return FailWithError(ERROR_INVALID_PARAMETER);
  // Just the handle's share of the slots goes; a named container keeps its keys for the next
  // CryptAcquireContext.
  delete provider;
  return true;
}

bool CryptGenRandom(HCRYPTPROV provider, uint32_t length, unsigned char* buffer) {
  if (!provider || (!buffer && length)) return FailWithError(ERROR_INVALID_PARAMETER);
  // A length of 0 succeeds without asking the generator, and the buffer may then be null.
  if (length && RAND_bytes_ex(CryptLibrary::Get().Context(), buffer, length, 0) != 1) return FailWithError(NTE_FAIL);
  return true;
}

bool CryptGenKey(HCRYPTPROV provider, unsigned algorithm, unsigned flags, HCRYPTKEY* key) {
  if (!provider || !key) return FailWithError(ERROR_INVALID_PARAMETER);
  unsigned rsa_algorithm = 0;
  // A key can be named by its slot or by its algorithm; both forms end as the algorithm, which
  // KeySlots uses to pick the slot.
  if (algorithm == AT_KEYEXCHANGE || algorithm == CALG_RSA_KEYX) rsa_algorithm = CALG_RSA_KEYX;
  if (algorithm == AT_SIGNATURE || algorithm == CALG_RSA_SIGN) rsa_algorithm = CALG_RSA_SIGN;
  if (!rsa_algorithm) return FailWithError(NTE_BAD_ALGID);
  // The upper 16 bits of the flags carry the key length: 0x08000000 asks for 2048 bits.
  unsigned bits = (flags >> 16) ? (flags >> 16) : kDefaultRsaBits;
  if (bits < kMinRsaBits || bits > kMaxRsaBits || bits % 8 != 0) return FailWithError(NTE_BAD_FLAGS);

  const RsaBitsHook hook = rsa_bits_hook.load();
  // The hook comes after the range check, so its answer is used unchecked, while a bad length from
  // the caller still fails as usual.
  if (hook) bits = hook(bits);
  auto material = std::make_shared<KeyMaterial>();
  // Lengths from 384 to 504 bits take this path, because OpenSSL refuses to make them.
  if (bits < kMinOpensslRsaBits) {
    if (const unsigned error = SmallRsaKey(CryptLibrary::Get().Context(), bits, &material->rsa)) {
      return FailWithError(error);
    }
  } else {
    EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(CryptLibrary::Get().Context(), "RSA", nullptr));
    EVP_PKEY* made = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), static_cast<int>(bits)) <= 0 ||
        EVP_PKEY_generate(context.get(), &made) <= 0) {
      return FailWithError(NTE_FAIL);
    }
    material->rsa.reset(made);
  }
  material->algorithm = rsa_algorithm;
  material->exportable = (flags & CRYPT_EXPORTABLE) != 0;
  material->has_private = true;
  // The new key takes the place of the slot's earlier one, and CryptSignHash will use it from now
  // on. Slot and handle share the same key.
  provider->slots->Fill(material);
  *key = NewKeyHandle(std::move(material));
  return true;
}

// Passing null brings back the lengths that callers ask for.
void SetRsaBitsForTest(RsaBitsHook hook) { rsa_bits_hook.store(hook); }

bool CryptDeriveKey(HCRYPTPROV provider, unsigned algorithm, HCRYPTHASH hash, unsigned flags, HCRYPTKEY* key) {
  if (!provider || !hash || !key) return FailWithError(ERROR_INVALID_PARAMETER);
  if (algorithm != CALG_RC4) return FailWithError(NTE_BAD_ALGID);
  const unsigned bits = (flags >> 16) ? (flags >> 16) : kDefaultRc4Bits;
  if (bits < kMinRc4Bits || bits > kDefaultRc4Bits || bits % 8 != 0) return FailWithError(NTE_BAD_FLAGS);
  // This closes the hash: CryptHashData refuses further data, but the value can still be read or
  // used for another key.
  if (!hash->Finish()) return false;
  // A 128-bit key needs 16 bytes, which MD5 gives exactly; of SHA-1's 20 bytes the first 16 are
  // used.
  if (hash->value.size() < bits / 8) return FailWithError(NTE_BAD_FLAGS);
  auto material = std::make_shared<KeyMaterial>();
  material->algorithm = CALG_RC4;
  material->exportable = (flags & CRYPT_EXPORTABLE) != 0;
  material->secret.assign(hash->value.begin(), hash->value.begin() + bits / 8);
  *key = NewKeyHandle(std::move(material));
  return true;
}

bool CryptDestroyKey(HCRYPTKEY key) {
  if (!key) return FailWithError(ERROR_INVALID_PARAMETER);
  delete key;
  return true;
}

bool CryptSetKeyParam(HCRYPTKEY key, unsigned param, const unsigned char* data, uint32_t length, unsigned) {
  if (!key || (!data && length)) return FailWithError(ERROR_INVALID_PARAMETER);
  // The salt is the one setting that can be changed.
  if (param != KP_SALT_EX) return FailWithError(NTE_BAD_TYPE);
  KeyMaterial* rc4 = Rc4Key(key);
  if (!rc4) return FailWithError(NTE_BAD_KEY);
  // Replaces an earlier salt instead of adding to it. Rc4 reads the salt on each call, so it must
  // be set before the key wraps or unwraps a blob.
  rc4->salt.assign(data, data + length);
  return true;
}

bool CryptImportKey(HCRYPTPROV provider, const unsigned char* data, uint32_t length, HCRYPTKEY unwrap_key,
                    unsigned flags, HCRYPTKEY* key) {
  if (!provider || !data || !key) return FailWithError(ERROR_INVALID_PARAMETER);
  // A copy, because decryption works in place and the caller's bytes are const.
  std::vector<unsigned char> blob(data, data + length);
  // The header is not encrypted, so the blob type can be read before decryption. For a public key
  // blob the unwrap key is ignored.
  if (unwrap_key && length > kBlobHeaderSize && blob[0] == PRIVATEKEYBLOB) {
    const KeyMaterial* rc4 = Rc4Key(unwrap_key);
    if (!rc4) return FailWithError(NTE_BAD_KEY);
    if (!Rc4(*rc4, blob.data() + kBlobHeaderSize, blob.size() - kBlobHeaderSize)) return false;
  }
  auto material = std::make_shared<KeyMaterial>();
  const unsigned error = RsaKeyFromBlob(CryptLibrary::Get().Context(), blob.data(), blob.size(), &material->rsa,
                                        &material->algorithm, &material->has_private);
  // Wiped before the error check, so the decrypted private key does not stay in memory on either
  // path.
  OPENSSL_cleanse(blob.data(), blob.size());
  if (error) return FailWithError(error);
  material->exportable = (flags & CRYPT_EXPORTABLE) != 0;
  // A public key gets a handle but no slot, so importing a partner's key to verify signatures does
  // not displace the provider's own signing key.
  if (material->has_private) provider->slots->Fill(material);
  *key = NewKeyHandle(std::move(material));
  return true;
}

bool CryptExportKey(HCRYPTKEY key, HCRYPTKEY exchange_key, unsigned blob_type, unsigned, unsigned char* data,
                    uint32_t* length) {
  if (!key || !length) return FailWithError(ERROR_INVALID_PARAMETER);
  const KeyMaterial& material = *key->key;
  // RC4 keys have no RSA part and cannot be exported.
  if (!material.rsa) return FailWithError(NTE_BAD_KEY);
  if (blob_type != PUBLICKEYBLOB && blob_type != PRIVATEKEYBLOB) return FailWithError(NTE_BAD_TYPE);
  const bool is_private = blob_type == PRIVATEKEYBLOB;
  // Decided before a blob is built. A private key leaves just when it was generated or imported
  // with CRYPT_EXPORTABLE.
  if (is_private && !(material.has_private && material.exportable)) return FailWithError(NTE_BAD_KEY_STATE);
  std::vector<unsigned char> blob;
  const unsigned error = RsaKeyToBlob(material.rsa.get(), material.algorithm, is_private, &blob);
  if (error) return FailWithError(error);
  if (exchange_key && is_private) {
    const KeyMaterial* rc4 = Rc4Key(exchange_key);
    if (!rc4) return FailWithError(NTE_BAD_KEY);
    // Encryption starts after the header, matching CryptImportKey, which reads the type there
    // first. RC4 keeps the length, so the size reported to a caller without a buffer also fits the
    // wrapped blob.
    if (!Rc4(*rc4, blob.data() + kBlobHeaderSize, blob.size() - kBlobHeaderSize)) return false;
  }
  const bool given = GiveBytes(blob.data(), blob.size(), data, length);
  OPENSSL_cleanse(blob.data(), blob.size());
  return given;
}

bool CryptCreateHash(HCRYPTPROV provider, unsigned algorithm, HCRYPTKEY key, unsigned, HCRYPTHASH* hash) {
  if (!provider || !hash) return FailWithError(ERROR_INVALID_PARAMETER);
  // Hashes keyed with a secret are not offered, so a key is an error and is not ignored.
  if (key) return FailWithError(NTE_BAD_KEY);
  const auto row = std::find_if(std::begin(kHashes), std::end(kHashes),
                                [&](const HashRow& r) { return r.algorithm == algorithm; });
  if (row == std::end(kHashes)) return FailWithError(NTE_BAD_ALGID);
  // Owned here until the release at the end, so a failed setup frees the object.
  auto object = std::make_unique<CryptHashObject>();
  object->algorithm = algorithm;
  object->size = row->size;
  if (row->name) {
    object->md.reset(EVP_MD_fetch(CryptLibrary::Get().Context(), row->name, nullptr));
    object->context.reset(EVP_MD_CTX_new());
    if (!object->md || !object->context || !EVP_DigestInit_ex2(object->context.get(), object->md.get(), nullptr)) {
      return FailWithError(NTE_FAIL);
    }
  }
  object->slots = provider->slots;
  *hash = object.release();
  return true;
}

bool CryptHashData(HCRYPTHASH hash, const unsigned char* data, uint32_t length, unsigned) {
  if (!hash || (!data && length)) return FailWithError(ERROR_INVALID_PARAMETER);
  // A hash without a digest takes a finished value through CryptSetHashParam instead.
  if (!hash->md) return FailWithError(NTE_BAD_ALGID);
  if (hash->finished) return FailWithError(NTE_BAD_HASH_STATE);
  if (length && !EVP_DigestUpdate(hash->context.get(), data, length)) return FailWithError(NTE_FAIL);
  return true;
}

bool CryptGetHashParam(HCRYPTHASH hash, unsigned param, unsigned char* data, uint32_t* length, unsigned) {
  if (!hash || !length) return FailWithError(ERROR_INVALID_PARAMETER);
  if (param == HP_HASHSIZE) {
    const auto size = static_cast<uint32_t>(hash->size);
    unsigned char bytes[sizeof size];
    // The size is handed over as 4 bytes in the machine's own order, as a caller reading it into a
    // 32-bit integer expects.
    std::memcpy(bytes, &size, sizeof size);
    return GiveBytes(bytes, sizeof bytes, data, length);
  }
  if (param != HP_HASHVAL) return FailWithError(NTE_BAD_TYPE);
  // Asking for the length alone does not finish the hash, so more data can still be added
  // afterwards.
  if (!data) return GiveBytes(nullptr, hash->size, nullptr, length);
  if (!hash->Finish()) return false;
  // If the buffer is too small the call fails, but the value is kept and a second call with enough
  // room gets it.
  return GiveBytes(hash->value.data(), hash->value.size(), data, length);
}

bool CryptSetHashParam(HCRYPTHASH hash, unsigned param, const unsigned char* data, unsigned) {
  if (!hash || !data) return FailWithError(ERROR_INVALID_PARAMETER);
  if (param != HP_HASHVAL) return FailWithError(NTE_BAD_TYPE);
  // There is no length argument: the caller must supply as many bytes as the algorithm's value
  // has, 20 for SHA-1.
  hash->value.assign(data, data + hash->size);
  hash->finished = true;
  return true;
}

bool CryptSignHash(HCRYPTHASH hash, unsigned key_kind, const char* description, unsigned flags,
                   unsigned char* signature, uint32_t* length) {
  if (!hash || !length || description || flags) return FailWithError(ERROR_INVALID_PARAMETER);
  if (key_kind != AT_KEYEXCHANGE && key_kind != AT_SIGNATURE) return FailWithError(NTE_BAD_ALGID);
  // The slot is read at signing time, so a key generated or imported after the hash was created is
  // the one used.
  const std::shared_ptr<KeyMaterial> key = hash->slots->Get(key_kind);
  if (!key) return FailWithError(NTE_NO_KEY);
  size_t size = static_cast<size_t>(EVP_PKEY_get_size(key->rsa.get()));
  const uint32_t room = *length;
  *length = static_cast<uint32_t>(size);
  // Both the size query and the check for room come before Finish, so neither closes the hash.
  if (!signature) return true;
  if (room < size) return FailWithError(ERROR_MORE_DATA);
  if (!hash->Finish()) return false;

  EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(CryptLibrary::Get().Context(), key->rsa.get(), nullptr));
  // With a digest set, OpenSSL puts the algorithm's identifier before the value inside the
  // padding. A hash without one, such as the 36-byte kind, is padded and signed as it stands.
  if (!context || EVP_PKEY_sign_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0 ||
      (hash->md && EVP_PKEY_CTX_set_signature_md(context.get(), hash->md.get()) <= 0) ||
      EVP_PKEY_sign(context.get(), signature, &size, hash->value.data(), hash->value.size()) <= 0) {
    return FailWithError(NTE_FAIL);
  }
  // OpenSSL writes the number with its highest byte first, CryptoAPI with its lowest byte first,
  // so the bytes are turned round in place.
  std::reverse(signature, signature + size);
  *length = static_cast<uint32_t>(size);
  return true;
}

bool CryptVerifySignature(HCRYPTHASH hash, const unsigned char* signature, uint32_t signature_length,
                          HCRYPTKEY public_key, const char* description, unsigned flags) {
  if (!hash || !signature || !public_key || description || flags) return FailWithError(ERROR_INVALID_PARAMETER);
  const KeyMaterial& key = *public_key->key;
  if (!key.rsa) return FailWithError(NTE_BAD_KEY);
  if (!hash->Finish()) return false;
  // Undoes the reversal of CryptSignHash in a copy, since the caller's signature is const.
  std::vector<unsigned char> big_endian(signature, signature + signature_length);
  std::reverse(big_endian.begin(), big_endian.end());
  EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(CryptLibrary::Get().Context(), key.rsa.get(), nullptr));
  if (!context || EVP_PKEY_verify_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0 ||
      (hash->md && EVP_PKEY_CTX_set_signature_md(context.get(), hash->md.get()) <= 0)) {
    return FailWithError(NTE_FAIL);
  }
  // OpenSSL gives 1 for a match, 0 for a mismatch and a negative number for some errors; anything
  // but 1 counts as a bad signature.
  if (EVP_PKEY_verify(context.get(), big_endian.data(), big_endian.size(), hash->value.data(), hash->value.size()) !=
      1) {
    return FailWithError(NTE_BAD_SIGNATURE);
  }
  return true;
}

bool CryptDestroyHash(HCRYPTHASH hash) {
  if (!hash) return FailWithError(ERROR_INVALID_PARAMETER);
  delete hash;
  return true;
}

bool CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, bool final, unsigned flags, unsigned char* data, uint32_t* length,
                  uint32_t buffer_length) {
  // One block is handled per call, so it has to be the final one, and hashing along the way is not
  // supported.
  if (!key || !length || hash || !final || flags) return FailWithError(ERROR_INVALID_PARAMETER);
  const KeyMaterial& material = *key->key;
  if (!material.rsa) return FailWithError(NTE_BAD_KEY);
  const auto key_size = static_cast<size_t>(EVP_PKEY_get_size(material.rsa.get()));
  // A 1024-bit key has 128 bytes, which leaves at most 117 for the text. The limit also applies
  // when just the size is asked for.
  if (*length + kRsaPaddingBytes > key_size) return FailWithError(NTE_BAD_LEN);
  if (!data) {
    *length = static_cast<uint32_t>(key_size);
    return true;
  }
  if (buffer_length < key_size) {
    *length = static_cast<uint32_t>(key_size);
    return FailWithError(ERROR_MORE_DATA);
  }
  // The result is longer than the text and has to be reversed, so it is built apart from data,
  // which holds the input until then.
  std::vector<unsigned char> cipher(key_size);
  size_t size = cipher.size();
  EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(CryptLibrary::Get().Context(), material.rsa.get(), nullptr));
  if (!context || EVP_PKEY_encrypt_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0 ||
      EVP_PKEY_encrypt(context.get(), cipher.data(), &size, data, *length) <= 0) {
    return FailWithError(NTE_FAIL);
  }
  // size is at most key_size, and buffer_length was checked against that, so the copy fits.
  std::reverse_copy(cipher.begin(), cipher.begin() + static_cast<std::ptrdiff_t>(size), data);
  *length = static_cast<uint32_t>(size);
  return true;
}

bool CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, bool final, unsigned flags, unsigned char* data, uint32_t* length) {
  if (!key || !length || !data || hash || !final || flags) return FailWithError(ERROR_INVALID_PARAMETER);
  const KeyMaterial& material = *key->key;
  if (!material.rsa) return FailWithError(NTE_BAD_KEY);
  if (!material.has_private) return FailWithError(NTE_NO_KEY);
  const auto key_size = static_cast<size_t>(EVP_PKEY_get_size(material.rsa.get()));
  // PKCS #1 ciphertext is as long as the key, so a shorter or longer input cannot be one block.
  if (*length != key_size) return FailWithError(NTE_BAD_DATA);
  std::vector<unsigned char> cipher(data, data + key_size);
  // CryptoAPI ciphertext comes lowest byte first, as CryptEncrypt writes it; OpenSSL wants the
  // highest first.
  std::reverse(cipher.begin(), cipher.end());
  std::vector<unsigned char> plain(key_size);
  size_t size = plain.size();
  EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(CryptLibrary::Get().Context(), material.rsa.get(), nullptr));
  if (!context || EVP_PKEY_decrypt_init(context.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0) {
    return FailWithError(NTE_FAIL);
  }
  // Failures here come from the ciphertext or a key that does not match, hence another error than
  // for the setup above.
  if (EVP_PKEY_decrypt(context.get(), plain.data(), &size, cipher.data(), cipher.size()) <= 0) {
    return FailWithError(NTE_BAD_DATA);
  }
  // The text is shorter than the block it came from, so it fits in the caller's buffer. It is not
  // reversed: just the encrypted number has a byte order.
  std::memcpy(data, plain.data(), size);
  OPENSSL_cleanse(plain.data(), plain.size());
  *length = static_cast<uint32_t>(size);
  return true;
}

}  // namespace platform
