// The HTTP upload client over libcurl's easy interface and OpenSSL.
#include "platform/winhttp.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/charclass.h"
#include "platform/curlglobal.h"
#include "platform/lasterror.h"
#include "platform/transferstop.h"
#include "platform/winerror.h"

namespace platform {
namespace {

// The type is long because curl_easy_setopt takes its value through variadic arguments and reads a
// long for this option. An eleventh redirect ends the exchange with ERROR_WINHTTP_REDIRECT_FAILED.
constexpr long kMaxRedirects = 10;
// The list limits both the first URL and the targets of redirects, so a server cannot lead the
// client to another protocol. Such a redirect ends as an invalid server response.
constexpr const char kWebProtocols[] = "http,https";

// The status of a proxy that asks for credentials.
constexpr int kProxyAuthenticationRequired = 407;

// libcurl results and the Windows numbers they stand for.
struct ResultRow {
  CURLcode result;
  unsigned error;
};
// Each libcurl result appears once, so the order of the rows does not matter. ErrorOfResult turns
// a result without a row into ERROR_WINHTTP_INTERNAL_ERROR.
constexpr ResultRow kResultRows[] = {
    {CURLE_COULDNT_RESOLVE_PROXY, ERROR_WINHTTP_NAME_NOT_RESOLVED},
    {CURLE_COULDNT_RESOLVE_HOST, ERROR_WINHTTP_NAME_NOT_RESOLVED},
    {CURLE_COULDNT_CONNECT, ERROR_WINHTTP_CANNOT_CONNECT},
    {CURLE_OPERATION_TIMEDOUT, ERROR_WINHTTP_TIMEOUT},
    {CURLE_ABORTED_BY_CALLBACK, ERROR_INTERNET_OPERATION_CANCELLED},
    {CURLE_TOO_MANY_REDIRECTS, ERROR_WINHTTP_REDIRECT_FAILED},
    {CURLE_URL_MALFORMAT, ERROR_INTERNET_INVALID_URL},
    {CURLE_OUT_OF_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {CURLE_UNSUPPORTED_PROTOCOL, ERROR_WINHTTP_INVALID_SERVER_RESPONSE},  // HTTP/0.9, or a redirect elsewhere
    {CURLE_WEIRD_SERVER_REPLY, ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
    {CURLE_BAD_CONTENT_ENCODING, ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
    {CURLE_GOT_NOTHING, ERROR_WINHTTP_CONNECTION_ERROR},
    {CURLE_SEND_ERROR, ERROR_WINHTTP_CONNECTION_ERROR},
    {CURLE_RECV_ERROR, ERROR_WINHTTP_CONNECTION_ERROR},
    {CURLE_PARTIAL_FILE, ERROR_WINHTTP_CONNECTION_ERROR},
    {CURLE_SSL_CONNECT_ERROR, ERROR_WINHTTP_SECURE_FAILURE},
    {CURLE_PEER_FAILED_VERIFICATION, ERROR_WINHTTP_SECURE_FAILURE},
    {CURLE_SSL_CIPHER, ERROR_WINHTTP_SECURE_FAILURE},
    {CURLE_SSL_CACERT_BADFILE, ERROR_WINHTTP_SECURE_FAILURE},
    {CURLE_SSL_ISSUER_ERROR, ERROR_WINHTTP_SECURE_FAILURE},
};

// Certificate check failures and the secure-failure flag of each; any
// other failure is an invalid certificate.
struct CertErrorRow {
  int error;
  uint32_t flag;
};
// Several OpenSSL codes share one flag, and the flags of a chain add up: an expired certificate
// under an unknown issuer gives both the date and the CA flag.
constexpr CertErrorRow kCertErrorRows[] = {
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA},
    {X509_V_ERR_CERT_UNTRUSTED, WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA},
    {X509_V_ERR_HOSTNAME_MISMATCH, WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID},
    {X509_V_ERR_IP_ADDRESS_MISMATCH, WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID},
    {X509_V_ERR_CERT_NOT_YET_VALID, WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID},
    {X509_V_ERR_CERT_HAS_EXPIRED, WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID},
    {X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD, WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID},
    {X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD, WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID},
    {X509_V_ERR_CERT_REVOKED, WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED},
};

// Which failure each tolerance flag lets pass.
struct ToleranceRow {
  uint32_t security_flag;
  uint32_t failure;
};
// Only these three failures can be let through. A revoked certificate, or one that falls into the
// general invalid class, has no row and ends the handshake whatever flags the caller set.
constexpr ToleranceRow kToleranceRows[] = {
    {SECURITY_FLAG_IGNORE_UNKNOWN_CA, WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA},
    {SECURITY_FLAG_IGNORE_CERT_CN_INVALID, WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID},
    {SECURITY_FLAG_IGNORE_CERT_DATE_INVALID, WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID},
};

// Authentication scheme names and their bits; libcurl's bit for each.
struct SchemeRow {
  const char* name;
  uint32_t scheme;
  unsigned long curl_auth;
};
// The table serves three uses: reading the schemes a proxy offers, checking the scheme the caller
// picks for its credentials, and choosing libcurl's option. A new scheme needs just a row here.
constexpr SchemeRow kSchemeRows[] = {
    {"basic", WINHTTP_AUTH_SCHEME_BASIC, CURLAUTH_BASIC},
    {"ntlm", WINHTTP_AUTH_SCHEME_NTLM, CURLAUTH_NTLM},
    {"digest", WINHTTP_AUTH_SCHEME_DIGEST, CURLAUTH_DIGEST},
    {"negotiate", WINHTTP_AUTH_SCHEME_NEGOTIATE, CURLAUTH_NEGOTIATE},
};

// These only decide which answers raise the redirect notice; following the redirect is left to
// libcurl.
constexpr int kRedirectStatuses[] = {301, 302, 303, 307, 308};

// Owns a parsed URL of libcurl.
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
// Owns a string that libcurl allocated.
struct CurlFreeDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// One part of url (guessing "http://" when it has no scheme), empty when
// it cannot be parsed.
std::string UrlPart(const std::string& url, CURLUPart part) {
  std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME) != CURLUE_OK) return {};
  char* text = nullptr;
  // On failure text stays null, and building a string from null is undefined, so this return has
  // to come before the pointer is used.
  if (curl_url_get(parsed.get(), part, &text, 0) != CURLUE_OK) return {};
  std::unique_ptr<char, CurlFreeDeleter> owned(text);
  return owned.get();
}

// location read against base: the absolute URL a redirect leads to.
std::string ResolveLocation(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  // Setting a URL on a handle that already holds one resolves the second against the first: base
  // path /a/b with location "c" gives /a/c. The flag admits schemes libcurl does not support, so
  // that the notice can still name such a target. If either step fails, the location is returned
  // as it came.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(parsed.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return location;
  }
  char* text = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return location;
  std::unique_ptr<char, CurlFreeDeleter> owned(text);
  return owned.get();
}

// Whether a line starts with name and a colon, without regard to case.
bool IsHeader(const std::string& line, const std::string& name) {
  // The colon must stand right after the name, so "Content-Type-Extra: x" does not match
  // "Content-Type". The size test comes first because it keeps the index inside the line.
  return line.size() > name.size() && line[name.size()] == ':' && charclass::EqualsNoCase(line.substr(0, name.size()), name);
}

// The value of a "Name: value" line, blanks around it removed.
std::string HeaderValue(const std::string& line) {
  // The cut is at the first colon, so colons within the value stay, as in a Location that holds a
  // whole URL.
  return std::string(charclass::TrimBlanks(std::string_view(line).substr(line.find(':') + 1)));
}

// The fallback flag guarantees that an OpenSSL code without a row still counts as a failure
// instead of vanishing from the collected set.
uint32_t CertFailureOf(int x509_error) {
  for (const auto& row : kCertErrorRows) {
    if (row.error == x509_error) return row.flag;
  }
  return WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT;
}

uint32_t ToleratedFailures(uint32_t security_flags) {
  uint32_t tolerated = 0;
  for (const auto& row : kToleranceRows) {
    if (security_flags & row.security_flag) tolerated |= row.failure;
  }
  return tolerated;
}

// Per certificate of a chain: records the failure and goes on, so that
// every failure of the chain is known.
int CollectCertFailure(int ok, X509_STORE_CTX* store) {
  // The application data is the local variable found in VerifyChain. Returning 1 even for an error
  // makes OpenSSL carry on; the verdict is reached in VerifyChain from the collected flags.
  if (!ok) *static_cast<uint32_t*>(X509_STORE_CTX_get_app_data(store)) |= CertFailureOf(X509_STORE_CTX_get_error(store));
  return 1;
}

}  // namespace

