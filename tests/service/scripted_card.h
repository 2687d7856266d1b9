// Test double of the smart-card layer: readers the test plugs and unplugs,
// a smart-card service it starts and stops, and scripted tachograph cards
// that answer the download's APDUs from tables of EFs, keep a transcript,
// can be pulled at any APDU and can answer with hostile status words.
//
// A pulled card behaves as pcscd shows it: the APDU in flight fails as
// "not transacted" while the reader still reports the card for an instant
// (the next immediate state query), and only then as empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/scard.h"
#include "platform/winerror.h"

namespace testing_support {

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(const std::string& text) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    if (text[i] == ' ') {
      --i;
      continue;
    }
    bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// A tachograph card of EF tables.
struct ScriptedCard {
  Bytes atr = Hex("3B9F968131FE45806755454B41451212318073B3A1805A");
  std::map<uint16_t, Bytes> common;  // the master file's: before an application is selected, or after the MF is
  std::map<uint16_t, Bytes> gen1;    // none: no tachograph application
  std::map<uint16_t, Bytes> gen2;    // none: first generation only
  // Answers in place of the card's own when it returns one.
  std::function<std::optional<Bytes>(const Bytes& apdu)> hostile;
  int pull_at = -1;             // the index of the APDU during which the card is pulled
  int fail_at = -1;             // the index of an APDU whose transmission fails, the card staying
  std::vector<Bytes> transcript;  // every APDU the card got

  // The card's answer to one APDU (data and status word).
  Bytes Answer(const Bytes& apdu) {
    if (hostile) {
      if (std::optional<Bytes> answer = hostile(apdu)) return *answer;
    }
    const uint8_t ins = apdu[1];
    if (ins == 0xA4 && apdu[2] == 0x04) {
      const Bytes aid(apdu.begin() + 5, apdu.end());
      if (aid == Hex("FF544143484F") && !gen1.empty()) {
        files_ = &gen1;
      } else if (aid == Hex("FF534D524454") && !gen2.empty()) {
        files_ = &gen2;
      } else {
        return Hex("6A82");
      }
      current_.reset();
      return Hex("9000");
    }
    if (ins == 0xA4 && apdu[2] == 0x00) {
      if (Bytes(apdu.begin() + 5, apdu.end()) != Hex("3F00")) return Hex("6A82");
      files_ = nullptr;  // the master file: the files before any application
      current_.reset();
      return Hex("9000");
    }
    if (ins == 0xA4 && apdu[2] == 0x02) {
      const uint16_t id = static_cast<uint16_t>(apdu[5] << 8 | apdu[6]);
      if (!Files().count(id)) return Hex("6A82");
      current_ = id;
      return Hex("9000");
    }
    if (!current_) return Hex("6986");
    Bytes& data = Files()[*current_];
    if (ins == 0xB0) {
      const size_t offset = static_cast<size_t>(apdu[2] << 8 | apdu[3]);
      const size_t le = apdu[4] ? apdu[4] : 256;
      if (offset >= data.size()) return Hex("6B00");
      Bytes answer(data.begin() + static_cast<long>(offset),
                   data.begin() + static_cast<long>(std::min(data.size(), offset + le)));
      answer.push_back(0x90);
      answer.push_back(0x00);
      return answer;
    }
    if (apdu[0] == 0x80 && ins == 0x2A) {
      hashed_ = *current_;
      return Hex("9000");
    }
    if (ins == 0x2A && apdu[2] == 0x9E) {
      if (!hashed_) return Hex("6985");
      Bytes signature(apdu[4] ? apdu[4] : 256, static_cast<uint8_t>(*hashed_));
      signature.push_back(0x90);
      signature.push_back(0x00);
      return signature;
    }
    if (ins == 0xD6) {
      data.assign(apdu.begin() + 5, apdu.end());
      return Hex("9000");
    }
    return Hex("6D00");
  }

