// The request's main routine: the engine's error page, the sysinfo pages,
// admission by abuse rates and the action; the error pages of the
// exceptions that reach it; the request's error record and error list.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string_view>

#include "common/base/datetime.h"
#include "common/base/errorlog.h"
#include "common/base/exceptions.h"
#include "common/base/strutil_escape.h"
#include "common/base/tracer.h"
#include "common/cache/cache.h"
#include "common/cache/cachehost.h"
#include "common/cache/profile.h"
#include "common/page/pagepart.h"
#include "common/page/reqscope.h"
#include "common/page/scope.h"
#include "common/page/tsscope.h"
#include "common/request/action.h"
#include "common/request/httpreq.h"
#include "common/request/requesthost.h"
#include "common/request/session.h"
#include "common/request/urlres.h"
#include "platform/cexception.h"
#include "platform/lasterror.h"

namespace {

// Paths below this are the sysinfo pages (compared with case).
constexpr std::string_view kSysinfoPrefix = "/sysinfo";
// HTTP/1.0 and older.
constexpr int kHttp10 = 1000;
// The longest message of a platform exception that is kept.
constexpr size_t kPlatformMessageMax = 512;

// This is a plain prefix test: "/sysinfo", "/sysinfo/x" and "/sysinfox" all match, while
// "/SysInfo" does not.
bool IsSysinfoPath(const GStr& path) { return path.view().starts_with(kSysinfoPrefix); }

// The class name the error pages and logs show ("class GSQLExc").
GStr TypeName(const char* class_name) { return GStr("class ") + class_name; }

// The text of a named field of an error item, or fallback when it has none.
GStr ItemText(const ZenItem& item, const char* name, const char* fallback) {
  // The fallback stands in only for a field that is absent. A field that is present but empty
  // gives an empty text.
  const refptr<ZenItem> field = item.GetNamedItem(name);
  return field ? field->GetCStr() : GStr(fallback);
}

// The single %s takes the last argument of RefuseAbuse, "client" or "account". Both are literals
// of this file, so the page is sent without escaping.
constexpr const char kAbusePage[] =
    "<html><head><title>Server Abuse</title></head>\n<body><h1>Server Abuse</h1>\n"
    "<p>The server is temporarily unable to service your request\nbecause <b>your %s is abusing the "
    "server!</b></p>\n<p>Please try again in a while...</p>\n</body></html>";

}  // namespace

// Chooses one of four ways to answer: host not ready, sysinfo page, empty path, or the normal
// action through Run. An exception from any of them is turned into a page by AnswerExceptions, so
// the common ending runs after the error page, not instead of it. The return value is read from
// _keepalive only at the very end, after the ending had its chance to change it.
uint32_t GHttpRequest::Main() {
  GTraceScope trace(Tracer(), "GHttpRequest::Main", "pathInfo='%s'", _url.c_str());
  _in_main = true;
  // Cleared only as the last step of a branch that finishes the request by itself. If such a
  // branch throws before that, the flag is still true and EndMain does the closing and clears
  // _in_main.
  bool common_ending = true;
  AnswerExceptions([&] {
    GRequestHost* host = GRequestHost::Get();
    if (!host || !host->IsReady()) {
      trace.Printf("Application error detected");
      AnswerNotReady();
      common_ending = false;
    } else {
      GetServerVariable("SERVER_NAME", _server_name);
      _keepalive = true;
      ReadHeaders();
      _http11 = _httpver > kHttp10;
      _chunked = false;
      if (IsSysinfoPath(_url)) {
        AnswerSysinfo();
        common_ending = false;
      } else if (_url.IsEmpty()) {
        GProfileTimer timer(GRequestHost::EngineProfile(), this);
        // An empty path has no page of its own, so the client is sent to index.zml. This branch
        // skips FinishMain and therefore clears _in_main itself.
        Redirect(GetURL(false) + "/index.zml");
        _in_main = false;
        common_ending = false;
      } else {
        Run();
        // Success is declared only when the action set no status and recorded no error. With an
        // error level of 1 or more and no status, the status stays 0, and FinishMain then does not
        // close the response.
        if (GetErrorLevel() == 0 && _status_code == 0) HttpOK("200 OK");
      }
    }
  });
  if (common_ending) EndMain();
  return _keepalive ? platform::HSE_STATUS_SUCCESS_AND_KEEP_CONN : platform::HSE_STATUS_SUCCESS;
}

