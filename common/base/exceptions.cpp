// The exception family: construction, live counting, the logging step, the
// client rate limit and the HTTP error page.
#include "common/base/exceptions.h"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "common/base/errorlog.h"
#include "common/base/gassert.h"
#include "common/base/strutil.h"
#include "common/base/tracer.h"
#include "common/base/enginelink.h"
#include "common/base/threadstate.h"
#include "platform/lasterror.h"

namespace {

// Builds the exceptions that are thrown by pointer and keeps each thread's count of those still
// live. Construction logs first and counts second, and a non-zero count keeps a further exception
// on that thread from being logged. Handled and Unhandled move one object out of and into the
// count, with _counted making repeated calls harmless. The raising functions fill the message's
// parameters before they construct the exception, because construction already writes the report.
// Ratelimit works apart from this, on a request handed to it.
constexpr const char* kRateContext = kExceptionRateContext;
constexpr int kCodeRatePeriod = 300;
constexpr double kRateThreshold = 5.0;

constexpr int kCodeDelayMs = 1000;

// Feeds one exception into the rate entry of its code alone; a high rate
// costs the request one second.
void CountCodeAndDelay(GEngineLink* global, GRequestLink* request, GTraceScope& trace, const GStr& name) {
  const double rate = global->CountRate(kRateContext, name, kCodeRatePeriod);
  if (!(rate > kRateThreshold)) return;
  trace.Printf("Exception rate for %s is %.3lf / 5 minutes - adding a one-second delay", name.c_str(), rate);
  global->Sleep(kCodeDelayMs, request);
}

// Feeds one exception into a client's rate entry and applies the delay rule.
void CountAndDelay(GEngineLink* global, GRequestLink* request, GTraceScope& trace, const GStr& name) {
  const double rate = global->CountRate(kRateContext, name, kCodeRatePeriod);
  const double delay = ExceptionRateDelay(rate);
  if (delay <= 0) return;
  trace.Printf("Exception rate for %s is %.3lf / 5 minutes - adding %.1lf second delay", name.c_str(), rate,
               delay);
  // Sleep takes milliseconds: a rate of 6.5 gives a delay of 1.5 seconds, passed as 1500.
  global->Sleep(static_cast<int>(delay * 1000), request);
}

}  // namespace

// Written as a negated test so that a NaN rate also gives no delay. A rate of 5 costs nothing,
// 5.05 is raised to the 0.1 minimum, 6.5 gives 1.5 and 9 is capped at 2.5.
double ExceptionRateDelay(double rate) {
  if (!(rate > kRateThreshold)) return 0;
  const double delay = rate - kRateThreshold;
  if (delay < 0.1) return 0.1;
  return delay > 2.5 ? 2.5 : delay;
}

GFatalExc::GFatalExc(GErrMsg* message, NoLog) : _counted(0), _message(message) {}

// Log must come before the count goes up: WriteLog returns early when the thread already has a
// live exception, and would mistake this one for an earlier one. If WriteLog has counted it
// already, Unhandled does nothing.
void GFatalExc::Begin(bool log) {
  if (log) Log(true);
  Unhandled();  // a new exception is live on its thread until handled
}

// The copy starts uncounted and then counts itself, so copy and original each leave the count on
// their own. It shares the message and keeps the logged mark, which prevents a second error-log
// entry. _reported is not carried over, so FirstReport answers true once more for the copy.
GFatalExc::GFatalExc(const GFatalExc& other)
    : _counted(0), _annotation(other._annotation), _stack(other._stack), _message(other._message), _logged(other._logged) {
  Unhandled();
}

// CloneOf calls this after the copy is fully built; inside the base copy constructor the virtual
// ClassName would still give the base class's name.
void GFatalExc::NameOnThread() const {
  if (GThreadState* thread = GThreadState::Current(false)) thread->SetLastException(ClassName());
}

GFatalExc::~GFatalExc() { Handled(); }

GFatalExc* GFatalExc::Clone() const { return CloneOf(*this); }

