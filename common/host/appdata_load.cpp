// The engine object's application data file: the checksum check and the
// load into the object cache.
#include <algorithm>
#include <cstring>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/md5.h"
#include "common/base/tracer.h"
#include "common/cache/cache.h"
#include "common/cache/wadkeys.h"
#include "common/host/global.h"
#include "common/host/settings.h"
#include "platform/descriptors.h"
#include "platform/lasterror.h"

namespace {

// The checksum is taken in pieces of at most this size.
constexpr size_t kChecksumPiece = 1024;

}  // namespace

// Hashes the salt and then the file up to its trailing checksum, and compares the result as hex
// text with that trailer. digest is emptied first and filled on a match alone, so after any
// failure it is empty.
bool GGlobal::CheckAppData(GStr* digest) const {
  if (digest) digest->Empty();
  unsigned error = 0;
  const platform::UniqueFd fd = platform::OpenForReading(_datafile.c_str(), &error);
  if (fd.get() < 0) return false;
  GMD5 md5(kWadChecksumSalt, static_cast<long>(kWadChecksumSaltLength));
  // The last kWadChecksumLength bytes read are held back: they are the
  // stored checksum unless more follow.
  char window[kChecksumPiece + kWadChecksumLength];
  size_t held = 0;
  for (;;) {
    const long got = platform::ReadSome(fd.get(), window + held, kChecksumPiece);
    if (got < 0) return false;
    if (got == 0) break;
    const size_t total = held + static_cast<size_t>(got);
    // With a checksum of 32 bytes, a first read of 1024 hashes 992 and holds 32; a next read of 10
    // makes 42, hashes 10 and again holds 32.
    held = std::min(total, kWadChecksumLength);
    // Nothing lies before the possible checksum yet, so the next read simply appends to the
    // window.
    if (total == held) continue;
    md5.Update(window, static_cast<long>(total - held));
    // The source and target may overlap after a short read, which memmove allows and memcpy does
    // not.
    std::memmove(window, window + total - held, held);
  }
  const char* computed = md5.HexDigest();
  // A file shorter than the checksum, even an empty one, fails here because the lengths differ.
  if (std::string_view(computed) != std::string_view(window, held)) return false;
  if (digest) *digest = computed;
  return true;
}

void GGlobal::LoadAppData() {
  if (_datafile.IsEmpty()) return;
  GTraceScope trace(ThreadTracer(), "GGlobal::LoadAppData");
  unsigned error = 0;
  const platform::UniqueFd fd = platform::OpenForReading(_datafile.c_str(), &error);
  if (fd.get() < 0) ThrowMissingDataFile(_datafile, GStr(platform::ErrorText(error)));
  trace.Printf("Checking MD5 hash of file %s", _datafile.c_str());
  GStr digest;
  if (!CheckAppData(&digest)) ThrowFileError("MD5 checksum failed!");
  // CheckAppData read through a descriptor of its own, so fd still stands at the start of the
  // file.
  GetCache()->Read(fd.get(), *this);
  _wad_info += "Checksum: ";
  _wad_info += digest;
  if (_wad_values && _wad_values->Type() == ZEN_LIST) _wad_values->ListAdd(*ZenItem::String(digest), "hash", true);
}

void GGlobal::SetErrorObject(const refptr<GCErrors>& errors) {
  _errors = errors;
  _error_texts = errors.get();
  _have_errors.store(errors.get() != nullptr, std::memory_order_relaxed);
}

void GGlobal::SetTranslationObject(const refptr<GCTranslation>& translations) {
  {
    std::lock_guard<std::mutex> hold(translations_lock_);
    _translations = translations;
  }
  SetHaveTranslations(translations.get() != nullptr);
}

// The reference is copied under the lock, so a concurrent SetComponents cannot release the object
// before the caller holds it.
refptr<GCComponents> GGlobal::GetComponents() const {
  std::lock_guard<std::mutex> hold(components_lock_);
  return components_;
}

void GGlobal::SetComponents(const refptr<GCComponents>& components) {
  std::lock_guard<std::mutex> hold(components_lock_);
  components_ = components;
}

refptr<GCTranslation> GGlobal::GetTranslations() {
  refptr<GCTranslation> translations;
  {
    std::lock_guard<std::mutex> hold(translations_lock_);
    translations = _translations;
  }
  // Runs outside the lock, so a refresh does not hold up other threads; the local reference keeps
  // the object alive if SetTranslationObject replaces it meanwhile.
  if (translations && translations->IsDirty()) translations->Refresh();
  return translations;
}
