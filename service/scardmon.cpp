// The smart-card monitor thread, its reader array, the hello file, the
// card-type registration and the reading of one card into its DDD file.
#include "service/scardmon.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "common/base/codecs.h"
#include "common/base/datetime.h"
#include "common/base/exceptions.h"
#include "platform/clock.h"
#include "platform/fileaccess.h"
#include "platform/files.h"
#include "platform/guid.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"
#include "service/svclog.h"
#include "service/tachograph.h"

namespace {

// Free space below which a download only warns, and below which it is
// refused.
constexpr uint64_t kLowSpaceBytes = 104857600;
// 52428800 is 50 * 1048576, the 50 MB that the refusal message in ReadCard spells out in words, so
// the two must change together. The warning limit above is 100 MB.
constexpr uint64_t kTooLittleSpaceBytes = 52428800;
constexpr double kBytesPerMegabyte = 1048576.0;
// Connects made exclusively before a shared one is tried.
constexpr int kExclusiveConnects = 10;
// The longest answer-to-reset the card-type registry keeps.
constexpr size_t kLongestRegisteredAtr = 32;
// DisablePnP appends a fresh GUID without its braces, which gives each registered card type a name
// of its own.
constexpr const char kCardTypePrefix[] = "FTimeCard-";
constexpr const char kDisablePnpProvider[] = "$DisableSCPnP$";

// The beep sequences.
constexpr Tone kCardInserted[] = {{880, 100}, {0, 100}};
constexpr Tone kTooLittleSpace[] = {{440, 400}, {0, 100}, {440, 400}, {0, 100}, {440, 400}};
constexpr Tone kCardError[] = {{880, 100}, {440, 400}};
constexpr Tone kComplete[] = {{1320, 100}, {880, 100}, {1760, 100}, {880, 100}, {1760, 200}};
constexpr Tone kWithErrors[] = {{1320, 100}, {880, 100}, {1760, 100}, {440, 600}};
constexpr Tone kNothingWritten[] = {{880, 100}, {440, 300}, {0, 100}, {440, 300}, {0, 100}, {440, 400}};

void Play(bool beeps, std::span<const Tone> tones) {
  if (beeps) play_tones(tones);
}

// Tells the loss of the smart-card service, which the monitor expects and survives, from other
// errors. Callers use it to choose what to log.
bool ServiceGone(uint32_t error) {
  return error == platform::SCARD_E_NO_SERVICE || error == platform::SCARD_E_SERVICE_STOPPED;
}

// A card connection, disconnected with its disposition when it ends.
class CardConnection {
 public:
  // Takes over a card that is already connected. The layer is held by reference and must outlive
  // this object.
  CardConnection(platform::SCardLayer& layer, platform::SCARDHANDLE card) : layer_(layer), card_(card) {}
  // Covers the early returns and exceptions of ReadCard: the card is disconnected but stays in the
  // reader. After an explicit Close this does nothing.
  ~CardConnection() { Close(platform::SCARD_LEAVE_CARD); }
  CardConnection(const CardConnection&) = delete;
  CardConnection& operator=(const CardConnection&) = delete;

  // Disconnects now, leaving or ejecting the card.
  void Close(uint32_t disposition) {
    if (open_) layer_.Disconnect(card_, disposition);
    // Cleared so that the destructor does not disconnect the handle a second time after ReadCard
    // has closed it.
    open_ = false;
  }

