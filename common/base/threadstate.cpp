// Thread contexts of the foundation, kept in a thread-local slot.
#include "common/base/threadstate.h"

#include "common/base/enginelink.h"
#include "common/base/tracer.h"
#include "platform/sysinfo.h"

namespace {

// The current slot generation; a slot of another one reads empty.
std::atomic<uint64_t> g_slot_generation{1};

// The slot holds a reference to the context (the engine's map holds
// another); it is released when the thread ends.
struct ThreadSlot {
  refptr<GThreadState> context;
  uint64_t generation = 0;
};
thread_local ThreadSlot t_slot;

// Marks the thread's contexts dead when the thread ends.
struct AliveSentinel {
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  ~AliveSentinel() { alive->store(false, std::memory_order_release); }
};
thread_local AliveSentinel t_alive;

}  // namespace

void GThreadState::TracerRelease::operator()(GTracer* tracer) const { tracer->Release(); }

GThreadState::GThreadState()
    : thread_id_(platform::CurrentThreadId()), serial_(NewObjectSerial()), alive_(t_alive.alive) {
  tracer_.reset(new GTracer(this));
}

GThreadState::~GThreadState() = default;

GThreadState* GThreadState::Current(bool create) {
  if (GThreadState* context = FromSlot()) return context;
  if (GEngineLink* engine = GEngineLink::Get()) return engine->GetThreadContext(create);
  // Without an engine the slot's context stays the thread's whatever its
  // generation.
  if (!t_slot.context && create) t_slot.context = new GThreadState;
  t_slot.generation = g_slot_generation.load(std::memory_order_relaxed);
  return t_slot.context.get();
}

GThreadState* GThreadState::FromSlot() {
  if (t_slot.generation != g_slot_generation.load(std::memory_order_relaxed)) return nullptr;
  return t_slot.context.get();
}

void GThreadState::Install(GThreadState* context) {
  if (t_slot.context && t_slot.context.get() != context) context->TakeOver(*t_slot.context);
  t_slot.context = context;
  t_slot.generation = g_slot_generation.load(std::memory_order_relaxed);
}

void GThreadState::ClearSlot() { t_slot.context = nullptr; }

void GThreadState::RenewSlots() { g_slot_generation.fetch_add(1, std::memory_order_relaxed); }

void GThreadState::TakeOver(GThreadState& previous) {
  exception_count_.store(previous.GetExceptionCount(), std::memory_order_relaxed);
  SetLastException(previous.GetLastException());
  if (previous.tracer_) {
    // Scopes still open on the thread hold the old tracer: keep using it.
    tracer_ = std::move(previous.tracer_);
    tracer_->SetOwner(this);
  }
  previous_ = &previous;
}

GStr GThreadState::GetCallStack(bool) const { return GStr(); }

GRequestLink* GThreadState::GetRequestLink() { return nullptr; }

void GThreadState::AddDBWaitTime(double milliseconds) {
  db_wait_ += milliseconds;
  if (GRequestLink* request = GetRequestLink()) request->SetDBWaitTime(db_wait_);
}
