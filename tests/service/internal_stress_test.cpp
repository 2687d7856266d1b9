// The internal URL bridge under its one kind of concurrency: answers
// written in many asynchronous pieces, each next piece written from the
// helper thread that completed the one before, while the main thread waits
// in the request. Every body must come back whole and in order, and no
// helper may outlive its request.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "common/host/global.h"
#include "common/host/requesthandler.h"
#include "service/internal.h"

namespace {

constexpr int kRequests = 20;
constexpr int kPieces = 6;

// Answers each request with a status from the first helper thread and a
// body of kPieces pieces, each written by the completion of the one before.
class PiecewiseHandler : public GRequestHandler {
 public:
  uint32_t HandleRequest(platform::EXTENSION_CONTROL_BLOCK* block) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      written_ = 0;
      done_ = false;
    }
    block->ServerSupportFunction(block->ConnID, platform::HSE_REQ_IO_COMPLETION,
                                 reinterpret_cast<void*>(&PiecewiseHandler::OnCompletion), nullptr,
                                 reinterpret_cast<uint32_t*>(this));
    WritePiece(block, 0);
    std::unique_lock<std::mutex> hold(lock_);
    finished_.wait(hold, [this] { return done_; });
    return platform::HSE_STATUS_SUCCESS;
  }

  static std::string Piece(int number) { return "<" + std::to_string(number) + std::string(number * 100, '.') + ">"; }

 private:
  static void WritePiece(platform::EXTENSION_CONTROL_BLOCK* block, int number) {
    const std::string piece = Piece(number);
    uint32_t size = static_cast<uint32_t>(piece.size());
    block->WriteClient(block->ConnID, piece.data(), &size, platform::HSE_IO_ASYNC);
  }

  static void OnCompletion(platform::EXTENSION_CONTROL_BLOCK* block, void* context, uint32_t, uint32_t) {
    auto* self = static_cast<PiecewiseHandler*>(context);
    int next;
    {
      std::lock_guard<std::mutex> hold(self->lock_);
      next = ++self->written_;
    }
    if (next == 1) {
      platform::HSE_SEND_HEADER_EX_INFO info{};
      info.pszStatus = "201 Pieces";
      info.pszHeader = "Content-Type: text/plain\r\n";
      block->ServerSupportFunction(block->ConnID, platform::HSE_REQ_SEND_RESPONSE_HEADER_EX, &info, nullptr,
                                   nullptr);
    }
    if (next < kPieces) {
      WritePiece(block, next);
      return;
    }
    std::lock_guard<std::mutex> hold(self->lock_);
    self->done_ = true;
    self->finished_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable finished_;
  int written_ = 0;
  bool done_ = false;
};

TEST(InternalBridgeStressTest, AsynchronousPiecesComeBackWholeAndInOrder) {
  refptr<GGlobal> engine = new GGlobal(nullptr, "app");
  PiecewiseHandler handler;
  engine->SetRequestHandler(&handler);
  std::string expected;
  for (int piece = 0; piece < kPieces; ++piece) expected += PiecewiseHandler::Piece(piece);
  for (int request = 0; request < kRequests; ++request) {
    GStr content_type;
    GStr status_text;
    std::string body;
    const std::string data = "file " + std::to_string(request);
    ASSERT_EQ(201, process_url("/in?n=1", data.data(), data.size(), &content_type, &status_text, &body));
    EXPECT_EQ("Pieces", status_text);
    EXPECT_EQ("text/plain", content_type);
    ASSERT_EQ(expected, body) << request;
  }
  engine->SetRequestHandler(nullptr);
}

}  // namespace
