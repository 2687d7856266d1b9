// The statistics graphs: planning rrdtool's command line from a graph's
// name, running it one graph at a time, sending the PNG, and the index page.
#include "common/host/rrdgraph.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <span>

#include "common/base/datetime.h"
#include "common/base/datetime_parse.h"
#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/strutil_escape.h"
#include "common/base/sysutil.h"
#include "common/base/tracer.h"
#include "common/host/global.h"
#include "common/request/httpreq.h"
#include "platform/charclass.h"
#include "platform/files.h"
#include "platform/lasterror.h"

namespace {

constexpr char kIllegalImage[] = "Illegal image!";
constexpr char kSettingsMissing[] = "RRDtool or Log Dir missing!";
constexpr char kUnknownGraph[] = "Unknown graph!";
constexpr char kInvalidPath[] = "Invalid path!";
constexpr char kImageSuffix[] = ".png";
// How long rrdtool may take for a graph (seconds).
constexpr int kGraphSeconds = 60;
// The blocks the file is sent in.
constexpr size_t kSendBlock = 1024;

constexpr int64_t kSecondsPerHour = 3600;
constexpr int64_t kDaySeconds = 86400;

// The unit after a graph name's count: its span, the date format of the
// title, and the rate's unit label, factor and trend window (seconds).
struct SpanUnit {
  const char* rest;  // the name from the unit on; null: hours (the rest)
  double seconds;
  const char* title_format;
  const char* unit_label;
  long rate_factor;
  long trend_window;
};
constexpr SpanUnit kSpanUnits[] = {
    {"y.png", 365.24 * kDaySeconds, "%Y-%m-%d", "day", 86400, 604800},
    {"mon.png", 30.44 * kDaySeconds, "%Y-%m-%d", "day", 86400, 604800},
    {"d.png", kDaySeconds, "%Y-%m-%d %H:%M", "hour", 3600, 21600},
    {nullptr, kSecondsPerHour, "%Y-%m-%d %H:%M", "min", 60, 300},
};

// The graphs' arguments, each as rrdtool receives it (no quoting: every
// entry is one argument). Tokens: {start} and {end} the title's dates,
// {dir} the log directory escaped for a DEF, {n} the rate factor or trend
// window, {unit} the rate's unit label.
constexpr const char* kReqsOptions[] = {"--title=Requests {start} - {end}", "--vertical-label=requests",
                                        "--alt-y-grid"};
constexpr const char* kReqsDefinitions[] = {
    "DEF:reqs={dir}/stats.rrd:requests:AVERAGE",
    "DEF:p={dir}/stats.rrd:parsed_reqs:AVERAGE",
    "DEF:c={dir}/stats.rrd:cache_hits:AVERAGE",
    "CDEF:reqs_t=reqs,c,-,{n},*",
    "CDEF:p_t=p,{n},*",
    "CDEF:c_t=c,{n},*",
    "CDEF:cneg=0,c_t,-",
    "AREA:reqs_t#2060D0:Requests\\t",
    "GPRINT:reqs_t:AVERAGE:Avg\\:%7.1lf/{unit}\\t",
    "GPRINT:reqs_t:MAX:Max\\:%7.1lf/{unit}",
    "COMMENT:\\s",
    "COMMENT:\\s",
    "AREA:cneg#30E030:Cached\\t",
    "GPRINT:c_t:AVERAGE:Avg\\:%7.1lf/{unit}\\t",
    "GPRINT:c_t:MAX:Max\\:%7.1lf/{unit}",
    "COMMENT:\\s",
    "COMMENT:\\s",
    "AREA:p_t#F03050:Processed\\t",
    "GPRINT:p_t:AVERAGE:Avg\\:%7.1lf/{unit}\\t",
    "GPRINT:p_t:MAX:Max\\:%7.1lf/{unit}",
    "COMMENT:\\s",
    "COMMENT:\\s",
};
constexpr const char* kQueueOptions[] = {"--title=Request Queue {start} - {end}", "--vertical-label=requests",
                                         "--alt-y-grid"};
constexpr const char* kQueueDefinitions[] = {
    "DEF:cur={dir}/stats.rrd:concur_reqs:AVERAGE",
    "DEF:peak={dir}/stats.rrd:concur_reqs:MAX",
    "DEF:que={dir}/stats.rrd:queued_reqs:AVERAGE",
    "DEF:qpeak={dir}/stats.rrd:queued_reqs:MAX",
    "CDEF:ravg=cur,{n},TREND",
    "AREA:peak#C0FFB0",
    "AREA:cur#80C060:Concurrent requests\\t",
    "GPRINT:cur:AVERAGE:Avg\\:%9.1lf\\t",
    "GPRINT:peak:MAX:Max\\:%9.1lf",
    "COMMENT:\\s",
    "COMMENT:\\s",
    "LINE2:ravg#509040",
    "LINE2:que#F03030:Queued requests\\t\\t",
    "LINE1:qpeak#F07070",
    "GPRINT:que:AVERAGE:Avg\\:%9.1lf\\t",
    "GPRINT:que:MAX:Max\\:%9.1lf",
    "COMMENT:\\s",
    "COMMENT:\\s",
};
constexpr const char* kProcOptions[] = {"--title=Processing Duration {start} - {end}",
                                        "--vertical-label=10log of seconds", "--lower-limit=1", "-E"};
constexpr const char* kProcDefinitions[] = {
    "DEF:wtime={dir}/stats.rrd:walltime:AVERAGE",
    "CDEF:w=wtime,0,EQ,PREV,wtime,IF",
    "CDEF:wlog=w,1000,/,LOG,10,LOG,/",
    "CDEF:wavg=wlog,{n},TREND",
    "LINE2:wlog#A0B0F0:Processing duration\\t",
    "GPRINT:wtime:AVERAGE:Avg\\:%9.1lf ms\\t",
    "GPRINT:wtime:MAX:Max\\:%9.1lf ms",
    "LINE3:wavg#4040E0",
};
constexpr const char* kCpuOptions[] = {"--title=CPU Usage {start} - {end}", "--vertical-label=percent",
                                       "--alt-y-grid", "--units-exponent=0"};
constexpr const char* kCpuDefinitions[] = {
    "DEF:ktime={dir}/stats.rrd:kerneltime:AVERAGE",
    "DEF:utime={dir}/stats.rrd:usertime:AVERAGE",
    "CDEF:k=ktime,10,/,200,MIN",
    "CDEF:u=utime,10,/,200,MIN",
    "AREA:k#F02020:Kernel\\t",
    "GPRINT:k:AVERAGE:Avg\\:%7.1lf%%\\t",
    "GPRINT:k:MAX:Max\\:%7.1lf%%",
    "COMMENT:\\s",
    "COMMENT:\\s",
    "STACK:u#20F020:User\\t",
    "GPRINT:u:AVERAGE:Avg\\:%7.1lf%%\\t",
    "GPRINT:u:MAX:Max\\:%7.1lf%%",
    "COMMENT:\\s",
    "COMMENT:\\s",
};

// One graph: the name's beginning that chooses it, whether {n} is the rate
// factor (else the trend window), and its arguments.
struct GraphRow {
  const char* prefix;
  bool rate_factor;
  std::span<const char* const> options;
  std::span<const char* const> definitions;
};
constexpr GraphRow kGraphs[] = {
    {"reqs-", true, kReqsOptions, kReqsDefinitions},
    {"queue-", false, kQueueOptions, kQueueDefinitions},
    {"proc-", false, kProcOptions, kProcDefinitions},
    {"cpu-", false, kCpuOptions, kCpuDefinitions},
};

// The arguments every graph begins with, after the program, "graph", the
// output file and "--lazy", and before the title.
constexpr const char* kCommonOptions[] = {"--imgformat=PNG", "--width=600", "--height=120", "--font",
                                          "TITLE:11:", "--font", "LEGEND:8:", "--color=BACK#e8e8f0"};

// The index page's periods: label and start text.
struct Period {
  const char* label;
  const char* start;
};
constexpr Period kPeriods[] = {
    {"2 hours", "-2h"},   {"6 hours", "-6h"},    {"12 hours", "-12h"}, {"1 day", "-26h"}, {"3 days", "-3d"},
    {"1 week", "-7d"},    {"2 weeks", "-14d"},   {"1 month", "-1mon"}, {"3 months", "-3mon"},
    {"6 months", "-6mon"}, {"1 year", "-1y"},    {"2 years", "-2y"},   {"3 years", "-3y"},
};
constexpr char kDefaultPeriod[] = "-2h";
constexpr const char* kGraphNames[] = {"reqs", "queue", "proc", "cpu"};

// The values of a template's tokens.
struct Tokens {
  GStr start, end, dir, n, unit;
};

// The template with its tokens replaced, in one pass (a value is never
// read as a template).
std::string Expand(std::string_view text, const Tokens& tokens) {
  const struct {
    std::string_view name;
    const GStr& value;
  } known[] = {{"{start}", tokens.start}, {"{end}", tokens.end}, {"{dir}", tokens.dir},
               {"{n}", tokens.n},         {"{unit}", tokens.unit}};
  std::string expanded;
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (const auto& token : known) {
      if (text.substr(i, token.name.size()) != token.name) continue;
      expanded += token.value.view();
      i += token.name.size();
      replaced = true;
      break;
    }
    if (!replaced) expanded += text[i++];
  }
  return expanded;
}

