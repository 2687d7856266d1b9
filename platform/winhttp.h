// The HTTP client of the service's uploads (in place of the system's
// WinHTTP), over libcurl's easy interface with OpenSSL.
//
// Three handles, each owned by the object that stands for it: a session
// (user agent, proxy, time-outs), a connection to one host and port, and a
// request (one POST). The connection keeps its TCP (and TLS) connection
// open between its requests, so the files of a section share it. Only the
// configured proxy is used, never one from the environment. Certificates
// are checked against the system's authorities and the host name; a request
// may tolerate exactly three failures (unknown authority, wrong name,
// invalid dates). Redirects are followed (at most 10). The status callback
// receives the notifications below from inside the calling thread's calls.
//
// Failures return false (or null) and leave a Windows error number in the
// last error (platform/lasterror): the WinHTTP numbers of platform/winerror.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/body_source.h"

namespace platform {

// Request flags.
inline constexpr uint32_t WINHTTP_FLAG_REFRESH = 0x40;  // adds "Pragma: no-cache" and "Cache-Control: no-cache"
inline constexpr uint32_t WINHTTP_FLAG_SECURE = 0x800000;

// Certificate failures a request may tolerate.
inline constexpr uint32_t SECURITY_FLAG_IGNORE_UNKNOWN_CA = 0x100;
inline constexpr uint32_t SECURITY_FLAG_IGNORE_CERT_CN_INVALID = 0x1000;
inline constexpr uint32_t SECURITY_FLAG_IGNORE_CERT_DATE_INVALID = 0x2000;

// TLS versions a request may use.
inline constexpr uint32_t WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 = 0x800;
inline constexpr uint32_t WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3 = 0x2000;

// Status notifications and what their info points to.
inline constexpr uint32_t WINHTTP_CALLBACK_STATUS_RESOLVING_NAME = 0x1;        // host name (text)
inline constexpr uint32_t WINHTTP_CALLBACK_STATUS_NAME_RESOLVED = 0x2;         // address (text)
inline constexpr uint32_t WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER = 0x4;  // address (text)
inline constexpr uint32_t WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER = 0x8;   // address (text)
inline constexpr uint32_t WINHTTP_CALLBACK_STATUS_REDIRECT = 0x4000;           // the new URL (text)
inline constexpr uint32_t WINHTTP_CALLBACK_STATUS_SECURE_FAILURE = 0x10000;    // the failure flags (uint32_t)

// Flags of a secure failure.
inline constexpr uint32_t WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED = 0x1;
inline constexpr uint32_t WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT = 0x2;
inline constexpr uint32_t WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED = 0x4;
inline constexpr uint32_t WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA = 0x8;
inline constexpr uint32_t WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID = 0x10;
inline constexpr uint32_t WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID = 0x20;
inline constexpr uint32_t WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR = 0x80000000;

// Authentication schemes.
inline constexpr uint32_t WINHTTP_AUTH_SCHEME_BASIC = 0x1;
inline constexpr uint32_t WINHTTP_AUTH_SCHEME_NTLM = 0x2;
inline constexpr uint32_t WINHTTP_AUTH_SCHEME_DIGEST = 0x8;
inline constexpr uint32_t WINHTTP_AUTH_SCHEME_NEGOTIATE = 0x10;

class HttpRequest;

// The status callback: the request, the context set on it, the
// notification, its info and the info's length in bytes.
using HttpStatusCallback = void (*)(HttpRequest* handle, void* context, uint32_t status, const void* info,
                                    uint32_t length);

// Owns a libcurl easy handle.
struct CurlEasyDeleter {
  void operator()(void* easy) const;
};
using CurlEasyHandle = std::unique_ptr<void, CurlEasyDeleter>;

// The schemes named by a set of authentication challenge header values
// ("Basic realm=...", "NTLM", ...), as WINHTTP_AUTH_SCHEME_ bits; names
// compare without regard to case, unknown schemes are left out.
uint32_t AuthSchemesOfChallenges(const std::vector<std::string>& challenges);

// Reads an answer's status line "HTTP/1.1 200 OK": the three-digit code (0
// when the line has none) and the text after it (empty when none).
void ParseStatusLine(std::string_view line, int* code, std::string* text);

// A user agent, a proxy and time-outs.
class HttpSession {
 public:
  // Opens a session; proxy is "host:port" (or a proxy URL), empty for none.
  // Null when the HTTP library cannot be set up.
  static std::unique_ptr<HttpSession> Open(const std::string& agent, const std::string& proxy);

  // Time-outs in milliseconds. Connecting includes resolving the name (the
  // library resolves as part of connecting), so there is no separate limit
  // for name resolution; connect_ms must be above 0. Sending and receiving
  // fail when no byte moved for their time (0: never).
  void SetTimeouts(int connect_ms, int send_ms, int receive_ms);

  const std::string& agent() const { return agent_; }
  const std::string& proxy() const { return proxy_; }
  int connect_ms() const { return connect_ms_; }
  // The longest time without a byte sent or received, in milliseconds.
  int stall_ms() const { return send_ms_ > receive_ms_ ? send_ms_ : receive_ms_; }

 private:
  HttpSession(std::string agent, std::string proxy) : agent_(std::move(agent)), proxy_(std::move(proxy)) {}

  std::string agent_;
  std::string proxy_;
  int connect_ms_ = 60000;
  int send_ms_ = 30000;
  int receive_ms_ = 30000;
};

// A host and port of a session, and the open connections to them. The
// session must outlive the connection.
class HttpConnection {
 public:
  // Null (ERROR_NOT_ENOUGH_MEMORY) when no handle can be made.
  static std::unique_ptr<HttpConnection> Connect(const HttpSession& session, const std::string& host, int port);

