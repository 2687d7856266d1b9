// The page language's link to the thread context, the position of the page
// part it runs, and the call-frame guard.
#include "common/page/pagethread.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "common/base/enginelink.h"
#include "common/base/gassert.h"
#include "common/base/threadstate.h"
#include "common/page/pagepart.h"
#include "common/page/pagetree.h"

// Links page code to the calling thread's engine context and builds on that link the position text
// for messages, the call-frame guards and the evaluation on pooled lexers. Each guard remembers
// whether its push took effect and pops only then, so frames must end in the reverse order of
// their start, as nested blocks do. Evaluation borrows a lexer, runs it, and takes value and error
// before the lexer goes back.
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

GStr PagePosition() {
  GPageThreadLink* thread = GPageThreadLink::Current(false);
  const GPagePart* part = thread ? thread->GetCurrentPart() : nullptr;
  const GPageTree* page = part ? part->GetTree() : nullptr;
  if (!page) return GStr();
  return GStr::Printf("%s:%d", page->GetPageName().c_str(), thread->GetLine());
}

std::string_view PassFramePrefix(char (&buffer)[48], const char* tag, int counter) {
  // The last byte is kept for the terminator, so out may reach end. Of the 47 characters the fixed
  // pieces take 15, which leaves 32 for tag and counter; a longer tag first costs the text behind
  // it.
  char* const end = buffer + sizeof buffer - 1;
  char* out = buffer;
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
  return std::string_view(buffer, static_cast<size_t>(out - buffer));
}

PassFrameGuard::PassFrameGuard(GPageThreadLink* thread, const char* tag, int counter) {
  if (!thread) thread = GPageThreadLink::Current(true);
  if (thread && thread->PushPassFrame(tag, counter) != nullptr) thread_ = thread;
}

PassFrameGuard::~PassFrameGuard() {
  if (thread_) thread_->PopCallFrame();
}

LoopFrameGuard::~LoopFrameGuard() {
  if (counter_) thread_->PopCallFrame();
}

void LoopFrameGuard::StartFirstPass(int counter) {
  // Without a position text counter_ stays null, yet started_ is set below, so StartPass does not
  // try again and the whole loop runs without a frame.
  if (thread_->HasPositionText()) counter_ = thread_->PushPassFrame(tag_, counter);
  // Read after the push, because a pushed frame starts a new position.
  pass_line_ = thread_->GetLine();
  started_ = true;
}

CallFrameGuard::CallFrameGuard(const char* prefix, const char* text, bool barrier) {
  GPageThreadLink* thread = GPageThreadLink::Current(true);
  if (thread && thread->PushCallFrame(prefix, text, barrier)) thread_ = thread;
}

CallFrameGuard::~CallFrameGuard() {
  if (thread_) thread_->PopCallFrame();
}

namespace {

// Runs evaluate on a lexer of the calling thread's pool: its value, and its
// error in error.
template <class Evaluation>
refptr<ZenItem> EvaluateOnPooledLexer(refptr<GErrMsg>& error, Evaluation&& evaluate) {
  GPageThreadLink* thread = GPageThreadLink::Required();
  struct GiveBack {
    GPageThreadLink* thread;
    ZenLexer* lexer;
    // Runs after the return value is built, and also when evaluate throws, so the lexer returns to
    // the pool on each way out.
    ~GiveBack() { thread->ReleaseLexer(lexer); }
  } lexer{thread, thread->GetLexer()};
  evaluate(*lexer.lexer);
  error = lexer.lexer->GetError();
  return lexer.lexer->GetResult();
}

}  // namespace

refptr<ZenItem> EvaluateOnThread(const char* text, refptr<GErrMsg>& error) {
  return EvaluateOnPooledLexer(error, [text](ZenLexer& lexer) { lexer.Evaluate(text); });
}

refptr<ZenItem> EvaluateOnThread(const GStr& text, const ZenLexerProgram& program, refptr<GErrMsg>& error) {
  return EvaluateOnPooledLexer(error, [&](ZenLexer& lexer) { lexer.Evaluate(text, program); });
}
