// A section's FTP connection kept between files and passes of the main
// loop, so that a run of files pays for one connection and logon: checked
// before each use without a round trip, asked NOOP only after it was left
// unused for a while, closed after it failed or when it idles.
#pragma once

#include <cstdint>
#include <memory>

#include "service/ftp.h"

class KeptFtp {
 public:
  // Left unused this long, the connection is closed: long enough for the
  // files of a burst and the downloads after a listing, short enough that
  // an idle section holds no session on the server (servers drop idle
  // control connections on their own, typically after a few minutes).
  static constexpr int64_t kIdleCloseMs = 30000;
  // Left unused this long, the connection is asked NOOP before its next
  // use, so that a server that dropped it silently is found before a file
  // is sent on it.
  static constexpr int64_t kCheckAfterIdleMs = 5000;

  // The kept connection when it is still good at now_ms (open, not lost,
  // not closed by the server, not unused for kIdleCloseMs, answering NOOP
  // when it was unused for kCheckAfterIdleMs), counted as used; else null,
  // the connection closed.
  Ftp* Reuse(int64_t now_ms);
  // Keeps a new connection, used at now_ms; returns it.
  Ftp* Keep(std::unique_ptr<Ftp> connection, int64_t now_ms);
  // Whether a connection is held.
  bool IsOpen() const { return connection_ != nullptr; }
  // Whether the held connection may stay at now_ms when the section is due
  // again soon: not lost and not unused for kIdleCloseMs.
  bool MayStay(int64_t now_ms) const;
  void Close() { connection_.reset(); }

 private:
  std::unique_ptr<Ftp> connection_;
  int64_t last_used_ms_ = 0;
};
