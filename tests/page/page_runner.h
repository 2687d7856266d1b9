// PageRunner: runs pages as the engine serves them, for tests, benchmarks
// and stress tests. It makes an engine object whose source
// directory is a folder of its own (a temporary one, or one given), writes
// page files there, and runs one page through its page model for a request
// without client, with variables in the request's top scope ("page") above
// an empty "handler" scope and request parameters. The request's error
// handling offers each error to the page's error handlers first. A run gives back the output, the status, the errors
// the request collected and the engine exception that ended the run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base/exceptions.h"
#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "tests/temp_dir.h"

class GCacheObj;
class GGlobal;
class GPageModel;

namespace testing_support {

// The outcome of one run.
struct PageRun {
  std::string output;
  // The status line the page set (empty when none).
  std::string status;
  // The errors the request accepted, as "<code>: <text>" each.
  std::vector<std::string> errors;
  // The engine exception that left the run (handled), or null.
  std::shared_ptr<GFatalExc> exception;

  // The code of the exception ("" without one).
  std::string Code() const;
  // A parameter of the exception's message ("" when absent).
  std::string Param(const char* name) const;
  // The output when nothing left the run, else the code followed by a
  // blank and the message's "errmsg" when it has one (a tag error's text).
  std::string Outcome() const;
  // The code of the exception when one left the run, else the output.
  std::string CodeOrOutput() const { return exception ? Code() : output; }
};

// Names and values for the request's top scope or its parameters.
using PageValues = std::vector<std::pair<std::string, std::string>>;

// What a run hands the request.
struct PageInput {
  PageValues variables;
  PageValues params;
  // Whether the request's error handling accepts what it is offered (each
  // accepted error joins PageRun::errors); refused errors leave the page.
  bool accept_errors = false;
  // The request's language (empty: none).
  std::string language;
  // The request's connection flag cleared, as after the client closed it.
  bool disconnected = false;
  // The name of the page's own scope, which holds its variables (a served
  // page's is "var").
  std::string scope = "page";
  // The scopes a served page has besides: request:: and input:: (holding
  // inputs, as a request's query would), below the handler scope.
  bool served_scopes = false;
  PageValues inputs = {};
  // Values (of variables and inputs) that read wholly as decimal numbers
  // are numbers, the others texts.
  bool numbers = false;
};

class PageRunner {
 public:
  // An engine on a temporary source directory of its own.
  PageRunner();
  // An engine on the existing folder source (not removed afterwards).
  explicit PageRunner(const std::string& source);
  ~PageRunner();
  PageRunner(const PageRunner&) = delete;
  PageRunner& operator=(const PageRunner&) = delete;

  const std::string& SourceDir() const { return source_; }
  // Gives the engine the database contexts the registry configures for the
  // application of that name (its key's "Database Contexts"), the default
  // one among them, as the engine of that application reads them.
  void UseDatabaseContextsOf(const std::string& application);
  GGlobal& Engine() { return *engine_; }

  // Writes text as the page file name ("/dir/page.zml") of the source
  // directory, with a modification time (seconds since 1970) when given.
  // The file is replaced whole, as an editor saving by renaming does: a
  // request's poll never reads half of it.
  void WriteFile(const std::string& name, const std::string& text, std::optional<int64_t> mtime = std::nullopt);
  // Moves the engine clock past the next poll of the pages' files, so that
  // a changed file is seen at the next use.
  void PassPollInterval();

  // Runs the page name (its application path) through its model.
  PageRun Run(const std::string& name, const PageInput& input = {});
  // Writes text as "/page.zml" and runs it (a new text is parsed anew).
  PageRun RunText(const std::string& text, const PageInput& input = {});
  // The model of name (found or made, refreshed); null without engine.
  refptr<GPageModel> Model(const std::string& name);
  // Whether the first zrepeat of name's prepared tree takes the lean walk
  // (the tree is prepared here when no run prepared it yet).
  bool FirstLoopIsLean(const std::string& name);
  // The attributes of the first tag named tag in name's prepared tree whose
  // texts were compiled when it was prepared: the first name of each row
  // compiled as one expression, and "$" and the name of each row split into
  // its "$"-expressions.
  std::vector<std::string> CompiledAttributes(const std::string& name, const char* tag);

 private:
  std::unique_ptr<TempDir> temp_;
  std::string source_;
  std::string error_log_;
  refptr<GGlobal> engine_;
  // How far the last PassPollInterval set the clock ahead of the time.
  int64_t poll_offset_ = 0;
  // The modification time of the last text RunText wrote.
  int64_t text_time_ = 1'000'000'000;
};

// The sysinfo page a cached object writes at depth 0.
std::string DisplayOf(GCacheObj& obj);

}  // namespace testing_support