void GFatalExc::Throw() const { throw Clone(); }

GStr GFatalExc::GetText() const {
  GStr text = _message ? _message->FullText() : GStr();
  if (!_annotation.IsEmpty()) text += "\n" + _annotation;
  return text;
}

GStr GFatalExc::GetHtmlText() const {
  GStr text = _message ? _message->FullText() : GStr();
  if (!_annotation.IsEmpty()) text += "\n" + HtmlEscapeText(_annotation);
  return text;
}

bool GFatalExc::FirstReport() {
  const bool first = !_reported;
  _reported = 1;
  return first;
}

// The flag lets the destructor call this again after a handler has done so without lowering the
// count twice. The count lowered is that of the thread running this call.
void GFatalExc::Handled() {
  if (!_counted) return;
  _counted = 0;
  if (GThreadState* thread = GThreadState::Current(false)) thread->RemoveException();
}

void GFatalExc::Unhandled() {
  if (_counted) return;
  GThreadState* thread = GThreadState::Current(true);
  _counted = 1;
  thread->AddException();
}

// Logging runs while an exception is being constructed, so an engine, standard or GStr exception
// raised by it must not replace the one being made. Its text is added to the annotation instead,
// where GetText shows it.
void GFatalExc::Log(bool error_log) {
  try {
    WriteLog(error_log);
  } catch (GFatalExc* nested) {
    GExcHolder hold(nested);
    nested->Handled();
    _annotation.AppendFormat("\n\nERROR: Nested exception '%s'", nested->ClassName());
    _annotation += nested->GetText();
  } catch (const std::exception& nested) {
    _annotation.AppendFormat("\n\nERROR: Nested exception '%s':\n%.512s", typeid(nested).name(), nested.what());
  } catch (const GStr& nested) {
    _annotation.AppendFormat("\n\nERROR: Nested exception 'GStr':\n%.512s", nested.c_str());
  }
}

void GFatalExc::WriteLog(bool error_log) {
  GEngineLink* global = GEngineLink::Get();
  if (!global) {
    _annotation += "\n\nERROR: No 'Global'-object ?!";
    return;
  }
  GThreadState* thread = GThreadState::Current(false);
  if (!thread) {
    _annotation += "\n\nERROR: No thread ?!";
    return;
  }
  GStr working = _annotation;
  if (working.IsEmpty() && _message) working = _message->GetCode();
  // An exception raised while another is still live is part of its handling.
  if (thread->GetExceptionCount() > 0) return;
  // Counted before the tracing and reporting below: an engine exception raised by those steps then
  // finds a non-zero count and returns at the check above instead of logging in turn.
  Unhandled();
  thread->SetLastException(GStr::Printf("%s(%.50s)", ClassName(), working.c_str()));

  if (GTracer* tracer = thread->GetTracer()) {
    GTraceScope scope(tracer, "Throwing exception", "msg='%.900s'", working.c_str());
    // From here on every trace line reaches the file at once.
    tracer->SetFlags(tracer->GetFlags() | kTraceWriteThrough);
    _stack = tracer->DumpStack();
  }

  GStr report = GStr::Printf("Exception in thread %lX:\n\t", thread->GetThreadId());
  report += GetText() + "\n" + _stack;
  if (_message && !_message->GetDetails().IsEmpty()) report += "\nDebug info:\n" + _message->GetDetails();
  // Depends on the level alone, so a fatal message reaches the engine even when error_log is false
  // or the report was logged before.
  if (_message && _message->GetLevel() >= 4) global->ReportUnrecoverableError(report);
  if (error_log && !_logged) {
    LogError(report);
    _logged = 1;
  }
}

