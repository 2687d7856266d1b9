// The request and the session manager the built-ins reach.
#include "common/funcs/funcrequest.h"

#include "common/base/gassert.h"
#include "common/base/threadstate.h"
#include "common/request/httpreq.h"
#include "common/request/requesthost.h"

namespace {

// Gives the built-ins the calling thread's request and the engine's session manager as references,
// turning a missing one into a failed assertion so that callers need no null test of their own.
constexpr char kFuncRequestSource[] = "funcrequest.cpp";

}  // namespace

GHttpRequest& FuncRequest() {
  GThreadState* thread = GThreadState::Current(true);
  auto* request = dynamic_cast<GHttpRequest*>(thread->GetRequestLink());
  // The cast also gives null for a link of another type, so that case fails just as a missing link
  // does.
  if (!request) ThrowAssertFailure("request != NULL", kFuncRequestSource, __LINE__);
  return *request;
}

GSessionManager& FuncSessions() {
  GRequestHost* host = GRequestHost::Get();
  GSessionManager* sessions = host ? host->GetSessionManager() : nullptr;
  if (!sessions) ThrowAssertFailure("sessions != NULL", kFuncRequestSource, __LINE__);
  return *sessions;
}
