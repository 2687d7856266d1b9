// CryptContext: the engine's open cryptographic provider, which hands out
// random bytes and keys and reads RSA key text blocks; and RaiseWinApiError,
// which turns a failed provider call into the coded error W020.
//
// Contexts, hashes (CryptHash) and keys (CryptKey) are counted objects held
// through refptr: each hash and key keeps its context alive.
#pragma once

#include <cstddef>

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "platform/crypt.h"

class CryptKey;

// Reads the thread's last error first, then throws W020 (a logged GFatalExc)
// with "location" = "file:line", "func" = the failed call and "error" = the
// error's text.
[[noreturn]] void RaiseWinApiError(const char* function_name, const char* source_file, int line);

class CryptContext : public RefBase_TS {
 public:
  // Pass phrases protect key texts with salts of these sizes.
  static constexpr size_t kDerivedSaltSize = 11;
  static constexpr size_t kMadeSaltSize = 32;
  // The largest key blob a key text may announce.
  static constexpr long kMaxKeyBlob = 65536;

  // The provider "Microsoft Enhanced Cryptographic Provider v1.0" for
  // verification only; with a container name, that container of the
  // machine's key sets, created when missing. W020 "CryptAcquireContext".
  explicit CryptContext(const char* container = nullptr);
  ~CryptContext() override;

  platform::HCRYPTPROV GetHandle() const { return provider_; }

  // length random bytes into buffer. W020 "CryptGenRandom".
  void GenRandom(size_t length, void* buffer);

  // A new exportable key of the algorithm (AT_KEYEXCHANGE, AT_SIGNATURE) and
  // size; it also becomes the context's key of that kind. W020 "CryptGenKey".
  refptr<CryptKey> GenKey(int bits, unsigned algorithm);

  // The Blowfish protection key of a pass phrase: SHA-256 of the salt
  // followed by the pass phrase's bytes, as a key without a provider handle
  // that carries the salt. Without a salt, kMadeSaltSize random bytes.
  refptr<CryptKey> MakeKey(const char* pass_phrase, const unsigned char* salt = nullptr, size_t salt_length = 0);

  // The RC4 protection key of a pass phrase: 40 bits derived from its SHA-1
  // hash without salt, then the salt set on it (without one,
  // kDerivedSaltSize random bytes). W020 names the failed call.
  refptr<CryptKey> DeriveKey(const char* pass_phrase, const unsigned char* salt = nullptr, size_t salt_length = 0);

  // The key of an RSA key text block (keytext.h), unprotected with the pass
  // phrase (null or empty: none) when the block has an "_enigma" of 11 or
  // 32 bytes. Null for a text without a complete block, data or a positive
  // "_length", a "_length" beyond the data or kMaxKeyBlob, or Base64 that
  // does not decode. A blob the provider refuses raises W025 when
  // throw_on_failure, else gives null.
  refptr<CryptKey> ImportKeyText(const char* text, const char* pass_phrase, bool throw_on_failure);

 private:
  platform::HCRYPTPROV provider_ = nullptr;
  GStr container_;
};
