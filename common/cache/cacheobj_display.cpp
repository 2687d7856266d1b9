// The sysinfo page of one cached object, and its refresh figures as a text
// block or as table cells for the cache page.
//
// A rebuild on another thread replaces the stored exception, the ETags and
// the uses while the page is written, so the page copies them first under
// the build lock (the exception as a clone, its text formatted under the
// lock that guards it) and writes from the copies; the used-by links are
// walked under the cache's mutex, which guards them.
#include <memory>
#include <string_view>

#include "common/base/codecs.h"
#include "common/base/datetime.h"
#include "common/base/enginelink.h"
#include "common/base/strutil.h"
#include "common/base/tracer.h"
#include "common/cache/cache.h"
#include "common/cache/cachehost.h"
#include "common/cache/cacheobj.h"
#include "common/cache/sysinfo_page.h"

namespace {

// The source name that lock time-outs of this file report.
constexpr const char kCacheobjDisplaySource[] = "cacheobj";

// The link to the page of the object of name, HTML-escaped.
GStr ObjectLink(const GStr& script, const GStr& name) {
  GStr encoded = name;
  UrlEncode(encoded);
  return GStr::Printf("<a href=\"%s/sysinfo/cache.txt?object=%s\">%s</a>", script.c_str(), encoded.c_str(),
                      HtmlEscapeText(name).c_str());
}

// The exception block: a framed header naming the class, the text and the
// stack, the database error of a GSQLExc, and a closing frame with "--END--"
// in its middle.
GStr ExceptionBlock(const GFatalExc& exception, const GStr& text) {
  const GStr header = GStr::Printf("### Exception 'class %s' detected in object ###\n", exception.ClassName());
  const GStr bar = GStr(std::string(header.GetLength() - 1, '#')) + "\n";
  GStr block = "\n" + bar + header + HtmlEscapeText(text) + "\n" + HtmlEscapeText(exception.GetStackDump());
  if (const auto* sql = dynamic_cast<const GSQLExc*>(&exception)) {
    const GDBErrorInfo& error = sql->GetDBError();
    GStr part = "ODBC operation " + error.operation + " failed with error " + error.status + " in context '" +
                error.context + "':\n" + error.message;
    if (!error.last_sql.IsEmpty()) part += "\nLast SQL statement:\n" + error.last_sql;
    block += HtmlEscapeText(part) + "\n";
  }
  GStr closing = GStr("###") + GStr(std::string(header.GetLength() - 7, ' ')) + "###\n";
  closing.Splice(closing.GetLength() / 2 - 4, 7, "--END--");
  return block + closing + bar;
}

}  // namespace

void GCacheObj::Display(GRequestLink* request, int depth) {
  GTraceScope trace(ThreadTracer(), "GCacheObj::Display", "_name='%s'", _name.c_str());
  const GStr script = HtmlEscapeText(request->GetScriptName());
  if (depth > 0) request->WriteText(GStr::Printf("%*s%s\n", 2 * depth, "", ObjectLink(script, _name).c_str()));

  // What a rebuild replaces, copied before anything is written.
  GStr file, etags, uses, exception_text;
  std::unique_ptr<GFatalExc> exception;
  if (depth == 0) {
    std::lock_guard<std::recursive_mutex> build(_lock);
    file = _file;
    uses = GetUses();
    std::lock_guard<std::mutex> texts(texts_lock_);
    etags = _etags;
    if (_exception) {
      exception.reset(_exception->Clone());
      exception->Handled();
      exception_text = exception->GetText();
    }
  }
  if (depth == 0) {
    static const char* const kCacheableText[] = {"false", "true", "manual"};
    const int32_t cacheable = GetCacheable();
    const GStr name = HtmlEscapeText(_name);
    GStr page = GStr::Printf(
        "<html><head><title>Sysinfo, Cache: %s</title>\n%s<h1><a href=\"%s/sysinfo\">Sysinfo</a>, "
        "<a href=\"%s/sysinfo/cache.txt\">Cache</a>: %s</h1>\n<pre>\n",
        name.c_str(), kSysinfoStyle, script.c_str(), script.c_str(), name.c_str());
    page.AppendFormat("%-20s%s\n", "Cacheable:",
                      kCacheableText[cacheable >= kNotCacheable && cacheable <= kManual ? cacheable : kCacheable]);
    if (!file.IsEmpty()) page.AppendFormat("%-20s%s\n", "Physical file:", HtmlEscapeText(file).c_str());
    if (!etags.IsEmpty()) page.AppendFormat("%-20s%s\n", "ETags:", HtmlEscapeText(etags).c_str());
    page += "\nUses:\n";
    for (size_t start = 0; start < uses.GetLength();) {
      long end = uses.Find('\n', start);
      if (end < 0) end = static_cast<long>(uses.GetLength());
      page += "  " + ObjectLink(script, GStr(uses.view().substr(start, static_cast<size_t>(end) - start))) + "\n";
      start = static_cast<size_t>(end) + 1;
    }
    page += "\nUsed by:\n";
    request->WriteText(page);
  }

  // Each user once per path: a user already on the walk ends a cycle.
  if (GCache* cache = GetCache()) {
    GCache::Lock hold(*cache, kCacheobjDisplaySource, __LINE__);
    const VisitMark visit(*this);
    _usedby.ForEach([request, depth](const GStr&, GCacheObj* user) {
      if (!user->_visiting) user->Display(request, depth + 1);
    });
  }
  if (depth > 0) return;

  request->WriteText("\n");
  DisplayText(request, true, true);
  DisplayRefresh(request, true);
  if (exception) request->WriteText(ExceptionBlock(*exception, exception_text));
  const GStr& query = request->GetQueryString();
  const GStr reload = query.IsEmpty() ? GStr("flush=true") : query + "&flush=true";
  request->WriteText(GStr::Printf("\n<a href=\"%s?%s\">Reload object now!</a>\n",
                                  HtmlEscapeText(request->GetURL(false)).c_str(), HtmlEscapeText(reload).c_str()));
}

