// The engine's cryptographic provider: random bytes, keys, pass-phrase
// protection keys and the reading of RSA key text blocks.
#include "common/base/cryptcontext.h"

#include <cstring>

#include "common/base/blowfish.h"
#include "common/base/codecs.h"
#include "common/base/crypthash.h"
#include "common/base/cryptkey.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/keytext.h"
#include "common/base/sha256.h"
#include "common/base/sysutil.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

// Opens a provider context and uses it to draw random bytes and to generate, derive and import
// keys. A pass phrase becomes a protection key in one of two ways: DeriveKey makes an RC4 key
// inside the provider, MakeKey a Blowfish key whose bytes the engine holds itself. ImportKeyText
// tells them apart by the size of the stored salt, removes the protection and hands the blob to
// the provider. Failed provider calls end in RaiseWinApiError, except a refused import.
constexpr char kCryptcontextSource[] = "cryptcontext.cpp";
constexpr unsigned kDerivedKeyBits = 40;

// The largest number of bytes Base64 text of length characters decodes to.
size_t DecodedBound(size_t length) { return length / 4 * 3 + 3; }

// Decodes Base64 text into bytes; false when it does not decode.
bool DecodeAll(const GStr& text, std::vector<unsigned char>* bytes) {
  // Base64Decode needs its buffer sized beforehand, so the vector starts at an upper bound and
  // shrinks to the real size. An 11-byte salt is 16 characters of Base64: 15 bytes are reserved
  // and 11 kept. Empty text succeeds with no bytes.
  bytes->assign(DecodedBound(text.GetLength()), 0);
  size_t size = bytes->size();
  if (!Base64Decode(text.view(), bytes->data(), &size)) return false;
  bytes->resize(size);
  return true;
}

// Raises W025 for a key blob the provider refused.
[[noreturn]] void ThrowInvalidKey() {
  refptr<GErrMsg> message = new GErrMsg('W', 25);
  message->SetParam("func", "CryptImportKey");
  throw new GFuncExc(message.get());
}

}  // namespace

void RaiseWinApiError(const char* function_name, const char* source_file, int line) {
  // The error is read before anything else, because building the message could make calls that
  // replace it.
  const unsigned error = platform::GetLastError();
  refptr<GErrMsg> message = new GErrMsg('W', 20, nullptr, GStr::Printf("%s:%d", source_file, line).c_str());
  message->SetParam("func", function_name);
  message->SetParam("error", Win32ErrorText(error));
  throw new GFatalExc(message.get(), true);
}

CryptContext::CryptContext(const char* container) : container_(container ? container : "") {
  using namespace platform;
  bool acquired;
  if (container_.IsEmpty()) {
    acquired = CryptAcquireContext(&provider_, nullptr, MS_ENHANCED_PROV, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT);
  } else {
    acquired = CryptAcquireContext(&provider_, container_.c_str(), MS_ENHANCED_PROV, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET);
    // Only a missing container is created. Any other failure keeps its last error for the report
    // below, and a failed creation reports its own.
    if (!acquired && GetLastError() == NTE_BAD_KEYSET) {
      acquired = CryptAcquireContext(&provider_, container_.c_str(), MS_ENHANCED_PROV, PROV_RSA_FULL,
                                     CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET);
    }
  }
  if (!acquired) RaiseWinApiError("CryptAcquireContext", kCryptcontextSource, __LINE__);
}

CryptContext::~CryptContext() { platform::CryptReleaseContext(provider_, 0); }

void CryptContext::GenRandom(size_t length, void* buffer) {
  if (!platform::CryptGenRandom(provider_, static_cast<uint32_t>(length), static_cast<unsigned char*>(buffer))) {
    RaiseWinApiError("CryptGenRandom", kCryptcontextSource, __LINE__);
  }
}

refptr<CryptKey> CryptContext::GenKey(int bits, unsigned algorithm) {
  platform::HCRYPTKEY key = nullptr;
  // The upper 16 bits of the flags carry the key size: 2048 bits give 0x08000000.
  const unsigned flags = (static_cast<unsigned>(bits) << 16) | platform::CRYPT_EXPORTABLE;
  if (!platform::CryptGenKey(provider_, algorithm, flags, &key)) RaiseWinApiError("CryptGenKey", kCryptcontextSource, __LINE__);
  return new CryptKey(this, key);
}

