// The TCP line client: connection over each resolved address, whole sends,
// buffered line reads and reply joining.
#include "common/lib/gsocket.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/base/tracer.h"
#include "common/cache/cachehost.h"
#include "common/funcs/funcframe.h"
#include "common/funcs/funcshost.h"
#include "platform/clock.h"
#include "platform/lasterror.h"
#include "platform/resolver.h"
#include "platform/tcpsocket.h"
#include "platform/winerror.h"

namespace {

constexpr size_t kGSocketFirstCapacity = 1024;
// The buffer grows when fewer bytes than this are free.
constexpr size_t kGSocketMinFree = 17;
// The size to which a buffer that receives full pieces grows.
constexpr size_t kGSocketStreamCapacity = 64 * 1024;
// The longest trace of a sent text.
constexpr int kGSocketTracedBytes = 256;

}  // namespace

GSocket::GSocket(const GStr& host, int port, int timeout, platform::Resolver* resolver)
    : host_(host),
      port_(port),
      timeout_(timeout),
      resolver_(resolver ? resolver : &platform::SystemResolver()),
      buffer_(new char[kGSocketFirstCapacity]()),
      capacity_(kGSocketFirstCapacity),
      io_timeout_ms_(static_cast<int>(kDefaultSMTPTimeout) * 1000) {
  GFuncsHost* engine = GFuncsHost::Get();
  if (engine && !engine->InitWinsock()) {
    FuncError('S', 22).Param("winfunc", "socket initialization").Param("description", "ws2_32.dll not available").Raise();
  }
}

GSocket::~GSocket() { Close(); }

bool GSocket::Connect(const char* host, int port, int timeout) {
  GTraceScope trace(ThreadTracer(), "GSocket::Connect");
  Close();
  if (host) host_ = host;
  if (port > 0) port_ = port;
  if (timeout > 0) timeout_ = timeout;
  std::vector<platform::SocketAddress> addresses;
  unsigned error = resolver_->GetAddrInfo(host_.view(), true, &addresses);
  if (error != 0) {
    trace.Printf("Resolving hostname '%s'", host_.c_str());
    addresses.clear();
    error = resolver_->GetAddrInfo(host_.view(), false, &addresses);
    if (error != 0) {
      platform::SetLastError(error);
      return false;
    }
  }
  for (const platform::SocketAddress& address : addresses) {
    std::string text;
    platform::AddressToString(address, &text);
    trace.Printf("Connecting to %s", text.c_str());
    socket_ = platform::TcpSocket::Connect(address, port_, timeout_ * 1000);
    if (socket_) {
      trace.Printf("Connected!");
      start_ = used_ = 0;
      buffer_[0] = 0;
      return true;
    }
    trace.Printf("Timeout!");
  }
  return false;
}

void GSocket::Attach(std::unique_ptr<platform::TcpSocket> socket) {
  Close();
  socket_ = std::move(socket);
  start_ = used_ = 0;
  buffer_[0] = 0;
}

bool GSocket::Send(std::string_view text) {
  GTraceScope trace(ThreadTracer(), "GSocket::Send", "buf='%.*s'",
                    static_cast<int>(std::min<size_t>(text.size(), kGSocketTracedBytes)), text.data());
  if (!socket_) {
    platform::SetLastError(platform::WSAEBADF);
    return false;
  }
  const bool sent = socket_->SendAll(text.data(), text.size(), io_timeout_ms_);
  trace.Printf("Sent %s of %zu bytes", sent ? "all" : "not all", text.size());
  return sent;
}

