// EcbHttpd: a small real HTTP front for tests. It listens on 127.0.0.1,
// reads one request per connection and hands it to a handler as an
// extension control block: SERVER_PROTOCOL from the request line, ALL_RAW
// from the header lines, ReadClient and WriteClient on the socket, the
// response headers of HSE_REQ_SEND_RESPONSE_HEADER_EX written as a status
// line, and asynchronous writes sent and completed in order on a worker
// thread that ends before the connection closes.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/isapi.h"

namespace testing_support {

class EcbHttpd {
 public:
  // Called on the connection's thread; the request is over when it
  // returns (and its asynchronous writes have completed).
  using Handler = std::function<void(platform::EXTENSION_CONTROL_BLOCK*)>;

  // read_timeout_ms: how long ReadClient waits for body bytes before it
  // fails with 10060.
  explicit EcbHttpd(Handler handler, int read_timeout_ms = 1000);
  ~EcbHttpd();
  EcbHttpd(const EcbHttpd&) = delete;
  EcbHttpd& operator=(const EcbHttpd&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" and the path.
  std::string Url(const std::string& path) const;
  // Requests served to their end.
  int Served() const { return served_.load(); }

 private:
  void AcceptLoop();
  void Serve(int socket);

  Handler handler_;
  int read_timeout_ms_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> served_{0};
  std::thread acceptor_;
  std::mutex lock_;  // guards connections_
  std::vector<std::thread> connections_;
};

}  // namespace testing_support
