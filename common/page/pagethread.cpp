// The page language's link to the thread context, and the call-frame guard.
#include "common/page/pagethread.h"

#include "common/base/threadstate.h"

GPageThreadLink* GPageThreadLink::Current(bool create) {
  return dynamic_cast<GPageThreadLink*>(GThreadState::Current(create));
}

CallFrameGuard::CallFrameGuard(const char* prefix, const char* text, bool barrier) {
  GPageThreadLink* thread = GPageThreadLink::Current(true);
  if (thread && thread->PushCallFrame(prefix, text, barrier)) thread_ = thread;
}

CallFrameGuard::~CallFrameGuard() {
  if (thread_) thread_->PopCallFrame();
}
