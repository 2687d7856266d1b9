// zmlrun [--app FOLDER] [--headers] [--body FILE|- [--type TYPE]] page.zml
// [name=value...]: runs a page as the service runs it for a file sent to
// an internal URL that names it, and prints the service's answer. The
// engine is the application's, started as the service starts it (its
// settings, parameters and database contexts from the registry,
// FENNOR_REGISTRY, under the application named as FOLDER's last
// component); FOLDER (the page's folder without --app) is its source
// directory, and the page is requested under its path there through the
// service's internal URL bridge (no login is asked). Each name=value is a
// parameter of the request's query, a text of input::. --body sends the
// file's bytes (standard input for "-") as the POST body, of content type
// TYPE (default "application/octet-stream"); a body over the most an
// internal URL takes is answered 413 unread, as the service answers it.
// --headers prints the status line the service sees and the response
// headers, then a blank line, before the body. ODBCSYSINI and ODBCINI tell
// unixODBC where the drivers and data sources are, as for the service. The
// errors the request recorded print on standard error (code and text, as
// plain text). Exits 0 for an answer of 200 to 399, 1 for any other (a
// failed page's 500, a refused body's 413, no answer), 2 for a bad call.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "common/base/codecs.h"
#include "common/base/zendata.h"
#include "common/host/global.h"
#include "common/host/requesthandler.h"
#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "service/internal.h"
#include "service/sendfile.h"
#include "tools/terminal_text.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: zmlrun [--app FOLDER] [--headers] [--body FILE|- [--type TYPE]] page.zml [name=value...]\n"
    "  --app FOLDER  the application's source directory (default: the page's folder)\n"
    "  --headers     print the status line and the response headers before the body\n"
    "  --body FILE   send the file's bytes (\"-\": standard input) as the POST body\n"
    "  --type TYPE   the body's content type (default application/octet-stream)\n"
    "  name=value    a parameter of the request's query (a text of input::)\n"
    "Exits 0 for an answer of 200 to 399, 1 for any other, 2 for a bad call.\n";

// The content type of a body without --type, as the service gives a file
// whose extension names none.
constexpr const char* kBodyType = kDefaultContentType;

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// A bad call: the reason on standard error, exit status 2.
int BadCall(const std::string& reason) {
  std::fprintf(stderr, "zmlrun: %s\n", reason.c_str());
  return 2;
}

// The text of a named item of an error record ("" when absent).
std::string Field(const ZenItem& record, const char* name) {
  const refptr<ZenItem> item = record.GetNamedItem(name);
  return item ? std::string(item->GetCStr().c_str()) : std::string();
}

// The command line as read.
struct Call {
  std::string app;
  bool headers = false;
  bool has_body = false;
  std::string body_source;
  bool has_type = false;
  std::string content_type = kBodyType;
  std::string page;
  std::vector<std::string> pairs;
};

// Reads the options (before or after the page) and the words; the reason
// of a bad call, empty for a good one.
std::string ReadCall(int argc, char** argv, Call& call) {
  for (int next = 1; next < argc; ++next) {
    const std::string word = argv[next];
    if (word.rfind("--", 0) != 0) {
      if (call.page.empty()) {
        call.page = word;
      } else {
        call.pairs.push_back(word);
      }
      continue;
    }
    if (word == "--headers") {
      call.headers = true;
      continue;
    }
    std::string* value = word == "--app" ? &call.app : word == "--body" ? &call.body_source
                                                     : word == "--type" ? &call.content_type
                                                                        : nullptr;
    if (!value) return "unknown option '" + word + "'";
    if (next + 1 >= argc) return word + " needs a value";
    *value = argv[++next];
    call.has_body = call.has_body || word == "--body";
    call.has_type = call.has_type || word == "--type";
  }
  if (call.page.empty()) return "no page named";
  if (call.has_type && !call.has_body) return "--type names the type of a body: give the body with --body";
  return "";
}

// Reads a body of at most limit bytes from in into body, and one byte more
// when there is more; false when it cannot be read.
bool ReadCapped(std::istream& in, uint64_t limit, GStr& body) {
  char piece[65536];
  while (body.GetLength() <= limit) {
    const uint64_t room = limit + 1 - body.GetLength();
    in.read(piece, static_cast<std::streamsize>(std::min<uint64_t>(sizeof piece, room)));
    body.Append(piece, static_cast<size_t>(in.gcount()));
    if (in.eof()) return !in.bad();
    if (!in) return false;
  }
  return true;
}

// Runs the request of the bridge's control block with the engine's own
// request routine, admitted (no login is asked), and keeps the request,
// whose recorded errors zmlrun prints.
class KeptRequest : public GRequestHandler {
 public:
  KeptRequest(GGlobal& engine, const GStr& body) : engine_(engine), body_(body) {}
  uint32_t HandleRequest(platform::EXTENSION_CONTROL_BLOCK* block) override {
    return engine_.GetThread(true)->RunRequest(block, body_, &request_);
  }
  const refptr<GHttpRequest>& Request() const { return request_; }