 private:
  platform::SCardLayer& layer_;
  platform::SCARDHANDLE card_;
  bool open_ = true;
};

// Writes the download into temporary and renames it to final, so that the
// final name never holds a partial file. 0 or the Windows error number.
unsigned WriteDownload(const GDataBuffer& download, const std::string& temporary, const std::string& final_name) {
  unsigned error = 0;
  platform::UniqueFile file = platform::OpenFile(temporary, "wb", &error);
  if (!file) return error;
  for (const GDataBuffer::Block* block = download.FirstBlock(); block; block = block->Next()) {
    const size_t length = static_cast<size_t>(block->Length());
    // A short write is reported as a full disk whatever its cause. The loop goes on, but error
    // stays set, so the flush and the rename below are skipped.
    if (length && std::fwrite(block->Bytes(), 1, length, file.get()) != length) error = platform::ERROR_DISK_FULL;
  }
  // On disk before the rename: the final name never holds a file a crash
  // could leave short.
  if (error == 0) error = platform::FlushFileBuffers(file.get());
  // release() hands the FILE to fclose, so that UniqueFile does not close it again. The close runs
  // even after an error, and its own failure counts only when no earlier error is recorded,
  // because buffered data may fail to reach the file this late.
  if (std::fclose(file.release()) != 0 && error == 0) error = platform::ERROR_DISK_FULL;
  if (error == 0) error = platform::RenameReplacing(temporary, final_name);
  // On a failure after the open, the partial file goes away. The caller gets the first error, not
  // the result of this deletion.
  if (error != 0) platform::DeleteFile(temporary);
  return error;
}

}  // namespace

SCardMonitor::SCardMonitor(SCardMonitorSetup setup) : setup_(std::move(setup)) {
  if (!setup_.free_space) setup_.free_space = platform::GetDiskFreeBytes;
  // Started in the body, not in the initializer list, because Run uses setup_, the lock and the
  // flags, which must be ready first.
  thread_ = std::thread([this] { Run(); });
  std::unique_lock<std::mutex> hold(lock_);
  // The predicate is tested before sleeping, so a signal sent before this line is reached is not
  // missed.
  signal_.wait(hold, [this] { return running_ || finished_; });
}

SCardMonitor::~SCardMonitor() {
  // Set before the loop below, so that a thread woken by Cancel or by the signal finds it and
  // leaves. It is set without lock_, so a thread just about to sleep in WaitForStop could miss one
  // notification; the repeated ones cover that.
  stop_ = true;
  {
    // A cancel that comes before the thread enters its wait is lost: cancel
    // again until the thread has ended.
    std::unique_lock<std::mutex> hold(lock_);
    while (!finished_) {
      if (const platform::SCARDCONTEXT context = context_.load()) setup_.layer->Cancel(context);
      signal_.notify_all();
      // Sleeping here gives up lock_, which Run needs in order to set finished_. With the default
      // times the cancel is repeated every 200 ms.
      signal_.wait_for(hold, std::chrono::milliseconds(setup_.times.stop_poll_ms));
    }
  }
  thread_.join();
  ReleaseContext();
}

