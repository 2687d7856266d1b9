// The page runner: an engine on a source folder, page files written there,
// and runs through the page models for a request without client.
#include "tests/page/page_runner.h"

#include <charconv>
#include <ctime>
#include <filesystem>

#include "common/base/errmsg.h"
#include "common/base/zendata.h"
#include "common/cache/cacheobj.h"
#include "common/host/global.h"
#include "common/host/settings.h"
#include "common/host/thread.h"
#include "common/page/pagepart.h"
#include "common/page/pagetree.h"
#include "common/page/pmodel.h"
#include "common/page/reqscope.h"
#include "common/page/ztags.h"
#include "common/page/scope.h"
#include "common/request/httpreq.h"
#include "platform/files.h"

namespace testing_support {

namespace {

// A request without client whose error handling offers each error to the
// page's error handlers first, then accepts (and records) or refuses it.
class RunnerRequest : public GHttpRequest {
 public:
  RunnerRequest(GThread* thread, bool accept) : GHttpRequest(thread, true), accept_(accept) {}

  bool HandleError(GFatalExc* error, GPagePart* part) override {
    if (part && part->CallHandler(error, *this)) return true;
    if (!accept_) return false;
    const GErrMsg* message = error->GetMessage();
    errors_.push_back(std::string(message ? message->GetCode().c_str() : "") + ": " + error->GetText().c_str());
    return true;
  }
  const std::vector<std::string>& Accepted() const { return errors_; }

 private:
  bool accept_;
  std::vector<std::string> errors_;
};

GStr ToGStr(const std::string& text) { return GStr(text.data(), text.size()); }

// A value of the input: a number when it reads wholly as a decimal number
// and numbers are asked for, else a text.
refptr<ZenItem> InputValue(const std::string& text, bool numbers) {
  double number = 0;
  const bool numeric = numbers && !text.empty() &&
                       text.find_first_not_of("0123456789.-+eE") == std::string::npos &&
                       std::from_chars(text.data(), text.data() + text.size(), number).ptr == text.data() + text.size();
  if (!numeric) return ZenItem::String(ToGStr(text));
  // A whole number prints without decimals, a decimal one with its own.
  const size_t dot = text.find('.');
  const bool exponent = text.find_first_of("eE") != std::string::npos;
  return ZenItem::Number(number, dot == std::string::npos || exponent ? 0 : static_cast<int>(text.size() - dot - 1));
}

}  // namespace

std::string PageRun::Code() const {
  const GErrMsg* message = exception ? exception->GetMessage() : nullptr;
  return message ? message->GetCode().c_str() : "";
}

std::string PageRun::Param(const char* name) const {
  const GErrMsg* message = exception ? exception->GetMessage() : nullptr;
  const refptr<ZenItem> value = message ? message->GetParam(name) : nullptr;
  return value ? value->GetCStr().c_str() : "";
}

std::string PageRun::Outcome() const {
  if (!exception) return output;
  const std::string errmsg = Param("errmsg");
  return errmsg.empty() ? Code() : Code() + " " + errmsg;
}

PageRunner::PageRunner() : PageRunner(std::string()) {}

PageRunner::PageRunner(const std::string& source) : temp_(std::make_unique<TempDir>("fennor_pages_")) {
  source_ = source.empty() ? *temp_ / "src" : source;
  if (source.empty()) std::filesystem::create_directory(source_);
  error_log_ = *temp_ / "error.log";
  engine_ = new GGlobal(nullptr, "pages");
  engine_->SetErrorLogSetting(error_log_.c_str());
  engine_->SetSourceDir(ToGStr(source_));
  // The engine clock starts at the current time, as the engine's own
  // housekeeping keeps it, so that the page files are polled.
  engine_->SetNow(static_cast<int64_t>(std::time(nullptr)));
}

PageRunner::~PageRunner() = default;

void PageRunner::UseDatabaseContextsOf(const std::string& application) {
  engine_->ReadDBContextSettings(EngineKeyPath(ToGStr(application)), false);
}

void PageRunner::WriteFile(const std::string& name, const std::string& text, std::optional<int64_t> mtime) {
  const std::filesystem::path path = source_ + name;
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::path written = path;
  written += ".new";
  testing_support::WriteFile(written, text);
  if (mtime) platform::SetFileTime(written.string(), *mtime);
  std::filesystem::rename(written, path);
}

void PageRunner::PassPollInterval() {
  // A running request sets the engine clock back to the current time, and
  // the last poll may have been a jump ahead: each jump goes further.
  poll_offset_ += GCacheObj::kPollSeconds + 1;
  engine_->SetNow(static_cast<int64_t>(std::time(nullptr)) + poll_offset_);
}

refptr<GPageModel> PageRunner::Model(const std::string& name) { return GPageModel::Find(ToGStr(name), nullptr); }

PageRun PageRunner::Run(const std::string& name, const PageInput& input) {
  GThread* thread = GThread::Current(true);
  const refptr<RunnerRequest> request = new RunnerRequest(thread, input.accept_errors);
  // The handler scope lies below the page's own, as for a served page.
  const refptr<GScope> request_scope = input.served_scopes ? new GReqScope(request.get(), false) : nullptr;
  const refptr<GScope> inputs = input.served_scopes ? new GScope("input", "", false, false) : nullptr;
  if (input.served_scopes) {
    request->PushScope(request_scope.get());
    request->PushScope(inputs.get());
    for (const auto& [name, value] : input.inputs) inputs->SetVar(ToGStr(name), InputValue(value, input.numbers).get());
  }
  const refptr<GScope> handlers = new GScope("handler", "", false, false);
  request->PushScope(handlers.get());
  const refptr<GScope> top = new GScope(ToGStr(input.scope), "", false, false);
  request->PushScope(top.get());
  for (const auto& [variable, value] : input.variables) {
    top->SetVar(ToGStr(variable), InputValue(value, input.numbers).get());
  }
  for (const auto& [param, value] : input.params) request->SetParam(ToGStr(param), ZenItem::String(ToGStr(value)).get());
  if (!input.language.empty()) request->SetLanguage(ToGStr(input.language));
  if (input.disconnected) request->SetConnected(false);
  thread->SetRequest(request.get());
  struct Leave {
    GThread* thread;
    ~Leave() { thread->SetRequest(nullptr); }
  } leave{thread};

  PageRun run;
  try {
    const refptr<GPageModel> model = Model(name);
    model->Run(*request, false);
  } catch (GFatalExc* error) {
    error->Handled();
    run.exception.reset(error);
  }
  run.output.assign(request->GetOutput().c_str(), request->GetOutput().GetLength());
  run.status = request->GetStatus().c_str();
  run.errors = request->Accepted();
  return run;
}

PageRun PageRunner::RunText(const std::string& text, const PageInput& input) {
  // Each text gets a modification time of its own, and the next poll is
  // due, so that the model reparses a text that replaced another.
  WriteFile("/page.zml", text, ++text_time_);
  PassPollInterval();
  return Run("/page.zml", input);
}

std::string DisplayOf(GCacheObj& obj) {
  const refptr<GHttpRequest> request = new GHttpRequest(GThread::Current(true), true);
  obj.Display(request.get(), 0);
  return std::string(request->GetOutput().c_str());
}

}  // namespace testing_support

