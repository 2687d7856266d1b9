// The HTTP and HTTPS upload step of the queue's sending.
#include "service/httpsend.h"

#include <mutex>

#include "common/base/codecs.h"
#include "common/base/strutil_escape.h"
#include "common/base/sysutil.h"
#include "platform/lasterror.h"
#include "service/svclog.h"
#include "service/usage.h"

namespace {

// Uploads one file as a POST over WinHTTP and turns what comes back into an HttpAnswer.
// http_upload opens the session and connection only when the section lacks them, prepares a fresh
// request, hands it to SendUntilDone and, once a status has arrived, to ReadAnswer. Both handles
// stay in the Section, so its next upload finds them open; a failed send closes them, and the next
// upload opens them again. Notifications take a separate path, through winhttp_status_callback
// into log_winhttp_status, and produce nothing but log lines.
constexpr int kProxyAuthRequired = 407;
constexpr size_t kLongestStatusText = 511;
constexpr size_t kLongestContentType = 1023;
// Each read takes at most this much, so a body of 5000 bytes needs three reads or more (2047 +
// 2047 + 906).
constexpr size_t kReadChunk = 2047;

// Certificate failures an upload with "ignoreinvalidcert" tolerates.
constexpr uint32_t kIgnoreInvalidCert = platform::SECURITY_FLAG_IGNORE_UNKNOWN_CA |
                                        platform::SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                                        platform::SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;

// The notifications the uploads ask for.
constexpr uint32_t kNotifications =
    platform::WINHTTP_CALLBACK_STATUS_RESOLVING_NAME | platform::WINHTTP_CALLBACK_STATUS_NAME_RESOLVED |
    platform::WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER | platform::WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER |
    platform::WINHTTP_CALLBACK_STATUS_REDIRECT | platform::WINHTTP_CALLBACK_STATUS_SECURE_FAILURE;

// Proxy authentication schemes, strongest first.
constexpr uint32_t kProxySchemePreference[] = {
    platform::WINHTTP_AUTH_SCHEME_NEGOTIATE,
    platform::WINHTTP_AUTH_SCHEME_NTLM,
    platform::WINHTTP_AUTH_SCHEME_DIGEST,
    platform::WINHTTP_AUTH_SCHEME_BASIC,
};

// The items of the secure-failure text, one per failure flag.
struct SecureFailureRow {
  uint32_t flag;
  const char* text;
};
constexpr SecureFailureRow kSecureFailureRows[] = {
    {platform::WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "revocation check failed, "},
    {platform::WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "certificate is invalid, "},
    {platform::WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "certificate is revoked, "},
    {platform::WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "invalid CA, "},
    {platform::WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "certificate name does not match, "},
    {platform::WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "certificate has expired, "},
    {platform::WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "security channel error, "},
};

// The notifications that are logged, with their level and format (the
// info is text).
struct NotificationRow {
  uint32_t status;
  int level;
  const char* format;
};
// The formats take a length and a text pointer, so a status may have a row here only if its info
// is text. A requested status without a row, such as the resolved name, is passed over silently.
constexpr NotificationRow kNotificationRows[] = {
    {platform::WINHTTP_CALLBACK_STATUS_RESOLVING_NAME, kLogDetails, "WinHTTP resolving name %.*s"},
    {platform::WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER, kLogDetails, "WinHTTP connecting to %.*s"},
    {platform::WINHTTP_CALLBACK_STATUS_REDIRECT, kLogAnswers, "WinHTTP got HTTP redirect to\n\t%.*s"},
};

// The lock of the notification log.
std::mutex& notification_lock() {
  static std::mutex lock;
  return lock;
}

GStr LastErrorText() { return Win32ErrorText(platform::GetLastError()); }

// The status text of a send that got no answer: the server and the reason.
GStr NoAnswerText(const Section& section, const char* reason) {
  return GStr::Printf("no answer from %s:%d: %s", section.url_host.c_str(), section.url_port, reason);
}

// Opens the section's session: user agent, proxy, time-outs.
void OpenSession(Section& section) {
  log_message(kLogDetails, "Initializing WinHTTP Library");
  const GStr agent = http_user_agent(get_windows_version());
  section.winhttp_session = platform::HttpSession::Open(agent.c_str(), section.proxy.c_str());
  // The section still has no session when this throws, so its next upload tries to open one again.
  if (!section.winhttp_session) throw GStr::Printf("WinHttpOpen failed! Reason: %s\n", LastErrorText().c_str());
  // Set on the session before any connection or request is made from it.
  section.winhttp_session->SetTimeouts(kConnectTimeoutMs, kSendTimeoutMs, kReceiveTimeoutMs);
}

// The strongest of the offered proxy schemes.
uint32_t ChooseProxyScheme(uint32_t supported) {
  // The order of the table decides, not the order of the bits: an offer of Basic and NTLM gives
  // NTLM.
  for (uint32_t scheme : kProxySchemePreference) {
    if (supported & scheme) return scheme;
  }
  // With none of the known schemes on offer, SendUntilDone repeats the request without
  // credentials, and a second 407 is then final.
  return 0;
}

// The request headers: the content type, and the section's credentials
// when it has a user.
std::string RequestHeaders(const Section& section, const GStr& content_type) {
  GStr headers = GStr::Printf("Content-Type: %s\r\n", content_type.c_str());
  // The credentials go out with the first request instead of waiting for the server to answer 401.
  if (!section.url_user.IsEmpty()) {
    const GStr credentials = Base64Encode(section.authentication.c_str(), section.authentication.GetLength(), false);
    headers.AppendFormat("Authorization: Basic %s\r\n", credentials.c_str());
  }
  return std::string(headers.view());
}

// Sends until there is an answer that is final: a proxy's first 407 is
// answered with credentials in the strongest scheme it offers. False when
// no answer came.
bool SendUntilDone(const Section& section, platform::HttpRequest& request, const std::string& headers,
                   const platform::BodySource& body) {
  // Holds 0 or 407, which limits the loop to two sends: a 407 followed by 200 returns the 200, a
  // 407 followed by another 407 returns the second one.
  int previous_status = 0;
  uint32_t proxy_scheme = 0;
  for (;;) {
    if (proxy_scheme) {
      request.SetProxyCredentials(proxy_scheme, section.proxy_user.c_str(), section.proxy_password.c_str());
    }
    // After a 407 the whole body goes out again, so the source must be readable from its start
    // more than once.
    if (!request.Send(headers, body)) return false;
    if (request.StatusCode() != kProxyAuthRequired || previous_status == kProxyAuthRequired) return true;
    uint32_t supported = 0;
    // Without a list of schemes there is nothing to retry with: the 407 itself becomes the answer,
    // which still counts as one.
    if (!request.QueryProxyAuthSchemes(&supported)) return true;
    proxy_scheme = ChooseProxyScheme(supported);
    previous_status = kProxyAuthRequired;
  }
}

// Reads the answer's status, texts and body (in chunks, as they come).
void ReadAnswer(const Section& section, const GStr& file_name, platform::HttpRequest& request, HttpAnswer* answer) {
  answer->status = request.StatusCode();
  answer->status_text = GStr(request.StatusText().substr(0, kLongestStatusText));
  std::string content_type;
  if (request.QueryHeader("Content-Type", &content_type)) {
    answer->content_type = GStr(content_type.substr(0, kLongestContentType));
  }
  char chunk[kReadChunk];
  for (size_t read = 0;;) {
    request.ReadData(chunk, sizeof chunk, &read);
    if (read == 0) break;
    answer->body->Append(chunk, static_cast<int>(read));
  }
  // The cut comes from the limit http_upload set on the request. The status and the part of the
  // body that was kept are still returned.
  if (request.BodyCut()) {
    log_message(kLogMain, "In %s: the answer to '%s' is longer than %d bytes: the rest was dropped",
                section.name.c_str(), PrintableLogText(file_name.view()).c_str(), answer->body->GetTotal());
  }
}

}  // namespace

