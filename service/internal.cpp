// The internal URL bridge: the control block of one request and its
// callbacks.
#include "service/internal.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "common/base/strutil_escape.h"
#include "common/base/threadstate.h"
#include "common/base/tracer.h"
#include "common/host/global.h"
#include "common/request/httpreq.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"
#include "service/httpsend.h"
#include "service/config.h"
#include "service/service.h"
#include "service/svclog.h"

namespace {

using platform::HCONN;

constexpr const char kMethod[] = "POST";
constexpr const char kRemoteHost[] = "localhost";
constexpr const char kRemoteAddress[] = "127.0.0.1";
constexpr const char kRemoteUser[] = "%USERDOMAIN%\\%USERNAME%";
constexpr const char kContentTypeHeader[] = "Content-Type: ";
constexpr const char kSetCookieHeader[] = "Set-Cookie: ";
constexpr const char kSetPrefix[] = "Set-";
constexpr const char kRedirectText[] = "Redirect";
constexpr int kRedirectStatus = 302;
// The size "ALL_RAW" asks for when the caller gives no buffer.
constexpr uint32_t kRawHeadersSize = 256;
// The pause of a helper thread before it reports its write complete.
constexpr auto kCompletionDelay = std::chrono::milliseconds(10);
// A request the engine cannot serve now: "try again later", with the
// reason after the status text; the reason is logged at most once a
// minute.
constexpr int kNotReadyStatus = 503;
constexpr char kNotReadyText[] = "The engine is not ready";
constexpr int64_t kNotReadyLogSeconds = 60;
// The reason of a start that returned without a failure text.
constexpr char kEngineBusyReason[] = "its start did not get the engine mutex in time";

// The bridge's state for the process; the lock guards every field.
struct Bridge {
  std::mutex lock;
  int status = 0;
  GStr answer_content_type;
  GStr answer_headers;  // the header lines of the answer, as the engine sent them
  GStr status_text;
  GStr reported_error;  // what the engine handed over for the request's log: the error it answered
  std::string body;
  GStr credentials;           // Base64 credentials of "Basic" authorization
  GStr request_content_type;  // the content type of the request bodies
  GStr cookie;                // "Cookie: name=value" of the last cookie set
  GStr path;                  // the path of the current request
  platform::EXTENSION_CONTROL_BLOCK* block = nullptr;
  platform::PFN_HSE_IO_COMPLETION completion = nullptr;
  void* completion_context = nullptr;
  std::vector<std::thread> helpers;  // of the current request's asynchronous writes
  // The engine the bridge last started (by its object number: another
  // object may take a freed one's address), when, and the engine's restart
  // count then.
  uint64_t engine_started = 0;
  int64_t engine_start_tried = 0;
  int restarts_seen = 0;
  // Why no engine serves the application at all (a configuration error).
  GStr unavailable;
  // The reason the engine was not ready that was last logged, and when.
  GStr not_ready_logged;
  int64_t not_ready_logged_at = 0;
};

Bridge& TheBridge() {
  static Bridge bridge;
  return bridge;
}

// A restarted engine (or one whose start failed) serves nothing until it
// is initialised again: the bridge starts it before a request, at once
// after a restart, otherwise once the service key's retry delay has passed
// since the last try. An engine halted in the middle of a restart is left
// to it.
void StartEngineWhenStopped(Bridge& bridge, GGlobal* engine) {
  if (engine->IsInitialized() || engine->HasFailed()) return;
  const int64_t now = platform::clock_ms() / 1000;
  const bool at_once =
      engine->GetObjectNumber() != bridge.engine_started || engine->GetRestartCount() != bridge.restarts_seen;
  if (!at_once && now - bridge.engine_start_tried < global_config().engine_retry_delay) return;
  start_engine(engine);
}

// Why the engine serves no request now: the reason its last start failed,
// empty when it is initialised or halted (its own answer then says why).
GStr NotReadyReason(const GGlobal& engine) {
  if (engine.IsInitialized() || engine.HasFailed()) return {};
  // The engine's texts are markup: the service's lines carry them as text.
  const GStr reason = MarkupToPlainLine(engine.GetFailureReason().view());
  return reason.IsEmpty() ? GStr(kEngineBusyReason) : reason;
}

// Logs why the engine is not ready: a new reason at once, the same one
// again at most once a minute.
void LogNotReady(Bridge& bridge, const GStr& reason) {
  const int64_t now = platform::clock_ms() / 1000;
  {
    std::lock_guard<std::mutex> hold(bridge.lock);
    if (reason == bridge.not_ready_logged && now - bridge.not_ready_logged_at < kNotReadyLogSeconds) return;
    bridge.not_ready_logged = reason;
    bridge.not_ready_logged_at = now;
  }
  log_message(kLogMain, "%s: %s", kNotReadyText, reason.c_str());
}

// The text of a caller's buffer: length bytes, or up to its terminator when
// length is 0; empty for none.
std::string_view BufferText(const void* buffer, uint32_t length) {
  if (!buffer) return {};
  const char* text = static_cast<const char*>(buffer);
  return length ? std::string_view(text, ::strnlen(text, length)) : std::string_view(text);
}

// The text from the end of a header name up to the end of its line.
std::string_view RestOfLine(std::string_view text, size_t start) {
  const size_t end = text.find_first_of("\r\n", start);
  return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// Takes the status and its text from a status line ("200 OK"): the number
// it begins with and the text after its first blank. Under the lock.
void SetStatusLine(Bridge& bridge, std::string_view line) {
  int status = 0;
  for (size_t i = 0; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    if (status > (INT_MAX - 9) / 10) break;
    status = status * 10 + (line[i] - '0');
  }
  bridge.status = status;
  const size_t blank = line.find(' ');
  bridge.status_text = blank == std::string_view::npos ? GStr() : GStr(line.substr(blank + 1));
}

// Takes the answer's header lines, and its content type and cookie from
// them. Under the lock.
void SetHeaders(Bridge& bridge, std::string_view headers) {
  bridge.answer_headers = GStr(headers);
  const size_t type = headers.find(kContentTypeHeader);
  if (type != std::string_view::npos) {
    bridge.answer_content_type = GStr(RestOfLine(headers, type + sizeof kContentTypeHeader - 1));
  }
  const size_t cookie = headers.find(kSetCookieHeader);
  if (cookie == std::string_view::npos) return;
  const std::string_view line = RestOfLine(headers, cookie + sizeof kSetPrefix - 1);
  bridge.cookie = GStr(line.substr(0, line.find(';')));
}

// The header lines of "ALL_RAW". Under the lock.
GStr RawHeaders(const Bridge& bridge) {
  GStr raw = "User-Agent: " + http_user_agent(get_windows_version());
  raw += "\n" + GStr(kContentTypeHeader) + bridge.request_content_type + "\n";
  // The engine reads the request's credentials from the raw header lines.
  if (!bridge.credentials.IsEmpty()) raw += "Authorization: Basic " + bridge.credentials + "\n";
  return raw + bridge.cookie;
}

// The server variables by name, each with the way to its value. Under the
// lock.
struct ServerVariable {
  const char* name;
  GStr (*value)(const Bridge& bridge);
};
const ServerVariable kServerVariables[] = {
    {"URL", [](const Bridge& bridge) { return bridge.path; }},
    {"REMOTE_HOST", [](const Bridge&) { return GStr(kRemoteHost); }},
    {"REMOTE_ADDR", [](const Bridge&) { return GStr(kRemoteAddress); }},
    {"HTTP_AUTHORIZATION", [](const Bridge& bridge) { return "Basic " + bridge.credentials; }},
    {"REMOTE_USER", [](const Bridge&) { return GStr(platform::ExpandEnvironmentText(kRemoteUser)); }},
    {"ALL_RAW", RawHeaders},
};

// Waits for the helper threads of the request's asynchronous writes, the
// ones they start themselves included: none outlives the control block.
void JoinHelpers(Bridge& bridge) {
  for (;;) {
    std::thread helper;
    {
      std::lock_guard<std::mutex> hold(bridge.lock);
      if (bridge.helpers.empty()) return;
      helper = std::move(bridge.helpers.back());
      bridge.helpers.pop_back();
    }
    helper.join();
  }
}

}  // namespace

bool start_engine(GGlobal* engine) {
  Bridge& bridge = TheBridge();
  {
    std::lock_guard<std::mutex> hold(bridge.lock);
    bridge.engine_started = engine->GetObjectNumber();
    bridge.restarts_seen = engine->GetRestartCount();
    bridge.engine_start_tried = platform::clock_ms() / 1000;
  }
  if (engine->Init()) return true;
  LogNotReady(bridge, NotReadyReason(*engine));
  return false;
}

void set_internal_unavailable(const GStr& reason) {
  Bridge& bridge = TheBridge();
  std::lock_guard<std::mutex> hold(bridge.lock);
  bridge.unavailable = reason;
}

void set_internal_authorization(const char* text) {
  Bridge& bridge = TheBridge();
  std::lock_guard<std::mutex> hold(bridge.lock);
  bridge.credentials = text ? GStr(text) : GStr();
}

void set_internal_content_type(const char* text) {
  Bridge& bridge = TheBridge();
  std::lock_guard<std::mutex> hold(bridge.lock);
  bridge.request_content_type = text ? GStr(text) : GStr();
}

int process_url(const GStr& url, const GStr& data, GStr* content_type, GStr* status_text, std::string* body,
                GStr* headers) {
  Bridge& bridge = TheBridge();
  const long question = url.Find('?');
  const GStr path = question < 0 ? url : url.Left(static_cast<size_t>(question));
  const GStr query = question < 0 ? GStr() : url.Mid(static_cast<size_t>(question) + 1);
  // The control block counts the body in 32 bits.
  const uint32_t length = data.GetLength() > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(data.GetLength());
  platform::EXTENSION_CONTROL_BLOCK block{};
  {
    std::lock_guard<std::mutex> hold(bridge.lock);
    bridge.status = 0;
    bridge.answer_content_type.Empty();
    bridge.answer_headers.Empty();
    bridge.status_text.Empty();
    bridge.reported_error.Empty();
    bridge.body.clear();
    bridge.path = path;
    bridge.block = &block;
    block.cbSize = sizeof block;
    block.lpszMethod = kMethod;
    block.lpszQueryString = query.c_str();
    block.lpszPathInfo = path.c_str();
    block.lpszPathTranslated = "";
    block.cbTotalBytes = length;
    block.cbAvailable = length;
    block.lpbData = reinterpret_cast<const uint8_t*>(data.c_str());
    block.lpszContentType = bridge.request_content_type.c_str();
    block.GetServerVariable = internal_get_server_variable;
    block.WriteClient = internal_write_client;
    block.ReadClient = internal_read_client;
    block.ServerSupportFunction = internal_server_support_function;
  }
  GThreadState* thread = GThreadState::Current(true);
  {
    GTraceScope trace(thread ? thread->GetTracer() : nullptr, "process_url", "url='%s'", url.c_str());
    // An engine that handed its application over to a newer process serves
    // nothing here while that process lives: its files get the status of no
    // engine, which the rules keep for that process or the next start rather
    // than reject. Once that process has ended, the engine starts again.
    GGlobal* engine = GGlobal::Instance();
    const bool handed_over = engine && engine->IsHandedOver() && !engine->ResumeAfterHandOver();
    if (handed_over) engine = nullptr;
    GStr not_ready;
    if (engine) {
      StartEngineWhenStopped(bridge, engine);
      not_ready = NotReadyReason(*engine);
    } else if (!handed_over) {
      std::lock_guard<std::mutex> hold(bridge.lock);
      not_ready = bridge.unavailable;
    }
    if (!not_ready.IsEmpty()) {
      LogNotReady(bridge, not_ready);
      std::lock_guard<std::mutex> hold(bridge.lock);
      bridge.status = kNotReadyStatus;
      bridge.status_text = GStr(kNotReadyText) + ": " + not_ready;
    } else {
      const uint32_t result = engine ? engine->ProcessRequest(&block, data) : platform::HSE_STATUS_ERROR;
      JoinHelpers(bridge);
      std::unique_lock<std::mutex> hold(bridge.lock);
      const bool unanswered = bridge.status == 0;
      hold.unlock();
      if (result == platform::HSE_STATUS_ERROR && unanswered) {
        log_message(kLogMain, "Internal URL '%s' got no answer: %s", url.c_str(),
                    handed_over ? "the application was handed over to a newer process"
                                : "the engine does not serve requests yet");
      }
    }
  }
  std::lock_guard<std::mutex> hold(bridge.lock);
  bridge.block = nullptr;
  bridge.completion = nullptr;
  bridge.completion_context = nullptr;
  *content_type = bridge.answer_content_type;
  *status_text = bridge.reported_error.IsEmpty() ? bridge.status_text : MarkupToPlainLine(bridge.reported_error.view());
  *body = std::move(bridge.body);
  bridge.body.clear();
  if (headers) *headers = bridge.answer_headers;
  return bridge.status;
}

bool internal_get_server_variable(HCONN, const char* name, void* buffer, uint32_t* size) {
  if (!name || !size) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return false;
  }
  Bridge& bridge = TheBridge();
  for (const ServerVariable& variable : kServerVariables) {
    if (std::strcmp(name, variable.name) != 0) continue;
    if (!buffer && variable.value == RawHeaders) {
      *size = kRawHeadersSize;
      platform::SetLastError(platform::ERROR_INSUFFICIENT_BUFFER);
      return false;
    }
    GStr value;
    {
      std::lock_guard<std::mutex> hold(bridge.lock);
      value = variable.value(bridge);
    }
    const size_t needed = value.GetLength() + 1;
    if (!buffer || needed > *size) {
      *size = static_cast<uint32_t>(needed);
      platform::SetLastError(platform::ERROR_INSUFFICIENT_BUFFER);
      return false;
    }
    std::memcpy(buffer, value.c_str(), needed);
    *size = static_cast<uint32_t>(needed);
    return true;
  }
  platform::SetLastError(platform::ERROR_INVALID_INDEX);
  return false;
}

