// CryptHash: a hash object of a CryptContext's provider, created, fed, then
// read or signed once. It keeps its context alive.
#pragma once

#include <cstddef>

#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "platform/crypt.h"

class CryptContext;

class CryptHash : public RefBase_TS {
 public:
  // A hash of the algorithm identifier (CALG_MD5, CALG_SHA1, ...) on the
  // context. W020 "CryptCreateHash".
  CryptHash(CryptContext* context, unsigned algorithm);
  // Destroys the hash, then drops the context.
  ~CryptHash() override;

  platform::HCRYPTHASH GetHandle() const { return hash_; }

  // Adds bytes. W020 "CryptHashData".
  void HashData(const void* data, size_t length);
  // The hash size in bytes. W020 "CryptGetHashParam(HP_HASHSIZE)".
  int GetSize();
  // The hash value as lower-case hexadecimal ("%02x" per byte). W020 names
  // the failed parameter read.
  GStr GetValue();
  // Sets the hash value to the first GetSize() bytes of value. W020
  // "CryptSetHashParam(HP_HASHVAL)".
  void SetValue(const unsigned char* value);
  // The signature of the hash by the context's signature key, in Base64
  // with CRLF after every 72 characters; a signature beyond the first
  // 1024-byte buffer is made again in one of the size asked for. W020
  // "CryptSignHash".
  GStr Sign();

 private:
  refptr<CryptContext> context_;
  platform::HCRYPTHASH hash_ = nullptr;
};
