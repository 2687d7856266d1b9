// The page language's link to the thread context, and the call-frame guard.
#include "common/page/pagethread.h"

#include "common/base/gassert.h"
#include "common/base/threadstate.h"

GPageThreadLink* GPageThreadLink::Current(bool create) {
  return dynamic_cast<GPageThreadLink*>(GThreadState::Current(create));
}

GPageThreadLink* GPageThreadLink::Required() {
  GPageThreadLink* thread = Current(true);
  GASSERT_AT(thread != nullptr, "pagethread", __LINE__);
  return thread;
}

CallFrameGuard::CallFrameGuard(const char* prefix, const char* text, bool barrier) {
  GPageThreadLink* thread = GPageThreadLink::Current(true);
  if (thread && thread->PushCallFrame(prefix, text, barrier)) thread_ = thread;
}

CallFrameGuard::~CallFrameGuard() {
  if (thread_) thread_->PopCallFrame();
}

refptr<ZenItem> EvaluateOnThread(const char* text, refptr<GErrMsg>& error) {
  GPageThreadLink* thread = GPageThreadLink::Required();
  struct GiveBack {
    GPageThreadLink* thread;
    ZenLexer* lexer;
    ~GiveBack() { thread->ReleaseLexer(lexer); }
  } lexer{thread, thread->GetLexer()};
  lexer.lexer->Evaluate(text);
  error = lexer.lexer->GetError();
  return lexer.lexer->GetResult();
}
