// The log browser of the sysinfo pages: the log directory's listing and a
// plain-text window of one log file, chosen by size, by time stamps (a
// binary search that reads a few hundred bytes per probe) and by a pattern.
//
// The name comes from the request: one that could leave the log directory
// ("..", a backslash, a leading "/") is refused before anything is looked
// at, and only directories and regular files are opened (a FIFO would
// hold the request). Offsets are 64-bit, and the window stays inside the
// file whatever "kbytes" asks.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/base/codecs.h"
#include "common/base/datetime.h"
#include "common/base/enginelink.h"
#include "common/base/errmsg.h"
#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/regkey.h"
#include "common/base/strutil.h"
#include "common/base/sysutil.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/base/zenregexp.h"
#include "common/cache/cachehost.h"
#include "common/cache/sysinfo_page.h"
#include "common/request/inputtext.h"
#include "common/request/action.h"
#include "common/request/httpreq.h"
#include "platform/charclass.h"
#include "platform/files.h"
#include "platform/winerror.h"

namespace {

// One piece of a shown line; the rest of a line a probe skips; how far a
// probe steps back before its middle; the bytes of a line's time stamp.
constexpr size_t kPieceBytes = 4095;
constexpr size_t kProbeSkipBytes = 511;
constexpr int64_t kProbeStepBack = 256;
constexpr size_t kStampBytes = 20;
// The time stamps of the error log's and the request log's lines.
constexpr const char* kStampPictures[] = {"[DD.MM.YYYY hh:mm:ss", "[YYYY-MM-DD hh:mm:ss", "YYYY-MM-DD hh:mm:ss."};
constexpr double kDefaultKBytes = 1024;

// Reads up to max bytes, up to and including a line feed, into piece;
// false at the end of the file.
bool ReadPiece(std::FILE* file, size_t max, std::string& piece) {
  piece.clear();
  while (piece.size() < max) {
    const int c = std::getc(file);
    if (c == EOF) break;
    piece.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return !piece.empty();
}

bool EndsLine(const std::string& piece) { return !piece.empty() && piece.back() == '\n'; }

// The time stamp a line begins with, when it has one.
bool LineStamp(const std::string& head, GDateTime* stamp) {
  for (const char* picture : kStampPictures) {
    GDateTime parsed;
    if (!parsed.ParsePicture(head.c_str(), picture, false)) continue;
    *stamp = parsed;
    return true;
  }
  return false;
}

// Whether a relative name stays inside the log directory: no leading "/",
// no backslash, no ".." component.
bool StaysInside(const GStr& name) {
  if (name.IsEmpty()) return true;
  if (name[0] == '/' || name.Find('\\') >= 0) return false;
  const std::string_view text = name.view();
  for (size_t begin = 0; begin <= text.size();) {
    const size_t slash = std::min(text.find('/', begin), text.size());
    if (text.substr(begin, slash - begin) == "..") return false;
    begin = slash + 1;
  }
  return true;
}

// The file a relative name stands for: "request.log" and "error.log" the
// current logs, anything else below the log directory (none without one).
std::string LogPath(const GStr& relative) {
  const GEngineLink* engine = GEngineLink::Get();
  if (!engine) return std::string();
  if (relative.EqualsNoCase("request.log")) return ExpandLogName(engine->GetRequestLogSetting());
  if (relative.EqualsNoCase("error.log")) return ExpandLogName(engine->GetErrorLogSetting());
  if (engine->GetLogDirectory().IsEmpty()) return std::string();
  std::string path = platform::NativePath(engine->GetLogDirectory().view());
  if (!relative.IsEmpty()) {
    path += '/';
    path.append(relative.view());
  }
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Raises the HTTP error of the message code for the relative name, with
// the description when one is given.
[[noreturn]] void RaiseHttpError(int code, const GStr& relative, const GStr& description) {
  refptr<GErrMsg> message = new GErrMsg('H', code);
  message->SetParam("url", relative);
  if (!description.IsEmpty()) message->SetParam("description", description);
  throw new GHttpExc(message.get());
}

// The name as a quoted header value keeps: quotes escaped, control bytes
// (which would end the header line) replaced.
GStr DispositionName(const GStr& name) {
  GStr text;
  for (const char c : name.view()) {
    if (c == '"') text += "\\";
    text += charclass::IsControl(c) ? GStr("_") : GStr(&c, 1);
  }
  return text;
}

// -1, 0 or 1: the order of a listing column's lower-case letter (names A to
// Z, the largest and the newest first); 0 for a letter it does not know.
int CompareEntries(char letter, const platform::DirectoryEntry& a, const platform::DirectoryEntry& b) {
  switch (letter) {
    case 'n':
      return a.name < b.name ? -1 : (b.name < a.name ? 1 : 0);
    case 's':
      return a.size > b.size ? -1 : (b.size > a.size ? 1 : 0);
    case 'm':
      return a.mtime > b.mtime ? -1 : (b.mtime > a.mtime ? 1 : 0);
    default:
      return 0;
  }
}

void ListLogDirectory(GHttpRequest& request, const std::string& path, const GStr& relative) {
  std::vector<platform::DirectoryEntry> entries;
  if (platform::ListDirectory(path, &entries) != 0) {
    refptr<GErrMsg> message = new GErrMsg('C', 3);
    message->SetParam("dir", GStr((path + "/*").c_str()));
    throw new GFatalExc(message.get(), true);
  }
  std::erase_if(entries, [](const platform::DirectoryEntry& entry) { return entry.name.starts_with("."); });
  GStr sort = InputText(request, "input::sort").Left(4);
  if (sort.IsEmpty()) sort = "n";
  std::stable_sort(entries.begin(), entries.end(), [&sort](const auto& a, const auto& b) {
    for (const char letter : sort.view()) {
      const char lower = charclass::IsUpper(letter) ? static_cast<char>(letter - 'A' + 'a') : letter;
      const int order = CompareEntries(lower, a, b);
      if (order != 0) return lower == letter ? order < 0 : order > 0;
    }
    return false;
  });
  // The sort text goes back into the column links.
  GStr link_sort = sort;
  UrlEncode(link_sort);

  request.HttpOK("200 OK", "Content-Type: text/html");
  const GStr shown = HtmlEscapeText("/" + relative);
  GStr page = GStr::Printf("<html><head><title>Sysinfo: Log%s Directory</title>\n%s<h1><a "
                           "href=\"%s/sysinfo\">Sysinfo</a>: Log%s Directory</h1>\n",
                           shown.c_str(), kSysinfoStyle, HtmlEscapeText(request.GetScriptName()).c_str(),
                           shown.c_str());
  page.AppendFormat("<br><table cellspacing=\"0\" cellpadding=\"2\">\n<tr><th>%s</th><th>%s</th><th>%s</th></tr>\n",
                    MakeSortLink("Modified", 'm', link_sort.c_str(), "").c_str(),
                    MakeSortLink("Size", 's', link_sort.c_str(), "").c_str(),
                    MakeSortLink("Filename", 'n', link_sort.c_str(), "").c_str());
  for (const platform::DirectoryEntry& entry : entries) {
    const GStr name = HtmlEscape(GStr(entry.name.c_str(), entry.name.size()));
    page.AppendFormat("<tr><td><a href=\"%s%s\">%s%s</td><td align=\"right\">%s</td><td>%s</td></tr>\n", name.c_str(),
                      entry.is_directory ? "/" : "", name.c_str(), entry.is_directory ? "/</a>" : "</a> ",
                      entry.is_directory ? "DIR  " : FormatSize(static_cast<double>(entry.size)).c_str(),
                      GTime(entry.mtime).Format("%Y-%m-%d %H:%M:%S").c_str());
  }
  page += "</table>\n<br>\n<hr></body></html>\n";
  request.WriteText(page);
}

// The page of a file that cannot be opened (or is no regular file).
void CouldNotOpen(GHttpRequest& request, const std::string& path) {
  request.WriteText(GStr::Printf("Could not open '%s'\n", HtmlEscapeText(GStr(path.c_str())).c_str()));
}

// The error line of a pattern that does not compile or that ran past the
// search limits.
GStr MatchError(GFatalExc* error) {
  GExcHolder hold(error);
  error->Handled();
  const refptr<ZenItem> text = error->GetMessage() ? error->GetMessage()->GetParam("error") : nullptr;
  return GStr::Printf("[Error in match argument: %s]\n\n", text ? text->GetCStr().c_str() : error->GetText().c_str());
}

// The first non-empty text of the input variable name, or else of the
// variable other when name is absent.
GStr InputDate(const GHttpRequest& request, const char* name, const char* other) {
  bool present = false;
  const GStr text = InputText(request, name, &present);
  return present ? text : InputText(request, other);
}

void ShowLogFile(GHttpRequest& request, const std::string& path, const GStr& relative) {
  const platform::UniqueFile file(FOpenRetry(path.c_str(), "rb"));
  if (!file) {
    CouldNotOpen(request, path);
    return;
  }
  std::FILE* stream = file.get();
  request.HttpOK("200 OK", "Content-Type: text/plain\nX-Content-Type-Options: nosniff\nContent-Disposition: inline; "
                           "filename=\"" +
                               DispositionName(relative) + "\"");
  int64_t size = 0;
  int64_t mtime = 0;
  platform::GetOpenFileFacts(stream, &size, &mtime);
  const refptr<ZenItem> asked = request.Variables().FindVariable("input::kbytes");
  const double wanted = asked ? asked->AsNumber() : kDefaultKBytes;
  // Between 1 and the whole file (NaN gives 1).
  const int64_t kbytes = wanted >= 1 ? static_cast<int64_t>(std::min(wanted, static_cast<double>(size / 1024 + 1))) : 1;

  int64_t from = 0;
  const GStr date_from = InputDate(request, "input::date_from", "input::from_date");
  if (!date_from.IsEmpty()) from = ParseLogTimeStamp(stream, date_from, 0, size, false) - 1;
  int64_t end = size;
  const GStr date_to = InputDate(request, "input::date_to", "input::to_date");
  if (!date_to.IsEmpty()) end = ParseLogTimeStamp(stream, date_to, std::max<int64_t>(from, 0), size, true) - 1;
  int64_t start = from;
  if (from == 0) {
    start = end - kbytes * 1024;
  } else if (end == size) {
    end = from + kbytes * 1024;
  }
  start = std::max<int64_t>(start, 0);
  const long long shown = (end - start + 512) / 1024;
  const long long total = (size + 512) / 1024;

  std::string piece;
  platform::SeekFile(stream, start);
  if (start > 0) ReadPiece(stream, kPieceBytes, piece);

  const GStr match = InputText(request, "input::match");
  std::unique_ptr<ZenRegexp> pattern;
  if (!match.IsEmpty()) {
    try {
      pattern = std::make_unique<ZenRegexp>();
      pattern->Compile(match, GStr());
    } catch (GFatalExc* error) {
      request.WriteText(MatchError(error));
      return;
    }
  }
  if (start == 0) {
    if (pattern) request.WriteText(GStr::Printf("[showing lines matching '%s']\r\n\r\n", match.c_str()));
  } else if (!pattern) {
    request.WriteText(GStr::Printf("[showing %lldk of %lldk]\n\n", shown, total));
  } else {
    request.WriteText(
        GStr::Printf("[showing %lldk of %lldk, lines matching '%s']\r\n\r\n", shown, total, match.c_str()));
  }

  bool continuing = false;  // the rest of a long line that was shown
  std::vector<int> offsets;
  while (platform::FilePosition(stream) <= end && ReadPiece(stream, kPieceBytes, piece)) {
    bool show = continuing || !pattern;
    if (!show) {
      try {
        show = pattern->Match(GStr(piece.data(), piece.size()), 0, offsets) > 0;
      } catch (GFatalExc* error) {
        request.WriteText(MatchError(error));
        return;
      }
    }
    if (show) request.Write(piece.data(), static_cast<long>(piece.size()), false, false, true);
    continuing = show && !EndsLine(piece);
  }
}

}  // namespace

int64_t ParseLogTimeStamp(std::FILE* file, const GStr& date, int64_t low, int64_t high, bool end) {
  GDateTime bound;
  bound.Parse(date.c_str());
  if (end && bound.HasDate() && bound.GetSeconds() < 0) {
    // The whole day lies before the bound.
    bound.SetDayNumber(bound.GetDayNumber() + 1);
    bound.SetSeconds(0);
  } else if (!bound.HasDate() && bound.GetSeconds() >= 0) {
    // A time of day alone: its last moment before now.
    GDateTime now;
    now.SetNow(false);
    bound.SetDayNumber(now.GetDayNumber() - (bound.GetSeconds() < now.GetSeconds() ? 0 : 1));
  }
  if (low >= high) return low;
  std::string piece;
  int64_t position = low;
  for (;;) {
    const int64_t middle = low + (high - low) / 2;
    platform::SeekFile(file, middle - std::min(kProbeStepBack, middle - low));
    ReadPiece(file, kProbeSkipBytes, piece);
    GDateTime stamp;
    for (;;) {
      position = platform::FilePosition(file);
      if (position >= high || !ReadPiece(file, kStampBytes, piece)) return position;
      const bool stamped = LineStamp(piece, &stamp);
      while (!EndsLine(piece) && platform::FilePosition(file) < high && ReadPiece(file, kProbeSkipBytes, piece)) {
      }
      if (stamped) break;
    }
    if (GDateTime::Compare(stamp, bound) < 0) {
      if (low == position) return position;
      low = position;
    } else {
      if (low >= position) return position;
      high = position;
    }
  }
}

void GAction::ViewLogFile(GHttpRequest& request, const GStr& sub_path) {
  GTraceScope trace(ThreadTracer(), "GAction::ViewLogFile", nullptr);
  const long second_slash = sub_path.Find('/', 1);
  const GStr relative = second_slash < 0 ? GStr() : sub_path.Mid(static_cast<size_t>(second_slash) + 1);
  if (!StaysInside(relative)) RaiseHttpError(16, relative, GStr());
  const std::string path = LogPath(relative);
  platform::FileFacts facts;
  unsigned error = platform::GetFileFacts(path, &facts);
  if (error == 0 && facts.kind == platform::FileKind::kMissing) error = platform::ERROR_FILE_NOT_FOUND;
  if (error != 0) RaiseHttpError(15, relative, Win32ErrorText(error));
  if (facts.kind == platform::FileKind::kDirectory) {
    if (second_slash >= 0 && sub_path.view().ends_with('/')) {
      ListLogDirectory(request, path, relative);
    } else {
      request.Redirect(request.GetScriptName() + "/sysinfo/log/" + (relative.IsEmpty() ? GStr() : relative + "/"));
    }
    return;
  }
  if (facts.kind == platform::FileKind::kRegular) {
    ShowLogFile(request, path, relative);
  } else {
    CouldNotOpen(request, path);
  }
}