// Runs the body and maps each kind of exception to one answering method. Fatal exceptions are
// thrown as pointers and go to AnswerException with their code and message; platform and standard
// exceptions only have a text and go to AnswerFailure.
void GHttpRequest::AnswerExceptions(const std::function<void()>& body) {
  try {
    body();
  } catch (GFatalExc* error) {
    AnswerException(error);
  } catch (const GOutOfMemory& out_of_memory) {
    // Raise turns the memory failure into a fatal exception. The handlers of the outer try do not
    // catch what is thrown inside one of them, so an inner try is needed to bring it to
    // AnswerException.
    try {
      out_of_memory.Raise();
    } catch (GFatalExc* error) {
      AnswerException(error);
    }
  } catch (platform::CException* error) {
    char text[kPlatformMessageMax + 1];
    // The text is copied into the local buffer before Delete, because the exception object must
    // not be used afterwards.
    error->GetErrorMessage(text, sizeof text);
    error->Delete();
    AnswerFailure("CException", TypeName("CException"), text);
  } catch (const std::exception& error) {
    AnswerFailure("std::exception", TypeName(StdExceptionClassName(error).c_str()), error.what());
  }
}

void GHttpRequest::EndMain() {
  try {
    FinishMain();
  } catch (GFatalExc* late) {
    // The ending itself failed: the request stays as it is, and Completed
    // supplies what is missing.
    GExcHolder hold(late);
    late->Handled();
  }
}

// Answers a fatal exception with its own response if it is a GHttpExc, otherwise with the general
// error page. The page is sent before the error is recorded, and a second exception from either
// step ends up in SendAdditionalException. HandleError gets no part here, so it falls back to
// RunningPart.
void GHttpRequest::AnswerException(GFatalExc* error) {
  GExcHolder hold(error);
  error->Handled();
  const GErrMsg* message = error->GetMessage();
  auto* http_error = dynamic_cast<GHttpExc*>(error);
  // A client that closed the connection gets no page.
  if (!http_error && message && message->GetCode() == "D035") return;
  try {
    error->Ratelimit(this);
    if (GTracer* tracer = Tracer()) tracer->MarkKeep();
    if (http_error) {
      http_error->Send(this);
    } else {
      SendExceptionPage(error);
    }
    // A bound session keeps the error among its request records.
    if (GetSession() && error->FirstReport()) HandleError(error, nullptr);
  } catch (GFatalExc* nested) {
    SendAdditionalException(nested);
  }
}

// Counterpart of SendExceptionPage for exceptions that carry no error message object: nothing is
// added to the request's error list. The log entry is written first, so it exists even if building
// or sending the page throws.
void GHttpRequest::AnswerFailure(const char* kind, const GStr& type_name, const GStr& message) {
  try {
    if (GTracer* tracer = Tracer()) tracer->MarkKeep();
    LogError(GStr::Printf("%s '%s':\n\t%s", kind, type_name.c_str(), message.c_str()));
    ResetResponseHeaders();
    HttpOK("500 Exception '" + type_name + "'");
    // The doctype belongs only at the start of a document. When part of a page has already gone
    // out, the error block is appended to it without one.
    GStr page = _bytes_output == 0 ? "<!DOCTYPE html>\n" : "";
    page += "<h1>Application Error!</h1>\n<p><strong>Exception '" + HtmlEscapeText(type_name) + "':</strong></p>\n" +
            HtmlEscapeText(message);
    WriteString(page, true);
  } catch (GFatalExc* nested) {
    SendAdditionalException(nested);
  }
}

// Works with a missing host as well as with one that is not ready. Without a host only the 500
// status is sent; with one, sysinfo paths are still served and other paths show the host's own
// display.
void GHttpRequest::AnswerNotReady() {
  GRequestHost* host = GRequestHost::Get();
  {
    // The inner block ends the engine's profile timer once the response is closed, before the
    // request's state is updated.
    GProfileTimer timer(GRequestHost::EngineProfile(), this);
    ResetResponseHeaders();
    HttpOK("500 Application Error");
    if (host && IsSysinfoPath(_url)) {
      host->GetAction()->ViewSysinfo(*this, _url);
    } else if (host) {
      host->Display(this, true);
    }
    Close(false, false);
  }
  _in_main = false;
  SetErrorLevel(4);
}

