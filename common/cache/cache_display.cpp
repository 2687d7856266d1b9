// The cache page of the sysinfo pages: the cache's size, its last full
// flush and a table of its objects in one of three display modes, filtered
// by a regular expression and sorted by any column.
//
// The mutex is held only while the objects are listed: the page keeps a
// counted reference to every object, so matching (which may run up to the
// expression's search limits for every name), sorting and writing leave
// every other request free to use the cache.
#include <algorithm>
#include <vector>

#include "common/base/codecs.h"
#include "common/base/datetime.h"
#include "common/base/enginelink.h"
#include "common/base/exceptions.h"
#include "common/base/strutil.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/base/zenregexp.h"
#include "common/cache/cache.h"
#include "common/cache/cachehost.h"
#include "common/cache/sysinfo_page.h"

namespace {

// The source name that lock time-outs of this file report.
constexpr const char kCacheDisplaySource[] = "cache";

enum class Mode { kNormal, kProfiling, kRefreshes };

Mode ModeOf(const GStr& show) {
  const GStr start = show.Left(4);
  if (start.EqualsNoCase("prof")) return Mode::kProfiling;
  if (start.EqualsNoCase("refr")) return Mode::kRefreshes;
  return Mode::kNormal;
}

// The flags column: dirty, blank, expired; "M" and both for a manual
// object, "n/c" for an uncacheable one.
GStr FlagsText(const GCacheObj& obj) {
  const char dirty = obj.IsDirty() ? 'D' : ' ';
  const char expired = obj.IsExpired() ? 'E' : ' ';
  switch (obj.GetCacheable()) {
    case GCacheObj::kNotCacheable:
      return "n/c";
    case GCacheObj::kManual:
      return GStr::Printf("M%c%c", dirty, expired);
    default:
      return GStr::Printf("%c %c", dirty, expired);
  }
}

// An object of the page with the keys it sorts by.
struct Row {
  GCacheSortKeys keys;
  refptr<GCacheObj> obj;
};

// The text of the request variable name, empty when it is missing.
GStr RequestText(GRequestLink* request, const char* name) {
  const refptr<ZenItem> value = request->Variables().FindVariable(name);
  return value ? value->GetCStr() : GStr();
}

}  // namespace

