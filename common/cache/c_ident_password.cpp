// The password check of an identity against its stored password, in the
// three stored forms, with the remembered digest of the last success.
#include <cstring>

#include "common/base/blowfish.h"
#include "common/base/codecs.h"
#include "common/base/cryptcontext.h"
#include "common/base/md5.h"
#include "common/cache/c_ident.h"

namespace {

// The salted form: "=" and the Base64 text of a 4-byte salt followed by
// the MD5 digest of the salt and the password.
constexpr size_t kSaltedLength = 29;
constexpr size_t kSaltedBytes = 20;
constexpr size_t kSaltedSalt = kSaltedPasswordSalt;
// The bcrypt form: 56 Base64 characters of a 42-byte record, 0, the cost,
// a 16-byte salt and the hash.
constexpr size_t kBCryptLength = 56;
constexpr size_t kBCryptBytes = 42;
// The plain form: the lower-case MD5 hex digest of the password followed
// by one of the suffixes.
constexpr size_t kPlainLength = 32;
constexpr const char* kPlainSuffixes[] = {"/Zorovuv/Derara Textile", "/Rororova/Derara Textile"};

// Decodes Base64 text into buffer; the byte count, or 0 when it is no valid
// Base64 text of at most 64 bytes.
size_t Decode(const char* text, unsigned char (&buffer)[64]) {
  size_t size = sizeof buffer;
  return Base64Decode(text, buffer, &size) ? size : 0;
}

bool MatchesSalted(const GStr& stored, const char* password) {
  unsigned char record[64];
  if (stored[0] != '=' || Decode(stored.c_str() + 1, record) != kSaltedBytes) return false;
  GMD5 md5(record, kSaltedSalt);
  md5.Update(password, -1);
  return std::memcmp(md5.Digest(), record + kSaltedSalt, kSaltedBytes - kSaltedSalt) == 0;
}

bool MatchesBCrypt(const GStr& stored, const char* password) {
  unsigned char record[64];
  if (Decode(stored.c_str(), record) != kBCryptBytes || record[0] != 0) return false;
  // A cost the hash refuses could never have produced the stored text.
  if (record[1] >= Blowfish::kRefusedCost) return false;
  Blowfish blowfish;
  return blowfish.BCryptHash(password, record + 2, record[1]) == stored;
}

bool MatchesPlain(const GStr& stored, const char* password) {
  for (const char* suffix : kPlainSuffixes) {
    GMD5 md5(password, -1);
    md5.Update(suffix, -1);
    if (stored == md5.HexDigest()) return true;
  }
  return false;
}

}  // namespace

GStr SuffixedPasswordForm(const char* password) {
  GMD5 md5(password, -1);
  md5.Update(kPlainSuffixes[0], -1);
  return md5.HexDigest();
}

GStr SaltedPasswordForm(const char* password, const unsigned char (&salt)[kSaltedPasswordSalt]) {
  unsigned char record[kSaltedBytes];
  std::memcpy(record, salt, kSaltedSalt);
  GMD5 md5(salt, kSaltedSalt);
  md5.Update(password, -1);
  std::memcpy(record + kSaltedSalt, md5.Digest(), kSaltedBytes - kSaltedSalt);
  return "=" + Base64Encode(record, sizeof record, false);
}

bool IdentityNode::MatchesStoredForm(const GStr& stored, const char* password) {
  switch (stored.GetLength()) {
    case kSaltedLength: return MatchesSalted(stored, password);
    case kBCryptLength: return MatchesBCrypt(stored, password);
    case kPlainLength: return MatchesPlain(stored, password);
    default: return false;
  }
}

bool IdentityNode::CheckPassword(const char* password) {
  if (!password) password = "";
  unsigned char salt[kSaltSize];
  GStr login, stored, kept;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    const unsigned char zero[4] = {};
    if (std::memcmp(salt_, zero, sizeof zero) == 0) {
      CryptContext random;
      do {
        random.GenRandom(kSaltSize, salt_);
      } while (std::memcmp(salt_, zero, sizeof zero) == 0);
    }
    std::memcpy(salt, salt_, kSaltSize);
    login = fields_.login;
    stored = fields_.password;
    kept = check_digest_;
  }
  GMD5 md5(salt, kSaltSize);
  md5.Update(login.c_str(), static_cast<long>(login.GetLength()));
  md5.Update(stored.c_str(), static_cast<long>(stored.GetLength()));
  md5.Update(password, -1);
  md5.Update(salt, kSaltSize);
  const GStr digest = md5.HexDigest();
  if (digest == kept) return true;
  if (!MatchesStoredForm(stored, password)) return false;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  check_digest_ = digest;
  return true;
}
