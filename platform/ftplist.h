// The FTP directory listing parser: turns the lines a server sends for LIST,
// in the Unix ("ls -l") and the DOS formats, into find data. Server output
// is outside input: a line that fits neither format is skipped and the
// listing goes on, and names are returned as the server wrote them (the
// callers decide which names they accept).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One entry of a remote directory listing.
struct FtpFindData {
  uint32_t attributes = 0;  // kAttributeDirectory or kAttributeNormal (platform/files.h)
  // The time as listed, on the server's wall clock: seconds since 1970 as if
  // that wall clock were UTC (see LocalWallToUnix in platform/clock.h).
  int64_t last_write = 0;
  uint64_t size = 0;  // 0 for directories
  std::string name;
};

// Parses one listing line (without its line end). now_wall is the local
// wall-clock time now, in the same count as last_write: a Unix line that
// gives a time of day instead of a year is dated in the year that puts it
// no more than a day after now_wall. False for a line that fits neither
// format (a "total" line, garbage) and for a name holding a NUL byte.
bool ParseFtpListLine(std::string_view line, int64_t now_wall, FtpFindData* entry);

// Collects the entries of a listing that arrives in pieces of any size.
// Lines end in LF or CRLF; a line longer than kMaxLineLength bytes is no
// listing line and is skipped without being kept. A server may send lines
// without end: a listing of more than kMaxListingBytes bytes or
// kMaxEntries entries is too long, and nothing after the limit is kept.
class FtpListParser {
 public:
  explicit FtpListParser(int64_t now_wall) : now_wall_(now_wall) {}

  // Parses every line the data completes; the rest waits for more. False
  // once the listing is too long (the data is then dropped).
  bool Feed(std::string_view data);
  // Parses the last line when it had no line end.
  void Finish();

  // The entries in listing order.
  std::vector<FtpFindData>& entries() { return entries_; }
  // Whether the listing went over a limit.
  bool too_long() const { return too_long_; }

  static constexpr size_t kMaxLineLength = 8192;
  static constexpr size_t kMaxEntries = 200000;
  static constexpr uint64_t kMaxListingBytes = 32 * 1024 * 1024;

 private:
  void ParseLine(std::string_view line);

  int64_t now_wall_;
  std::string partial_;        // the unfinished last line
  bool skipping_ = false;      // the current line grew too long: dropped up to its end
  uint64_t bytes_ = 0;         // bytes fed so far
  bool too_long_ = false;
  std::vector<FtpFindData> entries_;
};

}  // namespace platform