// The library's callbacks, with its own types, passed on to the request.
struct HttpRequestCallbacks {
  static size_t Header(char* data, size_t size, size_t count, void* self) {
    // The full length has to be returned, since libcurl takes any other number as a failed write
    // and ends the exchange.
    static_cast<HttpRequest*>(self)->OnHeaderLine(data, size * count);
    return size * count;
  }

  static size_t Body(char* data, size_t size, size_t count, void* self) {
    auto* request = static_cast<HttpRequest*>(self);
    const size_t length = size * count;
    const size_t limit = request->body_limit_;
    // A limit of 0 means none. With a limit of 100 and 90 bytes held, a piece of 20 adds 10 and
    // marks the body as cut, while a piece of 10 fills it exactly and does not. Send recognises
    // the resulting CURLE_WRITE_ERROR by body_cut_ and treats it as success.
    if (limit && request->body_.size() + length > limit) {
      request->body_.append(data, limit - request->body_.size());
      request->body_cut_ = true;
      return 0;  // ends the exchange: the rest is not wanted
    }
    request->body_.append(data, length);
    return length;
  }

  // The next piece of the request body; a source that fails or ends
  // before its size aborts the exchange.
  static size_t Read(char* buffer, size_t size, size_t count, void* self) {
    auto* request = static_cast<HttpRequest*>(self);
    const BodySource& body = *request->upload_;
    if (request->upload_offset_ >= body.size) return 0;
    // The request never goes past the declared size: with 10 bytes left and a buffer of 16384 it
    // asks for 10. A source may return fewer, as the offset moves by what it really gave and
    // libcurl asks again.
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(size * count, body.size - request->upload_offset_));
    const long got = body.read(request->upload_offset_, buffer, wanted);
    if (got <= 0) {
      // The reason is saved at once because later calls may change the last error. Send prefers it
      // to the plain "aborted by callback" that libcurl reports.
      request->upload_error_ = got < 0 ? GetLastError() : ERROR_HANDLE_EOF;
      return CURL_READFUNC_ABORT;
    }
    request->upload_offset_ += static_cast<uint64_t>(got);
    return static_cast<size_t>(got);
  }

  // The body from an offset again (a redirect or an authentication round).
  static int Seek(void* self, curl_off_t offset, int origin) {
    auto* request = static_cast<HttpRequest*>(self);
    // The body is read by offset, so going back means no more than setting upload_offset_. An
    // offset equal to the size is accepted and makes the next Read report the end.
    if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > request->upload_->size) {
      return CURL_SEEKFUNC_CANTSEEK;
    }
    request->upload_offset_ = static_cast<uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
  }

  // Called by libcurl about once a second at least: ends the exchange on a
  // stop request.
  static int Progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero result makes libcurl return CURLE_ABORTED_BY_CALLBACK, which the result table
    // turns into ERROR_INTERNET_OPERATION_CANCELLED. libcurl calls this only because Prepare sets
    // CURLOPT_NOPROGRESS to 0.
    return IsTransferStopRequested() ? 1 : 0;
  }

  static int ResolverStart(void*, void*, void* self) {
    auto* request = static_cast<HttpRequest*>(self);
    request->NotifyText(WINHTTP_CALLBACK_STATUS_RESOLVING_NAME, request->TargetHost());
    return 0;
  }

  // libcurl calls this for each address it tries, so the two notices can come more than once for
  // one host. They do not come at all when an open connection is reused.
  static curl_socket_t OpenSocket(void* self, curlsocktype, struct curl_sockaddr* address) {
    auto* request = static_cast<HttpRequest*>(self);
    char text[INET6_ADDRSTRLEN] = "";
    const void* raw = address->family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr);
    inet_ntop(address->family, raw, text, sizeof text);
    request->NotifyText(WINHTTP_CALLBACK_STATUS_NAME_RESOLVED, text);
    request->NotifyText(WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER, text);
    request->socket_opened_ = true;
    // The close-on-exec flag keeps the socket from being inherited by programs this process
    // starts.
    const int fd = socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }

  static int Prerequest(void* self, char* primary_ip, char*, int, int) {
    auto* request = static_cast<HttpRequest*>(self);
    // libcurl calls this before each request, on reused connections too. The flag set in
    // OpenSocket limits the notice to connections that were newly opened, once each.
    if (request->socket_opened_) {
      request->socket_opened_ = false;
      request->NotifyText(WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER, primary_ip);
    }
    return CURL_PREREQFUNC_OK;
  }

  // A new TLS connection: the name to check and the chain check of ours.
  static CURLcode SslContext(CURL* easy, void* ssl_context, void* self) {
    auto* context = static_cast<SSL_CTX*>(ssl_context);
    char* url = nullptr;
    // The effective URL follows redirects, so the certificate is checked against the host now
    // being contacted and not the one first asked for.
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    std::string host = UrlPart(url ? url : "", CURLUPART_HOST);
    // libcurl returns an IPv6 host in brackets, which the address functions below do not accept:
    // "[::1]" has 5 characters and becomes "::1".
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
    unsigned char address[16];
    // An address has to be compared with the IP entries of the certificate and a name with its
    // host names, and OpenSSL has a separate setter for each.
    const bool literal = inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
    const int set = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                            : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (set != 1) return CURLE_SSL_CONNECT_ERROR;
    // The chain check points at this request, which ends before the
    // connection does: no renegotiation may run it again later.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    // This replaces OpenSSL's built-in chain check, so VerifyChain must itself call
    // X509_verify_cert. The host or address set above is checked within that call.
    SSL_CTX_set_cert_verify_callback(context, VerifyChain, self);
    return CURLE_OK;
  }

  // Checks the server's chain, collecting every failure; the tolerated ones
  // pass, any other ends the handshake.
  static int VerifyChain(X509_STORE_CTX* store, void* self) {
    auto* request = static_cast<HttpRequest*>(self);
    uint32_t found = 0;
    X509_STORE_CTX_set_app_data(store, &found);
    X509_STORE_CTX_set_verify_cb(store, CollectCertFailure);
    // Verification can fail without the callback having recorded anything. Without this line found
    // would be 0 and the chain would pass.
    if (X509_verify_cert(store) <= 0 && found == 0) found = WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT;
    // If the CA and the date flag were found and only SECURITY_FLAG_IGNORE_UNKNOWN_CA is set, the
    // date flag remains and the handshake ends.
    const uint32_t failures = found & ~ToleratedFailures(request->security_flags_);
    if (failures) {
      // Kept for ErrorOfResult, which hands the flags to the status callback once libcurl has
      // returned.
      request->secure_failure_ = failures;
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
    // The callback has passed over errors, so the context may still hold one. libcurl looks at the
    // verify result after the handshake and would refuse a tolerated certificate unless it is
    // reset.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
};

void CurlEasyDeleter::operator()(void* easy) const { curl_easy_cleanup(easy); }

// Owns the extra header lines of one exchange.
struct HttpRequest::HeaderList {
  ~HeaderList() { curl_slist_free_all(lines); }
  // Adds a line; false when out of memory.
  bool Add(const std::string& line) {
    // On failure curl_slist_append returns null and leaves the old list as it was. Assigning the
    // result straight to lines would lose that list and leak it.
    curl_slist* added = curl_slist_append(lines, line.c_str());
    if (!added) return false;
    lines = added;
    return true;
  }
  curl_slist* lines = nullptr;
};

uint32_t AuthSchemesOfChallenges(const std::vector<std::string>& challenges) {
  uint32_t schemes = 0;
  for (const auto& challenge : challenges) {
    // Only the leading word is compared, so in a challenge like "Basic realm=..." the parameters
    // play no part. A value without a blank or comma is taken whole.
    const std::string name = challenge.substr(0, challenge.find_first_of(" \t,"));
    for (const auto& row : kSchemeRows) {
      if (charclass::EqualsNoCase(name, row.name)) schemes |= row.scheme;
    }
  }
  return schemes;
}

// For "HTTP/1.1 200 OK" the space is at 8, the digits at 9 to 11, and the text starts at 13. A
// line that does not fit this form leaves code 0 and an empty text; a missing text alone is
// accepted.
void ParseStatusLine(std::string_view line, int* code, std::string* text) {
  *code = 0;
  text->clear();
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return;
  const std::string_view digits = line.substr(space + 1, 3);
  if (!charclass::IsDigit(digits[0]) || !charclass::IsDigit(digits[1]) || !charclass::IsDigit(digits[2])) return;
  if (line.size() > space + 4 && line[space + 4] != ' ') return;
  *code = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
  if (line.size() > space + 5) *text = line.substr(space + 5);
}

std::unique_ptr<HttpSession> HttpSession::Open(const std::string& agent, const std::string& proxy) {
  if (!StartCurl()) {
    SetLastError(ERROR_WINHTTP_INTERNAL_ERROR);
    return nullptr;
  }
  return std::unique_ptr<HttpSession>(new HttpSession(agent, proxy));
}

void HttpSession::SetTimeouts(int connect_ms, int send_ms, int receive_ms) {
  connect_ms_ = connect_ms;
  send_ms_ = send_ms;
  receive_ms_ = receive_ms;
}

// No network traffic happens here. This only creates the libcurl handle that the requests of this
// connection use in turn; the server is first contacted in Send.
std::unique_ptr<HttpConnection> HttpConnection::Connect(const HttpSession& session, const std::string& host, int port) {
  CurlEasyHandle easy(curl_easy_init());
  if (!easy) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return std::unique_ptr<HttpConnection>(new HttpConnection(session, host, port, std::move(easy)));
}

std::unique_ptr<HttpRequest> HttpRequest::Open(HttpConnection& connection, const std::string& verb,
                                               const std::string& path, uint32_t flags) {
  return std::unique_ptr<HttpRequest>(new HttpRequest(connection, verb, path, flags));
}

HttpRequest::HttpRequest(HttpConnection& connection, std::string verb, std::string path, uint32_t flags)
    : connection_(connection), verb_(std::move(verb)), path_(std::move(path)), flags_(flags) {}

// The destructor reaches into the connection, so the connection must outlive its requests.
HttpRequest::~HttpRequest() {
  // The handle outlives the request: it must keep no pointer into it.
  curl_easy_reset(connection_.easy());
}

bool HttpRequest::SetSecurityFlags(uint32_t flags) {
  // One unknown bit refuses the whole call and leaves the earlier flags in force. An accepted call
  // replaces them, so passing 0 withdraws all tolerance.
  if (flags & ~(SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                SECURITY_FLAG_IGNORE_CERT_DATE_INVALID)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  security_flags_ = flags;
  return true;
}

bool HttpRequest::SetSecureProtocols(uint32_t protocols) {
  // One of the two versions is enough. Other bits in the mask are stored but have no effect,
  // because Prepare looks only at these two.
  if (!(protocols & (WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  protocols_ = protocols;
  return true;
}

void HttpRequest::SetStatusCallback(HttpStatusCallback callback, uint32_t mask) {
  callback_ = callback;
  callback_mask_ = mask;
}

bool HttpRequest::SetProxyCredentials(uint32_t scheme, const std::string& user, const std::string& password) {
  for (const auto& row : kSchemeRows) {
    // The comparison is for equality, so exactly one scheme must be given; a combination of bits
    // is refused and the earlier credentials stay.
    if (row.scheme == scheme) {
      proxy_scheme_ = scheme;
      proxy_user_ = user;
      proxy_password_ = password;
      return true;
    }
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return false;
}

bool HttpRequest::Prepare(const std::string& headers, const BodySource& body) {
  CURL* easy = connection_.easy();
  // The reset clears the options of the previous exchange but keeps open connections for reuse. It
  // must come before the header list is replaced, since the handle may still point at the old
  // list.
  curl_easy_reset(easy);
  request_headers_ = std::make_unique<HeaderList>();

  // The headers of the caller, and none of the library's own.
  bool ok = true;
  bool has_content_type = false;
  for (size_t start = 0; start < headers.size();) {
    size_t end = headers.find("\r\n", start);
    if (end == std::string::npos) end = headers.size();
    const std::string line = headers.substr(start, end - start);
    if (!line.empty()) {
      has_content_type = has_content_type || IsHeader(line, "Content-Type");
      ok = ok && request_headers_->Add(line);
    }
    // For "A: 1\r\nB: 2" the first line ends at 4 and the next starts at 6. The last line ends at
    // the size, 10, so start becomes 12 and the loop stops. A closing line break is optional.
    start = end + 2;
  }
  // To libcurl a name with nothing after the colon means leaving out its own header of that name.
  // Without "Expect:" it could hold a larger body back to wait for a 100 answer.
  ok = ok && request_headers_->Add("Accept:") && request_headers_->Add("Expect:");
  // A POST would otherwise go out with libcurl's default form content type.
  if (!has_content_type) ok = ok && request_headers_->Add("Content-Type:");
  if (flags_ & WINHTTP_FLAG_REFRESH) {
    ok = ok && request_headers_->Add("Pragma: no-cache") && request_headers_->Add("Cache-Control: no-cache");
  }

  const bool secure = flags_ & WINHTTP_FLAG_SECURE;
  const std::string& host = connection_.host();
  // An IPv6 address needs brackets, or its colons could not be told from the one before the port:
  // host ::1 with port 443 becomes [::1]:443.
  const std::string authority = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const std::string url = std::string(secure ? "https://" : "http://") + authority + ":" +
                          std::to_string(connection_.port()) + (path_.empty() || path_[0] != '/' ? "/" : "") + path_;
  const HttpSession& session = connection_.session();
  // libcurl counts this limit in whole seconds, so the value is rounded up: 1500 ms gives 2 and 1
  // ms gives 1. Rounding down would turn 1 ms into 0, which switches the limit off.
  const long stall_seconds = (session.stall_ms() + 999) / 1000;
  const bool tls12 = protocols_ & WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
  const bool tls13 = protocols_ & WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  // The lowest and highest version are combined in one value. TLS 1.2 alone gives 1.2 to 1.2, 1.3
  // alone gives 1.3 to 1.3, and both give 1.2 to 1.3.
  const long tls_versions = static_cast<long>(tls12 ? CURL_SSLVERSION_TLSv1_2 : CURL_SSLVERSION_TLSv1_3) |
                            static_cast<long>(tls13 ? CURL_SSLVERSION_MAX_TLSv1_3 : CURL_SSLVERSION_MAX_TLSv1_2);

  // After the first failure the remaining options are skipped and Send gives up before any
  // traffic. libcurl copies the strings set here, so url may be a local, but not the header list,
  // which is therefore a member.
  const auto set = [&ok, easy](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_CUSTOMREQUEST, verb_ == "POST" ? nullptr : verb_.c_str());
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size));
  set(CURLOPT_READFUNCTION, &HttpRequestCallbacks::Read);
  set(CURLOPT_READDATA, static_cast<void*>(this));
  set(CURLOPT_SEEKFUNCTION, &HttpRequestCallbacks::Seek);
  set(CURLOPT_SEEKDATA, static_cast<void*>(this));
  set(CURLOPT_HTTPHEADER, request_headers_->lines);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_USERAGENT, session.agent().c_str());
  set(CURLOPT_PROXY, session.proxy().c_str());  // empty: no proxy, whatever the environment says
  set(CURLOPT_PROTOCOLS_STR, kWebProtocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, kWebProtocols);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(session.connect_ms()));
  // Together the two options end an exchange that stays below one byte per second for
  // stall_seconds.
  if (stall_seconds > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, stall_seconds);
  }
  set(CURLOPT_SSLVERSION, tls_versions);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 0L);  // the name is checked with the chain, where it may be tolerated
  set(CURLOPT_SSL_CTX_FUNCTION, &HttpRequestCallbacks::SslContext);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
  set(CURLOPT_HEADERFUNCTION, &HttpRequestCallbacks::Header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &HttpRequestCallbacks::Body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &HttpRequestCallbacks::Progress);
  set(CURLOPT_RESOLVER_START_FUNCTION, &HttpRequestCallbacks::ResolverStart);
  set(CURLOPT_RESOLVER_START_DATA, static_cast<void*>(this));
  set(CURLOPT_OPENSOCKETFUNCTION, &HttpRequestCallbacks::OpenSocket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
  set(CURLOPT_PREREQFUNCTION, &HttpRequestCallbacks::Prerequest);
  set(CURLOPT_PREREQDATA, static_cast<void*>(this));
  for (const auto& row : kSchemeRows) {
    // If no row matches the chosen scheme, no proxy credentials are set.
    if (row.scheme != proxy_scheme_) continue;
    set(CURLOPT_PROXYAUTH, row.curl_auth);
    set(CURLOPT_PROXYUSERNAME, proxy_user_.c_str());
    set(CURLOPT_PROXYPASSWORD, proxy_password_.c_str());
  }
  return ok;
}

bool HttpRequest::Send(const std::string& headers, const BodySource& body) {
  // Only the pointer is kept, for Read and Seek, so the body source must stay alive until Send
  // returns. The resets that follow clear what an earlier Send left, so that a request can be sent
  // again.
  upload_ = &body;
  upload_offset_ = 0;
  upload_error_ = ERROR_SUCCESS;
  answer_headers_.clear();
  status_code_ = 0;
  status_text_.clear();
  body_.clear();
  body_read_ = 0;
  body_cut_ = false;
  socket_opened_ = false;
  secure_failure_ = 0;
  if (!Prepare(headers, body)) {
    SetLastError(ERROR_WINHTTP_INTERNAL_ERROR);
    return false;
  }
  CURL* easy = connection_.easy();
  static_assert(kCurlErrorSize == CURL_ERROR_SIZE);
  curl_error_[0] = '\0';
  failure_text_.clear();
  // This has to follow Prepare, whose reset would drop it again.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, curl_error_);
  const CURLcode result = curl_easy_perform(easy);
  // True means that an answer came, not that the server agreed: a 404 also returns true, and the
  // caller has to look at the status code.
  if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && body_cut_)) return true;

  // A proxy that refused to open a tunnel: its answer is the answer.
  long tunnel_status = 0;
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnel_status);
  // The proxy's answer to CONNECT passes through OnHeaderLine as well. Equal codes show that it
  // was the last head received, so the status and headers kept are the proxy's.
  if (tunnel_status >= 300 && tunnel_status == status_code_) return true;
  // A proxy that wants credentials may answer 407 and reset the connection
  // while the body still goes out: the reset must not hide its answer.
  if (status_code_ == kProxyAuthenticationRequired && (result == CURLE_SEND_ERROR || result == CURLE_RECV_ERROR)) {
    return true;
  }

  // The system's reason where the connection failed, else libcurl's text.
  long os_error = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error);
  // This must be done before the handle is used again, as the system error and the buffer belong
  // to the exchange just ended.
  failure_text_ = os_error != 0 ? std::string(::strerror(static_cast<int>(os_error)))
                  : curl_error_[0] != '\0' ? std::string(curl_error_)
                                           : std::string(curl_easy_strerror(result));
  SetLastError(upload_error_ ? upload_error_ : ErrorOfResult(result));
  return false;
}

