// Fuzzes the tachograph card download with a card's answers: the input is
// a sequence of answers, each a length byte and that many bytes (data and
// status word), handed out APDU by APDU; once it runs out the card is gone.
// The download must end, every record it collects must be whole, an error
// text must stay within 1023 bytes and the signature length within one Le
// byte.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "platform/scard.h"
#include "platform/winerror.h"
#include "service/tachograph.h"

namespace {

// A card that answers from the fuzz input.
class InputCard final : public platform::SCardLayer {
 public:
  InputCard(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint32_t EstablishContext(platform::SCARDCONTEXT* context) override {
    *context = 1;
    return 0;
  }
  uint32_t ReleaseContext(platform::SCARDCONTEXT) override { return 0; }
  uint32_t IsValidContext(platform::SCARDCONTEXT) override { return 0; }
  uint32_t Cancel(platform::SCARDCONTEXT) override { return 0; }
  uint32_t ListReaders(platform::SCARDCONTEXT, std::vector<std::string>*) override { return 0; }
  uint32_t GetStatusChange(platform::SCARDCONTEXT, uint32_t, std::vector<platform::ReaderState>* states) override {
    for (platform::ReaderState& state : *states) {
      state.event_state = at_ < size_ ? platform::SCARD_STATE_PRESENT : platform::SCARD_STATE_EMPTY;
    }
    return 0;
  }
  uint32_t Connect(platform::SCARDCONTEXT, const std::string&, uint32_t, uint32_t, platform::SCARDHANDLE*,
                   uint32_t*) override {
    return 0;
  }
  uint32_t Disconnect(platform::SCARDHANDLE, uint32_t) override { return 0; }
  uint32_t BeginTransaction(platform::SCARDHANDLE) override { return 0; }
  uint32_t EndTransaction(platform::SCARDHANDLE, uint32_t) override { return 0; }
  uint32_t Transmit(platform::SCARDHANDLE, uint32_t, const std::vector<uint8_t>&, size_t max_response,
                    std::vector<uint8_t>* response) override {
    response->clear();
    if (at_ >= size_) return platform::SCARD_W_REMOVED_CARD;
    const size_t length = data_[at_++];
    const size_t available = std::min(length, size_ - at_);
    response->assign(data_ + at_, data_ + at_ + available);
    at_ += available;
    if (response->size() > max_response) response->resize(max_response);
    return response->size() < 2 ? platform::SCARD_E_NOT_TRANSACTED : 0;
  }
  uint32_t GetAtr(platform::SCARDHANDLE, std::vector<uint8_t>* atr) override {
    atr->assign({0x3B, 0x00});
    return 0;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  InputCard card(data, size);
  std::atomic<bool> stop{false};
  CardSessionSetup setup;
  setup.layer = &card;
  setup.context = 1;
  setup.reader = "Reader";
  setup.card = 1;
  setup.protocol = platform::SCARD_PROTOCOL_T1;
  setup.stop = &stop;
  setup.exclude = "9";
  setup.removal_wait_ms = 0;
  TachographCard download(std::move(setup));
  const int result = download.SelectApplication();
  if (result < kCardComplete || result > kCardNothing) std::abort();
  if (download.signature_length() < 0 || download.signature_length() > 256) std::abort();

  std::vector<uint8_t> bytes(static_cast<size_t>(download.download().GetTotal()));
  download.download().ReadAt(0, bytes.data(), static_cast<int>(bytes.size()));
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 5) std::abort();
    const size_t length = static_cast<size_t>(bytes[at + 3] << 8 | bytes[at + 4]);
    if (bytes.size() - at - 5 < length) std::abort();
    if (bytes[at + 2] == kDddError && length > 1023) std::abort();
    at += 5 + length;
  }
  return 0;
}
