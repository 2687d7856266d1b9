// The built-ins of sessions, cookies and saved URLs: thin calls of the
// engine's session manager and of the calling thread's request, which own
// the session table, the session cookie and the request's cookies.
#include <cstdint>

#include "common/base/datetime.h"
#include "common/base/gassert.h"
#include "common/base/zendata.h"
#include "common/cache/c_ident.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/funcrequest.h"
#include "common/funcs/funcshost.h"
#include "common/funcs/functables.h"
#include "common/request/httpreq.h"
#include "common/request/session.h"

namespace {

constexpr char kSessionFuncsSource[] = "func_session.cpp";

// The request's session, or null; the anonymous session of a request
// without one (it has no id) counts as none.
refptr<GSession> NamedSession(GHttpRequest& request) {
  refptr<GSession> session = request.GetSession();
  return session && !session->GetId().IsEmpty() ? session : nullptr;
}

// The request's session, which save_url and fetch_url need: W001 without.
refptr<GSession> RequiredSession(GHttpRequest& request) {
  refptr<GSession> session = request.GetSession();
  if (!session) ThrowAssertFailure("session != NULL", kSessionFuncsSource, __LINE__);
  return session;
}

// Argument i as a saved-URL number: a whole number within 0..UINT32_MAX.
uint32_t UrlNumberArg(const ZenItem& args, int i) {
  const double number = FuncArgNumber(args, i);
  return number >= UINT32_MAX ? UINT32_MAX : number > 0 ? static_cast<uint32_t>(number) : 0;
}

// Binds session to the request (sending its cookie with cookie) and makes
// its identity the request's.
void BindToRequest(GHttpRequest& request, GSession& session, bool cookie) {
  request.SetSession(&session, cookie);
  request.GetIdentity(session.GetIdentity().get());
}

// session_curid(), session_curid(with_token): the id of the request's
// session, with the token appended on request; undef without a session.
bool SessionCurId(ZenItem& result, ZenItem& args) {
  const refptr<GSession> session = NamedSession(FuncRequest());
  const bool with_token = args.GetList()->Count() > 0 && FuncArgBool(args, 0);
  ClearResult(result);
  if (session) result.SetString((with_token ? session->GetId() + session->GetToken() : session->GetId()).c_str());
  return true;
}

// session_create(login[, timeout[, set_cookie]]): a new session of the
// user of that login (none for an unknown or empty login), bound to the
// request; its id.
bool SessionCreate(ZenItem& result, ZenItem& args) {
  GHttpRequest& request = FuncRequest();
  const int count = args.GetList()->Count();
  const GStr login = FuncArgText(args, 0);
  int32_t timeout = 0;
  if (count > 1) {
    timeout = FuncArgInt(args, 1);
  } else if (const refptr<ZenItem> param = request.GetParam("session_timeout")) {
    timeout = param->AsNumber();
  }
  const bool cookie = count > 2 ? FuncArgBool(args, 2) : true;
  refptr<IdentityNode> identity;
  if (const refptr<GCIdentity> identities = IdentityObject(); identities && !login.IsEmpty()) {
    identities->Refresh();
    identity = identities->FindByLogin(login.c_str(), "user");
  }
  const refptr<GSession> session = FuncSessions().Create(identity.get(), timeout);
  result.SetString(session->GetId().c_str());
  BindToRequest(request, *session, cookie);
  return true;
}

// session_attach(text[, renew[, touch[, set_cookie]]]): binds the session
// whose id begins text (its token is not checked); false when none.
bool SessionAttach(ZenItem& result, ZenItem& args) {
  GHttpRequest& request = FuncRequest();
  const int count = args.GetList()->Count();
  const bool renew = count > 1 && FuncArgBool(args, 1);
  const bool touch = count > 2 ? FuncArgBool(args, 2) : true;
  const bool cookie = count > 3 ? FuncArgBool(args, 3) : true;
  const refptr<GSession> session =
      FuncSessions().Find(FuncArgText(args, 0), touch ? GSessionManager::kTouch : GSessionManager::kLookUp);
  result.SetBool(false);
  if (!session) return true;
  if (renew) session->Renew();
  BindToRequest(request, *session, cookie);
  result.SetBool(true);
  return true;
}

// Destroys the session of id; whether it existed. The request's own session
// (its id equal with case) is unbound and *own set.
bool DestroyOne(GHttpRequest& request, const GStr& id, bool* own) {
  const bool existed = FuncSessions().Destroy(id);
  const refptr<GSession> current = NamedSession(request);
  if (current && current->GetId() == id) {
    request.RestoreSession(nullptr);
    *own = true;
  }
  return existed;
}

// session_destroy(id[, unset_cookie]): true when the session existed;
// session_destroy(list): how many of the listed sessions existed. The
// session cookie is deleted once when the request's own session was
// among them (and the flag allows it).
bool SessionDestroy(ZenItem& result, ZenItem& args) {
  GHttpRequest& request = FuncRequest();
  const ZenItem& target = FuncArg(args, 0);
  bool own = false;
  if (target.Type() == ZEN_LIST) {
    int existed = 0;
    const ZenList* ids = target.GetList();
    for (int i = 0; i < ids->Count(); ++i) existed += DestroyOne(request, target.GetListItem(i)->GetCStr(), &own);
    if (own) request.SetSession(nullptr, true);
    result.SetNumber(existed, 0);
    return true;
  }
  const bool unset_cookie = args.GetList()->Count() > 1 ? FuncArgBool(args, 1) : true;
  const bool existed = DestroyOne(request, target.GetCStr(), &own);
  if (own && unset_cookie) request.SetSession(nullptr, true);
  result.SetBool(existed);
  return true;
}

// A date-time item of the engine time seconds (since 1970).
refptr<ZenItem> EngineTimeItem(int64_t seconds) {
  GDateTime when;
  when.SetUnixTime(seconds, false);
  refptr<ZenItem> item = new ZenItem();
  item->SetDateTime(when);
  return item;
}

// session_info(), session_info(id): the session's id, user, host, times,
// timeout and expiry as named items; undef without such a session.
bool SessionInfo(ZenItem& result, ZenItem& args) {
  const refptr<GSession> session = args.GetList()->Count() > 0
                                       ? FuncSessions().Find(FuncArgText(args, 0), GSessionManager::kLookUp)
                                       : NamedSession(FuncRequest());
  ClearResult(result);
  if (!session) return true;
  result.SetList();
  const refptr<IdentityNode> identity = session->GetIdentity();
  result.ListAdd(*ZenItem::String(session->GetId()), "id", true);
  result.ListAdd(identity ? *ZenItem::String(identity->GetLogin()) : ZenItem(), "user", true);
  result.ListAdd(*ZenItem::String(session->GetHost()), "host", true);
  result.ListAdd(*EngineTimeItem(session->GetCreated()), "created", true);
  result.ListAdd(*EngineTimeItem(session->GetLastUsed()), "last_used", true);
  result.ListAdd(*ZenItem::Number(session->GetTimeout(), 0), "timeout_mins", true);
  result.ListAdd(*ZenItem::Bool(session->IsExpired()), "expired", true);
  return true;
}

// session_requests(), session_requests(id), session_requests("*"): the
// requests running now of the request's session, of the session of id, or
// of every session; undef without such a session or without an engine.
bool SessionRequests(ZenItem& result, ZenItem& args) {
  ClearResult(result);
  GFuncsHost* host = GFuncsHost::Get();
  refptr<GSession> session;
  if (args.GetList()->Count() == 0) {
    session = NamedSession(FuncRequest());
    if (!session) return true;
  } else if (const GStr id = FuncArgText(args, 0); id != "*") {
    session = FuncSessions().Find(id, GSessionManager::kLookUp);
    if (!session) return true;
  }
  if (host) result.ShareData(*host->FindRequests(session.get()));
  return true;
}

// session_listall(): the ids of the sessions not destroyed.
bool SessionListAll(ZenItem& result, ZenItem&) {
  result.ShareData(*FuncSessions().ListAll());
  return true;
}

// session_listbyuser(login): the ids of the live sessions of the login
// (any case; empty: those without a user).
bool SessionListByUser(ZenItem& result, ZenItem& args) {
  result.ShareData(*FuncSessions().ListByUser(FuncArgText(args, 0)));
  return true;
}

// session_expire(agelimit): how many sessions idle beyond agelimit minutes
// were marked destroyed.
bool SessionExpire(ZenItem& result, ZenItem& args) {
  result.SetNumber(FuncSessions().Expire(FuncArgInt(args, 0)), 0);
  return true;
}

// cookie_set(name, value): adds the response cookie (S038 after a status;
// false for a name or value that would break the header).
bool CookieSet(ZenItem& result, ZenItem& args) {
  result.SetBool(FuncRequest().SetCookie(FuncArgText(args, 0), FuncArgText(args, 1)));
  return true;
}

// cookie_get(name): the raw value of the request cookie, or undef.
bool CookieGet(ZenItem& result, ZenItem& args) {
  const GStr* value = FuncRequest().GetCookie(FuncArgText(args, 0));
  ClearResult(result);
  if (value) result.SetString(value->c_str(), static_cast<long>(value->GetLength()));
  return true;
}

// save_url([url][, number]): saves the URL (the request's own by default)
// in the session and answers its number; each argument counts by its type.
bool SaveUrl(ZenItem& result, ZenItem& args) {
  GHttpRequest& request = FuncRequest();
  const refptr<GSession> session = RequiredSession(request);
  GStr url = request.GetURL(true);
  uint32_t number = 0;
  for (int i = 0; i < args.GetList()->Count(); ++i) {
    if (FuncArg(args, i).Type() == ZEN_NUMBER) {
      number = UrlNumberArg(args, i);
    } else {
      url = FuncArgText(args, i);
    }
  }
  result.SetNumber(session->SaveUrl(url, number), 0);
  return true;
}

// fetch_url(number): the URL saved under the number, or "".
bool FetchUrl(ZenItem& result, ZenItem& args) {
  const refptr<GSession> session = RequiredSession(FuncRequest());
  result.SetString(session->FetchUrl(UrlNumberArg(args, 0)).c_str());
  return true;
}

}  // namespace

