// The built-in action: method handlers, OPTIONS, the path check, the login
// and rights checks, serving through a URL resource, the refusal pages, and
// the sysinfo dispatcher with its sub-path table.
#include "common/request/action.h"

#include <cstring>

#include "common/base/codecs.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/strutil_escape.h"
#include "common/base/tracer.h"
#include "common/cache/c_ident.h"
#include "common/cache/c_rights.h"
#include "common/cache/cachehost.h"
#include "common/cache/profile.h"
#include "common/page/c_components.h"
#include "common/page/pagehost.h"
#include "common/page/scope.h"
#include "common/page/tsscope.h"
#include "common/page/zenfuncs.h"
#include "common/request/actionguard.h"
#include "common/request/httpreq.h"
#include "common/request/rates.h"
#include "common/request/requesthost.h"
#include "common/request/session.h"
#include "common/request/urlres.h"
#include "platform/charclass.h"
#include "platform/lettercase.h"

namespace {

constexpr const char kPathMarks[] = "/_-. ";

// Whether the path may be served: it begins with "/", holds no "/." and
// only ASCII letters, digits, the marks above and the letters of
// lettercase::NameLetterLength.
bool IsAcceptablePath(const GStr& path) {
  if (path.IsEmpty() || path[0] != '/' || path.view().find("/.") != std::string_view::npos) return false;
  for (size_t i = 0; i < path.GetLength();) {
    const char c = path[i];
    if (charclass::IsAlnum(c) || std::strchr(kPathMarks, c)) {
      ++i;
    } else if (const size_t length = lettercase::NameLetterLength(path.view(), i)) {
      i += length;
    } else {
      return false;
    }
  }
  return true;
}

// Whether serving the path needs a logged-in user: a handler's "auth"
// decides for it; without one, every path outside "/public/" does.
bool NeedsLogin(const ComponentNode* handler, const GStr& path) {
  if (!handler) return !path.view().starts_with("/public/");
  if (handler->GetAuth().EqualsNoCase("false")) return false;
  if (!handler->GetAuth().EqualsNoCase("true")) ThrowAssertFailure("auth", "action", 230);
  return true;
}

// One page below "/sysinfo": the sub-path's first characters compared
// without regard to case (one more than the text's length demands the
// exact text), and the page drawn for the request and the sub-path.
struct SysinfoPage {
  const char* text;
  size_t compared;
  void (*draw)(GHttpRequest& request, const GStr& sub_path);
};

GAction& Action() { return *GRequestHost::Get()->GetAction(); }

void DrawLog(GHttpRequest& request, const GStr& sub_path) { Action().ViewLogFile(request, sub_path); }
void DrawCache(GHttpRequest& request, const GStr& sub_path) { Action().ViewCache(request, sub_path); }
void DrawRates(GHttpRequest& request, const GStr&) { GRequestHost::Get()->GetRates().Display(request); }

void DrawAppScope(GHttpRequest& request, const GStr&) {
  GRequestHost* host = GRequestHost::Get();
  if (const refptr<GTSScope> scope = host ? host->GetAppScope() : nullptr) scope->Display(request, true);
}

void DrawFuncs(GHttpRequest& request, const GStr&) {
  GPageHost* host = GPageHost::Get();
  if (const ZenFuncs* funcs = host ? host->ZenFuncPtr() : nullptr) funcs->ListFunctions(&request);
}

void DrawSessions(GHttpRequest& request, const GStr&) { GRequestHost::Get()->GetSessionManager()->Display(request); }
void DrawRestart(GHttpRequest& request, const GStr&) { Action().ViewRestart(request); }

// The engine's own pages; the dispatcher has checked that an engine is
// registered.
void DrawThreads(GHttpRequest& request, const GStr&) { GRequestHost::Get()->DisplayThreads(request); }
void DrawDatabases(GHttpRequest& request, const GStr&) { GRequestHost::Get()->DisplayDatabases(request); }
void DrawDNSCache(GHttpRequest& request, const GStr&) { GRequestHost::Get()->DisplayDNSCache(request); }
void DrawCOMCache(GHttpRequest& request, const GStr&) { GRequestHost::Get()->DisplayCOMCache(request); }
void DrawRRD(GHttpRequest& request, const GStr& sub_path) { GRequestHost::Get()->DisplayRRD(request, sub_path); }

// In this order: the first row that matches decides ("/restart" takes any
// sub-path that begins "/res").
constexpr SysinfoPage kSysinfoPages[] = {
    {"/threads", 9, DrawThreads},   {"/db", 3, DrawDatabases},   {"/database", 9, DrawDatabases},
    {"/log", 4, DrawLog},           {"/cache", 6, DrawCache},    {"/dns", 4, DrawDNSCache},
    {"/rates", 6, DrawRates},       {"/appscope", 9, DrawAppScope}, {"/funcs", 6, DrawFuncs},
    {"/session", 8, DrawSessions},  {"/com", 4, DrawCOMCache},   {"/rrd/", 5, DrawRRD},
    {"/restart", 4, DrawRestart},
};

// Whether sub_path matches the row: its first characters, the terminating
// NUL included when the row counts it.
bool Matches(const GStr& sub_path, const SysinfoPage& page) {
  const size_t length = std::strlen(page.text);
  if (page.compared > length) return charclass::EqualsNoCase(sub_path.view(), page.text);
  return sub_path.GetLength() >= page.compared &&
         charclass::EqualsNoCase(sub_path.view().substr(0, page.compared), std::string_view(page.text, page.compared));
}

}  // namespace

