// The engine object's main sysinfo page and, in its short form, the error
// page of an engine that does not serve requests. Every text that comes
// from outside the page (settings, paths, failure texts, the data file's
// header) is escaped.
#include <clocale>
#include <iterator>

#include "common/base/engineversion.h"
#include "common/base/strutil.h"
#include "common/base/strutil_escape.h"
#include "common/base/sysutil.h"
#include "common/base/tracer.h"
#include "common/host/global.h"
#include "platform/sysinfo.h"

namespace {

// __DATE__ is the day this source file was compiled, so a build that leaves this file alone keeps
// the older date.
constexpr char kBuildInformation[] = "Built on " __DATE__;
// The level of the object self-checks the engine runs.
constexpr int kSanityCheckLevel = 3;
// The error levels the page counts.
constexpr int kShownErrorLevels = 4;
// The largest 32-bit value; QuotaText shows it as "no limit" instead of a size.
constexpr uint32_t kNoQuota = 0xFFFFFFFF;

// One link of the "More Information" list: shown when its condition holds.
struct InfoLink {
  // Begins with a slash, because Display puts it straight after a base address whose trailing
  // slash it has removed.
  const char* path;
  const char* label;
  // Evaluated by the switch in Display. A new condition needs a case there, otherwise its link is
  // shown unconditionally.
  enum Condition { kAlways, kRRDTool, kLogDir, kFunctions, kCOMCache } condition;
};

// The page lists the links in the order of this table.
constexpr InfoLink kInfoLinks[] = {
    {"/rrd/", "RRD Graphs", InfoLink::kRRDTool},
    {"/cache.txt", "Server Cache", InfoLink::kAlways},
    {"/threads", "Threads", InfoLink::kAlways},
    {"/dns", "DNS Cache", InfoLink::kAlways},
    {"/appscope", "Application Scope", InfoLink::kAlways},
    {"/sessions", "Sessions", InfoLink::kAlways},
    {"/db", "Database Contexts", InfoLink::kAlways},
    {"/log/", "Log Directory", InfoLink::kLogDir},
    {"/funcs", "Registered functions", InfoLink::kFunctions},
    {"/com", "COM Cache", InfoLink::kCOMCache},
    {"/rates", "Avgrates", InfoLink::kAlways},
    {"/restart", "Restart Application", InfoLink::kAlways},
};

// One "%-20s %s\n" line with the value escaped.
GStr SettingLine(const char* label, const GStr& value) {
  // The label is padded to 20 characters, so the values line up inside the <pre> block. The label
  // itself is not escaped and must be a fixed text.
  return GStr::Printf("%-20s %s\n", label, HtmlEscapeText(value).c_str());
}

GStr QuotaText(uint32_t quota) {
  // Both ends of the range have a meaning of their own: 0 is read-only and 0xFFFFFFFF is no limit.
  // Values between them are formatted as sizes.
  if (quota == 0) return "0 (read-only)";
  if (quota == kNoQuota) return "no limit";
  return FormatSize(quota);
}

// The failure section of a heading: the escaped failure text.
GStr FailureSection(const char* heading, const GStr& failure) {
  return GStr::Printf("<h1>%s</h1>\n<b><pre>\n", heading) + HtmlEscapeText(failure) + "\n</pre></b><p>\n";
}

}  // namespace

void GGlobal::CountErrorLevel(int level) {
  // A level outside the arrays is dropped without a report; the check keeps the two index
  // operations below in bounds.
  if (level < 0 || level >= kErrorLevels) return;
  // Count and time are two separate atomics, so a page drawn between the two updates can show the
  // new count beside the previous time.
  _errlevel_count[level].fetch_add(1);
  _errlevel_last[level].store(GetNow());
}