refptr<CryptKey> CryptContext::MakeKey(const char* pass_phrase, const unsigned char* salt, size_t salt_length) {
  unsigned char drawn[kMadeSaltSize];
  if (!salt) {
    GenRandom(sizeof drawn, drawn);
    salt = drawn;
    salt_length = sizeof drawn;
  }
  SHA256 digest;
  // Salt first, then pass phrase: the order is part of the stored format, since ImportKeyText must
  // rebuild the same key from the block's salt. The 32-byte digest is the whole key.
  digest.Update(salt, static_cast<long>(salt_length));
  digest.Update(pass_phrase, static_cast<long>(std::strlen(pass_phrase)));
  refptr<CryptKey> key = CryptKey::CryptKeyFromBlob(this, digest.Digest(), 32);
  key->SetSalt(salt, salt_length);
  return key;
}

refptr<CryptKey> CryptContext::DeriveKey(const char* pass_phrase, const unsigned char* salt, size_t salt_length) {
  platform::HCRYPTKEY handle = nullptr;
  {
    // The inner block drops the hash as soon as the key is derived from it; the key does not need
    // it afterwards.
    refptr<CryptHash> hash = new CryptHash(this, platform::CALG_SHA1);
    hash->HashData(pass_phrase, std::strlen(pass_phrase));
    // CRYPT_NO_SALT keeps the provider from adding a salt of its own; the one that counts is set
    // below. The 40 key bits sit in the upper half of the flags, as 0x280000.
    if (!platform::CryptDeriveKey(provider_, platform::CALG_RC4, hash->GetHandle(),
                                  (kDerivedKeyBits << 16) | platform::CRYPT_NO_SALT, &handle)) {
      RaiseWinApiError("CryptDeriveKey", kCryptcontextSource, __LINE__);
    }
  }
  refptr<CryptKey> key = new CryptKey(this, handle);
  unsigned char drawn[kDerivedSaltSize];
  if (!salt) {
    GenRandom(sizeof drawn, drawn);
    salt = drawn;
    salt_length = sizeof drawn;
  }
  key->SetSalt(salt, salt_length);
  return key;
}

// throw_on_failure governs only the final import. Malformed text gives null either way, and a
// failed DeriveKey raises W020 either way.
refptr<CryptKey> CryptContext::ImportKeyText(const char* text, const char* pass_phrase, bool throw_on_failure) {
  const KeyTextBlock block = ReadKeyText(text ? text : "");
  // The announced length is bounded by the data that could hold it, so a
  // hostile number allocates nothing large.
  if (block.length < 1 || block.open || block.data.IsEmpty() || block.length > kMaxKeyBlob ||
      static_cast<size_t>(block.length) > block.data.GetLength()) {
    return nullptr;
  }
  std::vector<unsigned char> enigma;
  if (!DecodeAll(block.enigma, &enigma)) return nullptr;

  refptr<CryptKey> protection;
  if (pass_phrase && *pass_phrase) {
    // The two sizes differ, so at most one key is made. With any other salt size, or none,
    // protection stays null and the blob is imported as it stands, even when a pass phrase was
    // given.
    if (enigma.size() == kDerivedSaltSize) protection = DeriveKey(pass_phrase, enigma.data(), enigma.size());
    if (enigma.size() == kMadeSaltSize) protection = MakeKey(pass_phrase, enigma.data(), enigma.size());
  }

  // Zero-filled, so that data shorter than the length leaves no stale bytes.
  const auto length = static_cast<size_t>(block.length);
  std::vector<unsigned char> blob(Blowfish::PaddedLength(length), 0);
  size_t decoded = blob.size();
  if (!Base64Decode(block.data.view(), blob.data(), &decoded)) return nullptr;
  // A protection key without a provider handle came from MakeKey, so the blob is decrypted here,
  // in place and over its full padded size. A key from DeriveKey has a handle, and the provider
  // decrypts with it during the import.
  if (protection && !protection->GetHandle()) {
    Blowfish cipher;
    cipher.SetKey(protection->GetBlob().data(), protection->GetBlob().size());
    cipher.Decrypt(blob.data(), blob.data(), blob.size());
  }

  platform::HCRYPTKEY key = nullptr;
  // The announced length is passed, not the blob's size, which may include cipher padding.
  if (!platform::CryptImportKey(provider_, blob.data(), static_cast<uint32_t>(length),
                                protection ? protection->GetHandle() : nullptr, 0, &key)) {
    if (throw_on_failure) ThrowInvalidKey();
    return nullptr;
  }
  return new CryptKey(this, key);
}
