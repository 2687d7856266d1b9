// The loopback HTTP front: request parsing, the control block's callbacks
// over the socket and the completion worker of asynchronous writes.
#include "tests/tools/ecb_httpd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

#include "platform/lasterror.h"
#include "tests/tools/serial_worker.h"
#include "tests/tools/io_completion.h"
#include "tests/tools/server_variables.h"
#include "platform/winerror.h"

namespace testing_support {

namespace {

// The longest request head read.
constexpr size_t kMaxHead = 65536;

// Sends all bytes; false with the Windows error of the failure.
bool SendAll(int socket, const char* bytes, size_t length, unsigned* error) {
  while (length > 0) {
    // send may take only part of the bytes, so the loop advances until none are left. MSG_NOSIGNAL
    // turns a write to a closed peer into EPIPE; without it SIGPIPE would by default end the whole
    // test process.
    const ssize_t sent = ::send(socket, bytes, length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      // A peer gone is a reset connection, as Windows sockets report it.
      *error = sent < 0 && errno != EPIPE ? platform::SocketErrorOfErrno(errno) : platform::WSAECONNRESET;
      return false;
    }
    bytes += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

// One connection and its request, found by the callbacks through ConnID.
struct Connection {
  int socket = -1;
  int read_timeout_ms = 0;
  platform::EXTENSION_CONTROL_BLOCK block{};
  std::string method, target, path, query, protocol, raw_headers, content_type, body_start;
  std::map<std::string, std::string> variables;
  uint64_t body_left = 0;  // body bytes not yet read from the socket
  IoCompletion completion;

  // Sends the asynchronous writes and reports their completions; made for
  // the request and ended (its writes done) before the connection closes.
  std::unique_ptr<SerialWorker> worker;
};

// Serve stores the address of its local Connection in ConnID, so the pointer holds only until
// Serve returns.
Connection* Of(platform::HCONN connection) { return static_cast<Connection*>(connection); }

// The sizes count the terminator: HTTPS, whose value is "off", needs 4 bytes, and a smaller *size
// fails with 4 put into it.
bool GetVariable(platform::HCONN connection, const char* name, void* buffer, uint32_t* size) {
  return AnswerServerVariable(Of(connection)->variables, name, buffer, size);
}

// An asynchronous write returns true as soon as it is queued; a failure to send then shows only in
// the completion report, made on the worker's thread. A synchronous one returns when all is sent,
// or sets the last error.
bool WriteClient(platform::HCONN connection, const void* buffer, uint32_t* size, uint32_t flags) {
  Connection* c = Of(connection);
  const char* bytes = static_cast<const char*>(buffer);
  if (flags & platform::HSE_IO_ASYNC) {
    // The bytes are copied, so the caller may reuse its buffer once this returns. The bare pointer
    // c holds because Serve ends the worker before the Connection goes.
    c->worker->Post([c, copy = std::string(bytes, *size)] {
      unsigned error = 0;
      const bool sent = SendAll(c->socket, copy.data(), copy.size(), &error);
      const uint32_t written = sent ? static_cast<uint32_t>(copy.size()) : 0;
      c->completion.Report(&c->block, written, error);
    });
    return true;
  }
  unsigned error = 0;
  if (SendAll(c->socket, bytes, *size, &error)) return true;
  platform::SetLastError(error);
  return false;
}

// Makes at most one recv, so a call may give fewer bytes than asked and the caller has to repeat
// it. Success with *size 0 also stands for a client that closed its side before the body was
// complete.
bool ReadClient(platform::HCONN connection, void* buffer, uint32_t* size) {
  Connection* c = Of(connection);
  const size_t room = static_cast<size_t>(std::min<uint64_t>(*size, c->body_left));
  // At the end of the body poll would wait for bytes that were not announced and end in a timeout.
  if (room == 0) {
    *size = 0;
    return true;
  }
  pollfd ready{c->socket, POLLIN, 0};
  const int polled = ::poll(&ready, 1, c->read_timeout_ms);
  if (polled == 0) {
    platform::SetLastError(platform::WSAETIMEDOUT);
    return false;
  }
  const ssize_t got = polled < 0 ? -1 : ::recv(c->socket, buffer, room, 0);
  if (got < 0) {
    platform::SetLastError(platform::SocketErrorOfErrno(errno));
    return false;
  }
  c->body_left -= static_cast<uint64_t>(got);
  *size = static_cast<uint32_t>(got);
  return true;
}

bool Support(platform::HCONN connection, uint32_t request, void* buffer, uint32_t*, uint32_t* data_type) {
  Connection* c = Of(connection);
  switch (request) {
    case platform::HSE_REQ_IO_COMPLETION:
      // For this request buffer is the routine itself, not a pointer to data, and data_type is its
      // context.
      c->completion.Take(request, buffer, data_type);
      return true;
    case platform::HSE_REQ_SEND_RESPONSE_HEADER_EX: {
      const auto* info = static_cast<const platform::HSE_SEND_HEADER_EX_INFO*>(buffer);
      std::string head = c->protocol + " " + std::string(info->pszStatus, info->cchStatus) + "\r\n";
      // The header text is expected to end with its blank line. Dropping the last CRLF lets one
      // more header follow: "A: b\r\n\r\n" becomes "A: b\r\n", then come "Connection: close" and
      // the new blank line.
      std::string headers(info->pszHeader, info->cchHeader);
      // The server closes the connection after each request.
      if (headers.size() >= 2 && headers.compare(headers.size() - 2, 2, "\r\n") == 0) headers.resize(headers.size() - 2);
      head += headers + "Connection: close\r\n\r\n";
      unsigned error = 0;
      if (SendAll(c->socket, head.data(), head.size(), &error)) return true;
      platform::SetLastError(error);
      return false;
    }
    case platform::HSE_REQ_IS_CONNECTED: {
      // The timeout of 0 looks without waiting. POLLRDHUP also shows a client that closed just its
      // sending side, which counts as gone here.
      pollfd state{c->socket, POLLRDHUP, 0};
      const bool gone = ::poll(&state, 1, 0) > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR));
      *static_cast<platform::ExtensionBool*>(buffer) = gone ? 0 : 1;
      return true;
    }
    default:
      return true;
  }
}

// Reads the request head; false when the client sent none.
bool ReadHead(Connection& c) {
  std::string data;
  char piece[4096];
  size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return false;
    const ssize_t got = ::recv(c.socket, piece, sizeof piece, 0);
    if (got <= 0) return false;
    data.append(piece, static_cast<size_t>(got));
  }
  const size_t line_end = data.find("\r\n");
  const std::string line = data.substr(0, line_end);
  const size_t first = line.find(' ');
  const size_t second = line.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return false;
  c.method = line.substr(0, first);
  c.target = line.substr(first + 1, second - first - 1);
  c.protocol = line.substr(second + 1);
  const size_t question = c.target.find('?');
  c.path = c.target.substr(0, question);
  c.query = question == std::string::npos ? "" : c.target.substr(question + 1);
  // Keeps the CRLF of the last header line but not the blank line, so the loop below finds an end
  // for each line. Without headers end equals line_end and the result is empty.
  c.raw_headers = data.substr(line_end + 2, end + 2 - line_end - 2);
  c.body_start = data.substr(end + 4);
  uint64_t length = 0;
  bool known = false;
  for (size_t at = 0; at < c.raw_headers.size();) {
    const size_t next = c.raw_headers.find("\r\n", at);
    const std::string header = c.raw_headers.substr(at, next - at);
    at = next + 2;
    const size_t colon = header.find(':');
    if (colon == std::string::npos) continue;
    std::string name = header.substr(0, colon);
    for (char& ch : name) ch = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    const std::string value = header.substr(header.find_first_not_of(" \t", colon + 1));
    if (name == "content-length") {
      length = std::stoull(value);
      known = true;
    }
    if (name == "content-type") c.content_type = value;
  }
  // Bytes past the stated length are dropped, and without a Content-Length the body counts as
  // empty. With a length of 10 and 4 bytes read along with the head, body_start keeps 4 and
  // body_left becomes 6.
  if (c.body_start.size() > length) c.body_start.resize(static_cast<size_t>(length));
  c.body_left = length - c.body_start.size();
  c.block.cbTotalBytes = known ? static_cast<uint32_t>(length) : 0;
  return true;
}

}  // namespace

