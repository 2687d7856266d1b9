// Hash objects of the engine's cryptographic provider.
#include "common/base/crypthash.h"

#include <vector>

#include "common/base/byteorder.h"
#include "common/base/codecs.h"
#include "common/base/cryptcontext.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

// Wraps one provider hash from creation to destruction. HashData feeds it, and GetValue or Sign
// completes it, after which the provider accepts no more data. SetValue instead loads a finished
// digest, so that Sign can work on a value computed elsewhere.
constexpr char kCrypthashSource[] = "crypthash.cpp";
// The size of the first signature buffer.
constexpr uint32_t kFirstSignatureSize = 1024;

}  // namespace

CryptHash::CryptHash(CryptContext* context, unsigned algorithm) : context_(context) {
  if (!platform::CryptCreateHash(context_->GetHandle(), algorithm, nullptr, 0, &hash_)) {
    RaiseWinApiError("CryptCreateHash", kCrypthashSource, __LINE__);
  }
}

// The hash is destroyed before the members go, so the context it belongs to is still held at this
// point.
CryptHash::~CryptHash() { platform::CryptDestroyHash(hash_); }

void CryptHash::HashData(const void* data, size_t length) {
  if (!platform::CryptHashData(hash_, static_cast<const unsigned char*>(data), static_cast<uint32_t>(length), 0)) {
    RaiseWinApiError("CryptHashData", kCrypthashSource, __LINE__);
  }
}

int CryptHash::GetSize() {
  uint32_t size = 0;
  uint32_t length = sizeof size;
  if (!platform::CryptGetHashParam(hash_, platform::HP_HASHSIZE, reinterpret_cast<unsigned char*>(&size), &length, 0)) {
    RaiseWinApiError("CryptGetHashParam(HP_HASHSIZE)", kCrypthashSource, __LINE__);
  }
  return static_cast<int>(size);
}

GStr CryptHash::GetValue() {
  // The buffer is sized from the algorithm's own hash size, so the code serves any algorithm:
  // SHA-1 gives 20 bytes and 40 digits.
  std::vector<unsigned char> value(static_cast<size_t>(GetSize()));
  auto length = static_cast<uint32_t>(value.size());
  if (!platform::CryptGetHashParam(hash_, platform::HP_HASHVAL, value.data(), &length, 0)) {
    RaiseWinApiError("CryptGetHashParam(HP_HASHVAL)", kCrypthashSource, __LINE__);
  }
  GStr text;
  for (uint32_t i = 0; i < length; ++i) {
    text += kHexDigits[value[i] >> 4];
    text += kHexDigits[value[i] & 15];
  }
  return text;
}

void CryptHash::SetValue(const unsigned char* value) {
  // No length is passed: the provider reads as many bytes as the algorithm's hash has, and value
  // must hold at least that many.
  if (!platform::CryptSetHashParam(hash_, platform::HP_HASHVAL, value, 0)) {
    RaiseWinApiError("CryptSetHashParam(HP_HASHVAL)", kCrypthashSource, __LINE__);
  }
}

GStr CryptHash::Sign() {
  std::vector<unsigned char> signature(kFirstSignatureSize);
  auto length = static_cast<uint32_t>(signature.size());
  bool done = platform::CryptSignHash(hash_, platform::AT_SIGNATURE, nullptr, 0, signature.data(), &length);
  // When the buffer is too small, the provider stores the needed size in length, so one retry is
  // enough. Other errors go straight to the report.
  if (!done && platform::GetLastError() == platform::ERROR_MORE_DATA) {
    signature.resize(length);
    done = platform::CryptSignHash(hash_, platform::AT_SIGNATURE, nullptr, 0, signature.data(), &length);
  }
  if (!done) RaiseWinApiError("CryptSignHash", kCrypthashSource, __LINE__);
  // Only the length bytes written are encoded, not the whole buffer. A 256-byte signature gives
  // 344 characters plus four line breaks, 352 in all.
  return Base64Encode(signature.data(), length, true);
}
