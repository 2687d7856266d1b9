// The evaluation session of zeval and the expression tests.
#include "tools/zeval_session.h"

#include "common/base/errmsg.h"
#include "common/base/zendata.h"
#include "common/funcs/functables.h"
#include "common/host/thread.h"
#include "common/page/scope.h"
#include "common/page/zenlexer.h"
#include "common/request/httpreq.h"

// Evaluates expression texts without a page: the host supplies the built-ins, and the session
// gives the calling thread a request whose top scope outlives each call, so later texts see
// variables set earlier.
ZEvalHost::ZEvalHost() : funcs_(nullptr) {
  RegisterGeneralFunctions(funcs_);
  // Comes last, so the registry is already filled when the host is registered.
  Register(this);
}

ZEvalSession::ZEvalSession(bool strict)
    : thread_(GThread::Current(true)),
      request_(new GHttpRequest(thread_, true)),
      top_(new GScope("page", "", strict, false)) {
  thread_->SetRequest(request_.get());
  request_->PushScope(top_.get());
}

// Runs before the members release the request, so the thread drops its pointer first.
ZEvalSession::~ZEvalSession() { thread_->SetRequest(nullptr); }

GStr ZEvalSession::Evaluate(const GStr& text) {
  ZenLexer* lexer = thread_->GetLexer();
  // Gives the lexer back on every exit, exceptions included, after the later-declared error and
  // result references are gone.
  struct GiveBack {
    GThread* thread;
    ZenLexer* lexer;
    ~GiveBack() { thread->ReleaseLexer(lexer); }
  } give_back{thread_, lexer};
  lexer->Evaluate(text.c_str());
  const refptr<GErrMsg> error = lexer->GetError();
  failed_ = error != nullptr;
  if (!error) {
    const refptr<ZenItem> result = lexer->GetResult();
    return GStr::Printf("%s: %s", result->TypeName(), result->GetCStr().c_str());
  }
  const refptr<ZenItem> errmsg = error->GetParam("errmsg");
  const GStr message = errmsg ? errmsg->GetCStr() : error->GetTitle();
  return GStr::Printf("%s: %s\n%s", error->GetCode().c_str(), message.c_str(), error->GetDetails().c_str());
}
