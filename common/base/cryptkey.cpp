// Keys of the engine's cryptographic provider and their RSA key text export.
#include "common/base/cryptkey.h"

#include <algorithm>

#include "common/base/blowfish.h"
#include "common/base/codecs.h"
#include "common/base/cryptcontext.h"
#include "common/base/keytext.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"

namespace {

// Exports keys as binary blobs and as a Base64 text block. A key with a provider handle has the
// provider write its blob; a key without one copies out its stored bytes. ExportText derives an
// optional protection key through the context, passes it to Export, then writes length, salt and
// blob. Both ways of exporting fill the member buffer export_, so each export overwrites the bytes
// of the one before.
constexpr char kCryptkeySource[] = "cryptkey.cpp";
// The size of the first export buffer.
constexpr size_t kFirstExportSize = 2048;

}  // namespace

CryptKey::CryptKey(CryptContext* context, platform::HCRYPTKEY key) : CryptKey(context, key, {}) {}

CryptKey::CryptKey(CryptContext* context, platform::HCRYPTKEY key, std::vector<unsigned char> stored)
    : context_(context), key_(key), stored_(std::move(stored)) {}

CryptKey* CryptKey::CryptKeyFromBlob(CryptContext* context, const void* bytes, size_t length) {
  const auto* first = static_cast<const unsigned char*>(bytes);
  return new CryptKey(context, nullptr, std::vector<unsigned char>(first, first + length));
}

CryptKey::~CryptKey() {
  if (key_) platform::CryptDestroyKey(key_);
}

void CryptKey::SetSalt(const void* bytes, size_t length) {
  const auto* first = static_cast<const unsigned char*>(bytes);
  // Kept for keys without a handle too, because ExportText writes the protection key's salt from
  // here.
  salt_.assign(first, first + length);
  if (key_ && !platform::CryptSetKeyParam(key_, platform::KP_SALT_EX, salt_.data(), static_cast<uint32_t>(length), 0)) {
    RaiseWinApiError("CryptSetKeyParam(KP_SALT_EX)", kCryptkeySource, __LINE__);
  }
}

const unsigned char* CryptKey::Export(unsigned blob_type, size_t* length, CryptKey* protection) {
  if (key_) {
    // Null also for a protection key without a handle: the provider then writes the blob in the
    // clear and the Blowfish step below enciphers it.
    platform::HCRYPTKEY exchange = protection ? protection->GetHandle() : nullptr;
    export_.assign(std::max(export_.size(), kFirstExportSize), 0);
    auto size = static_cast<uint32_t>(export_.size());
    bool exported = platform::CryptExportKey(key_, exchange, blob_type, 0, export_.data(), &size);
    // The provider has now put the needed size into size. The new buffer is rounded up to whole
    // Blowfish blocks, so 2050 bytes get 2056 and enciphering in place has room.
    if (!exported && platform::GetLastError() == platform::ERROR_MORE_DATA) {
      export_.assign(Blowfish::PaddedLength(size), 0);
      exported = platform::CryptExportKey(key_, exchange, blob_type, 0, export_.data(), &size);
    }
    if (!exported) RaiseWinApiError("CryptExportKey", kCryptkeySource, __LINE__);
    *length = size;
  } else {
    export_.assign(Blowfish::PaddedLength(stored_.size()), 0);
    std::copy(stored_.begin(), stored_.end(), export_.begin());
    *length = stored_.size();
  }
  if (protection && !protection->GetHandle()) {
    // Whole blocks, zero-padded: the buffer holds PaddedLength(*length) bytes.
    export_.resize(std::max(export_.size(), Blowfish::PaddedLength(*length)), 0);
    std::fill(export_.begin() + static_cast<long>(*length), export_.end(), 0);
    Blowfish cipher;
    cipher.SetKey(protection->GetBlob().data(), protection->GetBlob().size());
    cipher.Encrypt(export_.data(), export_.data(), *length);
  }
  return export_.data();
}

GStr CryptKey::ExportText(bool private_key, const char* pass_phrase) {
  refptr<CryptKey> protection;
  if (pass_phrase && *pass_phrase) protection = context_->MakeKey(pass_phrase);
  size_t length = 0;
  // blob points into export_, so this key must not be exported again before the Base64 text is
  // built.
  const unsigned char* blob = Export(private_key ? platform::PRIVATEKEYBLOB : platform::PUBLICKEYBLOB, &length, protection.get());
  GStr text = kKeyTextStart;
  text.AppendFormat("\n_length=%d\n", static_cast<int>(length));
  if (protection) {
    text += "_enigma=";
    text += Base64Encode(protection->GetSalt().data(), protection->GetSalt().size(), false);
    text += "\n";
  }
  // A protected blob travels in whole blocks, so that its last one can be
  // deciphered; "_length" keeps the blob's own size.
  text += Base64Encode(blob, protection ? Blowfish::PaddedLength(length) : length, true);
  text += "\n";
  text += kKeyTextEnd;
  text += "\n";
  return text;
}