// Writes the state sections first, since both forms of the page need them. The short form ends
// right after them, before the settings are collected and before this function takes the engine
// mutex for the COM check.
void GGlobal::Display(GRequestLink* request, bool short_form) {
  GTraceScope trace(ThreadTracer(), "GGlobal::Display");
  request->WriteText("<html><head><title>System Information</title></head>\n<body bgcolor=\"#ffffff\">\n");
  // The sections are independent of each other: an engine can be uninitialised, halted and waiting
  // for a restart at once, and then all three headings appear.
  if (!_initialized.load()) request->WriteText(FailureSection("Initialization Error!", GetFailureText()));
  if (_failed.load()) request->WriteText(FailureSection("Application Halted!", GetFailureText()));
  if (_restart_pending.load()) request->WriteText("<h1>Application restart has been scheduled!</h1>\n");
  if (short_form) {
    request->WriteText("</body></html>");
    return;
  }
  request->WriteText(GStr::Printf("\n<h1>System Information</h1>\n%s%s<br>\n%s.<br>\n",
                                  (GStr("morvance version ") + kEngineVersion).c_str(), "", kBuildInformation));
  request->WriteText(GStr::Printf("<p>Running with object sanity checking at level %d<br>\n", kSanityCheckLevel));
  GStr base = request->GetURL(false);
  // One trailing slash is cut so that joining gives no double slash: a base ending in "/info/"
  // becomes "/info", and the restart link ends in "/info/restart".
  if (base.GetLength() > 0 && base[base.GetLength() - 1] == '/') base = base.Left(base.GetLength() - 1);
  // Escaped once here, because the base goes into the href attributes of both notes and of the
  // link list.
  const GStr escaped_base = HtmlEscape(base);
  DisplaySettings(request);
  // InitSteps clears this flag before it loads the settings, so a change flagged during the
  // loading is still reported here.
  if (_settings_changed.load()) {
    request->WriteText(GStr::Printf("<b>Note:</b> Registry settings have been updated since last read!<br>\n"
                                    "Application should be <a href=\"%s%s\">restarted</a> for new settings to take "
                                    "effect.\n",
                                    escaped_base.c_str(), "/restart"));
  }
  // With a null locale argument setlocale changes nothing and just returns the current locale's
  // name.
  const char* locale = std::setlocale(LC_ALL, nullptr);
  request->WriteText("<h3>Locale Information</h3>\n<pre>\n" +
                     GStr::Printf("LC_ALL = '%s'\n", HtmlEscape(locale ? locale : "").c_str()) + "</pre>\n");
  if (!_datafile.IsEmpty()) {
    request->WriteText(GStr::Printf("<h3>Loaded WAD-file '%.128s'</h3>\n<pre>\n", HtmlEscape(_datafile).c_str()) +
                       HtmlEscapeText(_wad_info) + "\n</pre>\n");
    // InitSteps clears this flag before it calls LoadAppData, so the note goes away with a
    // restart.
    if (_datafile_changed.load()) {
      request->WriteText(GStr::Printf("<b>Note:</b> File on disk has changed since last loaded!<br>\n"
                                      "Application should be <a href=\"%s%s\">restarted</a> for new file to be "
                                      "loaded.\n",
                                      escaped_base.c_str(), "/restart"));
    }
  }
  bool has_com_entities = false;
  {
    // The mutex guards the map against FindCOMClass and FindCOMLibrary, which add to it. It is
    // held for the count alone and released before more of the page is written; a later change of
    // the map matters little, as the result decides just one link. A time-out throws.
    GMutex::GLock hold(*this, kMutexTimeoutMs);
    if (!hold.GetHandle()) ThrowMutexTimeout(kSourceName, __LINE__);
    has_com_entities = _com_entities.Count() > 0;
  }
  request->WriteText("<h3>More Information</h3>\n");
  for (const InfoLink& link : kInfoLinks) {
    // A link counts as shown unless its case says otherwise.
    bool shown = true;
    switch (link.condition) {
      case InfoLink::kAlways: break;
      case InfoLink::kRRDTool: shown = !_rrdtool.IsEmpty(); break;
      case InfoLink::kLogDir: shown = !_log_directory.IsEmpty(); break;
      case InfoLink::kFunctions: shown = _zenfuncs.load() != nullptr; break;
      case InfoLink::kCOMCache: shown = has_com_entities; break;
    }
    if (shown) request->WriteText(GStr::Printf("<a href=\"%s%s\">%s</a><br>\n", escaped_base.c_str(), link.path, link.label));
  }
  request->WriteText("<p><hr></body></html>");
}

