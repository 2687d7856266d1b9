// The smart-card layer over pcsc-lite (the only file that includes its
// headers), and the card-type registry over the registry file.
#include "platform/scard.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/registry.h"
#include "platform/winerror.h"

// pcsc-lite defines the Windows names as macros of the same values; our own
// declarations come first.
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

namespace platform {

namespace {

// Each subkey is one card type, named after the card; SCardListCards walks them and the two
// writers below append the name to this path.
constexpr const char kCardTypesKey[] = "SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards";
constexpr const char kAtrValue[] = "ATR";
constexpr const char kAtrMaskValue[] = "ATRMask";
constexpr const char kCryptoProviderValue[] = "Crypto Provider";
constexpr const char kPrimaryProviderValue[] = "Primary Provider";
constexpr unsigned kLongestKeyName = 256;

// pcsc-lite's result as the Windows number (LONG is 8 bytes here; the codes
// are the same 32-bit values). A connection to pcscd that broke is the
// service having stopped.
uint32_t Code(LONG result) {
  // Only a broken connection is renamed. Other codes pass through, and the cast drops the upper
  // half of the 8-byte LONG so that they compare equal to the 32-bit constants.
  if (result == SCARD_F_COMM_ERROR) return static_cast<uint32_t>(SCARD_E_SERVICE_STOPPED);
  return static_cast<uint32_t>(result);
}

// A waiting call that fails because pcscd ended reports whatever its broken
// connection gave; when pcscd can no longer be reached, that is the
// service having stopped.
uint32_t ServiceLossOr(uint32_t code) {
  // These codes are either a proper end of the wait or already the answer sought, so they need no
  // probe of the service.
  if (code == SCARD_S_SUCCESS || code == SCARD_E_TIMEOUT || code == SCARD_E_CANCELLED ||
      code == SCARD_E_SERVICE_STOPPED) {
    return code;
  }
  ::SCARDCONTEXT probe = 0;
  // A fresh context shows whether pcscd answers at all, independently of the caller's context,
  // which may be the broken one. It is released at once so that probes do not pile up in the
  // service.
  const LONG result = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &probe);
  if (result == SCARD_S_SUCCESS) {
    SCardReleaseContext(probe);
    return code;
  }
  // Only SCARD_E_NO_SERVICE proves the loss; if the probe fails for another reason, the original
  // code is kept.
  return result == SCARD_E_NO_SERVICE ? static_cast<uint32_t>(SCARD_E_SERVICE_STOPPED) : code;
}

// An open registry key, closed with its owner.
struct KeyCloser {
  void operator()(RegKeyHandle* key) const { RegCloseKey(key); }
};
using UniqueKey = std::unique_ptr<RegKeyHandle, KeyCloser>;

// Reads a binary value of at most kMaxAtrLength bytes; empty when missing.
std::vector<uint8_t> ReadBinary(HKEY key, const char* name) {
  unsigned char data[kMaxAtrLength];
  // Goes in as the room in data and comes back as the value's length. A failed query or another
  // type gives an empty vector, which AtrMatches takes as no match for the answer-to-reset but as
  // "every bit counts" for the mask.
  unsigned size = sizeof(data);
  unsigned type = 0;
  if (RegQueryValueEx(key, name, &type, data, &size) != ERROR_SUCCESS || type != REG_BINARY) return {};
  return std::vector<uint8_t>(data, data + size);
}

// Whether atr matches a registered answer-to-reset under its mask (no mask:
// every bit counts); the lengths must agree.
bool AtrMatches(const std::vector<uint8_t>& atr, const std::vector<uint8_t>& known, const std::vector<uint8_t>& mask) {
  // An entry without a stored answer-to-reset matches no card, not even when atr is empty too.
  if (known.empty() || atr.size() != known.size()) return false;
  for (size_t i = 0; i < atr.size(); ++i) {
    // Bytes beyond a short mask are compared in full. With mask FF F0, a card's 3B 68 matches the
    // registered 3B 65, since 68 and 65 both give 60 under F0; without the mask they differ.
    const uint8_t bits = i < mask.size() ? mask[i] : 0xFF;
    if ((atr[i] & bits) != (known[i] & bits)) return false;
  }
  return true;
}

// The layer over pcscd.
class Pcsc final : public SCardLayer {
 public:
  uint32_t EstablishContext(SCARDCONTEXT* context) override {
    ::SCARDCONTEXT handle = 0;
    // The handle is received in pcsc-lite's own type and stored only on success, so a failed call
    // leaves the caller with 0.
    const LONG result = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &handle);
    *context = result == SCARD_S_SUCCESS ? static_cast<SCARDCONTEXT>(handle) : 0;
    return Code(result);
  }

