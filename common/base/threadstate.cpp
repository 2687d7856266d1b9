// Thread contexts of the foundation, kept in a thread-local slot.
#include "common/base/threadstate.h"

#include "common/base/enginelink.h"
#include "common/base/tracer.h"
#include "platform/sysinfo.h"

namespace {

// The slot owns the context; it is released when the thread ends.
thread_local refptr<GThreadState> t_context;

}  // namespace

void GThreadState::TracerRelease::operator()(GTracer* tracer) const { tracer->Release(); }

GThreadState::GThreadState() : thread_id_(platform::CurrentThreadId()) { tracer_.reset(new GTracer(this)); }

GThreadState::~GThreadState() = default;

GThreadState* GThreadState::Current(bool create) {
  if (!t_context && create) {
    GEngineLink* engine = GEngineLink::Get();
    t_context = engine ? engine->NewThreadContext() : new GThreadState;
  }
  return t_context.get();
}

void GThreadState::Install(GThreadState* context) {
  if (t_context && t_context.get() != context) context->TakeOver(*t_context);
  t_context = context;
}

void GThreadState::TakeOver(GThreadState& previous) {
  exception_count_ = previous.exception_count_;
  last_exception_ = previous.last_exception_;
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
