// GSocket: a small blocking TCP client for line protocols with numeric
// replies (the mail built-in's dialogue). It resolves and connects with a
// time-out, sends whole texts, and reads lines ended by CR LF or LF,
// joining the lines of a multi-line reply ("250-..." up to "250 ...").
// A line, and a whole reply, must arrive within the client's I/O time-out
// however the peer spreads its bytes; a send waits at most that time for
// room; a line or reply longer than kMaxReplyBytes ends the connection. So
// a peer that stalls, drips or floods never holds the caller or its memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/base/gstr.h"

namespace platform {
class Resolver;
class TcpSocket;
}  // namespace platform

// The longest line, and the longest joined reply, the client accepts.
inline constexpr size_t kMaxReplyBytes = 64 * 1024;

// One client, used by one thread at a time; each step is traced.
class GSocket {
 public:
  // Stores the server and the seconds a connection attempt may take; no
  // connection yet. Names are looked up through resolver (the system's
  // when null). Raises S022 when the engine cannot use sockets.
  GSocket(const GStr& host, int port, int timeout, platform::Resolver* resolver = nullptr);
  // Closes an open connection as Close does.
  ~GSocket();

  GSocket(const GSocket&) = delete;
  GSocket& operator=(const GSocket&) = delete;

  // Connects, first closing any open connection; a null host, a port of 0
  // or less and a time-out of 0 or less keep the stored values. The host
  // is read as an address, else looked up as a name; each address is tried
  // in turn until one accepts. False with the reason in the last error.
  bool Connect(const char* host, int port, int timeout);
  // Takes over a connection made elsewhere (one end of a socket pair).
  void Attach(std::unique_ptr<platform::TcpSocket> socket);

  // The seconds a line (GetLine), a whole reply (GetResponse) and each
  // wait for room to send may last.
  void SetIoTimeout(int seconds) { io_timeout_ms_ = seconds * 1000; }

  // Sends all of text; false (the last error set) when it could not.
  bool Send(std::string_view text);

  // The next line without its line end (a NUL byte ends its text early),
  // valid until the next call; null once the connection is closed or
  // failed, or when the line did not come whole within the I/O time-out.
  // When the peer ends its sending after a last line without line end,
  // that line is returned once before; after a failure or time-out a
  // partial line is dropped.
  const char* GetLine();
  // One whole reply: its lines joined with line feeds; empty when none
  // came, or when the connection ended, or the I/O time-out (counted from
  // the call) passed, before a multi-line reply's last line (the
  // connection then is closed).
  GStr GetResponse();

  // Ends both directions and closes the connection, if one is open.
  void Close();
  // Ends the sending direction only; replies can still be read.
  void ShutdownSend();
  // The text of the thread's last socket error.
  static GStr LastErrorText();

 private:
  // GetLine with the line due by deadline_ms (an instant of
  // platform::clock_ms).
  const char* ReadLine(int64_t deadline_ms);
  // Receives more bytes into the buffer: their count, 0 when the peer
  // ended its sending, -1 (the last error set) when receiving failed or
  // nothing came before deadline_ms.
  long ReceiveMore(int64_t deadline_ms);

  GStr host_;
  int port_;
  int timeout_;
  platform::Resolver* resolver_;
  std::unique_ptr<platform::TcpSocket> socket_;
  GStr line_;
  // Received bytes not yet returned: buffer_[start_, used_), NUL after.
  std::unique_ptr<char[]> buffer_;
  size_t start_ = 0;
  size_t used_ = 0;
  size_t capacity_ = 0;
  // Whether the last receive filled half the room it was given or more.
  bool filled_ = false;
  int io_timeout_ms_;
};
