// CryptKey: a counted, mutex-guarded key of a CryptContext: either a
// provider key handle, or stored key bytes without a handle (the Blowfish
// key of a pass phrase). It keeps its context alive and may carry a salt.
#pragma once

#include <cstddef>
#include <vector>

#include "common/base/gstr.h"
#include "common/base/locks.h"
#include "common/base/refptr.h"
#include "platform/crypt.h"

class CryptContext;

class CryptKey : public RefBase_TS, public GSync {
 public:
  // Takes over the provider key handle.
  CryptKey(CryptContext* context, platform::HCRYPTKEY key);
  // A key held as a copy of length stored bytes, without a handle.
  static CryptKey* CryptKeyFromBlob(CryptContext* context, const void* bytes, size_t length);
  // Destroys the handle, then drops the context.
  ~CryptKey() override;

  platform::HCRYPTKEY GetHandle() const { return key_; }

  // Keeps a copy of the salt and, with a handle, sets it on the key
  // (KP_SALT_EX). W020 "CryptSetKeyParam(KP_SALT_EX)".
  void SetSalt(const void* bytes, size_t length);
  const std::vector<unsigned char>& GetSalt() const { return salt_; }

  // The stored bytes (empty for a key with a handle).
  const std::vector<unsigned char>& GetBlob() const { return stored_; }

  // The key blob (PUBLICKEYBLOB or PRIVATEKEYBLOB), or the stored bytes of a
  // key without a handle; *length receives its size. A protection key with
  // a handle wraps it in the export, one without enciphers it afterwards
  // with Blowfish under its stored bytes, in whole blocks. The bytes stay
  // valid until the next export. W020 "CryptExportKey".
  const unsigned char* Export(unsigned blob_type, size_t* length, CryptKey* protection = nullptr);

  // The RSA key text block (keytext.h) of the public or private key; with a
  // non-empty pass phrase the blob is protected by a key of MakeKey with a
  // fresh salt, written as "_enigma", and carried in whole Blowfish blocks.
  GStr ExportText(bool private_key, const char* pass_phrase);

 private:
  CryptKey(CryptContext* context, platform::HCRYPTKEY key, std::vector<unsigned char> stored);

  refptr<CryptContext> context_;
  platform::HCRYPTKEY key_ = nullptr;
  std::vector<unsigned char> salt_;
  std::vector<unsigned char> export_;
  std::vector<unsigned char> stored_;
};