void GCache::Display(GRequestLink* request, const char* show) {
  const GStr show_text = show ? show : "";
  GTraceScope trace(ThreadTracer(), "GCache::Display", "show='%s'", show_text.c_str());
  const Mode mode = ModeOf(show_text);
  const GStr script = HtmlEscapeText(request->GetScriptName());
  const GStr url = HtmlEscapeText(request->GetURL(false));

  request->WriteText(GStr::Printf(
      "<html><head><title>Sysinfo: Server Cache</title>\n%s<h1><a href=\"%s/sysinfo\">Sysinfo</a>: Server Cache</h1>\n",
      kSysinfoStyle, script.c_str()));
  request->WriteText(GStr::Printf("Hash has %d entries in %d buckets.<br>\n", static_cast<int>(Count()),
                                  static_cast<int>(BucketCount())));
  const GCacheHost* host = GCacheHost::Get();
  const GStr flushed = host ? host->GetCacheFlushed().Format(nullptr, -1) : GStr();
  GStr mode_link = show_text.IsEmpty() ? GStr("normal") : show_text;
  UrlEncode(mode_link);
  request->WriteText(GStr::Printf("Cache last flushed: %s (<a href=\"%s?show=%s&flush=true\">Flush cache now!</a>)<br>\n",
                                  flushed.c_str(), url.c_str(), mode_link.c_str()));

  const GStr match = RequestText(request, "input::match");
  GStr encoded_match = match;
  UrlEncode(encoded_match);
  GStr sort = RequestText(request, "input::sort").Left(4);
  if (sort.IsEmpty()) sort = "n";
  // The sort text goes back into the column links.
  GStr link_sort = sort;
  UrlEncode(link_sort);

  std::vector<refptr<GCacheObj>> objects;
  {
    Lock hold(*this, kCacheDisplaySource, __LINE__);
    objects = SnapshotLocked();
  }
  bool matched = false;
  if (!match.IsEmpty()) {
    try {
      ZenRegexp regexp;
      regexp.Compile(match, GStr());
      std::vector<int> offsets;
      std::erase_if(objects, [&](const refptr<GCacheObj>& obj) { return regexp.Match(obj->GetName(), 0, offsets) == 0; });
      matched = true;
    } catch (GFatalExc* e) {
      // A pattern that does not compile or that exceeds the search limits
      // matches nothing.
      GExcHolder hold(e);
      e->Handled();
      const refptr<ZenItem> error = e->GetMessage() ? e->GetMessage()->GetParam("error") : nullptr;
      objects.clear();
      request->WriteText(GStr::Printf("[Error in match argument: %s]\n\n",
                                      HtmlEscapeText(error ? error->GetCStr() : e->GetText()).c_str()));
    }
  }

  const char* modes[] = {
      "<b>normal</b>, <a href=\"%s?match=%s&show=prof\">profiling</a>, "
      "<a href=\"%s?match=%s&show=refresh\">refreshes</a> <br>\n",
      "<a href=\"%s?match=%s&show=normal\">normal</a>, <b>profiling</b>, "
      "<a href=\"%s?match=%s&show=refresh\">refreshes</a> <br>\n",
      "<a href=\"%s?match=%s&show=normal\">normal</a>, <a href=\"%s?match=%s&show=prof\">profiling</a>, "
      "<b>refreshes</b>, <br>\n",
  };
  GStr page = "Display mode: ";
  page.AppendFormat(modes[static_cast<int>(mode)], url.c_str(), encoded_match.c_str(), url.c_str(),
                    encoded_match.c_str());

  const int64_t now = EngineNow();
  std::vector<Row> rows;
  rows.reserve(objects.size());
  for (refptr<GCacheObj>& obj : objects) rows.push_back(Row{GCacheSortKeys(*obj, now), std::move(obj)});
  objects.clear();
  std::sort(rows.begin(), rows.end(),
            [&sort](const Row& a, const Row& b) { return CompareForDisplay(a.keys, b.keys, sort.view()); });

  if (matched) {
    page.AppendFormat("<br/>Showing %d entries matching '%s'", static_cast<int>(rows.size()),
                      HtmlEscapeText(match).c_str());
  }
  static const char* const kModeQuery[] = {"", "&show=prof", "&show=refresh"};
  const GStr extra = (match.IsEmpty() ? GStr() : "&match=" + encoded_match) + kModeQuery[static_cast<int>(mode)];
  if (mode == Mode::kNormal) {
    page += "<br/><small>(RC = Reference Count, D = Dirty, E = Expired)</small><br/>";
    page += "<br><table cellspacing=\"0\" cellpadding=\"2\">\n";
    page.AppendFormat("<tr><th>RC</th><th>%s</th><th>D E</th><th>%s</th><th>%s</th><th>%s</th></tr>\n",
                      MakeSortLink("Type", 't', link_sort.c_str(), extra.c_str()).c_str(),
                      MakeSortLink("Name", 'n', link_sort.c_str(), extra.c_str()).c_str(),
                      MakeSortLink("Modified", 'm', link_sort.c_str(), extra.c_str()).c_str(),
                      MakeSortLink("Expires", 'e', link_sort.c_str(), extra.c_str()).c_str());
    request->WriteText(page);
  } else {
    page += "<br/><table cellspacing=\"0\" cellpadding=\"2\">\n";
    page.AppendFormat("<tr><th>%s</th>", MakeSortLink("Name", 'n', link_sort.c_str(), extra.c_str()).c_str());
    request->WriteText(page);
    if (mode == Mode::kProfiling) {
      GProfile::DisplayHeader(request, link_sort.c_str(), extra.c_str(), true);
    } else {
      GCacheObj::DisplayRefreshHeader(request, link_sort.c_str(), extra.c_str());
    }
  }

  for (const Row& row : rows) {
    const GCacheObj& obj = *row.obj;
    GStr encoded_name = obj.GetName();
    UrlEncode(encoded_name);
    const GStr name = HtmlEscapeText(obj.GetName());
    if (mode == Mode::kNormal) {
      request->WriteText(GStr::Printf(
          "<tr><td align=\"right\">%d</td><td>%s</td><td style=\"white-space: pre; font-family: monospace;\">%s%c</td>"
          "<td><a href=\"%s?object=%s\">%s</a></td><td>%s</td><td>%s</td></tr>\n",
          static_cast<int>(obj.RefCount()), HtmlEscapeText(obj.ClassName()).c_str(), FlagsText(obj).c_str(),
          obj.HasException() ? '!' : ' ', url.c_str(), encoded_name.c_str(), name.c_str(),
          GTime(obj.GetUpdated()).Format("%Y-%m-%d %H:%M:%S").c_str(), obj.GetExpiresText().c_str()));
      continue;
    }
    request->WriteText(GStr::Printf("<tr><td><a href=\"%s?object=%s\">%s</a></td>", url.c_str(), encoded_name.c_str(),
                                    name.c_str()));
    if (mode == Mode::kProfiling) {
      obj.DisplayText(request, false, true);
    } else {
      obj.DisplayRefresh(request, false);
    }
  }
  request->WriteText("</table>\n");
  if (mode == Mode::kProfiling) GProfile::DisplayEstimateNote(request);
  request->WriteText("<br>\n<hr></body></html>\n");
}