// One call can sleep up to three times: one second for the code, then up to 2.5 seconds each for
// login and host, 6 seconds in all. The login step is skipped when the name is empty. The abuse
// entries are only counted here, for messages of non-zero type, and cause no delay themselves.
void GFatalExc::Ratelimit(GRequestLink* request) {
  GEngineLink* global = GEngineLink::Get();
  if (!global || !request || !_message) return;
  const GStr code = _message->GetCode();
  const bool abusive = _message->GetType() != 0;
  GThreadState* thread = GThreadState::Current(false);
  GTraceScope trace(thread ? thread->GetTracer() : nullptr, "GFatalExc::Ratelimit");

  CountCodeAndDelay(global, request, trace, code);
  const GStr& login = request->GetLoginName();
  if (!login.IsEmpty()) {
    if (abusive) global->CountRate(kRateContext, "abuse/login=" + login, request->GetAbusePeriod());
    CountAndDelay(global, request, trace, GStr::Printf("%s/login=%s", code.c_str(), login.c_str()));
  }
  const GStr& host = request->GetRemoteHost();
  if (abusive) global->CountRate(kRateContext, "abuse/hostname=" + host, request->GetAbusePeriod());
  CountAndDelay(global, request, trace, GStr::Printf("%s/hostname=%s", code.c_str(), host.c_str()));
}

// Each pass moves start past one closing bracket: for "[A][B]text" it goes from 0 to 3 to 6,
// leaving "text". An unclosed bracket ends the loop and stays in the result, as does a tag that
// follows any other character, even a space.
GStr WithoutSourceTags(const GStr& message) {
  size_t start = 0;
  while (start < message.GetLength() && message[start] == '[') {
    const long close = message.Find(']', start);
    if (close < 0) break;
    start = static_cast<size_t>(close) + 1;
  }
  return message.Mid(start);
}

GSQLExc::GSQLExc(const GDBErrorInfo& error, GErrMsg* message)
    : GTransExc(message ? message : error.errmsg.get(), NoLog{}), _error(error) {
  GErrMsg* msg = GetMessage();
  if (!msg) return;
  msg->SetParam("operation", error.operation);
  msg->SetParam("status", error.status);
  msg->SetParam("last_sql", error.last_sql);
  msg->SetParam("native_error", error.native_error);
  msg->SetParam("context", error.context, false);

  // A message that already has this parameter keeps it; the driver's full text, tags included,
  // still goes into the details below.
  if (!msg->GetParam("message")) msg->SetParam("message", WithoutSourceTags(error.message));

  GStr details = "ODBC Error message:\n" + error.message;
  if (!error.last_sql.IsEmpty()) details += "\n\nLast SQL statement:\n<pre>\n" + error.last_sql + "\n</pre>\n";
  if (!error.context.IsEmpty()) details += "\nIn database context '" + error.context + "'\n";
  msg->AddDetail(details);

  // A cancelled operation (the client went away) is not an error of ours.
  const bool cancelled = msg->GetLetter() == 'D' && msg->GetNumber() == 35;
  // Runs after the parameters and details are set, since the report is built from them. A
  // cancelled operation still passes through the tracing part of WriteLog.
  Log(!cancelled);
  Unhandled();
}

GHttpExc::GHttpExc(GErrMsg* message) : GFatalExc(message, NoLog{}) {
  Begin(false);
  GErrMsg* msg = GetMessage();
  const GStr title = msg ? msg->GetTitle() : GStr();
  // A title with a leading non-zero number serves as the status line itself: "404 Not Found" stays
  // as it is, while "Not Found" becomes "500 Server Error: Not Found".
  _status = std::atoi(title.c_str()) != 0 ? title : "500 Server Error: " + title;

  _page.Format("<!DOCTYPE html>\n<html><head><title>%s</title></head>\n<body>\n<h1>%s</h1>\n", _status.c_str(),
               _status.c_str());
  if (msg) _page += msg->GetText();
  GThreadState* thread = GThreadState::Current(false);
  GRequestLink* request = thread ? thread->GetRequestLink() : nullptr;
  if (request) {
    if (const GStr* referer = request->GetRequestHeader("REFERER")) {
      _page.AppendFormat("<p>Referring URL: <b>%s</b>\n", HtmlEscape(*referer).c_str());
    }
    refptr<ZenItem> debug = request->GetParam("debug");
    if (debug && debug->AsNumber() != 0 && msg) _page += "\n<pre>" + msg->GetDetails() + "\n</pre>\n";
  }
  _page += "</body></html>";
}