unsigned HttpRequest::ErrorOfResult(int code) {
  unsigned error = ERROR_WINHTTP_INTERNAL_ERROR;
  for (const auto& row : kResultRows) {
    if (row.result == code) error = row.error;
  }
  // libcurl refuses an answer header over its limit as out of memory; once
  // the status line has come, that is what it means.
  if (code == CURLE_OUT_OF_MEMORY && status_code_ != 0) error = ERROR_WINHTTP_HEADER_SIZE_OVERFLOW;
  if (error == ERROR_WINHTTP_SECURE_FAILURE) {
    // Without recorded chain flags the handshake failed for some other reason, which is reported
    // as a channel error. The callback gets a pointer to this local, valid only during the call.
    const uint32_t failure = secure_failure_ ? secure_failure_ : WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR;
    Notify(WINHTTP_CALLBACK_STATUS_SECURE_FAILURE, &failure, sizeof failure);
  }
  return error;
}

void HttpRequest::Notify(uint32_t status, const void* info, uint32_t length) {
  // The callback runs synchronously within Send, so a slow one holds up the transfer.
  if (callback_ && (callback_mask_ & status)) callback_(this, context_, status, info, length);
}

void HttpRequest::NotifyText(uint32_t status, const std::string& text) {
  // The length leaves out the terminating null, and the text is valid only during the callback.
  Notify(status, text.c_str(), static_cast<uint32_t>(text.size()));
}