 private:
  std::map<uint16_t, Bytes>& Files() { return files_ ? *files_ : common; }
  std::map<uint16_t, Bytes>* files_ = nullptr;
  std::optional<uint16_t> current_;
  std::optional<uint16_t> hashed_;
};

// The smart-card layer over scripted readers and cards.
class ScriptedLayer : public platform::SCardLayer {
 public:
  void SetService(bool up) {
    std::lock_guard<std::mutex> hold(lock_);
    service_up_ = up;
    changed_.notify_all();
  }
  void PlugReader(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock_);
    readers_.push_back({name, nullptr, false});
    changed_.notify_all();
  }
  void UnplugReader(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock_);
    std::erase_if(readers_, [&](const Reader& reader) { return reader.name == name; });
    changed_.notify_all();
  }
  void Insert(const std::string& name, std::shared_ptr<ScriptedCard> card) {
    std::lock_guard<std::mutex> hold(lock_);
    if (Reader* reader = Find(name)) reader->card = std::move(card);
    changed_.notify_all();
  }
  void Pull(const std::string& name) {
    std::lock_guard<std::mutex> hold(lock_);
    if (Reader* reader = Find(name)) reader->card = nullptr;
    changed_.notify_all();
  }
  // Every connect answers "sharing violation" (another program holds the card).
  void HoldCards(bool held) {
    std::lock_guard<std::mutex> hold(lock_);
    held_ = held;
  }

  uint32_t EstablishContext(platform::SCARDCONTEXT* context) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (!service_up_) return platform::SCARD_E_NO_SERVICE;
    *context = ++last_context_;
    return 0;
  }
  uint32_t ReleaseContext(platform::SCARDCONTEXT) override { return 0; }
  uint32_t IsValidContext(platform::SCARDCONTEXT) override {
    std::lock_guard<std::mutex> hold(lock_);
    return service_up_ ? 0 : platform::SCARD_E_SERVICE_STOPPED;
  }
  uint32_t Cancel(platform::SCARDCONTEXT) override {
    std::lock_guard<std::mutex> hold(lock_);
    cancelled_ = true;
    changed_.notify_all();
    return 0;
  }
  uint32_t ListReaders(platform::SCARDCONTEXT, std::vector<std::string>* names) override {
    std::lock_guard<std::mutex> hold(lock_);
    names->clear();
    if (!service_up_) return platform::SCARD_E_NO_SERVICE;
    for (const Reader& reader : readers_) names->push_back(reader.name);
    return names->empty() ? platform::SCARD_E_NO_READERS_AVAILABLE : 0;
  }
  uint32_t GetStatusChange(platform::SCARDCONTEXT, uint32_t timeout_ms,
                           std::vector<platform::ReaderState>* states) override {
    std::unique_lock<std::mutex> hold(lock_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (cancelled_) {
        cancelled_ = false;
        return platform::SCARD_E_CANCELLED;
      }
      if (!service_up_) return platform::SCARD_E_SERVICE_STOPPED;
      bool any = false;
      for (platform::ReaderState& state : *states) {
        const uint32_t now = StateOf(state.reader, timeout_ms == 0);
        state.event_state = now;
        if (now != (state.current_state & ~platform::SCARD_STATE_CHANGED)) {
          state.event_state |= platform::SCARD_STATE_CHANGED;
          any = true;
        }
      }
      if (any) return 0;
      if (changed_.wait_until(hold, deadline) == std::cv_status::timeout) return platform::SCARD_E_TIMEOUT;
    }
  }
  uint32_t Connect(platform::SCARDCONTEXT, const std::string& name, uint32_t, uint32_t,
                   platform::SCARDHANDLE* card, uint32_t* protocol) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (held_) return platform::SCARD_E_SHARING_VIOLATION;
    Reader* reader = Find(name);
    if (!reader || !reader->card) return platform::SCARD_E_NO_SMARTCARD;
    connected_ = reader->card;
    connected_reader_ = name;
    *card = 1;
    *protocol = platform::SCARD_PROTOCOL_T1;
    ++connects_;
    return 0;
  }
  uint32_t Disconnect(platform::SCARDHANDLE, uint32_t disposition) override {
    std::lock_guard<std::mutex> hold(lock_);
    connected_ = nullptr;
    dispositions_.push_back(disposition);
    return 0;
  }
  uint32_t BeginTransaction(platform::SCARDHANDLE) override { return 0; }
  uint32_t EndTransaction(platform::SCARDHANDLE, uint32_t) override { return 0; }
  uint32_t Transmit(platform::SCARDHANDLE, uint32_t, const Bytes& apdu, size_t max_response, Bytes* response) override {
    std::lock_guard<std::mutex> hold(lock_);
    response->clear();
    if (!connected_) return platform::SCARD_W_REMOVED_CARD;
    const int index = static_cast<int>(connected_->transcript.size());
    connected_->transcript.push_back(apdu);
    if (index == connected_->pull_at) {
      // Pulled: the reader still shows the card to the next quick look.
      if (Reader* reader = Find(connected_reader_)) {
        reader->card = nullptr;
        reader->stale_present = true;
      }
      connected_ = nullptr;
      return platform::SCARD_E_NOT_TRANSACTED;
    }
    if (index == connected_->fail_at) return platform::SCARD_E_NOT_TRANSACTED;
    *response = connected_->Answer(apdu);
    if (response->size() > max_response) response->resize(max_response);
    return 0;
  }
  uint32_t GetAtr(platform::SCARDHANDLE, Bytes* atr) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (!connected_) return platform::SCARD_W_REMOVED_CARD;
    *atr = connected_->atr;
    return 0;
  }

  int connects() {
    std::lock_guard<std::mutex> hold(lock_);
    return connects_;
  }
  std::vector<uint32_t> dispositions() {
    std::lock_guard<std::mutex> hold(lock_);
    return dispositions_;
  }

 private:
  struct Reader {
    std::string name;
    std::shared_ptr<ScriptedCard> card;
    bool stale_present;  // a pulled card the next quick look still sees
  };
  Reader* Find(const std::string& name) {
    for (Reader& reader : readers_) {
      if (reader.name == name) return &reader;
    }
    return nullptr;
  }
  // The state of a reader (the notification entry: the reader count).
  uint32_t StateOf(const std::string& name, bool quick_look) {
    if (name == platform::kPnpNotificationReader) return static_cast<uint32_t>(readers_.size()) << 16;
    Reader* reader = Find(name);
    if (!reader) return platform::SCARD_STATE_UNKNOWN;
    if (reader->stale_present) {
      reader->stale_present = false;
      if (quick_look) return platform::SCARD_STATE_PRESENT;
    }
    return reader->card ? platform::SCARD_STATE_PRESENT : platform::SCARD_STATE_EMPTY;
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool service_up_ = true;
  bool cancelled_ = false;
  bool held_ = false;
  platform::SCARDCONTEXT last_context_ = 0;
  std::vector<Reader> readers_;
  std::shared_ptr<ScriptedCard> connected_;
  std::string connected_reader_;
  int connects_ = 0;
  std::vector<uint32_t> dispositions_;
};

}  // namespace testing_support