void GHttpRequest::AnswerSysinfo() {
  {
    GProfileTimer timer(GRequestHost::EngineProfile(), this);
    // WriteLogLine left "?" in the user column. No login is determined on this path, so one "-"
    // overwrites it; the rest of the column is already blank.
    if (_logoffset >= 0 && _host) _host->WriteRequestLog("-", _logoffset + kLogUserColumn);
    GRequestHost::Get()->GetAction()->ViewSysinfo(*this, _url);
    Close(false, false);
  }
  _in_main = false;
}

// The order matters: the error launcher writes to the response, so it must run before Close. A
// request without a status is not closed here.
void GHttpRequest::FinishMain() {
  RunErrorLauncher();
  if (GetErrorLevel() >= 1) {
    // The page of an erring request is built anew next time, with what
    // uses it.
    try {
      GCacheHost* host = GCacheHost::Get();
      if (refptr<GCacheObj> page = host ? host->GetCache()->GetObj(_url.c_str(), nullptr, nullptr, true) : nullptr) {
        page->SetExpired(true);
      }
    } catch (GFatalExc* error) {
      // Failing to expire the cached page is not worth losing the response for: the exception ends
      // here and the close below still takes place.
      GExcHolder hold(error);
      error->Handled();
    }
  }
  if (_status_code != 0) Close(false, false);
  _in_main = false;
}

// Logs the error unless it logged itself, sets the 500 status, tells the web server, and only then
// writes the page. A "debug" parameter above 0 adds the stack dump and, for a database error, the
// last statement.
void GHttpRequest::SendExceptionPage(GFatalExc* error) {
  const refptr<ZenItem> debug_param = GetParam("debug");
  const bool debug = debug_param && debug_param->AsNumber() > 0;
  const GStr type = TypeName(error->ClassName());
  const GErrMsg* message = error->GetMessage();
  if (!error->IsLogged()) {
    GStr text = "Fatal Exception '" + type + "':\n\t" + error->GetText() + "\n" + error->GetStackDump();
    if (message) text += "\nDebug info:\n" + message->GetDetails();
    LogError(text);
  }
  ResetResponseHeaders();
  HttpOK("500 Exception '" + type + "'");
  ReportErrorToServer(error);
  GStr page = _bytes_output == 0 ? "<!DOCTYPE html>\n" : "";
  page += "<h1>Application Error!</h1>\n<p><strong>Exception '" + type + "':</strong></p>\n";
  // Every text that may hold what a client sent is escaped: the message's
  // parameters (as they go into its markup), the stack text, the driver's
  // message and the last statement.
  page += "<p style=\"white-space: pre;\">\n" + error->GetHtmlText() + "\n";
  if (debug) page += HtmlEscapeText(error->GetStackDump());
  if (const auto* sql_error = dynamic_cast<const GSQLExc*>(error)) {
    const GDBErrorInfo& info = sql_error->GetDBError();
    page += "ODBC operation <b>" + HtmlEscapeText(info.operation) + "</b> failed with error <b>" +
            HtmlEscapeText(info.status) + "</b> in context '" + HtmlEscapeText(info.context) + "':<br>\n" +
            HtmlEscapeText(info.message);
    if (debug && !info.last_sql.IsEmpty()) page += "<br>\nLast SQL statement:<br>\n" + HtmlEscapeText(info.last_sql);
  }
  page += "</p>\n";
  WriteString(page, true);
}

// Builds one text for the web server's log. If the answered error is "A1 T: x" and the record
// holds A1 and "B2 U: y", the result is "A1 T: x; B2 U: y". Only entries equal to the answered one
// are dropped; two equal other entries both appear. Without a control block or a message nothing
// is sent.
void GHttpRequest::ReportErrorToServer(GFatalExc* error) {
  GErrMsg* message = error->GetMessage();
  if (!_ecb || !message) return;
  // The error answered, then the other errors the request recorded (such
  // as a database error a transaction caught before the page gave up).
  const GStr answered = message->GetCode() + " " + message->GetTitle() + ": " + message->GetText();
  GStr text = answered;
  const refptr<ZenItem> recorded = _record ? _record->GetNamedItem("errors") : nullptr;
  const ZenList* list = recorded ? recorded->GetList() : nullptr;
  for (int i = 0; list && i < list->Count(); ++i) {
    const refptr<ZenItem> item = list->GetAt(i);
    const GStr other =
        ItemText(*item, "code", "") + " " + ItemText(*item, "error", "") + ": " + ItemText(*item, "info", "");
    if (other != answered) text += "; " + other;
  }
  _ecb->ServerSupportFunction(_ecb->ConnID, platform::HSE_REQ_APPEND_LOG_PARAMETER, const_cast<char*>(text.c_str()),
                              nullptr, nullptr);
}

