// Fuzzes the FTP listing parser with server output: the input is a whole
// listing, fed once in one piece and once in pieces of a size taken from
// its first byte. Both must give the same entries; every entry has a name
// that the line holds, without a line end or a NUL, and a directory has
// size 0. No parser keeps more entries than its limit, and one that went
// over a limit says so from then on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "platform/files.h"
#include "platform/ftplist.h"

namespace {

// 2024-03-05 10:00 on the wall clock.
constexpr int64_t kNowWall = 19787LL * 86400 + 10 * 3600;

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  const std::string_view listing(reinterpret_cast<const char*>(data), size);
  platform::FtpListParser whole(kNowWall);
  const bool whole_fits = whole.Feed(listing);
  whole.Finish();

  const size_t piece = size > 0 ? data[0] % 17 + 1 : 1;
  platform::FtpListParser pieces(kNowWall);
  bool pieces_fit = true;
  for (size_t at = 0; at < size; at += piece) {
    const bool fits = pieces.Feed(listing.substr(at, piece));
    if (!pieces_fit && fits) std::abort();
    pieces_fit = fits;
  }
  pieces.Finish();

  constexpr size_t kMost = platform::FtpListParser::kMaxEntries;
  if (whole.entries().size() > kMost || pieces.entries().size() > kMost) std::abort();
  if (whole_fits == whole.too_long() || pieces_fit == pieces.too_long()) std::abort();
  // Over a limit, where each stopped depends on its pieces.
  if (!whole_fits || !pieces_fit) return 0;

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