  uint32_t ReleaseContext(SCARDCONTEXT context) override { return Code(SCardReleaseContext(context)); }

  uint32_t IsValidContext(SCARDCONTEXT context) override { return Code(SCardIsValidContext(context)); }

  uint32_t Cancel(SCARDCONTEXT context) override { return Code(SCardCancel(context)); }

  uint32_t ListReaders(SCARDCONTEXT context, std::vector<std::string>* readers) override {
    readers->clear();
    DWORD length = 0;
    // The first call has no buffer and only asks for the length of the list; the second fills a
    // buffer of that size.
    LONG result = SCardListReaders(context, nullptr, nullptr, &length);
    if (result != SCARD_S_SUCCESS) return Code(result);
    // One zero byte more than asked for, so that the walk below meets an empty name even at the
    // very end of the buffer.
    std::vector<char> names(length + 1, '\0');
    result = SCardListReaders(context, nullptr, names.data(), &length);
    if (result != SCARD_S_SUCCESS) return Code(result);
    // A list of NUL-terminated names ending with an empty one.
    for (const char* name = names.data(); *name != '\0' && name < names.data() + length; name += std::strlen(name) + 1) {
      readers->emplace_back(name);
    }
    return SCARD_S_SUCCESS;
  }

  uint32_t GetStatusChange(SCARDCONTEXT context, uint32_t timeout_ms, std::vector<ReaderState>* states) override {
    std::vector<SCARD_READERSTATE> query(states->size());
    for (size_t i = 0; i < states->size(); ++i) {
      query[i] = SCARD_READERSTATE{};
      // Borrowed, not copied: the strings in states must not change or move until
      // SCardGetStatusChange has returned.
      query[i].szReader = (*states)[i].reader.c_str();
      query[i].dwCurrentState = (*states)[i].current_state;
    }
    const LONG result = SCardGetStatusChange(context, timeout_ms, query.data(), static_cast<DWORD>(query.size()));
    // Copied back whatever the result is, so event_state and atr are overwritten after a timeout
    // or a failure too.
    for (size_t i = 0; i < states->size(); ++i) {
      ReaderState& state = (*states)[i];
      state.event_state = static_cast<uint32_t>(query[i].dwEventState);
      // The reported length is capped so that the copy cannot run past the bytes kMaxAtrLength
      // allows.
      const size_t length = std::min<size_t>(query[i].cbAtr, kMaxAtrLength);
      state.atr.assign(query[i].rgbAtr, query[i].rgbAtr + length);
    }
    // This call can wait long enough for pcscd to end meanwhile, so its code gets the extra check
    // that the other calls do without.
    return ServiceLossOr(Code(result));
  }

  uint32_t Connect(SCARDCONTEXT context, const std::string& reader, uint32_t share_mode, uint32_t protocols,
                   SCARDHANDLE* card, uint32_t* protocol) override {
    ::SCARDHANDLE handle = 0;
    DWORD active = 0;
    // The share mode and protocol bits need no translation, as pcsc-lite uses the same values. The
    // card handle is stored only on success; the protocol is whatever active holds, 0 if the call
    // did not set it.
    const LONG result = SCardConnect(context, reader.c_str(), share_mode, protocols, &handle, &active);
    *card = result == SCARD_S_SUCCESS ? static_cast<SCARDHANDLE>(handle) : 0;
    *protocol = static_cast<uint32_t>(active);
    return Code(result);
  }

  uint32_t Disconnect(SCARDHANDLE card, uint32_t disposition) override {
    return Code(SCardDisconnect(card, disposition));
  }

  uint32_t BeginTransaction(SCARDHANDLE card) override { return Code(SCardBeginTransaction(card)); }

  uint32_t EndTransaction(SCARDHANDLE card, uint32_t disposition) override {
    return Code(SCardEndTransaction(card, disposition));
  }

  uint32_t Transmit(SCARDHANDLE card, uint32_t protocol, const std::vector<uint8_t>& apdu, size_t max_response,
                    std::vector<uint8_t>* response) override {
    // Sized to the full room first, because SCardTransmit writes straight into it; it is cut to
    // the received length afterwards.
    response->assign(max_response, 0);
    DWORD length = static_cast<DWORD>(max_response);
    // The header must fit the protocol that Connect reported. Anything other than T=1 is sent as
    // T=0.
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    const LONG result = SCardTransmit(card, pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr,
                                      response->data(), &length);
    response->resize(result == SCARD_S_SUCCESS ? std::min<size_t>(length, max_response) : 0);
    // A card's reply ends with two status bytes, so fewer than two bytes cannot be a complete
    // answer, even though the call succeeded.
    if (result == SCARD_S_SUCCESS && response->size() < 2) return SCARD_E_NOT_TRANSACTED;
    return Code(result);
  }