long GSocket::ReceiveMore(int64_t deadline_ms) {
  if (start_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + start_, used_ - start_);
    used_ -= start_;
    start_ = 0;
  }
  // A receive that filled half the room it had or more means the peer
  // sends in large pieces: the buffer then doubles too (up to
  // kGSocketStreamCapacity), so that a stream is read in large pieces
  // rather than a kilobyte a call.
  if (capacity_ - used_ < kGSocketMinFree || (filled_ && capacity_ < kGSocketStreamCapacity)) {
    std::unique_ptr<char[]> grown(new char[capacity_ * 2]);
    std::memcpy(grown.get(), buffer_.get(), used_);
    buffer_ = std::move(grown);
    capacity_ *= 2;
  }
  // The unread bytes stay a text whatever the receive brings, an end of
  // the stream included.
  buffer_[used_] = 0;
  GTraceScope trace(ThreadTracer(), "GSocket::Receive");
  trace.Printf("Trying to read max %zu bytes from socket", capacity_ - used_ - 1);
  // Past the deadline the receive still takes what has already arrived.
  const int64_t left_ms = std::clamp<int64_t>(deadline_ms - platform::clock_ms(), 0, INT32_MAX);
  const long got = socket_->Receive(buffer_.get() + used_, capacity_ - used_ - 1, static_cast<int>(left_ms));
  trace.Printf("Recv returned %ld", got);
  if (got <= 0) return got;
  filled_ = static_cast<size_t>(got) * 2 >= capacity_ - used_ - 1;
  used_ += static_cast<size_t>(got);
  buffer_[used_] = 0;
  return got;
}

const char* GSocket::GetLine() { return ReadLine(platform::clock_ms() + io_timeout_ms_); }

const char* GSocket::ReadLine(int64_t deadline_ms) {
  GTraceScope trace(ThreadTracer(), "GSocket::GetLine");
  if (!socket_) return nullptr;
  size_t scanned = start_;
  for (;;) {
    char* begin = buffer_.get() + start_;
    if (const void* found = std::memchr(buffer_.get() + scanned, '\n', used_ - scanned)) {
      char* end = static_cast<char*>(const_cast<void*>(found));
      const size_t next = static_cast<size_t>(end - buffer_.get()) + 1;
      if (end > begin && end[-1] == '\r') --end;
      *end = 0;
      line_ = begin;
      start_ = next;
      if (start_ == used_) start_ = used_ = 0;
      return line_.c_str();
    }
    if (used_ - start_ > kMaxReplyBytes) {
      // A line this long is no reply: the peer floods.
      trace.Printf("Line longer than %zu bytes", kMaxReplyBytes);
      Close();
      platform::SetLastError(platform::WSAEMSGSIZE);
      return nullptr;
    }
    scanned = used_ - start_;
    const long got = ReceiveMore(deadline_ms);
    if (got > 0) continue;  // ReceiveMore moved the unread bytes to the front
    const unsigned error = platform::GetLastError();
    Close();
    platform::SetLastError(error);
    // Only a peer that ended its sending has sent its last line whole; after
    // a failure or a time-out the bytes of the line are a fragment.
    if (got < 0 || used_ == start_) {
      start_ = used_ = 0;
      return nullptr;
    }
    line_ = buffer_.get() + start_;
    start_ = used_ = 0;
    return line_.c_str();
  }
}

GStr GSocket::GetResponse() {
  GTraceScope trace(ThreadTracer(), "GSocket::GetResponse");
  // One deadline for all lines: a peer that drips its reply ends with it.
  const int64_t deadline_ms = platform::clock_ms() + io_timeout_ms_;
  GStr reply;
  const char* line;
  while ((line = ReadLine(deadline_ms)) != nullptr && *line) {
    trace.Printf("Read: %s", line);
    if (reply.GetLength() + std::strlen(line) + 1 > kMaxReplyBytes) {
      trace.Printf("Reply longer than %zu bytes", kMaxReplyBytes);
      Close();
      platform::SetLastError(platform::WSAEMSGSIZE);
      return GStr();
    }
    if (!reply.IsEmpty()) reply += '\n';
    reply += line;
    const char* after = line;
    while (*after >= '0' && *after <= '9') ++after;
    if (*after != '-') return reply;
  }
  // The connection ended inside a multi-line reply: it never finished.
  return GStr();
}

void GSocket::Close() {
  if (!socket_) return;
  socket_->Shutdown();
  socket_.reset();
}

void GSocket::ShutdownSend() {
  if (socket_) socket_->ShutdownSend();
}

GStr GSocket::LastErrorText() { return GStr::Printf("unknown error code %u", platform::GetLastError()); }
