// The sysinfo pages of the sessions: the sorted list of every session and
// the page of one session with its scope.
//
// The list reads each session's figures once under the manager's mutex and
// sorts and writes the copies, so that a slow page holds no other request.
// Everything a client or a stored row could have chosen (ids, logins,
// hosts) is HTML-escaped.
#include <algorithm>
#include <vector>

#include "common/base/codecs.h"
#include "common/base/datetime.h"
#include "common/base/strutil.h"
#include "common/base/tracer.h"
#include "common/cache/c_ident.h"
#include "common/cache/cachehost.h"
#include "common/cache/sysinfo_page.h"
#include "common/request/inputtext.h"
#include "common/request/httpreq.h"
#include "common/request/session.h"
#include "platform/charclass.h"

namespace {

// One session of the list as it was when the list was read.
struct ShownSession {
  GStr id;
  GStr login;  // empty without an identity
  GStr host;
  uint32_t requests = 0;
  int64_t created = 0;
  int64_t lastused = 0;
  int64_t ttl = 0;  // seconds left; negative once expired
};

template <class T>
int Order(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}
int Order(const GStr& a, const GStr& b) { return Order(a.view(), b.view()); }

// The order of a column's lower-case letter: ids, logins and hosts A to Z,
// fewest requests, oldest creation, most recent use and least time left
// first; 0 for a letter the list does not know.
int CompareColumn(char letter, const ShownSession& a, const ShownSession& b) {
  switch (letter) {
    case 'i':
      return Order(a.id, b.id);
    case 'u':
      return Order(a.login, b.login);
    case 'h':
      return Order(a.host, b.host);
    case 'r':
      return Order(a.requests, b.requests);
    case 'c':
      return Order(a.created, b.created);
    case 'l':
      return Order(b.lastused, a.lastused);
    case 't':
      return Order(a.ttl, b.ttl);
    default:
      return 0;
  }
}

// Whether a comes before b under the sort letters: the first letter whose
// columns differ decides, its upper case reversed.
bool SortsBefore(const ShownSession& a, const ShownSession& b, std::string_view sort) {
  for (const char letter : sort) {
    const char lower = charclass::IsUpper(letter) ? static_cast<char>(letter - 'A' + 'a') : letter;
    const int order = CompareColumn(lower, a, b);
    if (order != 0) return lower == letter ? order < 0 : order > 0;
  }
  return false;
}

// Seconds a session may stay idle: its own timeout, else the application's
// age limit ("session_agelimit", minutes, when above 0), else the default.
int64_t LifetimeSeconds(int32_t timeout, const GHttpRequest& request) {
  int64_t minutes = timeout;
  if (minutes == 0) {
    const refptr<ZenItem> agelimit = request.GetParam("session_agelimit");
    const double limit = agelimit ? agelimit->AsNumber() : 0;
    minutes = limit >= 1 ? static_cast<int64_t>(limit) : GSessionManager::kDefaultAgeLimitMinutes;
  }
  return minutes * 60;
}

GStr LocalMinute(int64_t t) { return GTime(t).Format("%Y-%m-%d %H:%M"); }

}  // namespace

