// zmlrun [--app FOLDER] [--headers] [--body FILE|- [--type TYPE]] page.zml
// [name=value...]: runs a page through the engine's request routine, as the
// service's engine runs an admitted request for it (no login is asked), and
// prints what the service would answer. FOLDER (the page's folder without
// --app) is the application's source directory, and the page is requested
// under its path there. Each name=value is a parameter of the request's
// query, a text of input:: as the service gives it. --body sends the file's
// bytes (standard input for "-") as a POST body of content type TYPE (default
// "application/octet-stream"); --headers prints the status line and the
// response headers, then a blank line, before the body. The database contexts
// are those the registry (FENNOR_REGISTRY) configures for the application
// named as FOLDER's last component, as the service's engine of that
// application reads them; ODBCSYSINI and ODBCINI tell unixODBC where the
// drivers and data sources are, as for the service. The errors the request
// recorded print on standard error (code and text, as plain text). Exits 0
// for an answer below 500 without recorded errors, 1 for an error answer or
// recorded errors, 2 for a bad call.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <fstream>
#include <string>
#include <vector>

#include "common/base/codecs.h"
#include "common/base/errmsg.h"
#include "common/base/zendata.h"
#include "common/host/global.h"
#include "common/host/settings.h"
#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "tools/terminal_text.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "usage: zmlrun [--app FOLDER] [--headers] [--body FILE|- [--type TYPE]] page.zml [name=value...]\n"
    "  --app FOLDER  the application's source directory (default: the page's folder)\n"
    "  --headers     print the status line and the response headers before the body\n"
    "  --body FILE   send the file's bytes (\"-\": standard input) as a POST body\n"
    "  --type TYPE   the body's content type (default application/octet-stream)\n"
    "  name=value    a parameter of the request's query (a text of input::)\n"
    "Exits 0 for an answer, 1 for a status of 500 and above or recorded errors, 2 for a bad call.\n";

int Usage() {
  std::fputs(kUsage, stderr);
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
  std::string content_type = "application/octet-stream";
  std::string page;
  std::vector<std::string> pairs;
};

// Reads the options; false for a bad call.
bool ReadCall(int argc, char** argv, Call& call) {
  int next = 1;
  for (; next < argc; ++next) {
    const std::string option = argv[next];
    const bool valued = option == "--app" || option == "--body" || option == "--type";
    if (valued && next + 1 >= argc) return false;
    if (option == "--app") {
      call.app = argv[++next];
    } else if (option == "--body") {
      call.has_body = true;
      call.body_source = argv[++next];
    } else if (option == "--type") {
      call.content_type = argv[++next];
    } else if (option == "--headers") {
      call.headers = true;
    } else {
      break;
    }
  }
  if (next >= argc) return false;
  call.page = argv[next];
  for (int i = next + 1; i < argc; ++i) call.pairs.push_back(argv[i]);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  Call call;
  if (!ReadCall(argc, argv, call)) return Usage();
  std::error_code error;
  const fs::path page = fs::absolute(call.page, error).lexically_normal();
  if (error || !page.has_filename()) {
    std::fprintf(stderr, "zmlrun: cannot name the page '%s'\n", call.page.c_str());
    return 2;
  }
  const fs::path app = call.app.empty() ? page.parent_path() : fs::absolute(call.app, error).lexically_normal();
  const fs::path below = page.lexically_relative(app);
  if (error || below.empty() || *below.begin() == "..") {
    std::fprintf(stderr, "zmlrun: the page '%s' is not inside the application folder '%s'\n", call.page.c_str(),
                 app.c_str());
    return 2;
  }
  std::string query;
  for (const std::string& pair : call.pairs) {
    const size_t equals = pair.find('=');
    if (equals == std::string::npos || equals == 0) {
      std::fprintf(stderr, "zmlrun: '%s' is not name=value\n", pair.c_str());
      return 2;
    }
    GStr name(pair.substr(0, equals));
    GStr value(pair.substr(equals + 1));
    UrlEncode(name);
    UrlEncode(value);
    if (!query.empty()) query += '&';
    query += std::string(name.c_str()) + "=" + value.c_str();
  }
  std::string body;
  if (call.has_body) {
    if (call.body_source == "-") {
      body.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
      std::ifstream file(call.body_source, std::ios::binary);
      if (!file) {
        std::fprintf(stderr, "zmlrun: cannot read the body '%s'\n", call.body_source.c_str());
        return 2;
      }
      body.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
  }
  // "examples/app/" names the application "app" as "examples/app" does.
  const fs::path named = app.has_filename() ? app : app.parent_path();
  const refptr<GGlobal> engine = new GGlobal(nullptr, "zmlrun");
  engine->SetErrorLogSetting("/dev/null");
  engine->SetSourceDir(GStr(app.string()));
  engine->SetNow(static_cast<int64_t>(std::time(nullptr)));
  engine->ReadDBContextSettings(EngineKeyPath(GStr(named.filename().native())), false);

  GThread* thread = GThread::Current(true);
  const refptr<GHttpRequest> request = new GHttpRequest(thread, true);
  std::string path = "/";
  path += below.generic_string();
  request->SetUrl(GStr(path));
  request->SetMethod(call.has_body ? "POST" : "GET");
  request->SetQueryString(GStr(query));
  if (call.has_body) {
    request->SetContentType(GStr(call.content_type));
    request->SetPostData(body);
  }
  thread->SetRequest(request.get());
  request->ServePage();
  thread->SetRequest(nullptr);
  const GStr output = request->GetOutput();
  if (call.headers) {
    std::printf("HTTP/1.1 %s\r\n", request->GetStatus().c_str());
    request->ResponseHeaders().ForEach(
        [](GHeader& header) { std::printf("%s: %s\r\n", header.GetName().c_str(), header.GetValue().c_str()); });
    std::printf("\r\n");
  }
  std::fwrite(output.c_str(), 1, output.GetLength(), stdout);
  std::fflush(stdout);
  const refptr<ZenItem>& record = request->GetErrorRecord();
  const refptr<ZenItem> recorded = record ? record->GetNamedItem("errors") : nullptr;
  const ZenList* list = recorded ? recorded->GetList() : nullptr;
  for (int i = 0; list && i < list->Count(); ++i) {
    const refptr<ZenItem> item = list->GetAt(i);
    // As the error's own text reads: "Error <code>: <title>", then its text.
    const std::string code = Field(*item, "code");
    std::fprintf(stderr, "%s: Error %s: %s\n%s\n", code.c_str(), code.c_str(), Field(*item, "error").c_str(),
                 TerminalText(Field(*item, "info")).c_str());
  }
  return request->GetStatusCode() >= 500 || request->GetErrorLevel() > 0 ? 1 : 0;
}
