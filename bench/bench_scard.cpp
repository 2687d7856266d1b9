// The download of a first-generation driver card over pcscd: the virtual
// card of tests/fixtures/scard (through vpcd) in the test pcscd of
// tests/service/pcscd_fixture.h, read by the tachograph download as the
// smart-card monitor runs it. Reports the APDUs of one download and its
// time. Needs root (pcscd runs in namespaces of its own).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include "bench/brief.h"
#include "platform/scard.h"
#include "platform/winerror.h"
#include "service/tachograph.h"
#include "tests/service/pcscd_fixture.h"

namespace {

// Both the wait and the connect use this name, so it must match the one pcscd gives the reader;
// otherwise the wait runs out of rounds.
constexpr char kReader[] = "Virtual PCD 00 00";

// The pcscd layer, counting the APDUs sent.
class CountingLayer final : public platform::SCardLayer {
 public:
  // Every call is passed on unchanged with its result; only Transmit does something more.
  uint32_t EstablishContext(platform::SCARDCONTEXT* context) override { return real_.EstablishContext(context); }
  uint32_t ReleaseContext(platform::SCARDCONTEXT context) override { return real_.ReleaseContext(context); }
  uint32_t IsValidContext(platform::SCARDCONTEXT context) override { return real_.IsValidContext(context); }
  uint32_t Cancel(platform::SCARDCONTEXT context) override { return real_.Cancel(context); }
  uint32_t ListReaders(platform::SCARDCONTEXT context, std::vector<std::string>* readers) override {
    return real_.ListReaders(context, readers);
  }
  uint32_t GetStatusChange(platform::SCARDCONTEXT context, uint32_t timeout_ms,
                           std::vector<platform::ReaderState>* states) override {
    return real_.GetStatusChange(context, timeout_ms, states);
  }
  uint32_t Connect(platform::SCARDCONTEXT context, const std::string& reader, uint32_t share_mode, uint32_t protocols,
                   platform::SCARDHANDLE* card, uint32_t* protocol) override {
    return real_.Connect(context, reader, share_mode, protocols, card, protocol);
  }
  uint32_t Disconnect(platform::SCARDHANDLE card, uint32_t disposition) override {
    return real_.Disconnect(card, disposition);
  }
  uint32_t BeginTransaction(platform::SCARDHANDLE card) override { return real_.BeginTransaction(card); }
  uint32_t EndTransaction(platform::SCARDHANDLE card, uint32_t disposition) override {
    return real_.EndTransaction(card, disposition);
  }
  uint32_t Transmit(platform::SCARDHANDLE card, uint32_t protocol, const std::vector<uint8_t>& apdu,
                    size_t max_response, std::vector<uint8_t>* response) override {
    // Counted before the call, so an APDU whose transmission fails is included.
    ++apdus;
    return real_.Transmit(card, protocol, apdu, max_response, response);
  }
  uint32_t GetAtr(platform::SCARDHANDLE card, std::vector<uint8_t>* atr) override { return real_.GetAtr(card, atr); }

  int64_t apdus = 0;

 private:
  // Refers to the layer that PcscLayer() returns and does not own it.
  platform::SCardLayer& real_ = platform::PcscLayer();
};

// Waits until the reader reports a card.
bool WaitForCard(platform::SCardLayer& layer, platform::SCARDCONTEXT context) {
  std::vector<platform::ReaderState> states(1);
  states[0].reader = kReader;
  // Fifty rounds of 200 ms wait about 10 seconds at most; calls that fail at once use up their
  // rounds sooner.
  for (int round = 0; round < 50; ++round) {
    if (layer.GetStatusChange(context, 200, &states) == platform::SCARD_S_SUCCESS &&
        (states[0].event_state & platform::SCARD_STATE_PRESENT)) {
      return true;
    }
    // Hands the state just seen back as the known one, without the changed flag, so the next call
    // waits for a change instead of returning at once with the same news.
    states[0].current_state = states[0].event_state & ~platform::SCARD_STATE_CHANGED;
  }
  return false;
}

void BM_DriverCardDownloadOverPcscd(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("the test pcscd needs root");
    return;
  }
  testing_support::Pcscd pcscd;
  // Nothing reads this again, but it is held to the end of the function and destroyed before
  // pcscd, being declared after it.
  const auto card = pcscd.Insert("driver1");
  CountingLayer layer;
  platform::SCARDCONTEXT context = 0;
  if (layer.EstablishContext(&context) != 0 || !WaitForCard(layer, context)) {
    state.SkipWithError("no card in the reader");
    return;
  }
  // Stays false throughout; each download gets its address, so it lives outside the loop.
  std::atomic<bool> stop{false};
  int64_t bytes = 0;
  for (auto _ : state) {
    platform::SCARDHANDLE handle = 0;
    uint32_t protocol = 0;
    // Offers both protocols; the one chosen comes back in protocol and goes on to the download.
    // The transaction is tried only when the connection succeeded.
    if (layer.Connect(context, kReader, platform::SCARD_SHARE_EXCLUSIVE,
                      platform::SCARD_PROTOCOL_T0 | platform::SCARD_PROTOCOL_T1, &handle, &protocol) != 0 ||
        layer.BeginTransaction(handle) != 0) {
      state.SkipWithError("cannot connect");
      break;
    }
    CardSessionSetup setup;
    setup.layer = &layer;
    setup.context = context;
    setup.reader = kReader;
    setup.card = handle;
    setup.protocol = protocol;
    setup.stop = &stop;
    TachographCard download(std::move(setup));
    // A failure only marks the run as skipped; the code goes on, so the transaction is still ended
    // and the card disconnected.
    if (download.SelectApplication() != kCardComplete) state.SkipWithError("download failed");
    bytes += download.download().GetTotal();
    // Leaves the card as it is, because a reset here would fall into the measured time.
    layer.EndTransaction(handle, platform::SCARD_LEAVE_CARD);
    // Reset (untimed), so that the next download starts at the card's
    // master file as a card just inserted does.
    state.PauseTiming();
    // The handle is exclusive, so it has to be given up before the next iteration can connect.
    layer.Disconnect(handle, platform::SCARD_RESET_CARD);
    state.ResumeTiming();
  }
  // The layer counts over all iterations and kAvgIterations divides by their number: 600 APDUs in
  // 3 downloads would show as 200.
  state.counters["apdus_per_download"] =
      benchmark::Counter(static_cast<double>(layer.apdus), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(bytes);
  layer.ReleaseContext(context);
}
// Wall time, since much of a download is spent waiting for pcscd and the card, which are not in
// this thread's CPU time.
BENCHMARK(BM_DriverCardDownloadOverPcscd)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench_support::MinSeconds(2.0));

}  // namespace
