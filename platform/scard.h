// The smart-card resource manager: contexts, readers and their states,
// card connections, transactions and APDU transmission over pcsc-lite, and
// the card-type registry that pcsc-lite lacks, kept under the Calais keys
// of the registry file.
//
// Every call returns 0 or a smart-card error number of platform/winerror.h;
// a connection to pcscd that breaks (pcscd ended) is SCARD_E_SERVICE_STOPPED,
// and so is any failure of a state query once pcscd cannot be reached.
// The calls the smart-card monitor makes go through SCardLayer, so that a
// test can put a scripted layer in place of pcscd; PcscLayer() is the real
// one. pcsc-lite's own types (its DWORD is 8 bytes on amd64) stay inside
// scard.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using SCARDCONTEXT = intptr_t;
using SCARDHANDLE = intptr_t;

// Sharing modes, protocols and dispositions of a connection.
inline constexpr uint32_t SCARD_SHARE_EXCLUSIVE = 1;
inline constexpr uint32_t SCARD_SHARE_SHARED = 2;
inline constexpr uint32_t SCARD_PROTOCOL_T0 = 1;
inline constexpr uint32_t SCARD_PROTOCOL_T1 = 2;
inline constexpr uint32_t SCARD_LEAVE_CARD = 0;
inline constexpr uint32_t SCARD_RESET_CARD = 1;
inline constexpr uint32_t SCARD_EJECT_CARD = 3;

// Reader state bits; the upper 16 bits of the notification entry's state
// count the readers.
inline constexpr uint32_t SCARD_STATE_UNAWARE = 0x0000;
inline constexpr uint32_t SCARD_STATE_CHANGED = 0x0002;
inline constexpr uint32_t SCARD_STATE_UNKNOWN = 0x0004;
inline constexpr uint32_t SCARD_STATE_UNAVAILABLE = 0x0008;
inline constexpr uint32_t SCARD_STATE_EMPTY = 0x0010;
inline constexpr uint32_t SCARD_STATE_PRESENT = 0x0020;
inline constexpr uint32_t SCARD_STATE_MUTE = 0x0200;

// The pseudo-reader whose state changes when readers come and go.
inline constexpr const char kPnpNotificationReader[] = "\\\\?PnP?\\Notification";

// The longest answer-to-reset a card gives.
inline constexpr size_t kMaxAtrLength = 33;

// One entry of a state query: the reader, the state the caller knows and,
// after the query, the reader's state and its card's answer-to-reset.
struct ReaderState {
  std::string reader;
  uint32_t current_state = SCARD_STATE_UNAWARE;
  uint32_t event_state = 0;
  std::vector<uint8_t> atr;
};

// The calls of the smart-card monitor, as the resource manager offers them.
class SCardLayer {
 public:
  virtual ~SCardLayer() = default;

  // A context of system scope in *context.
  virtual uint32_t EstablishContext(SCARDCONTEXT* context) = 0;
  virtual uint32_t ReleaseContext(SCARDCONTEXT context) = 0;
  // 0 while the context is usable.
  virtual uint32_t IsValidContext(SCARDCONTEXT context) = 0;
  // Ends a GetStatusChange of the context waiting on another thread with
  // SCARD_E_CANCELLED.
  virtual uint32_t Cancel(SCARDCONTEXT context) = 0;
  // The names of the readers, in the manager's order.
  virtual uint32_t ListReaders(SCARDCONTEXT context, std::vector<std::string>* readers) = 0;
  // Waits at most timeout_ms until a state differs from its current_state;
  // fills event_state and atr of every entry. SCARD_E_TIMEOUT when nothing
  // changed.
  virtual uint32_t GetStatusChange(SCARDCONTEXT context, uint32_t timeout_ms, std::vector<ReaderState>* states) = 0;
  // Connects to the card in reader; *protocol is the protocol in use.
  virtual uint32_t Connect(SCARDCONTEXT context, const std::string& reader, uint32_t share_mode, uint32_t protocols,
                           SCARDHANDLE* card, uint32_t* protocol) = 0;
  virtual uint32_t Disconnect(SCARDHANDLE card, uint32_t disposition) = 0;
  virtual uint32_t BeginTransaction(SCARDHANDLE card) = 0;
  virtual uint32_t EndTransaction(SCARDHANDLE card, uint32_t disposition) = 0;
  // Sends one APDU and gives the card's answer (data, then the two status
  // bytes), at most max_response bytes. An answer shorter than the status
  // word (what a card pulled mid-transfer first gives) is
  // SCARD_E_NOT_TRANSACTED.
  virtual uint32_t Transmit(SCARDHANDLE card, uint32_t protocol, const std::vector<uint8_t>& apdu,
                            size_t max_response, std::vector<uint8_t>* response) = 0;
  // The answer-to-reset of the connected card.
  virtual uint32_t GetAtr(SCARDHANDLE card, std::vector<uint8_t>* atr) = 0;
};

// The layer over pcscd (one object for the process).
SCardLayer& PcscLayer();

// The card-type registry, under the key
// HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography\Calais\SmartCards: one key per card name with the values
// "ATR" and "ATRMask" (binary) and one value per provider.

// The names of the card types whose answer-to-reset, under each type's mask,
// equals atr under the same mask.
uint32_t SCardListCards(const std::vector<uint8_t>& atr, std::vector<std::string>* names);

// Registers a card type by its answer-to-reset (mask: all bits count).
// SCARD_E_INVALID_VALUE for an empty name or answer-to-reset.
uint32_t SCardIntroduceCardType(const std::string& name, const std::vector<uint8_t>& atr);

// The provider kinds of SCardSetCardTypeProviderName.
inline constexpr uint32_t SCARD_PROVIDER_PRIMARY = 1;
inline constexpr uint32_t SCARD_PROVIDER_CSP = 2;

// Sets a provider name of a registered card type: the "Crypto Provider"
// value (SCARD_PROVIDER_CSP) or the "Primary Provider" value.
// SCARD_E_UNKNOWN_CARD when the type is not registered.
uint32_t SCardSetCardTypeProviderName(const std::string& name, uint32_t provider_kind, const std::string& provider);

}  // namespace platform