  const HttpSession& session() const { return session_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // The libcurl handle whose connection cache holds the open connections.
  void* easy() const { return easy_.get(); }

 private:
  HttpConnection(const HttpSession& session, std::string host, int port, CurlEasyHandle easy)
      : session_(session), host_(std::move(host)), port_(port), easy_(std::move(easy)) {}

  const HttpSession& session_;
  std::string host_;
  int port_;
  CurlEasyHandle easy_;
};

// One request on a connection, which must outlive it; one request at a time
// per connection.
class HttpRequest {
 public:
  // A request of verb for path (with its query) and flags
  // (WINHTTP_FLAG_SECURE: https). Never fails here: a path the server
  // cannot take fails at Send.
  static std::unique_ptr<HttpRequest> Open(HttpConnection& connection, const std::string& verb,
                                           const std::string& path, uint32_t flags);
  ~HttpRequest();
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // The certificate failures to tolerate (SECURITY_FLAG_IGNORE_ bits);
  // other bits: false with ERROR_INVALID_PARAMETER.
  bool SetSecurityFlags(uint32_t flags);
  // The TLS versions allowed (WINHTTP_FLAG_SECURE_PROTOCOL_ bits, at least
  // one), else false with ERROR_INVALID_PARAMETER. TLS 1.2 and 1.3 by default.
  bool SetSecureProtocols(uint32_t protocols);
  // The notifications (bits of mask) go to callback with context.
  void SetStatusCallback(HttpStatusCallback callback, uint32_t mask);
  void SetContext(void* context) { context_ = context; }
  // The proxy credentials and the scheme to present them with (one
  // WINHTTP_AUTH_SCHEME_ bit), for the following sends; an unknown scheme:
  // false with ERROR_INVALID_PARAMETER.
  bool SetProxyCredentials(uint32_t scheme, const std::string& user, const std::string& password);
  // At most limit bytes of an answer body are kept; a longer answer is cut
  // there and the exchange ended (BodyCut tells). 0: no limit.
  void SetBodyLimit(size_t limit) { body_limit_ = limit; }

  // Sends the request with the extra headers (lines ending in "\r\n") and
  // the body, and receives the answer's head and body. A proxy that refuses
  // a tunnel answers with its own status and headers. False on failure
  // without an answer, with the error in the last error. The body is read
  // in pieces from its source as it goes out (from its start again when the
  // exchange repeats it); a source that cannot be read, or ends early, fails
  // the send.
  bool Send(const std::string& headers, const BodySource& body);
  // After a failed Send: why no answer came, as the system or libcurl
  // says it ("Connection refused", "Could not resolve host: ..."); empty
  // before.
  const std::string& FailureText() const { return failure_text_; }

  // After a successful Send: the status code, the status text and a header
  // value (the last one of that name; false with
  // ERROR_WINHTTP_HEADER_NOT_FOUND when there is none).
  int StatusCode() const { return status_code_; }
  const std::string& StatusText() const { return status_text_; }
  bool QueryHeader(const std::string& name, std::string* value) const;
  // The proxy authentication schemes of a 407 answer (WINHTTP_AUTH_SCHEME_
  // bits); false with ERROR_WINHTTP_HEADER_NOT_FOUND when it names none.
  bool QueryProxyAuthSchemes(uint32_t* supported) const;
  // Copies up to size bytes of the answer body that were not read yet;
  // *read is 0 at the end.
  void ReadData(void* buffer, size_t size, size_t* read);
  // Whether the body was cut at the body limit.
  bool BodyCut() const { return body_cut_; }

 private:
  HttpRequest(HttpConnection& connection, std::string verb, std::string path, uint32_t flags);

  // Sets every option of the easy handle for one exchange.
  bool Prepare(const std::string& headers, const BodySource& body);
  // The error number of a failed exchange.
  unsigned ErrorOfResult(int code);
  void Notify(uint32_t status, const void* info, uint32_t length);
  void NotifyText(uint32_t status, const std::string& text);
  // The host that a connection is being made to (the proxy's when one is set).
  std::string TargetHost() const;
  // A header line or the end of a head, from the library.
  void OnHeaderLine(const char* line, size_t length);

  // The library's callbacks, with the library's own types.
  friend struct HttpRequestCallbacks;

  HttpConnection& connection_;
  std::string verb_;
  std::string path_;
  uint32_t flags_;
  uint32_t security_flags_ = 0;
  uint32_t protocols_ = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  HttpStatusCallback callback_ = nullptr;
  uint32_t callback_mask_ = 0;
  void* context_ = nullptr;
  uint32_t proxy_scheme_ = 0;
  std::string proxy_user_;
  std::string proxy_password_;
  size_t body_limit_ = 0;

  // The exchange's state.
  struct HeaderList;
  std::unique_ptr<HeaderList> request_headers_;
  std::vector<std::string> answer_headers_;  // "Name: value" lines of the last head
  int status_code_ = 0;
  std::string status_text_;
  std::string body_;
  size_t body_read_ = 0;
  bool body_cut_ = false;
  const BodySource* upload_ = nullptr;  // the body being sent
  uint64_t upload_offset_ = 0;          // where its next piece starts
  unsigned upload_error_ = 0;           // why the body could not be read
  bool socket_opened_ = false;
  uint32_t secure_failure_ = 0;
  std::string failure_text_;
  // libcurl's text of the last failure (CURL_ERROR_SIZE bytes).
  static constexpr size_t kCurlErrorSize = 256;
  char curl_error_[kCurlErrorSize] = {};
};

}  // namespace platform