// The log directory as a DEF names it: "\" doubled, ":" escaped.
GStr EscapeForDef(std::string_view directory) {
  GStr escaped;
  for (const char c : directory) {
    if (c == '\\' || c == ':') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Raises H015 for the request with the description.
[[noreturn]] void ThrowNotFound(GHttpRequest& request, const GStr& description) {
  refptr<GErrMsg> message = new GErrMsg('H', 15);
  message->SetParam("url", request.GetURL(false));
  message->SetParam("description", description);
  throw new GHttpExc(message.get());
}

// The graph row whose prefix the name begins with (any case), or null.
const GraphRow* FindGraph(const GStr& name) {
  for (const GraphRow& graph : kGraphs) {
    if (charclass::StartsWithNoCase(name.view(), graph.prefix)) return &graph;
  }
  return nullptr;
}

// Whether the name has the shape of a graph image: "-" before its first
// ".", which begins ".png", no directory separator.
bool IsImageName(std::string_view name) {
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  const size_t dash = name.find('-');
  const size_t dot = name.find('.');
  return dash != std::string_view::npos && dot != std::string_view::npos && dash < dot &&
         charclass::EqualsNoCase(name.substr(dot), kImageSuffix);
}

// The one graph drawn at a time in the process (its file is sent under it).
std::mutex& GraphLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

GStr PlanRRDGraph(const GStr& name, const std::string& program, const std::string& log_directory, int64_t now,
                  RRDGraphPlan* plan) {
  const std::string_view text = name.view();
  if (!IsImageName(text)) return kIllegalImage;
  const size_t dash = text.find('-');
  const size_t dot = text.find('.');
  plan->start = GStr(text.substr(dash, dot - dash));
  // The count: decimal digits right after the "-", at most nine.
  size_t digits = dash + 1;
  while (digits < text.size() && charclass::IsDigit(text[digits])) ++digits;
  const size_t count_length = digits - dash - 1;
  if (count_length == 0 || count_length > 9) return kIllegalImage;
  const long count = std::strtol(std::string(text.substr(dash + 1, count_length)).c_str(), nullptr, 10);
  const std::string_view rest = text.substr(digits);
  const SpanUnit* unit = &kSpanUnits[std::size(kSpanUnits) - 1];
  for (const SpanUnit& candidate : kSpanUnits) {
    if (candidate.rest && charclass::EqualsNoCase(rest, candidate.rest)) {
      unit = &candidate;
      break;
    }
  }
  plan->span = static_cast<int64_t>(count * unit->seconds);
  if (program.empty() || log_directory.empty()) return kSettingsMissing;
  plan->output = log_directory + "/" + std::string(text);
  const GraphRow* graph = FindGraph(name);
  if (!graph) return kUnknownGraph;
  Tokens tokens;
  tokens.start = GTime(now - plan->span).Format(unit->title_format);
  tokens.end = GTime(now).Format(unit->title_format);
  tokens.dir = EscapeForDef(log_directory);
  tokens.n = GStr::Printf("%ld", graph->rate_factor ? unit->rate_factor : unit->trend_window);
  tokens.unit = unit->unit_label;
  std::vector<std::string>& command = plan->command;
  command = {program, "graph", plan->output, "--lazy"};
  command.push_back(Expand(graph->options[0], tokens));
  command.push_back(graph->options[1]);
  command.insert(command.end(), std::begin(kCommonOptions), std::end(kCommonOptions));
  command.insert(command.end(), graph->options.begin() + 2, graph->options.end());
  command.push_back("-s");
  command.push_back(plan->start.c_str());
  for (const char* definition : graph->definitions) command.push_back(Expand(definition, tokens));
  return GStr();
}

void RRDStats::Display(GHttpRequest& request, const GStr& sub_path) {
  GTraceScope trace(ThreadTracer(), "RRDStats::Display");
  const long slash = sub_path.Find('/', 1);
  const GStr name = slash < 0 ? GStr("index.html") : sub_path.Mid(static_cast<size_t>(slash) + 1);
  if (name.IsEmpty() || charclass::StartsWithNoCase(name.view(), "index")) {
    DisplayIndex(request);
  } else if (FindGraph(name)) {
    Image(request, name);
  } else {
    ThrowNotFound(request, kInvalidPath);
  }
}

void RRDStats::DisplayIndex(GHttpRequest& request) {
  request.HttpOK("200 OK", "Content-Type: text/html");
  GStr page = "<html><head><title>Sysinfo: RRD Graphs</title></head>\n<body bgcolor=\"#ffffff\">\n";
  page.AppendFormat("<h1><a href=\"%s/sysinfo\">Sysinfo</a>: RRD Graphs</h1>\n",
                    HtmlEscapeText(request.GetScriptName()).c_str());
  const refptr<ZenItem> chosen = request.Variables().FindVariable("input::s");
  const GStr wanted = chosen ? chosen->GetCStr() : GStr(kDefaultPeriod);
  const char* period = kDefaultPeriod;
  for (const Period& link : kPeriods) {
    const bool current = wanted == link.start;
    if (current) period = link.start;
    page.AppendFormat(current ? "<b><a href=\"?s=%s\">%s</a></b> " : "<a href=\"?s=%s\">%s</a> ", link.start,
                      link.label);
  }
  page += "\n<br><br>\n";
  for (const char* graph : kGraphNames) {
    page.AppendFormat("<img src=\"%s%s.png\">\n<br clear=\"all\"><br>\n", graph, period);
  }
  request.WriteText(page + "</body></html>\n");
}

void RRDStats::Image(GHttpRequest& request, const GStr& name) {
  GTraceScope trace(ThreadTracer(), "RRDStats::Image", "arg=%s", name.c_str());
  GGlobal* engine = GGlobal::Instance();
  RRDGraphPlan plan;
  const GStr refusal = PlanRRDGraph(name, engine ? engine->GetRRDTool().c_str() : "",
                                    engine ? platform::NativePath(engine->GetLogDirectory().c_str()) : "",
                                    engine ? engine->GetNow() : 0, &plan);
  if (!refusal.IsEmpty()) ThrowNotFound(request, refusal);
  std::vector<const char*> arguments;
  for (const std::string& argument : plan.command) arguments.push_back(argument.c_str());
  arguments.push_back(nullptr);
  std::lock_guard<std::mutex> hold(GraphLock());
  trace.Printf("Running RRD");
  const GStr failure = ExecProgram(arguments.data(), kGraphSeconds);
  if (!failure.IsEmpty()) ThrowNotFound(request, failure);
  trace.Printf("Reading PNG");
  unsigned error = 0;
  const platform::UniqueFile file = platform::OpenFile(plan.output, "rb", &error);
  int64_t length = 0;
  int64_t mtime = 0;
  if (!file) ThrowNotFound(request, platform::ErrorText(error).c_str());
  error = platform::GetOpenFileFacts(file.get(), &length, &mtime);
  if (error != 0) ThrowNotFound(request, platform::ErrorText(error).c_str());
  request.SetResponseHeader("Content-Type", "image/png");
  request.SetResponseHeader("Content-Length", GStr::Printf("%ld", static_cast<long>(length)));
  request.SetResponseHeader("Last-Modified", FormatHttpDate(engine ? engine->GetNow() : 0));
  request.SetResponseHeader("Expires", kExpiredDate);
  request.HttpOK("200 OK");
  char block[kSendBlock];
  size_t read = 0;
  while ((read = std::fread(block, 1, sizeof block, file.get())) > 0) request.Write(block, static_cast<long>(read));
}

void GGlobal::DisplayRRD(GHttpRequest& request, const GStr& sub_path) { RRDStats::Display(request, sub_path); }
