// Fuzzes the run-length rows of the image built-ins: the first two bytes
// give an image of 1 to 64 pixels a side, the rest is split at line ends
// into a background colour and the row texts. Every stretch the row reader
// gives must lie inside the image and be painted in a colour of 31 bits;
// the rows then go through gd::createimage via the engine's registry, which
// draws them with libgd and must give a PNG. A crash or a write outside the
// image fails the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/base/zendata.h"
#include "common/lib/imgrows.h"
#include "fuzz/fuzz_builtin_call.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"

namespace {

// The largest side the fuzzer draws.
constexpr int kFuzzImgSide = 64;

// The lines of text (split at '\n').
std::vector<std::string> FuzzImgLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int width = 1 + data[0] % kFuzzImgSide;
  const int height = 1 + data[1] % kFuzzImgSide;
  const std::vector<std::string> lines = FuzzImgLines(std::string(reinterpret_cast<const char*>(data + 2), size - 2));
  const int background = ParseImgColour(lines[0].c_str());
  if (background < 0) std::abort();
  refptr<ZenItem> rows = ZenItem::List();
  std::vector<ImgSpan> spans;
  for (size_t i = 1; i < lines.size(); ++i) {
    ReadImgRow(lines[i].c_str(), width, background, &spans);
    int64_t end = 0;
    for (const ImgSpan& span : spans) {
      if (span.x < end || span.length < 1 || span.x + span.length > width || span.colour < 0 ||
          span.colour == background) {
        std::abort();
      }
      end = span.x + span.length;
    }
    rows->ListAdd(*ZenItem::String(lines[i].c_str()), GStr(), true);
  }
  const ZenItem w(ZenItemData::NewNumber(width));
  const ZenItem h(ZenItemData::NewNumber(height));
  const ZenItem bg(ZenItemData::NewString(lines[0].data(), static_cast<long>(lines[0].size())));
  const refptr<ZenItem> png = CallFuzzedBuiltin(*FuzzEngine()->ZenFuncPtr(), "gd::createimage", {&w, &h, rows.get(), &bg});
  if (!png || png->Type() != ZEN_BINARY) std::abort();
  return 0;
}