// Sleeps on signal_ and returns the value of stop_ at the end: true at once if the stop is already
// requested, false after ms without one. It takes lock_ itself, so the caller must not hold it.
bool SCardMonitor::WaitForStop(int64_t ms) {
  std::unique_lock<std::mutex> hold(lock_);
  return signal_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

bool SCardMonitor::EstablishContext() {
  platform::SCARDCONTEXT context = 0;
  if (setup_.layer->EstablishContext(&context) != platform::SCARD_S_SUCCESS) return false;
  // Stored before ListReaders, which reads the context from this member.
  context_ = context;
  log_message(kLogAlways, "SmartCard support detected!");
  ListReaders();
  return true;
}

void SCardMonitor::ReleaseContext() {
  // The exchange takes the handle and clears the member in one step, so repeated calls release a
  // context once and a call without one does nothing.
  if (const platform::SCARDCONTEXT context = context_.exchange(0)) setup_.layer->ReleaseContext(context);
}

void SCardMonitor::Run() {
  // Entry 0 must exist before EstablishContext, because ListReaders copies it into the array it
  // builds.
  states_.assign(1, platform::ReaderState());
  states_[0].reader = platform::kPnpNotificationReader;
  EstablishContext();
  int64_t next_hello = platform::clock_ms() + setup_.times.first_hello_ms;
  {
    std::lock_guard<std::mutex> hold(lock_);
    running_ = true;
  }
  signal_.notify_all();
  while (!stop_) {
    // The thread outlives every error: coded errors and simple errors are
    // logged and the loop goes on.
    try {
      // next_hello lives outside the try block, so the schedule survives a pass that ends in an
      // exception.
      Pass(&next_hello);
    } catch (GFatalExc* exception) {
      GExcHolder hold(exception);
      exception->Handled();
      log_message(kLogAlways, "SCard: %s", exception->GetText().c_str());
    } catch (const GStr& error) {
      log_message(kLogAlways, "SCard: %s", error.c_str());
    } catch (const std::exception& error) {
      log_message(kLogAlways, "SCard: %s", error.what());
    }
  }
  ReleaseContext();
  std::lock_guard<std::mutex> hold(lock_);
  running_ = false;
  // Set after the context is released, as the last state change of the thread. It ends the
  // destructor's cancel loop, which then joins.
  finished_ = true;
  signal_.notify_all();
}

// One turn of the loop: write a due hello file, regain or check the context, then wait for reader
// news. Both waits are bounded by wait_ms, so that the next turn can look at the hello schedule
// again.
void SCardMonitor::Pass(int64_t* next_hello) {
  const int64_t now = platform::clock_ms();
  if (now >= *next_hello) {
    WriteHello();
    *next_hello = now + setup_.times.hello_interval_ms;
  }
  // Keeps the hello file close to its time. With the defaults, the first one is due 60000 ms after
  // the start, which is within 600000, so waits last 1000 ms. Afterwards 86400000 ms remain and
  // waits last 600000 ms, until the last ten minutes. A full wait begun 60 s before the due time
  // could make the file 540 s late.
  const uint32_t wait_ms =
      *next_hello - now <= setup_.times.hello_soon_ms ? setup_.times.hello_soon_wait_ms : setup_.times.wait_ms;
  if (!HasContext()) WaitForService(wait_ms);
  if (HasContext()) CheckContext();
  // CheckContext may just have dropped the context. The next pass then starts with WaitForService
  // instead of waiting on a handle that is gone.
  if (!HasContext() || stop_) return;
  WaitForChanges(wait_ms);
}

void SCardMonitor::WriteHello() {
  // The name carries the state and the file stays empty. Entry 0 is not a reader, hence the minus
  // one: with two readers the file is hello_2.txt, and without a context it is hello_NULL.txt.
  GStr path = HasContext() ? GStr::Printf("%s/hello_%d.txt", setup_.directory.c_str(), static_cast<int>(states_.size() - 1))
                           : GStr::Printf("%s/hello_NULL.txt", setup_.directory.c_str());
  if (!create_directories(path)) return;
  unsigned error = 0;
  if (!platform::OpenFile(std::string(path.view()), "wb", &error)) {
    log_message(kLogAlways, "Writing to file '%s' failed: %s", path.c_str(), platform::ErrorText(error).c_str());
  }
}

void SCardMonitor::WaitForService(uint32_t wait_ms) {
  const int64_t deadline = platform::clock_ms() + wait_ms;
  while (!stop_) {
    const int64_t left = deadline - platform::clock_ms();
    if (left <= 0) return;
    // Sleeps before trying, since an attempt has usually just failed or the context was just
    // dropped. Taking the smaller of the two times keeps the last sleep from running past the
    // deadline, so the hello file is not delayed.
    if (WaitForStop(std::min(left, setup_.times.context_retry_ms))) return;
    if (EstablishContext()) return;
  }
}

void SCardMonitor::CheckContext() {
  const uint32_t error = setup_.layer->IsValidContext(context_.load());
  if (error == platform::SCARD_S_SUCCESS) return;
  if (ServiceGone(error)) {
    log_message(kLogAlways, "SmartCard service has stopped!");
  } else {
    log_message(kLogAlways, "SCardIsValidContext returned error 0x%X", error);
  }
  // Whatever the error, the handle is given up, and a later pass establishes a new one.
  ReleaseContext();
}

void SCardMonitor::WaitForChanges(uint32_t wait_ms) {
  // states_ goes both ways: current_state tells the service what the monitor already knows, and
  // event_state comes back with what is true now.
  const uint32_t error = setup_.layer->GetStatusChange(context_.load(), wait_ms, &states_);
  if (error == platform::SCARD_S_SUCCESS) {
    HandleChanges();
    return;
  }
  // Ordinary ends of the wait: no news in time, or the destructor's Cancel. The context stays
  // valid and is kept.
  if (error == platform::SCARD_E_CANCELLED || error == platform::SCARD_E_TIMEOUT) return;
  if (ServiceGone(error)) log_message(kLogAlways, "SmartCard service has stopped!");
  log_message(kLogAlways, "SCardGetStatusChange returned error 0x%X", error);
  ReleaseContext();
}

void SCardMonitor::HandleChanges() {
  for (size_t i = 1; i < states_.size() && !stop_; ++i) {
    platform::ReaderState& state = states_[i];
    const bool present = (state.event_state & platform::SCARD_STATE_PRESENT) != 0;
    const bool was_present = (state.current_state & platform::SCARD_STATE_PRESENT) != 0;
    const bool mute = (state.event_state & platform::SCARD_STATE_MUTE) != 0;
    // Accepting the new state makes the next wait report only later changes. It happens before
    // ReadCard, so a card whose reading throws is not taken for a new one on the next pass.
    state.current_state = state.event_state & ~platform::SCARD_STATE_CHANGED;
    const int number = static_cast<int>(i);
    // Acts on the change from absent to present, not on presence, so a card left in the reader is
    // read once. A mute card, one that does not answer, is not read, yet it counts as present from
    // now on.
    if (present && !was_present && !mute) {
      log_message(kLogFileActions, "SCard #%d inserted!", number);
      ReadCard(state.reader);
      log_message(kLogFileActions, "SCard #%d processing completed!", number);
      close_log_file();
    } else if (!present && was_present) {
      log_message(kLogWaits, "SCard #%d removed!", number);
      close_log_file();
    }
  }
  platform::ReaderState& notification = states_[0];
  const bool readers_changed = (notification.event_state & platform::SCARD_STATE_CHANGED) != 0;
  notification.current_state = notification.event_state & ~platform::SCARD_STATE_CHANGED;
  // Comes last because ListReaders replaces states_, which would invalidate the references and
  // indexes used above. The notification state has to be updated first, as ListReaders carries
  // entry 0 over.
  if (readers_changed) ListReaders();
}

void SCardMonitor::ListReaders() {
  std::vector<std::string> readers;
  const uint32_t error = setup_.layer->ListReaders(context_.load(), &readers);
  if (error == platform::SCARD_S_SUCCESS) {
    for (size_t i = 0; i < readers.size(); ++i) {
      log_message(kLogDetails, "Detected SCard reader #%d: %s", static_cast<int>(i + 1), readers[i].c_str());
    }
  } else if (!ServiceGone(error) && error != platform::SCARD_E_NO_READERS_AVAILABLE) {
    log_message(kLogAlways, "SCardListReaders returned error 0x%X", error);
  }
  // Known states follow their readers by name, so a reader unplugged before
  // another one does not hand its state to its neighbour.
  std::vector<platform::ReaderState> states(1 + readers.size());
  states[0] = states_[0];
  for (size_t i = 0; i < readers.size(); ++i) {
    states[i + 1].reader = readers[i];
    // Example: with readers A (card present) and B (empty), unplugging A leaves the list {B}. B
    // moves from entry 2 to entry 1 and keeps its own empty state; by index it would inherit A's
    // present state, and its next card would go unnoticed.
    for (size_t old = 1; old < states_.size(); ++old) {
      if (states_[old].reader == readers[i]) states[i + 1].current_state = states_[old].current_state;
    }
  }
  states_ = std::move(states);
}

void SCardMonitor::DisablePnP(platform::SCardLayer& layer, platform::SCARDHANDLE card) {
  std::vector<uint8_t> atr;
  if (layer.GetAtr(card, &atr) != platform::SCARD_S_SUCCESS || atr.empty()) return;
  // Shortened before the lookup, so that the lookup and the registration use the same bytes.
  if (atr.size() > kLongestRegisteredAtr) atr.resize(kLongestRegisteredAtr);
  std::vector<std::string> known;
  platform::SCardListCards(atr, &known);
  // The decision rests on the names found, not on the return value of the lookup. A type that has
  // a name already is left as it is.
  if (!known.empty()) return;

  log_message(kLogAlways, "SCard: card has not been seen before - disabling PnP");
  platform::Guid guid;
  if (platform::CoCreateGuid(&guid) != platform::kOk) return;
  const GStr braced = ClsidToString(guid);
  // Drops the first and last characters, the braces, so the name is the prefix followed by the
  // bare GUID.
  const std::string name = kCardTypePrefix + std::string(braced.view().substr(1, braced.GetLength() - 2));
  // The type must be introduced first, because the provider is then set on that name.
  if (platform::SCardIntroduceCardType(name, atr) != platform::SCARD_S_SUCCESS) return;
  const uint32_t error = platform::SCardSetCardTypeProviderName(name, platform::SCARD_PROVIDER_CSP, kDisablePnpProvider);
  if (error != platform::SCARD_S_SUCCESS) {
    log_message(kLogAlways, "SCard: PnP could not be disabled - %s", platform::ErrorText(error).c_str());
  } else {
    log_message(kLogAlways, "SCard: PnP successfully disabled!");
  }
}

uint32_t SCardMonitor::Connect(const std::string& reader, platform::SCARDHANDLE* card, uint32_t* protocol,
                               bool* stopped) {
  *stopped = false;
  for (int attempt = 0;; ++attempt) {
    // Attempts 0 to 9 ask for exclusive access and later ones share the card. With the default 500
    // ms between attempts, the first shared connect comes after about 5 s.
    const uint32_t share = attempt < kExclusiveConnects ? platform::SCARD_SHARE_EXCLUSIVE : platform::SCARD_SHARE_SHARED;
    const uint32_t error = setup_.layer->Connect(context_.load(), reader, share,
                                                 platform::SCARD_PROTOCOL_T0 | platform::SCARD_PROTOCOL_T1, card,
                                                 protocol);
    // Success and other errors end the loop at once. A sharing violation is retried without a
    // limit on the number of attempts, until the monitor stops.
    if (error != platform::SCARD_E_SHARING_VIOLATION) return error;
    // Another program holds the card: try again, unless the monitor stops.
    if (WaitForStop(setup_.times.sharing_retry_ms)) {
      *stopped = true;
      return error;
    }
  }
}

void SCardMonitor::ReadCard(const std::string& reader) {
  GDateTime time;
  // Taken once at the start, so the temporary name and the DDD name carry the same moment.
  time.SetNow(true);
  Play(setup_.beeps, kCardInserted);

  uint64_t free_bytes = 0;
  // When the free space cannot be determined, the check is skipped and the reading goes on.
  if (setup_.free_space(std::string(setup_.directory.view()), &free_bytes) == 0) {
    const double megabytes = static_cast<double>(free_bytes) / kBytesPerMegabyte;
    // Example: 40 MB free is refused, 60 MB only warns, and exactly 50 MB still passes because the
    // comparison is strict.
    if (free_bytes < kTooLittleSpaceBytes) {
      log_message(kLogAlways,
                  "ERROR: Writable space on %s is only %.1lf MB! Must be 50 MB or more for card reading to work.",
                  setup_.directory.c_str(), megabytes);
      Play(setup_.beeps, kTooLittleSpace);
      return;
    }
    if (free_bytes < kLowSpaceBytes) {
      log_message(kLogAlways, "WARNING: Writable space on %s is only %.1lf MB!", setup_.directory.c_str(), megabytes);
    }
  }

  // The write test, whose file later carries the download until it is
  // complete; its directory is the expanded output directory.
  GStr temporary = GStr::Printf("%s/scard_%s.tmp", setup_.directory.c_str(), time.Format("CCYYMMDD_hhmmss", 0).c_str());
  unsigned error = platform::ERROR_DIRECTORY;  // the directory could not be made
  if (!create_directories(temporary) || !platform::OpenFile(std::string(temporary.view()), "wb", &error)) {
    log_message(kLogAlways, "Writing to file '%s' failed: %s", temporary.c_str(), platform::ErrorText(error).c_str());
    Play(setup_.beeps, kCardError);
    return;
  }
  // Only the test file goes; WriteDownload creates the same name again once there is data to
  // store.
  platform::DeleteFile(std::string(temporary.view()));
  const GStr directory = temporary.Left(static_cast<size_t>(temporary.ReverseFind('/')));

  platform::SCARDHANDLE card = 0;
  uint32_t protocol = 0;
  bool stopped = false;
  error = Connect(reader, &card, &protocol, &stopped);
  // The monitor is stopping and no connection was made, so there is nothing to close and no error
  // to signal.
  if (stopped) return;
  if (error != platform::SCARD_S_SUCCESS) {
    log_message(kLogAlways, "SCardConnect returned error 0x%X", error);
    Play(setup_.beeps, kCardError);
    return;
  }
  // Created only after a successful connect. From here on, leaving the method early disconnects
  // the card.
  CardConnection connection(*setup_.layer, card);
  error = setup_.layer->BeginTransaction(card);
  if (error != platform::SCARD_S_SUCCESS) {
    log_message(kLogAlways, "SCardBeginTransaction returned error 0x%X", error);
    Play(setup_.beeps, kCardError);
    return;
  }

  CardSessionSetup session_setup;
  session_setup.layer = setup_.layer;
  session_setup.context = context_.load();
  session_setup.reader = reader;
  session_setup.card = card;
  session_setup.protocol = protocol;
  // Points at the monitor's own flag, so a stop request is visible to the session while it is
  // reading.
  session_setup.stop = &stop_;
  session_setup.beeps = setup_.beeps;
  session_setup.exclude = setup_.exclude;
  session_setup.removal_wait_ms = setup_.times.removal_wait_ms;
  session_setup.register_card_type = [this, card] { DisablePnP(*setup_.layer, card); };
  TachographCard session(std::move(session_setup));
  int result = session.SelectApplication();
  // The transaction ends before the disconnect, while the handle is still open.
  setup_.layer->EndTransaction(card, platform::SCARD_LEAVE_CARD);
  // Ejecting marks a card that yielded data; one that gave nothing stays in the reader. This comes
  // before the file is written, which needs only the download held by the session, so a failed
  // write does not keep the card in.
  connection.Close(result == kCardNothing ? platform::SCARD_LEAVE_CARD : platform::SCARD_EJECT_CARD);

  if (result != kCardNothing) {
    const GStr path = GStr::Printf("%s/%sC_%s_%s.DDD", directory.c_str(), result == kCardWithErrors ? "ERR_" : "",
                                   time.Format("CCYYMMDD_hhmm", 0).c_str(), clean_card_holder(session.holder()).c_str());
    error = WriteDownload(session.download(), std::string(temporary.view()), std::string(path.view()));
    if (error != 0) {
      log_message(kLogAlways, "Writing to file '%s' failed: %s", path.c_str(), platform::ErrorText(error).c_str());
      Play(setup_.beeps, kCardError);
      // Without a file the reading counts as nothing written, so the closing tones below cannot
      // announce success.
      result = kCardNothing;
    }
  }
  if (result == kCardComplete) {
    Play(setup_.beeps, kComplete);
  } else if (result == kCardWithErrors) {
    Play(setup_.beeps, kWithErrors);
  } else {
    Play(setup_.beeps, kNothingWritten);
  }
}

std::unique_ptr<SCardMonitor>& scard_monitor() {
  // Created empty on the first call. The caller gets a reference to the pointer itself, so it can
  // install a monitor as well as use one.
  static std::unique_ptr<SCardMonitor> monitor;
  return monitor;
}

// Blocks until the monitor's thread has ended, and does nothing when no monitor is set. It must
// not be called from that thread, which would wait for itself.
void free_scard_monitor() { scard_monitor().reset(); }