const FuncTableRow kSessionFunctions[] = {
    {"session_curid", SessionCurId, 0, {}},
    {"session_curid", SessionCurId, 1, {ZEN_BOOL}},
    {"session_create", SessionCreate, 1, {ZEN_STRING}},
    {"session_create", SessionCreate, 2, {ZEN_STRING, ZEN_NUMBER}},
    {"session_create", SessionCreate, 3, {ZEN_STRING, ZEN_NUMBER, ZEN_BOOL}},
    {"session_attach", SessionAttach, 1, {ZEN_STRING}},
    {"session_attach", SessionAttach, 2, {ZEN_STRING, ZEN_BOOL}},
    {"session_attach", SessionAttach, 3, {ZEN_STRING, ZEN_BOOL, ZEN_BOOL}},
    {"session_attach", SessionAttach, 4, {ZEN_STRING, ZEN_BOOL, ZEN_BOOL, ZEN_BOOL}},
    {"session_destroy", SessionDestroy, 1, {ZEN_STRING}},
    {"session_destroy", SessionDestroy, 2, {ZEN_STRING, ZEN_BOOL}},
    {"session_destroy", SessionDestroy, 1, {ZEN_LIST}},
    {"session_info", SessionInfo, 0, {}},
    {"session_info", SessionInfo, 1, {ZEN_STRING}},
    {"session_requests", SessionRequests, 0, {}},
    {"session_requests", SessionRequests, 1, {ZEN_STRING}},
    {"session_listall", SessionListAll, 0, {}},
    {"session_listbyuser", SessionListByUser, 1, {ZEN_STRING}},
    {"session_expire", SessionExpire, 1, {ZEN_NUMBER}},
    {"cookie_set", CookieSet, 2, {ZEN_STRING, ZEN_STRING}},
    {"cookie_get", CookieGet, 1, {ZEN_STRING}},
    {"save_url", SaveUrl, 0, {}},
    {"save_url", SaveUrl, 1, {ZEN_STRING}},
    {"save_url", SaveUrl, 1, {ZEN_NUMBER}},
    {"save_url", SaveUrl, 2, {ZEN_STRING, ZEN_NUMBER}},
    {"save_url", SaveUrl, 2, {ZEN_NUMBER, ZEN_STRING}},
    {"fetch_url", FetchUrl, 1, {ZEN_NUMBER}},
    {nullptr, nullptr, 0, {}},
};
