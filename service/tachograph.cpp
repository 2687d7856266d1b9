// The tachograph card download: APDUs, EF lists by card type, DDD records.
#include "service/tachograph.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/winerror.h"
#include "service/svclog.h"

namespace {

// The card answers at most this many bytes, status word included.
constexpr size_t kResponseBufferSize = 300;
// The longest error text of an error record.
constexpr size_t kLongestErrorText = 1023;
// The first bytes of an EF that its facts are taken from.
constexpr size_t kFactBytes = 300;
// READ BINARY carries a 15-bit offset; a higher one would address a short EF.
constexpr size_t kLongestOffset = 0x7FFF;
// How often one APDU is sent again with another Le before its status counts.
constexpr int kMostLengthRetries = 16;
// Le is one byte (0 standing for 256).
constexpr int kLongestLe = 256;
// Used as Le when the card signs a first-generation EF. SelectApplication puts it into
// signature_length_ once the first application is selected.
constexpr int kGeneration1SignatureLength = 128;

// Transmit turns this status into 0, so its callers test for 0 and not for 0x9000.
constexpr uint16_t kStatusOk = 0x9000;
constexpr uint16_t kStatusWrongLength = 0x6700;
constexpr uint16_t kStatusBeyondEnd = 0x6B00;
constexpr uint16_t kStatusExactLength = 0x6C00;  // 6Cxx: Le must be xx
constexpr uint16_t kStatusFileNotFound = 0x6A82;

// The APDUs (short form).
const std::vector<uint8_t> kSelectTachograph1 = {0x00, 0xA4, 0x04, 0x0C, 0x06, 0xFF, 0x54, 0x41, 0x43, 0x48, 0x4F};
const std::vector<uint8_t> kSelectTachograph2 = {0x00, 0xA4, 0x04, 0x0C, 0x06, 0xFF, 0x53, 0x4D, 0x52, 0x44, 0x54};
const std::vector<uint8_t> kSelectMasterFile = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
// Ends with the data length 2. SelectEfApdu adds the two identifier bytes, so this prefix is not a
// complete APDU by itself.
const std::vector<uint8_t> kSelectEf = {0x00, 0xA4, 0x02, 0x0C, 0x02};
const std::vector<uint8_t> kReadBinary = {0x00, 0xB0};
// Carries no data: the card hashes the EF that is selected at that moment. The last byte is P2 and
// not an Le, so it must be sent with ends_in_le false.
const std::vector<uint8_t> kPerformHash = {0x80, 0x2A, 0x90, 0x00};
const std::vector<uint8_t> kComputeSignature = {0x00, 0x2A, 0x9E, 0x9A};
// Writes at offset 0 and announces 4 data bytes. UpdateCardDownload has to append exactly four.
const std::vector<uint8_t> kUpdateBinary = {0x00, 0xD6, 0x00, 0x00, 0x04};

// Equipment types.
constexpr int kDriverCard = 1;
constexpr int kWorkshopCard = 2;
constexpr int kControlCard = 3;
constexpr int kCompanyCard = 4;

// The EF lists, downloaded in this order. Driver and workshop cards carry
// EF Card_Download (050E) and EF Driving_Licence_Info (0521) after their
// identification, as every card download does.
const std::vector<uint16_t> kDriver1 = {0xC100, 0xC108, 0x0520, 0x050E, 0x0521, 0x0502, 0x0503, 0x0504,
                                        0x0505, 0x0506, 0x0507, 0x0508, 0x0522};
// C101 and C109 are on this list but not on the first-generation one. An EF whose identifier
// begins with 05 is also signed, see DownloadEFs.
const std::vector<uint16_t> kDriver2 = {0xC100, 0xC101, 0xC108, 0xC109, 0x0520, 0x050E, 0x0521, 0x0502, 0x0503,
                                        0x0504, 0x0505, 0x0506, 0x0507, 0x0508, 0x0522, 0x0523, 0x0524};
const std::vector<uint16_t> kDriver2Version2 = {0x0525, 0x0526, 0x0527, 0x0528, 0x0529, 0x0530};
const std::vector<uint16_t> kWorkshop1 = {0xC100, 0xC108, 0x0520, 0x050E, 0x0521, 0x0509, 0x050A, 0x0502,
                                          0x0503, 0x0504, 0x0505, 0x0506, 0x0507, 0x0508, 0x0522};
const std::vector<uint16_t> kWorkshop2 = {0xC100, 0xC101, 0xC108, 0xC109, 0x0520, 0x050E, 0x0521,
                                          0x0509, 0x050A, 0x0502, 0x0503, 0x0504, 0x0505, 0x0506,
                                          0x0507, 0x0508, 0x0522, 0x0523, 0x0524};
const std::vector<uint16_t> kWorkshop2Version2 = {0x0525, 0x0526, 0x0527, 0x0528, 0x0529, 0x0530, 0x0531};
const std::vector<uint16_t> kControl1 = {0xC100, 0xC108, 0x050C};
const std::vector<uint16_t> kControl2 = {0xC100, 0xC108, 0xC109, 0x0520, 0x050C};
const std::vector<uint16_t> kCompany1 = {0xC100, 0xC108, 0x050D};
const std::vector<uint16_t> kCompany2 = {0xC100, 0xC108, 0xC109, 0x0520, 0x050D};
const std::vector<uint16_t> kNothingMore;

// The list of a card type and generation; the version-2 list is the
// generation-2 list followed by `more`.
struct EfListRow {
  int equipment_type;
  int generation;
  const std::vector<uint16_t>* list;
  // Points to an empty list where version 2 adds nothing, so DownloadEFs can append it without a
  // null check.
  const std::vector<uint16_t>* more;  // added for generation-2 version 2
};
// DownloadEFs looks up its row by equipment type and generation. A pair without a row ends as an
// unsupported card type with an error record, so a new type needs a row for both generations.
const EfListRow kEfLists[] = {
    {kDriverCard, 1, &kDriver1, &kNothingMore},     {kDriverCard, 2, &kDriver2, &kDriver2Version2},
    {kWorkshopCard, 1, &kWorkshop1, &kNothingMore}, {kWorkshopCard, 2, &kWorkshop2, &kWorkshop2Version2},
    {kControlCard, 1, &kControl1, &kNothingMore},   {kControlCard, 2, &kControl2, &kNothingMore},
    {kCompanyCard, 1, &kCompany1, &kNothingMore},   {kCompanyCard, 2, &kCompany2, &kNothingMore},
};

// The characters a holder text loses, and the ISO 8859-1 letters it spells
// plainly.
constexpr const char kRemovedFromHolder[] = "*\"/\\[]:;|=";
struct LetterRow {
  // Unsigned, so that values above 127 compare correctly with the bytes of the text even where
  // char is signed.
  unsigned char letter;
  char plain;
};
constexpr LetterRow kPlainLetters[] = {
    {0xE5, 'a'}, {0xE4, 'a'}, {0xF6, 'o'}, {0xFC, 'u'}, {0xE9, 'e'},
    {0xC5, 'A'}, {0xC4, 'A'}, {0xD6, 'O'}, {0xDC, 'U'}, {0xC9, 'E'},
};

// The steps of the walk through the signing certificate (EF C101) to the
// public point, whose length gives the signature length.
enum class TagStep { kEnterLonger, kSkipExactly, kSkip, kPoint };
// One expected tag, and what TakeSignatureLength does with the content behind it. The length field
// has no meaning for kSkip and kPoint.
struct CertificateTag {
  std::vector<uint8_t> tag;
  TagStep step;
  int length;  // kEnterLonger: the content must be longer; kSkipExactly: its length
};
// The rows must stand in the order in which the tags occur in the certificate. Entering 7F21, 7F4E
// or 7F49 leaves the cursor at the start of its content, so the next row matches the first inner
// tag. The skipped rows step over their content to the next tag on the same level.
const CertificateTag kCertificateWalk[] = {
    {{0x7F, 0x21}, TagStep::kEnterLonger, 31}, {{0x7F, 0x4E}, TagStep::kEnterLonger, 31},
    {{0x5F, 0x29}, TagStep::kSkipExactly, 1},  {{0x42}, TagStep::kSkipExactly, 8},
    {{0x5F, 0x4C}, TagStep::kSkipExactly, 7},  {{0x7F, 0x49}, TagStep::kEnterLonger, 4},
    {{0x06}, TagStep::kSkip, 0},               {{0x86}, TagStep::kPoint, 0},
};
// An uncompressed point begins with this byte.
constexpr uint8_t kUncompressedPoint = 0x04;

// Identification (EF 0520) layout.
constexpr size_t kCardNumberAt = 1;
// The card number takes bytes 1 to 16, the surname bytes 66 to 100 and the first names bytes 102
// to 136. Byte 101, between the two names, is not looked at.
constexpr size_t kCardNumberLength = 16;
constexpr size_t kCodePageAt = 65;
constexpr size_t kSurnameAt = 66;
constexpr size_t kFirstNamesAt = 102;
constexpr size_t kNameLength = 35;
// The code pages of names the holder text is made of (ISO 8859-1 and -15).
constexpr uint8_t kLatin1 = 1;
constexpr uint8_t kLatin9 = 15;

// The beeps of a card found to be a tachograph card.
constexpr Tone kTachographFound[] = {{880, 100}, {1320, 200}};

// bytes[at, at + length) as text without its trailing blanks.
GStr FieldText(const std::vector<uint8_t>& bytes, size_t at, size_t length) {
  // The end is cut to the data, but the start is not: at must not lie beyond bytes.size(), or end
  // - at would wrap around. The callers check the size of the content first. A field of nothing
  // but blanks gives an empty text.
  size_t end = std::min(bytes.size(), at + length);
  while (end > at && bytes[end - 1] == ' ') --end;
  return GStr(reinterpret_cast<const char*>(bytes.data() + at), end - at);
}

// The APDU to select an EF.
std::vector<uint8_t> SelectEfApdu(uint16_t identifier) {
  // The identifier goes high byte first: EF 0520 gives 00 A4 02 0C 02 05 20.
  std::vector<uint8_t> apdu = kSelectEf;
  apdu.push_back(static_cast<uint8_t>(identifier >> 8));
  apdu.push_back(static_cast<uint8_t>(identifier));
  return apdu;
}

}  // namespace