 private:
  GGlobal& engine_;
  const GStr& body_;
  refptr<GHttpRequest> request_;
};

// Prints the errors the request recorded on standard error.
void PrintRecordedErrors(const GHttpRequest& request) {
  const refptr<ZenItem>& record = request.GetErrorRecord();
  const refptr<ZenItem> recorded = record ? record->GetNamedItem("errors") : nullptr;
  const ZenList* list = recorded ? recorded->GetList() : nullptr;
  for (int i = 0; list && i < list->Count(); ++i) {
    const refptr<ZenItem> item = list->GetAt(i);
    // As the error's own text reads: "Error <code>: <title>", then its text.
    const std::string code = Field(*item, "code");
    std::fprintf(stderr, "%s: Error %s: %s\n%s\n", code.c_str(), code.c_str(), Field(*item, "error").c_str(),
                 TerminalText(Field(*item, "info")).c_str());
  }
}

// Prints the answer (the status line and headers with --headers, then the
// body); the exit status: 0 for 200 to 399, 1 for any other.
int PrintAnswer(const Call& call, int status, const GStr& status_text, const GStr& headers, const std::string& body) {
  if (call.headers) {
    std::printf("HTTP/1.1 %d %s\r\n%s", status, status_text.c_str(), headers.IsEmpty() ? "\r\n" : headers.c_str());
  }
  std::fwrite(body.data(), 1, body.size(), stdout);
  std::fflush(stdout);
  return status >= 200 && status < 400 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (argc < 2) return Usage();
  Call call;
  if (const std::string bad = ReadCall(argc, argv, call); !bad.empty()) {
    BadCall(bad);
    return Usage();
  }
  std::error_code error;
  const fs::path page = fs::absolute(call.page, error).lexically_normal();
  if (error || !page.has_filename()) return BadCall("cannot name the page '" + call.page + "'");
  const fs::path app = call.app.empty() ? page.parent_path() : fs::absolute(call.app, error).lexically_normal();
  const fs::path below = page.lexically_relative(app);
  if (error || below.empty() || *below.begin() == "..") {
    return BadCall("the page '" + call.page + "' is not inside the application folder '" + app.string() + "'");
  }
  std::string query;
  for (const std::string& pair : call.pairs) {
    const size_t equals = pair.find('=');
    if (equals == std::string::npos || equals == 0) return BadCall("'" + pair + "' is not name=value");
    GStr name(pair.substr(0, equals));
    GStr value(pair.substr(equals + 1));
    UrlEncode(name);
    UrlEncode(value);
    query += (query.empty() ? "?" : "&") + std::string(name.c_str()) + "=" + value.c_str();
  }
  GStr body;
  std::string body_name = "standard input";
  if (call.has_body) {
    bool read = false;
    if (call.body_source == "-") {
      read = ReadCapped(std::cin, kLargestInMemoryFile, body);
    } else {
      body_name = fs::path(call.body_source).filename().string();
      if (fs::is_directory(call.body_source, error)) {
        return BadCall("the body '" + call.body_source + "' is a folder, not a file");
      }
      std::ifstream file(call.body_source, std::ios::binary);
      read = file && ReadCapped(file, kLargestInMemoryFile, body);
    }
    if (!read) return BadCall("cannot read the body '" + call.body_source + "'");
  }
  if (body.GetLength() > kLargestInMemoryFile) {
    // The service reads no such file: the page does not run.
    const GStr reason = too_large_text(GStr(body_name), false);
    std::fprintf(stderr, "zmlrun: %s\n", reason.c_str());
    return PrintAnswer(call, kTooLargeStatus, reason, GStr(), std::string());
  }

  // "examples/app/" names the application "app" as "examples/app" does.
  const fs::path named = app.has_filename() ? app : app.parent_path();
  const refptr<GGlobal> engine = new GGlobal(nullptr, GStr(named.filename().native()));
  // Started as the service starts it; the folder given is its source
  // directory, and the errors print here rather than into its error log.
  start_engine(engine.get());
  engine->SetSourceDir(GStr(app.string()));
  engine->SetErrorLogSetting("/dev/null");
  KeptRequest kept(*engine, body);
  engine->SetRequestHandler(&kept);
  set_internal_content_type(call.has_body ? call.content_type.c_str() : nullptr);
  GStr content_type;
  GStr status_text;
  GStr headers;
  std::string output;
  const std::string url = "/" + below.generic_string() + query;
  const int status = process_url(GStr(url), body, &content_type, &status_text, &output, &headers);
  engine->SetRequestHandler(nullptr);
  const int exit_status = PrintAnswer(call, status, status_text, headers, output);
  if (kept.Request()) PrintRecordedErrors(*kept.Request());
  return exit_status;
}
