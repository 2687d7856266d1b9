// The page language's link to the thread context, and the call-frame guard.
#include "common/page/pagethread.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "common/base/enginelink.h"
#include "common/base/gassert.h"
#include "common/base/threadstate.h"

GPageThreadLink* GPageThreadLink::Current(bool create) {
  GThreadState* state = GThreadState::Current(create);
  if (!state) return nullptr;
  // The walk of a page asks on every step.
  return CastOncePerObject<GPageThreadLink>(state);
}

GPageThreadLink* GPageThreadLink::Required() {
  GPageThreadLink* thread = Current(true);
  GASSERT_AT(thread != nullptr, "pagethread", __LINE__);
  return thread;
}

PassFrameGuard::PassFrameGuard(GPageThreadLink* thread, const char* tag, int counter) {
  if (!thread) thread = GPageThreadLink::Current(true);
  if (!thread || !thread->HasPositionText()) return;
  char prefix[48];
  char* const end = prefix + sizeof prefix - 1;
  char* out = prefix;
  auto append = [&](std::string_view piece) {
    const size_t room = std::min(piece.size(), static_cast<size_t>(end - out));
    out = std::copy_n(piece.data(), room, out);
  };
  append("from ");
  append(tag);
  append(" iter=");
  char digits[16];
  append(std::string_view(digits, std::to_chars(digits, digits + sizeof digits, counter).ptr - digits));
  append(" at ");
  *out = '\0';
  if (thread->PushCallFrame(prefix, nullptr, false)) thread_ = thread;
}

PassFrameGuard::~PassFrameGuard() {
  if (thread_) thread_->PopCallFrame();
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