// Works byte by byte, so the text is taken as a single-byte encoding. In a UTF-8 text the bytes of
// one letter would be replaced separately.
GStr clean_card_holder(const GStr& holder) {
  GStr cleaned;
  for (size_t i = 0; i < holder.GetLength(); ++i) {
    const unsigned char c = static_cast<unsigned char>(holder[i]);
    // strchr also finds the terminating zero of the list, so a zero byte is kept out of this test.
    // It becomes "_" further down instead of being dropped.
    if (c != 0 && std::strchr(kRemovedFromHolder, c)) continue;
    char out = static_cast<char>(c);
    if (c == ' ' || c == '%') out = '_';
    for (const LetterRow& row : kPlainLetters) {
      if (row.letter == c) out = row.plain;
    }
    // Tested after the letter table, so 0xFC has already become "u" here, while a letter missing
    // from the table, such as 0xF1, turns into "_". The cast to unsigned keeps high bytes above
    // 127 where char is signed.
    const unsigned char plain = static_cast<unsigned char>(out);
    if (plain < 32 || plain > 127) out = '_';
    cleaned += out;
  }
  return cleaned;
}

TachographCard::TachographCard(CardSessionSetup setup) : setup_(std::move(setup)) {}

// The length field has 16 bits. ReadContent gives up once an offset passes 0x7FFF and an error
// text has at most 1023 characters, so both fit. An EF 0520 of 143 bytes gets the header 05 20,
// kind, 00 8F.
void TachographCard::AppendRecord(uint16_t identifier, uint8_t kind, const uint8_t* data, size_t length) {
  const uint8_t header[5] = {static_cast<uint8_t>(identifier >> 8), static_cast<uint8_t>(identifier), kind,
                             static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  download_.Append(header, sizeof(header));
  download_.Append(data, static_cast<int>(length));
}

// A longer message is cut by vsnprintf, and the record holds the text without its terminating
// zero. After a removal nothing is added, because the session then ends with kCardNothing.
void TachographCard::AppendErrorRecord(uint16_t identifier, const char* format, ...) {
  if (removed_) return;
  char text[kLongestErrorText + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  AppendRecord(identifier, kDddError, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

// Asks the reader twice: first for its present state without waiting, then for a change from that
// state. A failed call, a timeout among them, counts as "not pulled", so the caller reports a
// transmission error. It can block for removal_wait_ms.
bool TachographCard::CardWasPulled() {
  // A pulled card first fails as "not transacted" while the reader still
  // reports it; wait a moment for the reader's news before blaming the card.
  std::vector<platform::ReaderState> states(1);
  states[0].reader = setup_.reader;
  if (setup_.layer->GetStatusChange(setup_.context, 0, &states) != platform::SCARD_S_SUCCESS) return false;
  if ((states[0].event_state & platform::SCARD_STATE_PRESENT) == 0) return true;
  // The second call returns early only if the reader's state differs from current_state, so the
  // state just seen is handed back, without the flag that merely marks a change.
  states[0].current_state = states[0].event_state & ~platform::SCARD_STATE_CHANGED;
  if (setup_.layer->GetStatusChange(setup_.context, setup_.removal_wait_ms, &states) != platform::SCARD_S_SUCCESS) {
    return false;
  }
  return (states[0].event_state & platform::SCARD_STATE_PRESENT) == 0;
}

// Sends until a status is final. The data of the last answer is left in response_, also when the
// status is an error, and the next call overwrites it, so callers must use or copy it before they
// transmit again.
uint16_t TachographCard::Transmit(std::vector<uint8_t>& apdu, bool ends_in_le) {
  std::vector<uint8_t> answer;
  for (int retries = 0;; ++retries) {
    // Cleared before sending, so that a failed transmission does not leave the data of an earlier
    // answer behind.
    response_.clear();
    uint32_t error = setup_.layer->Transmit(setup_.card, setup_.protocol, apdu, kResponseBufferSize, &answer);
    // An answer without its status word is no answer.
    if (error == platform::SCARD_S_SUCCESS && answer.size() < 2) error = platform::SCARD_E_NOT_TRANSACTED;
    if (error != platform::SCARD_S_SUCCESS) {
      // The reader is asked only when the error itself does not already say that the card is gone,
      // which saves the wait.
      if (error == platform::SCARD_W_REMOVED_CARD || CardWasPulled()) {
        log_message(kLogAlways, "SCard removed - reading aborted!");
        removed_ = true;
      } else {
        log_message(kLogAlways, "SCardTransmit returned error 0x%X", error);
        AppendErrorRecord(kTransmissionErrorId, "SCardTransmit returned error 0x%X", error);
      }
      return kTransmissionErrorId;
    }
    // At least 2 here, since a shorter answer was turned into an error above. The subtractions
    // below cannot wrap around.
    const size_t length = std::min(answer.size(), kResponseBufferSize);
    const uint16_t status = static_cast<uint16_t>((answer[length - 2] << 8) | answer[length - 1]);
    response_.assign(answer.begin(), answer.begin() + static_cast<long>(length - 2));
    // Without an Le the last byte belongs to the command, such as the file identifier of a SELECT,
    // and must not be changed. The retry limit stops a card that keeps asking for another length.
    if (!ends_in_le || retries >= kMostLengthRetries) return status == kStatusOk ? 0 : status;
    const int le = apdu.back() == 0 ? kLongestLe : apdu.back();
    int next_le;
    if (status == kStatusWrongLength) {
      // Le cannot be halved any further. ReadContent takes this status as the end of the EF.
      if (le == 1) return kStatusBeyondEnd;
      // Starting from 256, the lengths tried are 128, 64, 32 and so on down to 1: eight halvings,
      // well within the retry limit.
      next_le = le / 2;
    } else if ((status & 0xFF00) == kStatusExactLength) {
      next_le = status & 0xFF;
    } else {
      return status == kStatusOk ? 0 : status;
    }
    log_message(kLogFinest, "SCard: read returned 0x%04X, retrying with length %d", status, next_le);
    // This changes the caller's APDU, so the next READ BINARY in ReadContent starts with the
    // length that worked. A next_le of 256 is not possible here, and 6C00 gives the byte 0, which
    // stands for 256.
    apdu.back() = static_cast<uint8_t>(next_le);
  }
}

// On success the cursor stands at the first content byte, not behind the content: the caller
// decides whether to enter or skip it. On failure cursor and remaining stay as they were. For
// example, 86 41 gives 65, and 7F 21 81 C8 gives 200, if that many bytes follow.
int TachographCard::ExpectBytes(const std::vector<uint8_t>& tag, const uint8_t*& cursor, size_t& remaining) {
  // One byte more than the tag is required, so the first length byte can be read without another
  // check.
  if (remaining < tag.size() + 1 || std::memcmp(cursor, tag.data(), tag.size()) != 0) return -1;
  const uint8_t* at = cursor + tag.size();
  size_t left = remaining - tag.size();
  const uint8_t first = *at++;
  --left;
  size_t length = first;
  if (first >= 0x80) {
    const size_t count = first & 0x7F;
    // A first byte of 0x80 announces no length bytes and is refused. At most three length bytes
    // are accepted, so the value fits the int that is returned.
    if (count == 0 || count > 3 || left < count) return -1;
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | *at++;
    left -= count;
  }
  if (length > left) return -1;
  cursor = at;
  remaining = left;
  return static_cast<int>(length);
}

// Follows kCertificateWalk row by row. Any mismatch leaves signature_length_ unchanged. For the
// second generation that is 0 until a certificate has been understood, and ReadEF then appends no
// signatures.
void TachographCard::TakeSignatureLength(const std::vector<uint8_t>& content) {
  const uint8_t* cursor = content.data();
  size_t remaining = std::min(content.size(), kFactBytes);
  for (const CertificateTag& row : kCertificateWalk) {
    const int length = ExpectBytes(row.tag, cursor, remaining);
    if (length < 0) return;
    switch (row.step) {
      case TagStep::kEnterLonger:
        // The cursor is not moved: the next row is matched inside this content.
        if (length <= row.length) return;
        break;
      case TagStep::kSkipExactly:
        if (length != row.length) return;
        cursor += length;
        remaining -= static_cast<size_t>(length);
        break;
      case TagStep::kSkip:
        cursor += length;
        remaining -= static_cast<size_t>(length);
        break;
      case TagStep::kPoint:
        // Le is one byte: a longer signature cannot be asked for.
        if (length >= 1 && cursor[0] == kUncompressedPoint && length - 1 <= kLongestLe) {
          signature_length_ = length - 1;
        }
        return;
    }
  }
}

void TachographCard::TakeIdentification(const std::vector<uint8_t>& content) {
  const GStr card_number = FieldText(content, kCardNumberAt, kCardNumberLength);
  // Set before the names are looked at, so the card number remains the holder text when the EF is
  // too short or the code page is another one.
  holder_ = card_number;
  if (generation_ == 1) log_message(kLogFileActions, "SCard: Found card %s", card_number.c_str());
  // The first names end at byte 136, so at least 137 bytes are needed.
  if (content.size() <= kFirstNamesAt + kNameLength - 1) return;
  const uint8_t code_page = content[kCodePageAt];
  if (code_page != kLatin1 && code_page != kLatin9) return;
  const GStr surname = FieldText(content, kSurnameAt, kNameLength);
  const GStr first_names = FieldText(content, kFirstNamesAt, kNameLength);
  if (generation_ == 1) {
    log_message(kLogFileActions, "SCard: Found card holder %s, %.1s", surname.c_str(), first_names.c_str());
  }
  // First initial, surname and card number: ANNA, BERG and 123 give A_BERG_123. The text is not
  // yet cleaned for a file name.
  holder_ = GStr::Printf("%.1s_%s_%s", first_names.c_str(), surname.c_str(), card_number.c_str());
}

// Called by ReadEF for every EF it has read, whether or not that EF becomes a record. Each branch
// checks the size before it touches a byte, so a short EF simply leaves the facts as they were.
void TachographCard::TakeFacts(uint16_t identifier, const std::vector<uint8_t>& all) {
  const std::vector<uint8_t> content(all.begin(), all.begin() + static_cast<long>(std::min(all.size(), kFactBytes)));
  // The second generation's copy of EF ICC leaves the holder text that the
  // first generation's identification gave.
  if (identifier == kEfIcc && content.size() > 8 && generation_ != 2) {
    // The eight bytes become 16 hex digits. They serve as the holder text until an identification
    // EF replaces them.
    holder_ = GStr();
    for (size_t i = 1; i <= 8; ++i) holder_.AppendFormat("%02X", content[i]);
  } else if (identifier == kEfApplicationIdentification && content.size() > 1) {
    // DownloadEFs picks its EF list by this value, so EF 0501 has to be read before it is called.
    equipment_type_ = content[0];
    if (content.size() > 3 && content[1] == 1 && content[2] == 1) generation2_version_ = 2;
  } else if (identifier == kEfIdentification && content.size() > kCardNumberAt + kCardNumberLength - 1) {
    TakeIdentification(content);
  } else if (identifier == kEfCardSignCertificate) {
    TakeSignatureLength(content);
  }
}

// Reads piece by piece, with the bytes collected so far as the next offset, so content must be
// empty at the start. The EF has to be selected already. The end is found by status 6B00 or an
// empty answer, as the size of the EF is not asked for.
bool TachographCard::ReadContent(uint16_t identifier, bool append, std::vector<uint8_t>* content) {
  std::vector<uint8_t> apdu = kReadBinary;
  // The two offset bytes and Le. Le 0 asks for 256 bytes, and Transmit lowers it if the card
  // refuses.
  apdu.insert(apdu.end(), {0, 0, 0});
  while (!Stopping()) {
    const size_t offset = content->size();
    if (offset > kLongestOffset) {
      log_message(kLogAlways, "SCard: EF %04X is longer than %zu bytes", identifier, kLongestOffset);
      if (append) AppendErrorRecord(identifier, "EF %04X is longer than %zu bytes", identifier, kLongestOffset);
      return false;
    }
    apdu[2] = static_cast<uint8_t>(offset >> 8);
    apdu[3] = static_cast<uint8_t>(offset);
    const uint16_t status = Transmit(apdu, true);
    log_message(kLogFinest, "SCard: Read %d of %d bytes from pos %d gave status 0x%04X",
                static_cast<int>(response_.size()), apdu[4] == 0 ? kLongestLe : apdu[4], static_cast<int>(offset),
                status);
    if (status == kStatusBeyondEnd) break;
    if (status != 0) {
      log_message(kLogAlways, "SCard: download of EF %04X gave status 0x%04X", identifier, status);
      if (append) AppendErrorRecord(identifier, "Download of EF %04X gave status 0x%04X", identifier, status);
      return false;
    }
    // A good status without data would leave the offset where it is and repeat the same read
    // forever.
    if (response_.empty()) break;
    content->insert(content->end(), response_.begin(), response_.end());
  }
  log_message(kLogFinest, "SCard: read %d bytes", static_cast<int>(content->size()));
  return true;
}

// Works on the EF selected last, so no other SELECT may come between reading and signing. A
// failure here leaves an error record but does not change the result of ReadEF.
void TachographCard::AppendSignature(uint16_t identifier) {
  std::vector<uint8_t> hash = kPerformHash;
  uint16_t status = Transmit(hash, false);
  if (status != 0) {
    log_message(kLogAlways, "SCard: Hashing of EF %04X failed with error 0x%04X", identifier, status);
    AppendErrorRecord(identifier, "Hashing of EF %04X failed with error 0x%04X", identifier, status);
    return;
  }
  std::vector<uint8_t> apdu = kComputeSignature;
  // Le has one byte, so 256 is sent as 0, while 128 goes out as 0x80.
  apdu.push_back(static_cast<uint8_t>(signature_length_ == kLongestLe ? 0 : signature_length_));
  status = Transmit(apdu, true);
  if (status != 0) {
    log_message(kLogAlways, "SCard: Signature download of EF %04X failed with error 0x%04X", identifier, status);
    AppendErrorRecord(identifier, "Signature download of EF %04X failed with error 0x%04X", identifier, status);
    return;
  }
  AppendRecord(identifier, generation_ == 2 ? kDddSignature2 : kDddSignature1, response_.data(), response_.size());
}

// The order matters: the SELECT makes the EF current for reading and hashing, and the data record
// comes before its signature record. Facts are taken also without append, which lets
// SelectApplication read the signing certificate just for its key length.
bool TachographCard::ReadEF(uint16_t identifier, bool sign, bool append) {
  std::vector<uint8_t> select = SelectEfApdu(identifier);
  const uint16_t status = Transmit(select, false);
  // Cards of the second generation hold no card certificate in that
  // application: one that is not there is left out, not an error.
  if (status == kStatusFileNotFound && generation_ == 2 && identifier == kEfCardCertificate) {
    log_message(kLogFinest, "SCard: EF %04X is not on the card", identifier);
    return true;
  }
  if (status != 0) {
    log_message(kLogAlways, "SCard: Selecting EF %04X gave status 0x%04X", identifier, status);
    AppendErrorRecord(identifier, "Selecting EF %04X gave status 0x%04X", identifier, status);
    return false;
  }
  log_message(kLogFinest, "SCard: Selected file %04X", identifier);
  std::vector<uint8_t> content;
  if (!ReadContent(identifier, append, &content)) return false;
  TakeFacts(identifier, content);
  if (append) AppendRecord(identifier, generation_ == 2 ? kDddData2 : kDddData1, content.data(), content.size());
  if (sign && signature_length_ != 0) AppendSignature(identifier);
  return true;
}

// Selects the EF again, because the download has left another one selected.
int TachographCard::UpdateCardDownload() {
  std::vector<uint8_t> select = SelectEfApdu(kEfCardDownload);
  uint16_t status = Transmit(select, false);
  if (status != 0) {
    log_message(kLogAlways, "SCard: Unable to select EF Card_Download (status=0x%04X)", status);
    AppendErrorRecord(kEfCardDownload, "Unable to select EF Card_Download (status=0x%04X)", status);
    return kCardWithErrors;
  }
  const uint32_t now = static_cast<uint32_t>(platform::NowSeconds());
  std::vector<uint8_t> apdu = kUpdateBinary;
  // Four bytes, high byte first: the shifts are 24, 16, 8 and 0, so 0x65001234 is sent as 65 00 12
  // 34.
  for (int shift = 24; shift >= 0; shift -= 8) apdu.push_back(static_cast<uint8_t>(now >> shift));
  status = Transmit(apdu, false);
  if (status != 0) {
    log_message(kLogAlways, "SCard: Unable to update EF Card_Download (status=0x%04X)", status);
    AppendErrorRecord(kEfCardDownload, "Unable to update EF Card_Download (status=0x%04X)", status);
    return kCardWithErrors;
  }
  return kCardComplete;
}

// Needs generation_, equipment_type_ and the signature length to be set, and the application of
// that generation to be selected. SelectApplication sees to this before both calls.
int TachographCard::DownloadEFs() {
  const EfListRow* found = nullptr;
  for (const EfListRow& row : kEfLists) {
    if (row.equipment_type == equipment_type_ && row.generation == generation_) found = &row;
  }
  if (!found) {
    log_message(kLogAlways, "SCard: Card type %d is not supported!", equipment_type_);
    AppendErrorRecord(kEfApplicationIdentification, "Card type %d is not supported!", equipment_type_);
    return kCardWithErrors;
  }
  std::vector<uint16_t> list = *found->list;
  // The version was taken from EF 0501. The extra EFs come after the common ones.
  if (generation_ == 2 && generation2_version_ == 2) list.insert(list.end(), found->more->begin(), found->more->end());
  int result = kCardComplete;
  for (const uint16_t identifier : list) {
    // EFs 05xx are signed, the C1xx ones are stored without a signature. A failed EF only marks
    // the result, and the rest of the list is still read.
    if (!ReadEF(identifier, (identifier >> 8) == 0x05, true)) {
      log_message(kLogAlways, "SCard: Card download failed!");
      result = kCardWithErrors;
    }
    if (removed_ || Stopping()) return kCardNothing;
  }
  // Done after the list, so the 050E record just collected holds what the card contained before
  // this update.
  if (equipment_type_ == kDriverCard && UpdateCardDownload() != kCardComplete) result = kCardWithErrors;
  return removed_ ? kCardNothing : result;
}

// Runs the first generation completely, then the second. generation_ and signature_length_ are
// switched together with the selected application, since they decide the record kind and the
// signing of everything ReadEF appends.
int TachographCard::SelectApplication() {
  // Read before any application is selected. The return values are not used: a failed read leaves
  // an error record and the session goes on, unless the card is gone or the monitor stops.
  ReadEF(kEfIcc, false, true);
  ReadEF(kEfIc, false, true);
  if (removed_ || Stopping()) return kCardNothing;

  log_message(kLogAlways, "SCard: selecting DF Tachograph");
  std::vector<uint8_t> select = kSelectTachograph1;
  const uint16_t status = Transmit(select, false);
  if (status != 0) {
    log_message(kLogAlways, "SCard: cannot select DF Tachograph on card (status=0x%04X) - ignoring card", status);
    return kCardNothing;
  }
  generation_ = 1;
  signature_length_ = kGeneration1SignatureLength;
  if (setup_.beeps) play_tones(kTachographFound);
  if (setup_.register_card_type) setup_.register_card_type();

  // Comes first because it supplies the equipment type, which the exclusion test and the choice of
  // the EF list depend on.
  if (!ReadEF(kEfApplicationIdentification, true, true)) {
    if (removed_ || Stopping()) return kCardNothing;
    log_message(kLogAlways, "SCard: download of EF Application Identification failed");
    return kCardWithErrors;
  }
  // The type is looked up as a digit: with "34" in exclude, control cards (3) and company cards
  // (4) are left alone. The range check keeps the sum a single digit.
  if (equipment_type_ >= 0 && equipment_type_ <= 9 && setup_.exclude.Find(static_cast<char>('0' + equipment_type_)) >= 0) {
    log_message(kLogFileActions, "SCard: ignoring equipment_type %d", equipment_type_);
    return kCardNothing;
  }
  const int result = DownloadEFs();
  // The second generation is tried only after a first one without errors.
  if (result != kCardComplete) return result;

  select = kSelectTachograph2;
  // A card without this application is an ordinary first-generation card, and its download is
  // complete.
  if (Transmit(select, false) != 0) return removed_ ? kCardNothing : kCardComplete;
  // The second generation's download never changes the result, except
  // that a card pulled meanwhile leaves nothing to write.
  generation_ = 2;
  // The first generation's length must not be used for these signatures. Zero means no signing
  // until the certificate has been read.
  signature_length_ = 0;
  // The file holds EF ICC and EF IC again as records of the second
  // generation, as every download of such a card does. Cards keep them in
  // the master file (some also in the application): they are read there,
  // and the application is selected again for the rest.
  select = kSelectMasterFile;
  const uint16_t master_status = Transmit(select, false);
  if (master_status != 0 && !removed_) {
    log_message(kLogAlways, "SCard: Selecting the master file gave status 0x%04X", master_status);
  }
  ReadEF(kEfIcc, false, true);
  ReadEF(kEfIc, false, true);
  if (removed_) return kCardNothing;
  select = kSelectTachograph2;
  const uint16_t again = Transmit(select, false);
  if (again != 0) {
    if (removed_) return kCardNothing;
    log_message(kLogAlways, "SCard: cannot select DF Tachograph of the second generation again (status=0x%04X)", again);
    AppendErrorRecord(kEfApplicationIdentification,
                      "Cannot select DF Tachograph of the second generation again (status=0x%04X)", again);
    return kCardComplete;
  }
  // Read ahead of its turn and without a record, because EF 0501 on the next line already needs
  // the signature length. DownloadEFs reads it again from its list and stores it then.
  ReadEF(kEfCardSignCertificate, false, false);
  ReadEF(kEfApplicationIdentification, true, true);
  DownloadEFs();
  return removed_ ? kCardNothing : kCardComplete;
}