std::string HttpRequest::TargetHost() const {
  const std::string& proxy = connection_.session().proxy();
  // With a proxy it is the proxy's name that gets looked up, so that is the name to report.
  if (!proxy.empty()) return UrlPart(proxy, CURLUPART_HOST);
  char* url = nullptr;
  curl_easy_getinfo(connection_.easy(), CURLINFO_EFFECTIVE_URL, &url);
  return UrlPart(url ? url : "", CURLUPART_HOST);
}

void HttpRequest::OnHeaderLine(const char* data, size_t length) {
  std::string line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // One Send can bring several heads, from redirects, authentication rounds or a proxy tunnel.
  // Clearing at each status line keeps the headers and body of an earlier answer out of the final
  // one.
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new head: the answer is the last one.
    answer_headers_.clear();
    body_.clear();
    ParseStatusLine(line, &status_code_, &status_text_);
    return;
  }
  if (!line.empty()) {
    answer_headers_.push_back(line);
    return;
  }
  // Only the blank line that ends a head gets here, so all headers are in and Location can be
  // found wherever it stood.
  std::string location;
  for (int redirect : kRedirectStatuses) {
    if (status_code_ == redirect && QueryHeader("Location", &location)) {
      char* url = nullptr;
      curl_easy_getinfo(connection_.easy(), CURLINFO_EFFECTIVE_URL, &url);
      NotifyText(WINHTTP_CALLBACK_STATUS_REDIRECT, ResolveLocation(url ? url : "", location));
    }
  }
}

