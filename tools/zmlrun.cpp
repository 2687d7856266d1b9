// zmlrun [--app FOLDER] page.zml [name=value...]: runs a page as the engine
// serves it and prints its output. FOLDER (the page's folder without
// --app) is the application's source directory, and the page runs under
// its path there. Each name=value is a variable of the page's own scope
// "var" and a value of its scope input:: (as the query of a request gives
// it), a number when it reads as one; request:: is the request's scope.
// The database contexts are those the registry (FENNOR_REGISTRY) configures
// for the application named as FOLDER's last component, as the service's
// engine of that application reads them; ODBCSYSINI and ODBCINI tell
// unixODBC where the drivers and data sources are, as for the service.
// A page that fails prints what it wrote so far, then its error (code and
// text, as plain text) on standard error. Exits 0 for a page that ran, 1
// for an error, 2 for a bad call.
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/page/page_runner.h"
#include "tools/terminal_text.h"

namespace {

namespace fs = std::filesystem;

int Usage() {
  std::fprintf(stderr, "usage: zmlrun [--app FOLDER] page.zml [name=value...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int next = 1;
  std::string app_argument;
  if (next < argc && std::string(argv[next]) == "--app") {
    if (next + 1 >= argc) return Usage();
    app_argument = argv[next + 1];
    next += 2;
  }
  if (next >= argc) return Usage();
  std::error_code error;
  const fs::path page = fs::absolute(argv[next], error).lexically_normal();
  if (error || !page.has_filename()) {
    std::fprintf(stderr, "zmlrun: cannot name the page '%s'\n", argv[next]);
    return 2;
  }
  const fs::path app =
      app_argument.empty() ? page.parent_path() : fs::absolute(app_argument, error).lexically_normal();
  const fs::path below = page.lexically_relative(app);
  if (error || below.empty() || *below.begin() == "..") {
    std::fprintf(stderr, "zmlrun: the page '%s' is not inside the application folder '%s'\n", argv[next],
                 app.c_str());
    return 2;
  }
  testing_support::PageInput input;
  input.scope = "var";
  input.served_scopes = true;
  input.numbers = true;
  for (int i = next + 1; i < argc; ++i) {
    const std::string pair = argv[i];
    const size_t equals = pair.find('=');
    if (equals == std::string::npos || equals == 0) {
      std::fprintf(stderr, "zmlrun: '%s' is not name=value\n", argv[i]);
      return 2;
    }
    input.variables.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
    input.inputs.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
  }
  testing_support::PageRunner runner(app.string());
  // "examples/app/" names the application "app" as "examples/app" does.
  const fs::path named = app.has_filename() ? app : app.parent_path();
  runner.UseDatabaseContextsOf(named.filename().native());
  std::string path = "/";
  path += below.generic_string();
  const testing_support::PageRun run = runner.Run(path, input);
  std::fwrite(run.output.data(), 1, run.output.size(), stdout);
  if (!run.exception) return 0;
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", run.Code().c_str(), TerminalText(run.exception->GetText().view()).c_str());
  return 1;
}