bool internal_write_client(HCONN, const void* buffer, uint32_t* size, uint32_t flags) {
  Bridge& bridge = TheBridge();
  const uint32_t bytes = size ? *size : 0;
  std::lock_guard<std::mutex> hold(bridge.lock);
  if (buffer) bridge.body.append(static_cast<const char*>(buffer), bytes);
  if (flags & platform::HSE_IO_ASYNC) bridge.helpers.emplace_back(internal_async_completion_thread, bytes);
  return true;
}

void internal_async_completion_thread(uint32_t bytes) {
  std::this_thread::sleep_for(kCompletionDelay);
  Bridge& bridge = TheBridge();
  platform::PFN_HSE_IO_COMPLETION completion;
  platform::EXTENSION_CONTROL_BLOCK* block;
  void* context;
  {
    std::lock_guard<std::mutex> hold(bridge.lock);
    completion = bridge.completion;
    block = bridge.block;
    context = bridge.completion_context;
  }
  if (completion) completion(block, context, bytes, 0);
}

bool internal_read_client(HCONN, void*, uint32_t* size) {
  if (size) *size = 0;
  return true;
}

bool internal_server_support_function(HCONN, uint32_t request, void* buffer, uint32_t* size, uint32_t* data_type) {
  Bridge& bridge = TheBridge();
  std::lock_guard<std::mutex> hold(bridge.lock);
  switch (request) {
    case platform::HSE_REQ_SEND_URL_REDIRECT_RESP: {
      const std::string_view location = BufferText(buffer, size ? *size : 0);
      bridge.status = kRedirectStatus;
      bridge.status_text = kRedirectText;
      bridge.body = "Redirect to location: " + std::string(location);
      return true;
    }
    case platform::HSE_REQ_SEND_RESPONSE_HEADER:
      SetStatusLine(bridge, BufferText(buffer, 0));
      return true;
    case platform::HSE_REQ_APPEND_LOG_PARAMETER:
      bridge.reported_error += GStr(BufferText(buffer, 0));
      return true;
    case platform::HSE_REQ_IO_COMPLETION:
      // Only the engine's own routine is expected: the helper threads
      // hand it the context it registered.
      if (reinterpret_cast<platform::PFN_HSE_IO_COMPLETION>(buffer) != &GHttpRequest::IoCompletion) {
        std::fputs("Assertion failed: (PFN_HSE_IO_COMPLETION)lpvBuffer == io_comp_func\n", stderr);
        std::abort();
      }
      bridge.completion = reinterpret_cast<platform::PFN_HSE_IO_COMPLETION>(buffer);
      bridge.completion_context = data_type;
      return true;
    case platform::HSE_REQ_IS_KEEP_CONN:
      if (buffer) *static_cast<platform::ExtensionBool*>(buffer) = 0;
      return true;
    case platform::HSE_REQ_SEND_RESPONSE_HEADER_EX: {
      const auto* info = static_cast<const platform::HSE_SEND_HEADER_EX_INFO*>(buffer);
      if (!info) return true;
      if (info->pszStatus) SetStatusLine(bridge, BufferText(info->pszStatus, info->cchStatus));
      SetHeaders(bridge, BufferText(info->pszHeader, info->cchHeader));
      return true;
    }
    case platform::HSE_REQ_IS_CONNECTED:
      if (buffer) *static_cast<platform::ExtensionBool*>(buffer) = 1;
      return true;
    case platform::HSE_REQ_REPORT_UNHEALTHY:
      // The request is answered and its file's rule acts; the service then
      // stops for a new process to take over.
      stop_service_unhealthy(GStr(BufferText(buffer, 0)));
      return true;
    default:
      platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
      return false;
  }
}
