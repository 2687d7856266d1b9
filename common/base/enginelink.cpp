// Registration of the running engine, and the internal-work guard.
#include "common/base/enginelink.h"

#include <atomic>

#include "common/base/threadstate.h"
#include "common/base/zendata.h"

namespace {

std::atomic<GEngineLink*> g_engine{nullptr};
std::atomic<uint64_t> g_last_serial{0};

}  // namespace

// The first serial is 1, so 0 can mark the empty cache in CastOncePerObject; relaxed order
// suffices because only uniqueness matters.
uint64_t NewObjectSerial() { return g_last_serial.fetch_add(1, std::memory_order_relaxed) + 1; }

GEngineLink* GEngineLink::Get() { return g_engine.load(); }

void GEngineLink::Register(GEngineLink* link) { g_engine.store(link); }

// A failed exchange overwrites only the local parameter, leaving another registered engine in
// place.
void GEngineLink::Withdraw(GEngineLink* link) { g_engine.compare_exchange_strong(link, nullptr); }

GInternalWork::GInternalWork() {
  GThreadState* thread = GThreadState::Current(false);
  request_ = thread != nullptr ? thread->GetRequestLink() : nullptr;
  if (request_ == nullptr) return;
  previous_ = request_->GetInternalWork();
  request_->SetInternalWork(1);
}

GInternalWork::~GInternalWork() {
  // With nested guards the inner one puts back 1, the outer one the value before both. The request
  // must outlive the guard.
  if (request_ != nullptr) request_->SetInternalWork(previous_);
}

refptr<ZenItem> GVariableSource::FindVariable(const GStr& name) const {
  return HasScope(name) ? GetVariable(name, -1) : nullptr;
}
