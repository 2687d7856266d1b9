// The download of one digital-tachograph card: the APDU sequence that
// selects the tachograph application of the first and, when present, the
// second generation, reads the elementary files (EFs) listed for the card's
// type, has the card hash and sign each data EF, and collects everything as
// DDD records; driver cards get the download time written into EF
// Card_Download. Errors become error records, so a partial download still
// yields its records.
//
// A DDD record is a 5-byte header (EF identifier, big-endian; kind; data
// length, big-endian) followed by the data. Runs on the smart-card
// monitor's thread, inside one card transaction.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/base/databuffer.h"
#include "common/base/gstr.h"
#include "platform/scard.h"

// Record kinds of a DDD file.
enum DddKind : uint8_t {
  kDddData1 = 0,        // EF content, first generation
  kDddSignature1 = 1,   // signature, first generation
  kDddData2 = 2,        // EF content, second generation
  kDddSignature2 = 3,   // signature, second generation
  kDddError = 0xFF,     // error text
};

// EF identifiers the download itself refers to.
inline constexpr uint16_t kEfIcc = 0x0002;
inline constexpr uint16_t kEfIc = 0x0005;
inline constexpr uint16_t kEfApplicationIdentification = 0x0501;
inline constexpr uint16_t kEfCardDownload = 0x050E;
inline constexpr uint16_t kEfIdentification = 0x0520;
inline constexpr uint16_t kEfCardSignCertificate = 0xC101;
inline constexpr uint16_t kEfCardCertificate = 0xC100;
// The identifier of an error record for a failed transmission.
inline constexpr uint16_t kTransmissionErrorId = 0xFFFF;

// How a card session ends.
enum CardResult : int {
  kCardComplete = 0,    // everything read
  kCardWithErrors = 1,  // downloaded, some part failed
  kCardNothing = 2,     // nothing to write: no tachograph card, an excluded type, removed or stopping
};

// The card holder text cleaned for a file name: the characters
// *"/\[]:;|= removed, blanks and "%" turned into "_", the ISO 8859-1
// letters åäöüé ÅÄÖÜÉ turned into their plain letters, then every byte
// below 32 or above 127 turned into "_".
GStr clean_card_holder(const GStr& holder);

// What a card session needs from the monitor that runs it.
struct CardSessionSetup {
  platform::SCardLayer* layer = nullptr;
  platform::SCARDCONTEXT context = 0;
  std::string reader;  // the reader's name, to ask whether the card is still there
  platform::SCARDHANDLE card = 0;
  uint32_t protocol = 0;
  const std::atomic<bool>* stop = nullptr;  // the monitor's stop flag
  bool beeps = false;                       // "SCardBeeps"
  GStr exclude;                             // "SCardExclude": equipment type digits left alone
  // How long a failed transmission waits for the reader to report a pulled
  // card before it counts as an error of a card still there.
  uint32_t removal_wait_ms = 1000;
  // Registers the card's type when it is new (called once the tachograph
  // application is found).
  std::function<void()> register_card_type;
};

// One card session: the card-reading state and the steps of the download.
class TachographCard {
 public:
  explicit TachographCard(CardSessionSetup setup);

  TachographCard(const TachographCard&) = delete;
  TachographCard& operator=(const TachographCard&) = delete;

  // The whole session: kCardComplete, kCardWithErrors or kCardNothing.
  int SelectApplication();

  // Downloads the EF list of the card's type and generation (then updates
  // EF Card_Download of a driver card): kCardComplete, kCardWithErrors when
  // some EF failed, kCardNothing when the card went or the monitor stops.
  int DownloadEFs();

  // Selects and reads one EF, takes what it says about the card, appends it
  // as a record when append is set and, when sign is set, appends its
  // signature. True when the EF was read.
  bool ReadEF(uint16_t identifier, bool sign, bool append);

  // Sends one APDU: 0 for status 9000, otherwise the status word, 0xFFFF on
  // a transmission error. For an APDU that ends in Le (ends_in_le), status
  // 6700 halves Le (6B00 when Le is already 1) and 6Cxx sets Le to xx, and
  // the APDU is sent again, a bounded number of times; the APDU keeps the
  // Le it was last sent with.
  uint16_t Transmit(std::vector<uint8_t>& apdu, bool ends_in_le);

  // Matches the tag at cursor and reads the length after it (one byte, or
  // 0x8n and n bytes); advances cursor and remaining past tag and length.
  // The length, or -1 on a mismatch or when the data (the content included)
  // run out.
  static int ExpectBytes(const std::vector<uint8_t>& tag, const uint8_t*& cursor, size_t& remaining);

  // Appends an error record (the message at most 1023 characters) unless
  // the card is known to be removed.
  void AppendErrorRecord(uint16_t identifier, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // The records collected, the card holder text, the equipment type and
  // the card-removed flag.
  const GDataBuffer& download() const { return download_; }
  const GStr& holder() const { return holder_; }
  int equipment_type() const { return equipment_type_; }
  bool removed() const { return removed_; }
  int signature_length() const { return signature_length_; }

 private:
  // Appends a record header and its data.
  void AppendRecord(uint16_t identifier, uint8_t kind, const uint8_t* data, size_t length);
  // Takes the card facts an EF holds (its first 300 bytes).
  void TakeFacts(uint16_t identifier, const std::vector<uint8_t>& content);
  void TakeIdentification(const std::vector<uint8_t>& content);
  void TakeSignatureLength(const std::vector<uint8_t>& content);
  // Reads an EF's content with READ BINARY; false (logged, recorded when
  // append is set) on a failure.
  bool ReadContent(uint16_t identifier, bool append, std::vector<uint8_t>* content);
  // Hashes the selected EF and appends its signature record.
  void AppendSignature(uint16_t identifier);
  // Writes the current time into EF Card_Download of a driver card.
  int UpdateCardDownload();
  // After a failed transmission: whether the reader reports the card gone.
  bool CardWasPulled();
  bool Stopping() const { return setup_.stop && setup_.stop->load(); }

  CardSessionSetup setup_;
  std::vector<uint8_t> response_;  // the last answer's data (without status)
  int generation_ = 0;             // 1 or 2
  int generation2_version_ = 0;    // 2 for structure version 1.1 of the second generation
  int signature_length_ = 0;       // 128 for the first generation; from C101 for the second
  int equipment_type_ = 0;         // 1 driver, 2 workshop, 3 control, 4 company
  GDataBuffer download_;
  GStr holder_;
  bool removed_ = false;
};