bool GAction::RunAction(GHttpRequest& request, const GStr& path) {
  const GStr& method = request.GetMethod();
  GTraceScope trace(request.Tracer(), "GAction::RunAction", "method='%s', path='%s'", method.c_str(), path.c_str());
  GProfileTimer timer(GRequestHost::EngineProfile(), &request);
  refptr<ComponentNode> handler;
  if (method != "GET" && method != "POST" && method != "HEAD") {
    GRequestHost* host = GRequestHost::Get();
    GComponentSource* components = host ? host->GetComponentSource() : nullptr;
    if (!components) {
      DenyMethod(request, path);
      return false;
    }
    components->ThrowStored();
    GStr name = "http_" + method;
    handler = components->FindComponent(name.MakeLower());
    if (!handler) {
      if (method == "OPTIONS") {
        DoOptions(request, path);
      } else {
        DenyMethod(request, path);
      }
      return false;
    }
  }
  if (!IsAcceptablePath(path)) {
    refptr<GErrMsg> message = new GErrMsg('H', 25);
    message->SetParam("path", path);
    throw new GHttpExc(message.get());
  }
  // Auto-images are drawn for everyone, unless a method handler takes the
  // request.
  if (!handler && path.view().starts_with("/autoimage")) {
    ViewAutoImage(request, path.Mid(10), false);
    return false;
  }
  if (!request.IsAdmitted() && NeedsLogin(handler.get(), path)) {
    const refptr<GSession> session = request.GetSession();
    if (!session || session->IsExpired() || (session->GetId().IsEmpty() && !session->GetIdentity())) {
      RequestLogin(request, path);
      return false;
    }
    if (const refptr<GCRights> rights = RightsObject()) {
      const refptr<IdentityNode> identity = session->GetIdentity();
      if (!identity) {
        trace.Printf("No user...");
        DenyAccess(request, path);
        return false;
      }
      const refptr<RightList> entry = rights->Find(identity->GetId(), path, true);
      const char mode = entry->GetMode();
      request.SetRights(GStr(&mode, 1));
      trace.Printf("Rights: [%c] [%c] [%c]", entry->GetRealMode(), entry->GetMemberMode(), entry->GetMode());
      if (mode != 'R' && mode != 'W') {
        DenyAccess(request, path);
        return false;
      }
    }
  }
  return ViewHtmlFile(request, handler.get(), path);
}

void GAction::RequestLogin(GHttpRequest& request, const GStr& path) {
  GTraceScope trace(request.Tracer(), "GAction::RequestLogin", nullptr);
  GStr target = path;
  if (!request.GetQueryString().IsEmpty()) target += "?" + request.GetQueryString();
  UrlEncode(target);
  GStr location = request.GetScriptName() + "/public/login.zml?method=" + request.GetMethod() + "&target=" + target;
  const refptr<GSession> session = request.GetSession();
  if (session && session->GetTimeout() > 0 &&
      EngineNow() - session->GetLastUsed() > static_cast<int64_t>(session->GetTimeout()) * 60) {
    location += "&timed_out_session=" + session->GetId();
  }
  request.HttpOK("302 Moved", request.Printf("Location: %s\r\nExpires: %s", location.c_str(), kExpiredDate));
  request.Write(request.Printf("<html><head><title>Document Moved</title></head>\n<body><h1>Document moved</h1>\n"
                               "<p>The requested document can be found <a href=\"%s\">here</a>.</p></body></html>\n",
                               location.c_str()));
  request.Close(false, false);
}