namespace {

// The first tag of that name under part, depth first.
const GPagePart* FirstTagNamed(const GPagePart* part, const GStr& name) {
  if (part->GetTagName() == name) return part;
  for (const auto& child : part->GetChildren()) {
    if (const GPagePart* found = FirstTagNamed(child.get(), name)) return found;
  }
  return nullptr;
}

}  // namespace

bool testing_support::PageRunner::FirstLoopIsLean(const std::string& name) {
  const refptr<GPageModel> model = Model(name);
  const refptr<GPageTree> tree = model ? GPageTree::Clone(*model, nullptr) : nullptr;
  const GPagePart* loop = tree ? FirstTagNamed(tree->GetRoot(), "zrepeat") : nullptr;
  return loop && loop->LeanBody();
}

std::vector<std::string> testing_support::PageRunner::CompiledAttributes(const std::string& name, const char* tag) {
  const refptr<GPageModel> model = Model(name);
  const refptr<GPageTree> tree = model ? GPageTree::Clone(*model, nullptr) : nullptr;
  const GPagePart* part = tree ? FirstTagNamed(tree->GetRoot(), tag) : nullptr;
  const ZTag* found = part ? part->AsTag() : nullptr;
  std::vector<std::string> compiled;
  if (!found) return compiled;
  for (size_t row = 0; row < found->GetRows().size(); ++row) {
    const char* const names_text = found->GetRows()[row].names;
    if (!names_text || !*names_text) continue;
    const std::string names = names_text;
    const std::string first = names.substr(0, names.find(' '));
    if (found->CompiledAttribute(row)) compiled.push_back(first);
    if (found->PreparedDollars(found->GetAttributeText(row))) compiled.push_back("$" + first);
  }
  return compiled;
}