void GSessionManager::Display(GHttpRequest& request) {
  GTraceScope trace(ThreadTracer(), "GSessionManager::Display");
  if (const refptr<ZenItem> id = request.Variables().FindVariable("input::id")) {
    if (const refptr<GSession> session = Find(id->GetCStr(), kLookUp)) {
      DisplaySession(request, *session);
      return;
    }
  }
  GStr sort = InputText(request, "input::sort").Left(4);
  if (sort.IsEmpty()) sort = "l";
  // The sort text goes back into the column links.
  GStr link_sort = sort;
  UrlEncode(link_sort);

  const int64_t now = EngineNow();
  std::vector<ShownSession> rows;
  size_t buckets = 0;
  {
    const Hold hold(*this, __LINE__);
    buckets = _sessions.BucketCount();
    _sessions.ForEach([&](const GStr& id, const refptr<GSession>& session) {
      const refptr<IdentityNode> identity = session->GetIdentity();
      ShownSession row;
      row.id = id;
      row.login = identity ? identity->GetLogin() : GStr();
      row.host = session->GetHost();
      row.requests = session->GetRequestCount();
      row.created = session->GetCreated();
      row.lastused = session->GetLastUsed();
      row.ttl = row.lastused + LifetimeSeconds(session->GetTimeout(), request) - now;
      rows.push_back(std::move(row));
    });
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [&sort](const ShownSession& a, const ShownSession& b) { return SortsBefore(a, b, sort.view()); });

  GStr page = GStr::Printf("<html><head><title>Sysinfo: Sessions</title>\n%s<h1><a href=\"%s/sysinfo\">Sysinfo</a>: "
                           "Sessions</h1>\n",
                           kSysinfoStyle, HtmlEscapeText(request.GetScriptName()).c_str());
  page.AppendFormat("  Hash has %d entries in %d buckets.\n", static_cast<int>(rows.size()), static_cast<int>(buckets));
  page.AppendFormat("<pre>\n%-8s %3d\n%-8s %3d\n</pre>\n", "Active:", GetActive(), "Peak:", GetPeak());
  page += "<table cellspacing=\"0\" cellpadding=\"2\">\n<tr>";
  static constexpr struct {
    const char* label;
    char letter;
  } kColumns[] = {{"ID", 'i'},      {"User", 'u'}, {"Host", 'h'}, {"Reqs", 'r'},
                  {"Created", 'c'}, {"Idle", 'l'}, {"TTL", 't'}};
  for (const auto& column : kColumns) {
    page.AppendFormat("<th>%s</th>", MakeSortLink(column.label, column.letter, link_sort.c_str(), "").c_str());
  }
  page += "</tr>\n";
  request.WriteText(page);

  const GStr url = HtmlEscapeText(request.GetURL(false));
  for (const ShownSession& row : rows) {
    GStr encoded_id = row.id;
    UrlEncode(encoded_id);
    const GStr ttl = row.ttl < 0 ? GStr("*expired*") : FormatDuration(row.ttl);
    request.WriteText(GStr::Printf(
        "<tr><td><a href=\"%s?id=%s\">%s</a></td><td>%s</td><td>%s</td><td align=\"right\">%lu</td><td>%s</td>"
        "<td align=\"right\">%s</td><td align=\"right\">%s</td></tr>\n",
        url.c_str(), encoded_id.c_str(), HtmlEscapeText(row.id).c_str(), HtmlEscapeText(row.login).c_str(),
        HtmlEscapeText(row.host).c_str(), static_cast<unsigned long>(row.requests), LocalMinute(row.created).c_str(),
        FormatDuration(std::max<int64_t>(0, now - row.lastused)).c_str(), ttl.c_str()));
  }
  request.WriteText("</table>\n<br>\n<hr></body></html>\n");
}

void GSessionManager::DisplaySession(GHttpRequest& request, GSession& session) {
  request.HttpOK("200 OK", "Content-Type: text/html");
  const GStr script = HtmlEscapeText(request.GetScriptName());
  const GStr id = HtmlEscapeText(session.GetId());
  const refptr<IdentityNode> identity = session.GetIdentity();
  const int64_t lastused = session.GetLastUsed();
  GStr page = GStr::Printf("<html><head><title>Sysinfo: Session %s</title></head>\n<body bgcolor=\"#ffffff\"><h1><a "
                           "href=\"%s/sysinfo\">Sysinfo</a>: <a href=\"%s/sysinfo/session\">Session</a> %s</h1>\n",
                           id.c_str(), script.c_str(), script.c_str(), id.c_str());
  page += "<pre>\n";
  page.AppendFormat("%-20s %s\n", "User:", identity ? HtmlEscapeText(identity->GetLogin()).c_str() : "-");
  page.AppendFormat("%-20s %s\n", "Host:", HtmlEscapeText(session.GetHost()).c_str());
  page.AppendFormat("%-20s %s\n", "Created:", LocalMinute(session.GetCreated()).c_str());
  page.AppendFormat("%-20s %s (%s ago)\n", "Last used:", LocalMinute(lastused).c_str(),
                    FormatDuration(std::max<int64_t>(0, EngineNow() - lastused)).c_str());
  page.AppendFormat("%-20s %ld\n", "Requests:", static_cast<long>(session.GetRequestCount()));
  page += "</pre>\n<h3>Session scope</h3>\n";
  request.WriteText(page);
  session._scope->Display(request, false);
  request.WriteText("<hr></body></html>\n");
}