// The port is left at 0, so the system picks a free one and getsockname reads it back. The thread
// starts last, when listener_ and port_ are set.
EcbHttpd::EcbHttpd(Handler handler, int read_timeout_ms)
    : handler_(std::move(handler)), read_timeout_ms_(read_timeout_ms) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("ecb_httpd: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// The shutdown wakes a blocked accept, which ends AcceptLoop. Joining that thread first means that
// no connection is added afterwards and that the descriptor is closed only when the loop no longer
// uses it. Serve does not take lock_, so holding it during the joins cannot block them.
EcbHttpd::~EcbHttpd() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  std::lock_guard<std::mutex> hold(lock_);
  for (std::thread& connection : connections_) connection.join();
}

std::string EcbHttpd::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void EcbHttpd::AcceptLoop() {
  while (!stopping_) {
    const int socket = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) {
      // A client that gave up before it was accepted does not stop the server; other errors, such
      // as the one the destructor's shutdown causes, end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    connections_.emplace_back([this, socket] { Serve(socket); });
  }
}

// The block points into the strings of c, so these must not change once it is filled, and the
// handler must not keep the block after it returns.
void EcbHttpd::Serve(int socket) {
  Connection c;
  c.socket = socket;
  c.read_timeout_ms = read_timeout_ms_;
  if (ReadHead(c)) {
    c.variables = {{"SERVER_PROTOCOL", c.protocol}, {"ALL_RAW", c.raw_headers}, {"REMOTE_ADDR", "127.0.0.1"},
                   {"HTTPS", "off"},       {"REQUEST_METHOD", c.method}};
    platform::EXTENSION_CONTROL_BLOCK& block = c.block;
    block.cbSize = sizeof block;
    block.ConnID = &c;
    block.lpszMethod = c.method.c_str();
    block.lpszQueryString = c.query.c_str();
    block.lpszPathInfo = c.path.c_str();
    block.lpszPathTranslated = "";
    block.cbAvailable = static_cast<uint32_t>(c.body_start.size());
    block.lpbData = reinterpret_cast<const uint8_t*>(c.body_start.data());
    block.lpszContentType = c.content_type.c_str();
    block.GetServerVariable = &GetVariable;
    block.WriteClient = &WriteClient;
    block.ReadClient = &ReadClient;
    block.ServerSupportFunction = &Support;
    c.worker = std::make_unique<SerialWorker>();
    handler_(&block);
    // Runs the writes still queued and joins the worker. This must come before the socket is
    // closed and c is destroyed, since the queued tasks use both.
    c.worker.reset();
    // Counted after the last write, so a client can hold the full answer shortly before Served()
    // rises.
    ++served_;
  }
  ::shutdown(socket, SHUT_WR);
  ::close(socket);
}

}  // namespace testing_support
