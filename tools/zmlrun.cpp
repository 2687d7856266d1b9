// zmlrun page.zml [name=value...]: runs a page as the engine serves it and
// prints its output. The page's folder is the application's source
// directory; each name=value becomes a text variable of the page's own
// scope, named "var" as a served page's is. A page
// that fails prints what it wrote so far, then its error (code and text) on
// standard error. Exits 0 for a page that ran, 1 for an error, 2 for a bad
// call.
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/page/page_runner.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zmlrun page.zml [name=value...]\n");
    return 2;
  }
  testing_support::PageInput input;
  input.scope = "var";
  for (int i = 2; i < argc; ++i) {
    const std::string pair = argv[i];
    const size_t equals = pair.find('=');
    if (equals == std::string::npos || equals == 0) {
      std::fprintf(stderr, "zmlrun: '%s' is not name=value\n", argv[i]);
      return 2;
    }
    input.variables.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
  }
  std::error_code error;
  const std::filesystem::path page = std::filesystem::absolute(argv[1], error);
  if (error || !page.has_filename()) {
    std::fprintf(stderr, "zmlrun: cannot name the page '%s'\n", argv[1]);
    return 2;
  }
  testing_support::PageRunner runner(page.parent_path().string());
  std::string name = "/";
  name += page.filename().string();
  const testing_support::PageRun run = runner.Run(name, input);
  std::fwrite(run.output.data(), 1, run.output.size(), stdout);
  if (!run.exception) return 0;
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", run.Code().c_str(), run.exception->GetText().c_str());
  return 1;
}
