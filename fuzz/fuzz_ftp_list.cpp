// Fuzzes the FTP listing parser with server output: the input is a whole
// listing, fed once in one piece and once in pieces of a size taken from
// its first byte. Both must give the same entries; every entry has a name
// that the line holds, without a line end or a NUL, and a directory has
// size 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/files.h"
#include "platform/ftplist.h"

namespace {

// 2024-03-05 10:00 on the wall clock.
constexpr int64_t kNowWall = 19787LL * 86400 + 10 * 3600;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view listing(reinterpret_cast<const char*>(data), size);
  platform::FtpListParser whole(kNowWall);
  whole.Feed(listing);
  whole.Finish();

  const size_t piece = size > 0 ? data[0] % 17 + 1 : 1;
  platform::FtpListParser pieces(kNowWall);
  for (size_t at = 0; at < size; at += piece) pieces.Feed(listing.substr(at, piece));
  pieces.Finish();

  if (whole.entries().size() != pieces.entries().size()) std::abort();
  for (size_t i = 0; i < whole.entries().size(); ++i) {
    const platform::FtpFindData& entry = whole.entries()[i];
    const platform::FtpFindData& other = pieces.entries()[i];
    if (entry.name != other.name || entry.size != other.size || entry.last_write != other.last_write ||
        entry.attributes != other.attributes) {
      std::abort();
    }
    if (entry.name.empty() || entry.name.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) std::abort();
    if (listing.find(entry.name) == std::string_view::npos) std::abort();
    if (entry.attributes == platform::kAttributeDirectory && entry.size != 0) std::abort();
  }
  return 0;
}