// Gathers the lines in one string and writes them together. The <pre> opened here stays open
// across DisplayText and is closed by the last write, so whatever DisplayText writes lands inside
// the same block.
void GGlobal::DisplaySettings(GRequestLink* request) {
  GStr page = "\n<h3>Settings</h3><pre>\n";
  page += SettingLine("Operating system:", _os_name);
  page.AppendFormat("%-20s %d\n", "Process ID:", platform::ProcessId());
  page += SettingLine("Process heap:", FormatSize(static_cast<double>(platform::HeapBytesInUse())));
  // The first argument picks the process (false) or the calling thread (true). The two names
  // differ when the thread runs under another account's token.
  page += SettingLine("Process user:", GetTokenUserName(false, false));
  page += SettingLine("Thread user:", GetTokenUserName(true, false));
  page += SettingLine("Regkey:", _regkey);
  page += SettingLine("Module:", _module_path);
  page += SettingLine("Source Directory:", _source_dir);
  page += SettingLine("Log Directory:", _log_directory);
  page += SettingLine("Request Log:", _request_log);
  page += SettingLine("Error Log:", _error_log);
  page += SettingLine("DataFile:", _datafile);
  page += SettingLine("RRDtool:", _rrdtool);
  page += SettingLine("RFS Directory:", _rfs_dir);
  page += SettingLine("RFS Quota:", QuotaText(_rfs_quota));
  // Loaded once, so that the test for zero and the formatted size use the same value while
  // LowerRFSUsage may change it. A usage of 0 is shown as unknown.
  const uint32_t usage = _rfs_usage.load();
  page += SettingLine("RFS Usage:", usage == 0 ? GStr("(unknown)") : FormatSize(usage));
  page += SettingLine("Shared Directory:", _shared_dir);
  page += SettingLine("Sysinfo ACL:", _sysinfo_acl);
  page.AppendFormat("%-20s 0x%X\n", "Trace options:", GetTraceOptions());
  page += SettingLine("Started:", _started.Format(nullptr, -1));
  // A count of 0 is the first start, for which there is no restart time to show.
  if (_restart_count > 0) {
    page.AppendFormat("%-20s %s (#%d)\n", "Restarted:", _restarted.Format(nullptr, -1).c_str(), _restart_count.load());
  }
  page += SettingLine("Cache flushed:", GetCacheFlushed().Format(nullptr, -1));
  page.AppendFormat("%-20s %7ld\n", "Requests:", static_cast<long>(_request_counter.load()));
  // Shows levels 0 to 3, so kErrorLevels, the bound CountErrorLevel checks against, must not be
  // less than kShownErrorLevels.
  for (int level = 0; level < kShownErrorLevels; ++level) {
    const int64_t last = _errlevel_last[level].load();
    GStr when;
    // Stays empty for a level that has no recorded time, and its line then ends after the count.
    if (last > 0) {
      when = GStr::Printf("(last at %s - %s ago)", GTime(last).Format("%Y-%m-%d %H:%M:%S").c_str(),
                          FormatDuration(GetNow() - last).c_str());
    }
    // The label is built first and then padded as a whole: " - errlevel 0:" has 14 characters and
    // gets 6 spaces, which puts the counts in the same column as the other values.
    page.AppendFormat("%-20s %7ld %s\n", GStr::Printf(" - errlevel %d:", level).c_str(),
                      static_cast<long>(_errlevel_count[level].load()), when.c_str());
  }
  const auto load = _rates.LoadAverages();
  page.AppendFormat("%-20s %.3lf, %.3lf, %.3lf\n", "Load average:", load[0], load[1], load[2]);
  request->WriteText(page);
  // Must follow the write above, or its text would come ahead of the settings and outside the
  // <pre> block.
  DisplayText(request, true, false);
  request->WriteText("</pre>\n");
}