void GCacheObj::DisplayRefresh(GRequestLink* request, bool text) const {
  const uint32_t flushes = GetFlushes();
  const int64_t now = EngineNow();
  const int64_t age = now - _created;
  const int64_t updated = GetUpdated();
  const unsigned long requests = static_cast<unsigned long>(GetRuns()) + GetHits();
  // Rates need a refresh after the first build and an age of five minutes.
  const bool rated = updated > 0 && flushes >= 2 && age >= 300;
  const double per_hour = rated ? (flushes - 1) * 3600.0 / static_cast<double>(age) : 0;
  const GStr delta = rated ? FormatDuration(age / (flushes - 1)) : GStr();
  GStr out;
  if (text) {
    if (flushes < 2) return;
    out = "\nRefresh rate:\n";
    out.AppendFormat("\t%-20s %8lu\n", "Refresh count:", static_cast<unsigned long>(flushes));
    if (requests >= 1) {
      out.AppendFormat("\t%-20s    %8.2lf\n", "Requests/refresh:", static_cast<double>(requests) / flushes);
      out.AppendFormat("\t%-20s   %8.1lf%%\n", "Refresh ratio:", flushes * 100.0 / static_cast<double>(requests));
    }
    if (rated) {
      out.AppendFormat("\t%-20s    %8.2lf\n", "Refreshes per hour:", per_hour);
      out.AppendFormat("\t%-20s %9s\n", "Delta time:", delta.c_str());
    }
    if (updated > 0) {
      GDateTime last;
      last.SetUnixTime(updated, false);
      out.AppendFormat("\t%-20s %9s (%s ago)\n", "Last refresh:", last.Format(nullptr, -1).c_str(),
                       FormatDuration(now - updated).c_str());
    }
  } else if (flushes < 2) {
    out = "<td colspan=\"5\">&nbsp;</td></tr>\n";
  } else {
    out.Format("<td align=\"right\">%lu</td>", static_cast<unsigned long>(flushes));
    if (requests == 0) {
      out += "<td>&nbsp;</td><td>&nbsp;</td>";
    } else {
      out.AppendFormat("<td align=\"right\">%.2lf</td><td align=\"right\">%.1lf%%</td>",
                       static_cast<double>(requests) / flushes, flushes * 100.0 / static_cast<double>(requests));
    }
    if (!rated) {
      out += "<td colspan=\"2\">&nbsp;</td>";
    } else {
      out.AppendFormat("<td align=\"right\">%.2lf</td><td align=\"right\">%s</td>", per_hour, delta.c_str());
    }
    out += "</tr>\n";
  }
  request->WriteText(out);
}

void GCacheObj::DisplayRefreshHeader(GRequestLink* request, const char* sort, const char* extra) {
  struct Column {
    const char* label;
    char letter;
  };
  static const Column kColumns[] = {{"Refresh", 'p'}, {"Req/refr", 'q'}, {"Refr%", 'i'}, {"Ref/hour", 'c'}, {"Delta", 'd'}};
  GStr out;
  for (const Column& column : kColumns) {
    out.AppendFormat("<th>%s</th>", MakeSortLink(column.label, column.letter, sort, extra).c_str());
  }
  request->WriteText(out + "</tr>\n");
}
