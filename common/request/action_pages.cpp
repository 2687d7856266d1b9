// The action's own sysinfo pages: the restart switch and the object cache.
#include "common/base/strutil_escape.h"
#include "common/base/tracer.h"
#include "common/cache/cache.h"
#include "common/cache/cachehost.h"
#include "common/request/inputtext.h"
#include "common/request/action.h"
#include "common/request/actionguard.h"
#include "common/request/httpreq.h"
#include "common/request/requesthost.h"

void GAction::ViewRestart(GHttpRequest& request) {
  const GStr confirm = InputText(request, "input::confirm");
  const bool restart = confirm.EqualsNoCase("true");
  const bool exit = confirm.EqualsNoCase("exit");
  const GStr script = HtmlEscape(request.GetScriptName());
  request.HttpOK("200 OK", "Content-Type: text/html");
  // Without the form's token (a GET among them) the form is shown again.
  // It posts to the page without a query, so that it sends only what it
  // shows.
  if ((!restart && !exit) || !MayCarryOutAction(request)) {
    request.WriteText(GStr::Printf(
        "<html><head><title>Sysinfo: Restart</title></head>\n<body bgcolor=\"#ffffff\"><h1><a "
        "href=\"%s/sysinfo\">Sysinfo</a>: Restart Confirmation</h1>\n<form method=\"post\" "
        "action=\"%s/sysinfo/restart\">\n%s<p><input type=\"checkbox\" name=\"confirm\" value=\"true\">&nbsp;Yes, "
        "I wish to restart the application!</p>\n<input type=\"submit\" value=\"Submit\">\n</form>\n<hr>\n"
        "</body></html>\n",
        script.c_str(), script.c_str(), FormTokenInput(request).c_str()));
    return;
  }
  request.WriteText(GStr::Printf(
      "<html><head><title>Sysinfo: Restart</title>\n<meta http-equiv=\"refresh\" content=\"5;url=%s/sysinfo\">\n"
      "</head>\n<body bgcolor=\"#ffffff\"><h1><a href=\"%s/sysinfo\">Sysinfo</a>: Restart</h1>\n<p>Application "
      "restart engaged!<br>\nNormal operations will resume in a while..</p>\n<hr>\n</body></html>\n",
      script.c_str(), script.c_str()));
  request.Close(false, false);
  GRequestHost* host = GRequestHost::Get();
  if (!host) return;
  // The page is out before anything stops. An exit is the host's orderly
  // stop, never an end of the process from a request's thread: the host
  // flushes the sessions, tears the engine down and logs its end.
  if (restart) {
    host->RequestRestart();
  } else {
    host->RequestStop();
  }
}

void GAction::ViewCache(GHttpRequest& request, const GStr& sub_path) {
  GTraceScope trace(ThreadTracer(), "GAction::ViewCache", nullptr);
  const long second_slash = sub_path.Find('/', 1);
  bool named = false;
  GStr name = InputText(request, "input::object", &named);
  if (!named && second_slash >= 0) name = sub_path.Mid(static_cast<size_t>(second_slash));
  const bool flush = InputText(request, "input::flush").EqualsNoCase("true");
  bool shown = false;
  const GStr show = InputText(request, "input::show", &shown);
  GCache* cache = GCacheHost::Get()->GetCache();
  if (name.IsEmpty()) {
    if (flush) GRequestHost::Get()->SetAllDirty();
    cache->Display(&request, shown ? show.c_str() : nullptr);
    return;
  }
  refptr<GCacheObj> obj = cache->GetObj(name.c_str(), nullptr, nullptr, true);
  if (!obj && name.GetLength() > 1) obj = cache->GetObj(name.c_str() + 1, nullptr, nullptr, true);
  if (!obj) {
    request.HttpOK("200 OK", "Content-Type: text/plain");
    request.WriteText("No such object in cache!\n");
    return;
  }
  if (flush) {
    obj->SetExpired(false);
    obj->Refresh();
  }
  request.HttpOK("200 OK", "Content-Type: text/html");
  obj->Display(&request, 0);
  request.WriteText("</pre>\n<hr>\n</body></html>\n");
}
