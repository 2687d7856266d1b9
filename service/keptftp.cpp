// The kept FTP connection of a section.
#include "service/keptftp.h"

#include <utility>

// Tests the held connection from cheapest to dearest, so the NOOP round trip comes last and only
// after 5 s unused. A failed test destroys the connection, and with it the object behind every
// pointer returned earlier.
Ftp* KeptFtp::Reuse(int64_t now_ms) {
  if (!connection_) return nullptr;
  const int64_t unused_ms = now_ms - last_used_ms_;
  if (unused_ms >= kIdleCloseMs || connection_->IsLost() || !connection_->IsAlive() ||
      (unused_ms >= kCheckAfterIdleMs && !connection_->CheckConnection())) {
    connection_.reset();
    return nullptr;
  }
  last_used_ms_ = now_ms;
  return connection_.get();
}

Ftp* KeptFtp::Keep(std::unique_ptr<Ftp> connection, int64_t now_ms) {
  connection_ = std::move(connection);
  last_used_ms_ = now_ms;
  return connection_.get();
}

bool KeptFtp::MayStay(int64_t now_ms) const {
  return connection_ && connection_->IsConnected() && !connection_->IsLost() &&
         now_ms - last_used_ms_ < kIdleCloseMs;
}