bool HttpRequest::QueryHeader(const std::string& name, std::string* value) const {
  // The search runs from the end, so of a repeated header the last one wins. When nothing matches,
  // value is left untouched.
  for (auto line = answer_headers_.rbegin(); line != answer_headers_.rend(); ++line) {
    if (IsHeader(*line, name)) {
      *value = HeaderValue(*line);
      return true;
    }
  }
  SetLastError(ERROR_WINHTTP_HEADER_NOT_FOUND);
  return false;
}

bool HttpRequest::QueryProxyAuthSchemes(uint32_t* supported) const {
  std::vector<std::string> challenges;
  for (const auto& line : answer_headers_) {
    if (IsHeader(line, "Proxy-Authenticate")) challenges.push_back(HeaderValue(line));
  }
  *supported = AuthSchemesOfChallenges(challenges);
  // A proxy that offers only unknown schemes is reported like one that sent no challenge. The
  // output has been set to 0 in both cases.
  if (*supported) return true;
  SetLastError(ERROR_WINHTTP_HEADER_NOT_FOUND);
  return false;
}

void HttpRequest::ReadData(void* buffer, size_t size, size_t* read) {
  // The cap keeps body_read_ from passing the body's size, so the subtraction cannot wrap. A body
  // of 10 bytes read in pieces of 4 gives 4, 4, 2 and then 0, which marks the end.
  const size_t count = std::min(size, body_.size() - body_read_);
  body_.copy(static_cast<char*>(buffer), count, body_read_);
  body_read_ += count;
  *read = count;
}

}  // namespace platform
