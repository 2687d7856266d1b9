// The response output under its concurrency: the page's thread writes and
// flushes while the server's completion thread sends the next pieces of
// the same body. Requests on several threads at once, each answered in
// chunks of random sizes with random pauses, some compressed; every body
// must arrive whole and in order, framed as chunks that decode. Pages
// served the way users ask for them do the same with many small writes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/host/global.h"
#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"
#include "tests/request/ecb_host.h"
#include "tests/request/served_app.h"
#include "tests/tools/io_completion.h"
#include "tests/tools/serial_worker.h"

namespace {

// One connection: writes are recorded, asynchronous ones completed in
// order on the server's thread.
class StressServer {
 public:
  StressServer() {
    block_.cbSize = sizeof block_;
    block_.ConnID = this;
    block_.lpszMethod = "GET";
    block_.lpszPathInfo = "/page.zml";
    block_.lpszQueryString = "";
    block_.GetServerVariable = GetVariable;
    block_.WriteClient = WriteClient;
    block_.ServerSupportFunction = Support;
  }

  platform::EXTENSION_CONTROL_BLOCK* Block() { return &block_; }
  std::string Written() {
    std::lock_guard<std::mutex> hold(lock_);
    return written_;
  }

 private:
  static StressServer* Of(platform::HCONN connection) { return static_cast<StressServer*>(connection); }
  static bool GetVariable(platform::HCONN, const char* name, void* buffer, uint32_t* size) {
    if (std::strcmp(name, "SERVER_PROTOCOL") != 0 || *size < 9) {
      platform::SetLastError(platform::ERROR_INVALID_INDEX);
      return false;
    }
    std::memcpy(buffer, "HTTP/1.1", 9);
    *size = 9;
    return true;
  }
  static bool WriteClient(platform::HCONN connection, const void* buffer, uint32_t* size, uint32_t flags) {
    StressServer* server = Of(connection);
    std::lock_guard<std::mutex> hold(server->lock_);
    server->written_.append(static_cast<const char*>(buffer), *size);
    if (flags & platform::HSE_IO_ASYNC) {
      server->worker_.Post([server, bytes = *size] { server->completion_.Report(&server->block_, bytes, 0); });
    }
    return true;
  }
  static bool Support(platform::HCONN connection, uint32_t request, void* buffer, uint32_t*, uint32_t* data_type) {
    StressServer* server = Of(connection);
    server->completion_.Take(request, buffer, data_type);
    if (request == platform::HSE_REQ_SEND_RESPONSE_HEADER_EX) {
      std::lock_guard<std::mutex> hold(server->lock_);
      const auto* info = static_cast<const platform::HSE_SEND_HEADER_EX_INFO*>(buffer);
      server->written_ += std::string(info->pszHeader, info->cchHeader);
    }
    return true;
  }

  platform::EXTENSION_CONTROL_BLOCK block_{};
  testing_support::IoCompletion completion_;
  std::mutex lock_;  // guards written_
  std::string written_;
  testing_support::SerialWorker worker_;  // last: ends first
};

// The body of a response (after its headers): as it stands after a
// Content-Length, else its chunks decoded; "(bad)" when the framing is
// broken.
std::string Dechunk(const std::string& wire) {
  size_t at = wire.find("\r\n\r\n");
  if (at == std::string::npos) return "(bad)";
  if (wire.find("Content-Length: ") < at) return wire.substr(at + 4);
  at += 4;
  std::string body;
  for (;;) {
    const size_t line = wire.find("\r\n", at);
    if (line == std::string::npos) return "(bad)";
    const size_t size = std::stoul(wire.substr(at, line - at), nullptr, 16);
    if (size == 0) return wire.compare(line, 4, "\r\n\r\n") == 0 ? body : "(bad)";
    if (wire.compare(line + 2 + size, 2, "\r\n") != 0) return "(bad)";
    body += wire.substr(line + 2, size);
    at = line + 4 + size;
  }
}

TEST(ResponseOutputStressTest, ThePageAndTheCompletionThreadSendOneBodyWholeAndInOrder) {
  refptr<GGlobal> engine = new GGlobal(nullptr, "app");
  constexpr int kThreads = 4;
  constexpr int kRequests = 12;
  std::atomic<int> failures{0};
  std::vector<std::thread> pages;
  for (int t = 0; t < kThreads; ++t) {
    pages.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t + 60));
      for (int r = 0; r < kRequests; ++r) {
        StressServer server;
        std::string body;
        {
          const refptr<GHttpRequest> request = new GHttpRequest(server.Block(), GThread::Current(true));
          request->SetETagActive(r % 3 == 0);
          request->HttpOK("200 OK", "Content-Type: application/octet-stream");
          for (int piece = 0; piece < 60; ++piece) {
            const std::string text(random() % 3000, static_cast<char>('a' + (piece + r) % 26));
            body += text;
            request->Write(text.data(), static_cast<long>(text.size()));
            if (random() % 4 == 0) request->Flush(false, false);
            if (random() % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          request->Close(false, false);
        }
        if (Dechunk(server.Written()) != body) ++failures;
      }
    });
  }
  for (std::thread& page : pages) page.join();
  EXPECT_EQ(failures.load(), 0);
}

// A page whose output goes out in pieces while it runs, and the body it
// writes.
struct SentPage {
  const char* name;
  std::string text;
  std::string body;
};

// A loop writing small parts, and one writing pieces near the flush size,
// so that the page's writes meet completions at every stage of a send.
std::vector<SentPage> SentPages() {
  constexpr int kSmallPasses = 800;
  constexpr int kLargePasses = 120;
  const std::string piece(1300, 'p');
  SentPage small{"/small.zml", "<zrepeat count='" + std::to_string(kSmallPasses) + "'><i>$iter</i>|</zrepeat>done", ""};
  for (int pass = 1; pass <= kSmallPasses; ++pass) small.body += "<i>" + std::to_string(pass) + "</i>|";
  small.body += "done";
  SentPage large{"/large.zml", "<zrepeat count='" + std::to_string(kLargePasses) + "'>" + piece + "$iter</zrepeat>done",
                 ""};
  for (int pass = 1; pass <= kLargePasses; ++pass) large.body += piece + std::to_string(pass);
  large.body += "done";
  return {small, large};
}

TEST(ResponseOutputStressTest, PagesOnSeveralThreadsArriveWholeWhileTheirEarlierPiecesAreSent) {
  testing_support::ServedApp app;
  std::string failure;
  ASSERT_TRUE(app.Start(&failure)) << failure;
  app.LogIn();
  const std::vector<SentPage> pages = SentPages();
  for (const SentPage& page : pages) app.Write(page.name, page.text);
  constexpr int kThreads = 4;
  constexpr int kRounds = 16;
  std::vector<std::string> first_failure(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const SentPage& page = pages[static_cast<size_t>(round + t) % pages.size()];
        testing_support::ClientRequest request;
        request.path = page.name;
        request.variables = {{"SERVER_PROTOCOL", "HTTP/1.1"}};
        const testing_support::ServerAnswer answer = app.Send(request);
        if (first_failure[t].empty() && (answer.status != "200 OK" || Dechunk(answer.written) != page.body)) {
          first_failure[t] = std::string(page.name) + ": " + answer.written.substr(0, 2000);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(first_failure[t], "") << "thread " << t;
}

}  // namespace
