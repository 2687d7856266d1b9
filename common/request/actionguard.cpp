// The form token of the sysinfo pages' actions: the hidden input that
// carries it and the check of a request that asks for an action.
#include "common/request/actionguard.h"

#include "common/page/scope.h"
#include "common/request/httpreq.h"
#include "common/request/session.h"
#include "platform/charclass.h"

namespace {

// The request's session when it has an id, bound from the cookie first
// when the request has none yet; else null.
refptr<GSession> SessionWithId(GHttpRequest& request) {
  if (!request.GetSession()) request.InitSession();
  refptr<GSession> session = request.GetSession();
  return session && !session->GetId().IsEmpty() ? session : nullptr;
}

}  // namespace

void ParseFormFields(GHttpRequest& request, GScope* scope) {
  if (request.GetMethod() != "POST" || !GHttpRequest::IsFormType(request.GetContentType())) return;
  if (const char* body = request.GetPostData(true)) request.ParseQuery(scope, GStr(body));
}

GStr FormTokenInput(GHttpRequest& request) {
  const refptr<GSession> session = SessionWithId(request);
  if (!session) return GStr();
  return GStr::Printf("<input type=\"hidden\" name=\"%s\" value=\"%s\">\n", kFormTokenField,
                      session->GetFormToken().c_str());
}

bool MayCarryOutAction(GHttpRequest& request) {
  if (request.GetMethod() != "POST") return false;
  const refptr<GSession> session = SessionWithId(request);
  if (!session) return false;
  const refptr<GScope> fields = new GScope("form", GStr(), false, false);
  ParseFormFields(request, fields.get());
  const refptr<ZenItem> token = fields->GetVar(kFormTokenField, -1);
  return token && charclass::SecretEqualsNoCase(token->GetCStr().view(), session->GetFormToken().view());
}
