// Fuzzes the expression scanner with arbitrary bytes: every token must lie
// inside the text and carry columns inside the 16-bit range, and the scan
// must end. An input whose first byte is odd is repeated to a text of
// 40,000 bytes, past what 16-bit columns can count.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/host/thread.h"
#include "common/page/zenlexer.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  FuzzEngine();
  GThread::Current(true);
  if (size == 0) return 0;
  const std::string piece(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string text = piece;
  if ((data[0] & 1) != 0 && !piece.empty()) {
    while (text.size() < 40000) text += piece;
  }
  ZenLexer lexer(text.c_str());
  lexer.Reset();
  const int length = static_cast<int>(lexer.GetText().GetLength());
  ZenItem value;
  // Every token but the end consumes at least one byte.
  for (int tokens = 0; lexer.Scan(value) != 0; ++tokens) {
    const ZenItemData* payload = value.GetData();
    if (tokens > length || lexer.GetTokenStart() < 0 || lexer.GetTokenEnd() > length || !payload ||
        payload->GetStart() < 0 || payload->GetEnd() < payload->GetStart() || payload->GetLines() < 0) {
      __builtin_trap();
    }
  }
  return 0;
}
