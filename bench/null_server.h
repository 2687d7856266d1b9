// The web server the request benchmarks hand their requests to through
// ProcessRequest: a GET of a path and query, a client that stays connected,
// body bytes counted and kept (asynchronous writes completed on its worker
// thread, as a web server's I/O thread does), so that a row can check the
// body of each request it timed.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/isapi.h"
#include "tests/tools/io_completion.h"
#include "tests/tools/serial_worker.h"
#include "tests/tools/server_variables.h"

namespace bench_support {

class NullServer {
 public:
  NullServer(const char* path, const char* query) {
    block_.cbSize = sizeof block_;
    block_.ConnID = this;
    block_.lpszMethod = "GET";
    block_.lpszPathInfo = path;
    block_.lpszQueryString = query;
    block_.lpszContentType = "";
    block_.GetServerVariable = GetVariable;
    block_.WriteClient = WriteClient;
    block_.ServerSupportFunction = Support;
  }
  NullServer(const NullServer&) = delete;
  NullServer& operator=(const NullServer&) = delete;

  // The control block of the next request; forgets the body written so far.
  platform::EXTENSION_CONTROL_BLOCK* Block() {
    block_.ConnID = this;
    std::lock_guard<std::mutex> hold(body_lock_);
    body_.clear();
    written_ = 0;
    return &block_;
  }
  // Waits up to two seconds until the request's body has length bytes
  // (its last asynchronous writes may still be completing), asleep so that
  // the wait adds no CPU time; whether it has.
  bool BodyHasLength(size_t length) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (written_.load() < length && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return written_.load() == length;
  }
  // The length of the request's body once no write has come for 50 ms (for
  // an untimed first request, whose length the timed ones must repeat).
  size_t SettledLength() const {
    size_t length = written_.load();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (written_.load() == length) return length;
      length = written_.load();
    }
  }
  // The body the last request wrote.
  std::string Body() const {
    std::lock_guard<std::mutex> hold(body_lock_);
    return body_;
  }

 private:
  static NullServer* Of(platform::HCONN connection) { return static_cast<NullServer*>(connection); }
  static bool GetVariable(platform::HCONN connection, const char* name, void* buffer, uint32_t* size) {
    return testing_support::AnswerServerVariable(Of(connection)->variables_, name, buffer, size);
  }
  static bool WriteClient(platform::HCONN connection, const void* data, uint32_t* size, uint32_t flags) {
    NullServer* server = Of(connection);
    {
      std::lock_guard<std::mutex> hold(server->body_lock_);
      server->body_.append(static_cast<const char*>(data), *size);
    }
    server->written_ += *size;
    if (flags & platform::HSE_IO_ASYNC) {
      server->worker_.Post([server, bytes = *size] { server->completion_.Report(&server->block_, bytes, 0); });
    }
    return true;
  }
  static bool Support(platform::HCONN connection, uint32_t request, void* buffer, uint32_t*, uint32_t* data_type) {
    return Of(connection)->completion_.AnswerConnected(request, buffer, data_type);
  }

  platform::EXTENSION_CONTROL_BLOCK block_{};
  std::map<std::string, std::string> variables_{{"REMOTE_ADDR", "127.0.0.1"}, {"ALL_RAW", ""}};
  mutable std::mutex body_lock_;  // guards body_
  std::string body_;
  std::atomic<size_t> written_{0};
  testing_support::IoCompletion completion_;
  testing_support::SerialWorker worker_;  // last: ends first
};

}  // namespace bench_support