// Last resort when answering the first exception has itself thrown. Headers are reset only while
// no output has been sent, and a status that is already set is kept, so the first error's status
// survives if it got that far.
void GHttpRequest::SendAdditionalException(GFatalExc* error) {
  GExcHolder hold(error);
  error->Handled();
  error->Ratelimit(this);
  const GStr type = TypeName(error->ClassName());
  GStr page;
  if (_bytes_output == 0) {
    ResetResponseHeaders();
    page = "<!DOCTYPE html>\n";
  }
  // An error page never goes out as a success.
  if (_status_code == 0) HttpOK("500 Exception '" + type + "'");
  page += "<h1>Application Error!</h1>\n<p><strong>Additional exception '" + type +
          "':</strong></p>\n<p style=\"white-space: pre;\">\n" + error->GetHtmlText() + "\n" +
          HtmlEscapeText(error->GetStackDump()) + "</p>\n";
  WriteString(page, true);
}

// The client's abuse rate is checked before a session is set up, so a refused client does not cost
// one. The session must come before InitErrorList, which takes the request number from it, and
// InitErrorList before the action, whose errors go into the new record.
void GHttpRequest::Run() {
  GTraceScope trace(Tracer(), "GHttpRequest::Run", nullptr);
  if (RefuseAbuse("Client", "abuse/hostname=" + _remote_host, _remote_host, "client")) return;
  trace.Printf("InitSession");
  InitSession();
  trace.Printf("InitErrorList");
  InitErrorList();
  const GStr login = GetLoginName();
  // The shortened login is for the log column and the abuse message only. The rate key uses the
  // full login, so two long logins with the same beginning are counted apart.
  const GStr shown_login = login.Left(kLogUserWidth);
  if (GetIdentity() && RefuseAbuse("Login", "abuse/login=" + login, shown_login, "account")) return;
  if (_thread) _thread->SetUserText(GetIdentity() ? login : GStr(kNoUserText));
  if (_logoffset >= 0 && _host) {
    // Padding and cutting to the same width fills the column exactly: a short login also blanks
    // what stood there, and a long one cannot run into the result columns.
    const GStr column = GStr::Printf("%-*.*s", kLogUserWidth, kLogUserWidth,
                                     GetIdentity() ? shown_login.c_str() : "-");
    _host->WriteRequestLog(column, _logoffset + kLogUserColumn);
  }
  // "0" too means that a client's disconnection is ignored.
  if (const refptr<ZenItem> ignore = GetParam("ignore_client_disconnect"); ignore && ignore->AsNumber() >= 0) {
    SetIgnoreClientDisconnect(true);
  }
  _parsed = GRequestHost::Get()->GetAction()->RunAction(*this, _url);
}

// Returns true when the request has been refused and the caller must stop. A rate equal to the
// limit still passes: with a limit of 10, 10.0 is accepted and 10.1 refused. Without a host or a
// rate entry nothing is refused. The refusal is logged even if the client has gone, but the page
// is written only to a connected one.
bool GHttpRequest::RefuseAbuse(const char* what, const GStr& key_name, const GStr& shown, const char* whose) {
  GRequestHost* host = GRequestHost::Get();
  const refptr<RateEntry> rate =
      host ? host->GetRates().Update(kExceptionRateContext, key_name, _abuse_period, 0, false) : nullptr;
  if (!rate || rate->GetRate() <= _abuse_limit) return false;
  LogError(GStr::Printf("503 Server Abuse\n%s '%s' abuse rate %.1lf is above limit %d / %d seconds", what,
                        shown.c_str(), rate->GetRate(), _abuse_limit, _abuse_period));
  GProfileTimer timer(GRequestHost::EngineProfile(), this);
  if (IsClientConnected(false)) {
    HttpOK("503 Server Abuse");
    Write(Printf(kAbusePage, whose));
  }
  return true;
}