void GHttpExc::Send(GRequestLink* request) { request->SendErrorPage(_status, _page); }

void ThrowAssertFailure(const char* expression, const char* source_file, int line) {
  refptr<GErrMsg> message = new GErrMsg('W', 1, nullptr, GStr::Printf("%s:%d", source_file, line).c_str());
  message->SetParam("expr", expression);
  throw new GFatalExc(message.get(), true);
}

void ThrowLockTimeout(const char* source_file, int line) {
  refptr<GErrMsg> message = new GErrMsg('W', 2, nullptr, GStr::Printf("%s:%d", source_file, line).c_str());
  message->SetParam("threadinfo", GStr());
  throw new GFatalExc(message.get(), true);
}

void ThrowMemoryCorruption(const GStr& report, const GStr& location, const GStr& memdump, const GStr& membackup) {
  if (GEngineLink* engine = GEngineLink::Get()) engine->ReportUnrecoverableError(report);
  refptr<GErrMsg> message = new GErrMsg('W', 12);
  message->SetParam("location", location);
  message->SetParam("memdump", memdump);
  message->SetParam("membackup", membackup);
  throw new GFatalExc(message.get(), true);
}

void ThrowEngineLockTimeout(const char* source_file, int line) {
  // With an engine registered its own version is tried first; the call below covers the case
  // without one and keeps the promise not to return.
  if (GEngineLink* engine = GEngineLink::Get()) engine->ThrowMutexTimeout(source_file, line);
  ThrowLockTimeout(source_file, line);
}

void ReportAssertFailure(const char* expression, const char* source_file, int line) {
  LogError(GStr::Printf("Internal check '%s' failed in %s:%d.", expression, source_file, line));
}

void ThrowWinFuncError(const char* function_name, const char* source_file, int line) {
  // Read before anything else, because the allocations and formatting below may make system calls
  // that overwrite the thread's last error.
  const unsigned error = platform::GetLastError();
  refptr<GErrMsg> message = new GErrMsg('W', 17, nullptr, GStr::Printf("%s:%d", source_file, line).c_str());
  message->SetParam("winfunc", function_name);
  message->SetParam("resultcode", GStr::Printf("0x%X", error));
  message->SetParam("description", GStr(platform::ErrorText(error)));
  throw new GFatalExc(message.get(), true);
}

namespace {
std::atomic<InvalidParameterHook> g_invalid_parameter_hook{nullptr};
}  // namespace

InvalidParameterHook SetInvalidParameterHook(InvalidParameterHook hook) {
  return g_invalid_parameter_hook.exchange(hook);
}

void ReportInvalidParameter(const char* expression, const char* function, const char* source_file, unsigned line) {
  // The hook is loaded once, so the null test and the call use the same pointer even if another
  // thread swaps it in between.
  if (InvalidParameterHook hook = g_invalid_parameter_hook.load()) hook(expression, function, source_file, line);
}

void GOutOfMemory::Raise() const {
  refptr<GErrMsg> message = new GErrMsg('W', 4);
  throw new GFatalExc(message.get(), true);
}

void ThrowInvalidDataFile(const GStr& file, const GStr& detail) {
  refptr<GErrMsg> message = new GErrMsg('C', 5);
  message->SetParam("file", file);
  message->AddDetail(detail);
  throw new GFatalExc(message.get(), true);
}

void ThrowDataFileError(const GStr& detail) {
  if (GEngineLink* engine = GEngineLink::Get()) engine->ThrowFileError(detail);
  ThrowInvalidDataFile(GStr(), detail);
}

GStr StdExceptionClassName(const std::exception& e) {
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, so it must be released with free, not delete. On
  // failure the raw type name is returned.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                               std::free);
  return status == 0 && name ? GStr(name.get()) : GStr(typeid(e).name());
}