GStr http_user_agent(const GStr& windows_version) {
  GStr agent = GStr::Printf("%s/%s", kProductName, kProgramVersion);
  if (!windows_version.IsEmpty()) agent.AppendFormat(" Win/%s", windows_version.c_str());
  return agent;
}

HttpAnswer http_upload(Section& section, const GStr& request_path, const GStr& file_name,
                       const platform::BodySource& body, const GStr& content_type) {
  HttpAnswer answer;
  // Created before any step that can fail, so the early returns below also carry an empty buffer
  // rather than null.
  answer.body = new GDataBuffer();
  if (!section.winhttp_session) OpenSession(section);
  if (!section.winhttp_connection) {
    log_message(kLogDetails, "Connecting to http%s://%s:%d", section.https ? "s" : "", section.url_host.c_str(),
                section.url_port);
    section.winhttp_connection =
        platform::HttpConnection::Connect(*section.winhttp_session, section.url_host.c_str(), section.url_port);
    // Unlike a failed send, this keeps the session open: the next upload retries only the
    // connection.
    if (!section.winhttp_connection) {
      log_message(kLogMain, "Cannot connect to %s: %s", MaskedUrl(section.url).c_str(), LastErrorText().c_str());
      answer.status_text = NoAnswerText(section, LastErrorText().c_str());
      answer.status = kNoAnswerStatus;
      return answer;
    }
  }

  // The secure flag is what makes the request HTTPS; the port alone does not.
  const uint32_t flags = platform::WINHTTP_FLAG_REFRESH | (section.https ? platform::WINHTTP_FLAG_SECURE : 0);
  auto request = platform::HttpRequest::Open(*section.winhttp_connection, "POST", request_path.c_str(), flags);
  // A failure here is only logged. The upload goes on with the normal certificate checks, so a bad
  // certificate then makes the send fail.
  if (section.ignore_invalid_cert && !request->SetSecurityFlags(kIgnoreInvalidCert)) {
    log_message(kLogMain, "WinHttpSetOptions: Cannot set option to ignore invalid cert: %s", LastErrorText().c_str());
  }
  // A server that speaks only TLS 1.1 or older gets no upload.
  request->SetSecureProtocols(platform::WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 |
                              platform::WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3);
  // Callback and context are set before the send, so that name resolution and connecting are
  // already reported.
  request->SetStatusCallback(winhttp_status_callback, kNotifications);
  request->SetContext(&section);
  request->SetBodyLimit(kMaxAnswerBody);
  log_message(kLogWaits, "In %s: sending request to %s", section.name.c_str(), MaskedUrl(section.url).c_str());

  if (!SendUntilDone(section, *request, RequestHeaders(section, content_type), body)) {
    log_message(kLogMain, "In %s: sending of '%s' to %s failed.\n\t%s", section.name.c_str(),
                PrintableLogText(file_name.view()).c_str(), MaskedUrl(section.url).c_str(), LastErrorText().c_str());
    // The failure text belongs to the request and must be taken before the reset below.
    answer.status_text = NoAnswerText(section, request->FailureText().c_str());
    // The request was opened on the section's connection, so it goes first, then the handles it
    // depends on.
    request.reset();
    section.CloseHttpHandles();
    answer.status = kNoAnswerStatus;
    return answer;
  }
  log_message(kLogWaits, "In %s: reading http response", section.name.c_str());
  // Any status the server sends, 404 or 500 included, is a normal answer here, and the connection
  // stays open.
  ReadAnswer(section, file_name, *request, &answer);
  return answer;
}

void winhttp_status_callback(platform::HttpRequest*, void* context, uint32_t status, const void* info,
                             uint32_t length) {
  // The context is only tested for null, never read.
  if (context) log_winhttp_status(status, info, length);
}

void log_winhttp_status(uint32_t status, const void* info, uint32_t length) {
  std::lock_guard<std::mutex> guard(notification_lock());
  if (status == platform::WINHTTP_CALLBACK_STATUS_SECURE_FAILURE) {
    // For this status info points to a 32-bit set of flags, not to text, which is why it is
    // handled apart from the table.
    const uint32_t failures = *static_cast<const uint32_t*>(info);
    GStr text = "SSL error: ";
    // Several flags can be set at once: an invalid CA with a wrong name gives "SSL error: invalid
    // CA, certificate name does not match, ". A flag without a row adds nothing.
    for (const auto& row : kSecureFailureRows) {
      if (failures & row.flag) text += row.text;
    }
    log_message(kLogMain, "WinHTTP %s", text.c_str());
    return;
  }
  for (const auto& row : kNotificationRows) {
    // The length limits what is printed, so the text needs no terminator.
    if (row.status == status) log_message(row.level, row.format, static_cast<int>(length), static_cast<const char*>(info));
  }
}
