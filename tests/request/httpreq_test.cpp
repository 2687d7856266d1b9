// The request's status call and its output-compression switch, and the
// engine clock it refreshes between output pieces.
#include "common/request/httpreq.h"

#include <gtest/gtest.h>

#include <string>

#include "common/host/global.h"
#include "tests/scoped_clock.h"

namespace {

TEST(HttpOK, SwitchesCompressionOnOnlyForTextOfUnknownLengthAndEncoding) {
  const struct {
    const char* label;
    const char* type;  // null: the default type
    const char* length;
    const char* encoding;
    int16_t before;
    int16_t after;
  } cases[] = {
      {"default type", nullptr, nullptr, nullptr, 0, 1},
      {"text type", "text/css", nullptr, nullptr, 0, 1},
      {"image", "image/png", nullptr, nullptr, 0, 0},
      {"length known", "text/css", "12", nullptr, 0, 0},
      {"already encoded", "text/css", nullptr, "gzip", 0, 0},
      {"switched off", "text/html", nullptr, nullptr, -1, -1},
  };
  for (const auto& c : cases) {
    const refptr<GHttpRequest> request = new GHttpRequest(nullptr, false);
    if (c.type) request->SetResponseHeader("Content-Type", c.type);
    if (c.length) request->SetResponseHeader("Content-Length", c.length);
    if (c.encoding) request->SetResponseHeader("Content-Encoding", c.encoding);
    request->SetOutputCompression(c.before);
    request->HttpOK("200 OK");
    EXPECT_EQ(request->GetOutputCompression(), c.after) << c.label;
  }
}

TEST(UpdateClock, SetsTheEngineTimeToNow) {
  const refptr<GGlobal> engine = new GGlobal(nullptr, "test");
  engine->SetErrorLogSetting("");
  engine->SetNow(1000);
  const ScopedNow now(1700000000123);
  const refptr<GHttpRequest> request = new GHttpRequest(nullptr, false);
  request->UpdateClock();
  EXPECT_EQ(engine->GetNow(), 1700000000);
}

}  // namespace
