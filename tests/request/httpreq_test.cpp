// The request's status call and its output-compression switch, and the
// engine clock it refreshes between output pieces.
#include "common/request/httpreq.h"

#include <gtest/gtest.h>

#include <string>

#include "common/host/global.h"
#include "tests/scoped_clock.h"

namespace {

// Each case sets up the response headers and the switch, calls HttpOK and reads the switch back. A
// switch of 0 leaves the choice to HttpOK, 1 makes even an image a candidate, and -1 stays -1
// although the client accepts gzip.
TEST(HttpOK, CompressesCandidateTypesOfUnknownLengthAndEncodingWhenTheClientAcceptsGzip) {
  // Types beginning with "text/" qualify, but JSON must match exactly, so adding a charset leaves
  // it at 0. A known length or an existing encoding also leaves 0, whereas a candidate whose
  // client does not name gzip in lower case becomes -1.
  const struct {
    const char* label;
    const char* type;  // null: the default type
    const char* length;
    const char* encoding;
    const char* accept;  // the request's Accept-Encoding, null: none
    int16_t before;
    int16_t after;  // 1 gzip, -1 a candidate not compressed, 0 no candidate
  } cases[] = {
      {"default type", nullptr, nullptr, nullptr, "gzip, deflate", 0, 1},
      {"text type", "text/css", nullptr, nullptr, "gzip", 0, 1},
      {"json", "application/json", nullptr, nullptr, "gzip", 0, 1},
      {"javascript", "application/javascript", nullptr, nullptr, "gzip", 0, 1},
      {"json with a charset", "application/json;charset=utf-8", nullptr, nullptr, "gzip", 0, 0},
      {"image", "image/png", nullptr, nullptr, "gzip", 0, 0},
      {"image chosen by the page", "image/png", nullptr, nullptr, "gzip", 1, 1},
      {"length known", "text/css", "12", nullptr, "gzip", 0, 0},
      {"already encoded", "text/css", nullptr, "gzip", "gzip", 0, 0},
      {"switched off", "text/html", nullptr, nullptr, "gzip", -1, -1},
      {"not accepted", "text/html", nullptr, nullptr, nullptr, 0, -1},
      {"accepted with case only", "text/html", nullptr, nullptr, "GZIP", 0, -1},
  };
  for (const auto& c : cases) {
    const refptr<GHttpRequest> request = new GHttpRequest(nullptr, false);
    if (c.type) request->SetResponseHeader("Content-Type", c.type);
    if (c.length) request->SetResponseHeader("Content-Length", c.length);
    if (c.encoding) request->SetResponseHeader("Content-Encoding", c.encoding);
    if (c.accept) request->RequestHeaders().Set("Accept-Encoding", c.accept);
    // The switch and the headers must be in place before HttpOK, which makes the decision.
    request->SetOutputCompression(c.before);
    request->HttpOK("200 OK");
    EXPECT_EQ(request->GetOutputCompression(), c.after) << c.label;
  }
}

TEST(UpdateClock, SetsTheEngineTimeToNow) {
  const refptr<GGlobal> engine = new GGlobal(nullptr, "test");
  engine->SetErrorLogSetting("");
  // An old time is set first, so the final value can only come from the clock.
  engine->SetNow(1000);
  // The clock counts milliseconds and the engine whole seconds, so 1700000000123 becomes
  // 1700000000 and the last 123 are dropped.
  const ScopedNow now(1700000000123);
  const refptr<GHttpRequest> request = new GHttpRequest(nullptr, false);
  request->UpdateClock();
  EXPECT_EQ(engine->GetNow(), 1700000000);
}

}  // namespace