  uint32_t GetAtr(SCARDHANDLE card, std::vector<uint8_t>* atr) override {
    unsigned char bytes[kMaxAtrLength];
    DWORD length = sizeof(bytes);
    DWORD state = 0;
    DWORD protocol = 0;
    const LONG result = SCardStatus(card, nullptr, nullptr, &state, &protocol, bytes, &length);
    // After a failure the range is empty, so atr is cleared and the unset bytes are not read.
    atr->assign(bytes, bytes + (result == SCARD_S_SUCCESS ? std::min<size_t>(length, kMaxAtrLength) : 0));
    return Code(result);
  }
};

}  // namespace

SCardLayer& PcscLayer() {
  static Pcsc layer;
  return layer;
}

uint32_t SCardListCards(const std::vector<uint8_t>& atr, std::vector<std::string>* names) {
  names->clear();
  HKEY opened = nullptr;
  const long result = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kCardTypesKey, 0, KEY_READ, &opened);
  // The key is missing until a first card type is introduced, so this means an empty list and not
  // an error.
  if (result == ERROR_FILE_NOT_FOUND) return SCARD_S_SUCCESS;
  if (result != ERROR_SUCCESS) return static_cast<uint32_t>(result);
  const UniqueKey types(opened);
  for (unsigned index = 0;; ++index) {
    char name[kLongestKeyName];
    // Set anew in each round, since RegEnumKeyEx takes the room from it and may overwrite it with
    // the name's length.
    unsigned size = sizeof(name);
    if (RegEnumKeyEx(types.get(), index, name, &size) != ERROR_SUCCESS) break;
    HKEY card = nullptr;
    // A subkey that cannot be opened is passed over, so the remaining types are still compared.
    if (RegOpenKeyEx(types.get(), name, 0, KEY_READ, &card) != ERROR_SUCCESS) continue;
    const UniqueKey card_key(card);
    if (AtrMatches(atr, ReadBinary(card, kAtrValue), ReadBinary(card, kAtrMaskValue))) names->emplace_back(name);
  }
  return SCARD_S_SUCCESS;
}

uint32_t SCardIntroduceCardType(const std::string& name, const std::vector<uint8_t>& atr) {
  // An empty name would leave the path pointing at the parent key, and a longer answer-to-reset
  // would not fit the buffer ReadBinary uses.
  if (name.empty() || atr.empty() || atr.size() > kMaxAtrLength) return SCARD_E_INVALID_VALUE;
  HKEY created = nullptr;
  const std::string path = std::string(kCardTypesKey) + "\\" + name;
  long result = RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), KEY_WRITE, &created, nullptr);
  if (result != ERROR_SUCCESS) return static_cast<uint32_t>(result);
  const UniqueKey card(created);
  // All bits set: a type introduced here matches only a card with exactly this answer-to-reset.
  const std::vector<uint8_t> mask(atr.size(), 0xFF);
  result = RegSetValueEx(card.get(), kAtrValue, REG_BINARY, atr.data(), static_cast<unsigned>(atr.size()));
  // The mask is written only once the answer-to-reset is stored; the first failure becomes the
  // result.
  if (result == ERROR_SUCCESS) {
    result = RegSetValueEx(card.get(), kAtrMaskValue, REG_BINARY, mask.data(), static_cast<unsigned>(mask.size()));
  }
  return static_cast<uint32_t>(result);
}

uint32_t SCardSetCardTypeProviderName(const std::string& name, uint32_t provider_kind, const std::string& provider) {
  if (name.empty()) return SCARD_E_INVALID_VALUE;
  HKEY opened = nullptr;
  const std::string path = std::string(kCardTypesKey) + "\\" + name;
  // Opened and not created, so a provider can be set only for a type that exists; a missing key is
  // reported as an unknown card.
  long result = RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_WRITE, &opened);
  if (result == ERROR_FILE_NOT_FOUND) return SCARD_E_UNKNOWN_CARD;
  if (result != ERROR_SUCCESS) return static_cast<uint32_t>(result);
  const UniqueKey card(opened);
  // Every kind other than SCARD_PROVIDER_CSP is stored under the primary provider's value.
  const char* value = provider_kind == SCARD_PROVIDER_CSP ? kCryptoProviderValue : kPrimaryProviderValue;
  // The length counts the terminating NUL, as is usual for REG_SZ data: a provider name of 5
  // characters is stored as 6 bytes.
  result = RegSetValueEx(card.get(), value, REG_SZ, reinterpret_cast<const unsigned char*>(provider.c_str()),
                         static_cast<unsigned>(provider.size() + 1));
  // Registry failures are passed on unchanged, so callers can get ERROR_ numbers here as well as
  // SCARD_ ones.
  return static_cast<uint32_t>(result);
}

}  // namespace platform
