// The smart-card monitor: a thread of its own that watches the smart-card
// readers while "SCardDirectory" is configured, reads every tachograph card
// inserted (service/tachograph) into a DDD file in that directory, leaves a
// daily hello file there as a sign of life, and registers card types the
// card-type registry does not know, so that no driver is looked for them.
//
// The thread copes with the smart-card service (pcscd) starting late,
// stopping and coming back (it retries establishing its context), and with
// readers coming and going (their known states follow them by name). It
// never ends on an error, only when the monitor is destroyed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/gstr.h"
#include "platform/scard.h"

// The monitor's waits; tests shorten them.
struct SCardMonitorTimes {
  int64_t first_hello_ms = 60000;        // from the start to the first hello file
  int64_t hello_interval_ms = 86400000;  // between hello files
  uint32_t wait_ms = 600000;             // the longest wait for news from the readers
  int64_t hello_soon_ms = 600000;        // a hello file due within this long ...
  uint32_t hello_soon_wait_ms = 1000;    // ... shortens the wait to this
  int64_t context_retry_ms = 1000;       // between attempts to reach the smart-card service
  int64_t sharing_retry_ms = 500;        // between connects to a card another program holds
  uint32_t removal_wait_ms = 1000;       // for the reader's news after a failed transmission
  int64_t stop_poll_ms = 200;            // between cancel calls while the thread stops
};

// What a monitor is made with.
struct SCardMonitorSetup {
  GStr directory;     // "SCardDirectory"
  bool beeps = false;  // "SCardBeeps"
  GStr exclude;       // "SCardExclude": equipment type digits left alone
  platform::SCardLayer* layer = &platform::PcscLayer();
  // The bytes the service may still write on the volume of a directory
  // (0 or a Windows error number).
  std::function<unsigned(const std::string&, uint64_t*)> free_space;
  SCardMonitorTimes times;
};

// The monitor: its thread runs from construction to destruction.
class SCardMonitor {
 public:
  // Starts the thread and returns once it runs (its first attempt to reach
  // the smart-card service made).
  explicit SCardMonitor(SCardMonitorSetup setup);
  // Stops the thread (cancelling its wait) and releases the context.
  ~SCardMonitor();

  SCardMonitor(const SCardMonitor&) = delete;
  SCardMonitor& operator=(const SCardMonitor&) = delete;

  // Whether the thread holds a context of the smart-card service.
  bool HasContext() const { return context_.load() != 0; }

 private:
  // The thread's loop, one pass of it, and its parts.
  void Run();
  void Pass(int64_t* next_hello);
  void WriteHello();
  void WaitForService(uint32_t wait_ms);
  bool EstablishContext();
  void ReleaseContext();
  void CheckContext();
  void WaitForChanges(uint32_t wait_ms);
  void HandleChanges();
  // Rebuilds the reader-state array from the reader list.
  void ListReaders();
  // Registers the connected card's type when the registry does not know it.
  void DisablePnP(platform::SCardLayer& layer, platform::SCARDHANDLE card);
  // Reads the card in the reader and writes its DDD file.
  void ReadCard(const std::string& reader);
  // Connects to the card in the reader: 0 or the error; *stopped when the
  // monitor stopped while another program held the card.
  uint32_t Connect(const std::string& reader, platform::SCARDHANDLE* card, uint32_t* protocol, bool* stopped);
  // Waits up to ms for the stop; true when the monitor stops.
  bool WaitForStop(int64_t ms);

  SCardMonitorSetup setup_;
  std::atomic<bool> stop_{false};
  std::atomic<platform::SCARDCONTEXT> context_{0};
  // Entry 0 is the Plug-and-Play notification pseudo-reader; the others are
  // the readers.
  std::vector<platform::ReaderState> states_;

  std::mutex lock_;                // guards running_ and finished_
  std::condition_variable signal_;  // the stop, the start and the end of the thread
  bool running_ = false;
  bool finished_ = false;
  std::thread thread_;
};

// The monitor of the service, when "SCardDirectory" is configured.
std::unique_ptr<SCardMonitor>& scard_monitor();

// Destroys the service's monitor (its thread stops first).
void free_scard_monitor();