// Starts a fresh record and resets the error level to 0, so a caller that must keep the level has
// to save it first. Without a session the request number is 0. AddErrorRecord relies on the
// "errors" and "errorlevel" fields and looks them up without a check, so both must be created
// here.
void GHttpRequest::InitErrorList() {
  const refptr<GSession> session = GetSession();
  _request_number = session ? session->NextRequestNumber() : 0;
  SetErrorLevel(0);
  _record = ZenItem::List();
  _record->ListAdd(*ZenItem::Number(_request_number, 0), "id", true);
  const refptr<ZenItem> time = ZenItem::String(GStr());
  GDateTime now;
  now.SetNow(false);
  time->SetDateTime(now);
  _record->ListAdd(*time, "time", true);
  _record->ListAdd(*ZenItem::String(_url), "url", true);
  _record->ListAdd(*ZenItem::String(_method), "method", true);
  if (!_query_string.IsEmpty()) _record->ListAdd(*ZenItem::String(_query_string), "query_string", true);
  _record->ListAdd(*ZenItem::Number(0, 0), "errorlevel", true);
  _record->ListAdd(*ZenItem::List(), "errors", true);
  if (const GStr* referer = GetRequestHeader("REFERER")) _record->ListAdd(*ZenItem::String(*referer), "ref_url", true);
}

// Returns true only if the part's own handler took the error; otherwise the error is recorded and
// the result is false. The error must carry a message, or an assertion failure is thrown. Location
// is filled in before the handler is called, so the handler sees it too.
bool GHttpRequest::HandleError(GFatalExc* error, GPagePart* part) {
  GErrMsg* message = error ? error->GetMessage() : nullptr;
  if (!message) ThrowAssertFailure("errmsg != NULL", "httpreq", __LINE__);
  const GStr code = message->GetCode();
  GTraceScope trace(Tracer(), "GHttpRequest::HandleError", "errcode=%s", code.c_str());
  if (!part) part = RunningPart();
  // Where the error was raised tells more than where it is handled (the
  // calls and evaluations it left have ended since): only an error raised
  // without a position gets the current one.
  const refptr<ZenItem> raised_at = message->GetParam("location");
  if (_thread && (!raised_at || raised_at->GetCStr().IsEmpty())) {
    message->SetParam("location", _thread->GetCallStack(true));
  }
  if (part && part->CallHandler(error, *this)) {
    trace.Printf("Error handled.");
    return true;
  }
  // These two codes close the output and leave no record. The test comes after CallHandler, so a
  // part's handler can still take them.
  if (code == "D035" || code == "H024") {
    _bufstate = 5;
    MarkOutputClosed();
    return false;
  }
  trace.Printf("Adding error to list.%s", part ? "" : " (No current PagePart!)");
  // An exception that wrote itself to the error log when it was raised is
  // not written there twice.
  AddErrorRecord(message->AsItem().get(), !error->IsLogged());
  return false;
}

void GHttpRequest::AddError(ZenItem* error) { AddErrorRecord(error, true); }

void GHttpRequest::AddErrorRecord(ZenItem* error, bool log) {
  if (!error) return;
  if (!_record) {
    // InitErrorList sets the level to 0. Without saving and restoring it, a late first record
    // would make a request that already failed look free of errors.
    const int level = GetErrorLevel();
    InitErrorList();
    SetErrorLevel(level);
  }
  _record->GetNamedItem("errors")->ListAdd(*error, GStr(), true);
  const GStr code = ItemText(*error, "code", "[no code]");
  const GStr title = ItemText(*error, "error", "[no error]");
  // An error's title and text are markup whose parameters were escaped as
  // they went in; the code and the debug text are shown escaped.
  _errorhtml += GStr::Printf("<p><b>%s %s</b><br>\n%s<br><i>%s</i></p>\n\n", HtmlEscapeText(code).c_str(),
                             title.c_str(), ItemText(*error, "info", "").c_str(),
                             HtmlEscapeText(ItemText(*error, "debug", "")).c_str());
  const refptr<ZenItem> level_item = error->GetNamedItem("level");
  const int level = level_item ? level_item->AsNumber() : 0;
  // The level only rises: errors of level 1, 3 and 2 leave it at 3. An item without a level counts
  // as 0 and changes nothing. The field in the record is replaced along with the request's own
  // level, and a rise to 3 or more also keeps the trace.
  if (level > GetErrorLevel()) {
    SetErrorLevel(level);
    ZenList* fields = _record->GetList();
    fields->SetAt(fields->FindName("errorlevel"), *ZenItem::Number(level, 0), "errorlevel");
    if (level > 2) {
      if (GTracer* tracer = Tracer()) tracer->MarkKeep();
    }
  }
  const refptr<GSession> session = GetSession();
  // With a session the record holds the error, and only level 3 and above continues to the error
  // log. Without one the log is the only lasting place, so a level 1 error is written there too,
  // unless the caller says it is already logged.
  if (session) {
    session->AddRequestRecord(_record.get(), _request_number);
    if (level < 3) return;
  }
  if (!log) return;
  LogError(GStr::Printf("%s%.16s %.128s\n%.800s", session ? "" : "[No session!] ", code.c_str(), title.c_str(),
                        ItemText(*error, "info", "[no info]").c_str()));
}

