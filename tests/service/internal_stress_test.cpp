// The internal URL bridge under its one kind of concurrency: the engine's
// request output writing an answer in many asynchronous pieces, the next
// pieces sent from the helper threads that complete the ones before while
// the main thread goes on writing. Every body must come back whole and in
// order with the answer's header lines, and no helper may outlive its
// request.
#include <gtest/gtest.h>

#include <string>

#include "common/host/global.h"
#include "common/host/requesthandler.h"
#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "service/internal.h"

namespace {

constexpr int kRequests = 20;
constexpr int kPieces = 6;

// Answers each request with a status and a body of kPieces pieces, each
// flushed asynchronously as soon as it is written.
class PiecewiseHandler : public GRequestHandler {
 public:
  uint32_t HandleRequest(platform::EXTENSION_CONTROL_BLOCK* block) override {
    const refptr<GHttpRequest> request = new GHttpRequest(block, GThread::Current(true));
    request->HttpOK("201 Pieces", "Content-Type: text/plain");
    for (int number = 0; number < kPieces; ++number) {
      const std::string piece = Piece(number);
      request->Write(piece.data(), static_cast<long>(piece.size()));
      request->Flush(false, false);
    }
    request->Close(false, false);
    return platform::HSE_STATUS_SUCCESS;
  }

  // Pieces of up to 5000 bytes, so that completions find more to send.
  static std::string Piece(int number) { return "<" + std::to_string(number) + std::string(number * 1000, '.') + ">"; }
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
    GStr headers;
    const GStr data = GStr::Printf("file %d", request);
    ASSERT_EQ(201, process_url("/in?n=1", data, &content_type, &status_text, &body, &headers));
    EXPECT_EQ("Pieces", status_text);
    EXPECT_EQ("text/plain", content_type);
    EXPECT_NE(headers.Find("Content-Type: text/plain\r\n"), -1) << headers.c_str();
    EXPECT_TRUE(headers.view().ends_with("\r\n\r\n")) << headers.c_str();
    ASSERT_EQ(expected, body) << request;
  }
  engine->SetRequestHandler(nullptr);
}

}  // namespace