bool GAction::ViewHtmlFile(GHttpRequest& request, ComponentNode* handler, const GStr& path) {
  GTraceScope trace(request.Tracer(), "GAction::ViewHtmlFile", nullptr);
  if (handler && handler->GetSource()) {
    return GUrlResource(request, handler->GetSource().get(), false, path).Run();
  }
  return GUrlResource(request, path, false).Run();
}

void GAction::DoOptions(GHttpRequest& request, const GStr& path) {
  GTraceScope trace(request.Tracer(), "GAction::DoOptions", "path='%s'", path.c_str());
  request.HttpOK("200 OK", "Public: OPTIONS, GET, HEAD, POST\nAllow: OPTIONS, GET, HEAD, POST");
}

void GAction::DenyAccess(GHttpRequest& request, const GStr& path) {
  GTraceScope trace(request.Tracer(), "GAction::DenyAccess", "path='%s'", path.c_str());
  request.HttpOK("403 Access Denied");
  request.Write(request.Printf("<html><head><title>Access Denied</title></head>\n<body><h1>Access Denied</h1>\n"
                               "<p>You do not have enough rights to access the path <b>%s</b></p>\n</body></html>\n",
                               HtmlEscape(path).c_str()));
}

void GAction::DenyMethod(GHttpRequest& request, const GStr& path) {
  GTraceScope trace(request.Tracer(), "GAction::DenyMethod", nullptr);
  request.HttpOK("405 Method Not Allowed", "Allow: GET, PUT, POST, OPTIONS");
  request.Write(request.Printf("<html><head><title>Method Not Allowed</title></head>\n<body><h1>Method Not "
                               "Allowed</h1>\n<p>The specified method <b>%s</b> is not allowed for the path "
                               "<b>%s</b></p>\n</body></html>\n",
                               HtmlEscape(request.GetMethod()).c_str(), HtmlEscape(path).c_str()));
}

void GAction::NotFound(GHttpRequest& request, const GStr& path) {
  GTraceScope trace(request.Tracer(), "GAction::NotFound", "path='%s'", path.c_str());
  refptr<GErrMsg> message = new GErrMsg('H', 15);
  message->SetParam("url", path);
  message->SetParam("description", "Path not supported!");
  throw new GHttpExc(message.get());
}

// A host outside the sysinfo list is let in only where access rights are
// kept, by a session's identity whose mode on the path is not 'D'; without
// rights the list alone admits. Sysinfo requests skip the admission, so the
// session is bound from the cookie here.
namespace {
bool SessionMaySeeSysinfo(GHttpRequest& request, const GStr& path) {
  const refptr<GCRights> rights = RightsObject();
  if (!rights) return false;
  request.InitSession();
  const refptr<GSession> session = request.GetSession();
  const refptr<IdentityNode> identity = session ? session->GetIdentity() : nullptr;
  return identity && rights->GetMode(identity->GetId(), path) != 'D';
}
}  // namespace

void GAction::ViewSysinfo(GHttpRequest& request, const GStr& path) {
  GTraceScope trace(request.Tracer(), "GAction::ViewSysinfo", nullptr);
  request.SetResponseHeader("Expires", kExpiredDate);
  GRequestHost* host = GRequestHost::Get();
  if ((!host || host->MatchSysinfoHosts(request.GetRemoteHost()) != 1) && !SessionMaySeeSysinfo(request, path)) {
    DenyAccess(request, path);
    return;
  }
  refptr<GScope> input = new GScope("input", GStr(), false, false);
  GScopePusher pushed(&request, input.get());
  request.ParseQuery(input.get(), request.GetQueryString());
  // The fields of a page's form join the query's.
  ParseFormFields(request, input.get());
  const long second_slash = path.Find('/', 1);
  const GStr sub_path = second_slash < 0 ? GStr() : path.Mid(static_cast<size_t>(second_slash));
  if (sub_path.IsEmpty() || sub_path == "/") {
    host->Display(&request, false);
    return;
  }
  for (const SysinfoPage& page : kSysinfoPages) {
    if (!Matches(sub_path, page)) continue;
    page.draw(request, sub_path);
    return;
  }
  NotFound(request, path);
}