// Shows the recorded errors at the end of the page, through the page named by "error_launcher" if
// there is one. Does nothing once the output is closed or when the error level is 0.
void GHttpRequest::RunErrorLauncher() {
  if (!OutputOpen()) return;
  _output_target = nullptr;
  if (GetErrorLevel() == 0) return;
  const refptr<ZenItem> launcher = GetParam("error_launcher");
  if (!launcher) {
    // Without a launcher the list is added only to a page with status 200; a response with another
    // status does not get it.
    if (!_errorhtml.IsEmpty() && _status_code == 200) {
      WriteString("<h2><font color=red>Error(s) found</font></h2>\n\n" + _errorhtml, false);
    }
    return;
  }
  const refptr<ZenItem> strict_param = GetParam("strict_varscopes");
  // The cast drops the fraction, so a value such as 0.5 counts as not strict.
  const bool strict = strict_param && static_cast<long>(strict_param->AsNumber()) != 0;
  const refptr<GSession> session = GetSession();
  GScopePushers scopes(this);
  // The launcher page runs outside the action, so its scopes are set up here, from the widest
  // (global, application, session) to the narrowest (parameters, variables).
  scopes.Push(refptr<GScope>(new GGlobalScope()).get());
  scopes.Push(_host ? _host->GetAppScope().get() : nullptr);
  scopes.Push(session ? session->GetScope(strict, false).get() : nullptr);
  scopes.Push(refptr<GScope>(new GReqScope(this, false)).get());
  scopes.Push(refptr<GScope>(new GParamScope("param", strict, true)).get());
  scopes.Push(refptr<GScope>(new GScope("var", GStr(), strict, false)).get());
  const GStr name = launcher->GetCStr();
  try {
    GUrlResource page(*this, name, true);
    if (page.Exists()) {
      page.Run();
    } else {
      // When the launcher page does not exist, the collected errors are written directly, so the
      // user still sees them.
      LogError(GStr::Printf("Failed to include error-launcher '%s'!", name.c_str()));
      WriteString("<h2><font color=\"red\">Error - Cannot include the error-launcher '" + HtmlEscape(name) +
                      "'</font></h2>\n<h3>Error message(s) follow</h3>\n" + _errorhtml,
                  false);
    }
  } catch (GFatalExc* error) {
    // A launcher that throws is reported in the page and goes no further, so FinishMain can still
    // expire the cached page and close the response.
    GExcHolder hold(error);
    error->Handled();
    WriteString("<h3><font color=\"red\">Exception while including the error-launcher!</font></h3>\n"
                "<p><strong>Caught exception '" + TypeName(error->ClassName()) + "':</strong></p>\n" +
                    error->GetHtmlText() + "\n<pre>\n" + HtmlEscapeText(error->GetStackDump()) + "</pre>\n",
                false);
  }
}

void GHttpRequest::ReportUnhealthy(platform::EXTENSION_CONTROL_BLOCK* ecb, const GStr& reason) {
  if (ecb->ServerSupportFunction(ecb->ConnID, platform::HSE_REQ_REPORT_UNHEALTHY,
                                 const_cast<char*>(reason.c_str()), nullptr, nullptr)) {
    return;
  }
  // The last error is read straight after the failed call, before logging can make other system
  // calls that would overwrite it.
  LogError(GStr::Printf("*** IIS ServerSupportFunction HSE_REQ_REPORT_UNHEALTHY failed: %s\n",
                        platform::ErrorText(platform::GetLastError()).c_str()));
}
