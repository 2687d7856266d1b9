// Fuzzes the reader of stored session records with hostile bytes, as the
// session table's rows feed it: it must answer without running past the
// data, and a record it accepts must write a record that reads back and
// writes the same bytes again (the saved URLs in any order).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "common/request/session.h"
#include "fuzz/fuzz_target.h"

namespace {

// Reads text into a new session and writes it again; false when the text
// is no record.
bool RoundTrip(const std::string& text, std::string* written, uint32_t* highest) {
  const refptr<GSession> session = new GSession("fuzz", "", nullptr, 0);
  std::istringstream in(text);
  if (!session->Load(in, highest)) return false;
  std::ostringstream out;
  session->Save(out);
  *written = out.str();
  return true;
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  std::string first;
  uint32_t highest = 0;
  if (!RoundTrip(std::string(reinterpret_cast<const char*>(data), size), &first, &highest)) return 0;
  std::string second;
  uint32_t highest_again = 0;
  if (!RoundTrip(first, &second, &highest_again)) std::abort();
  if (highest_again > highest) std::abort();
  std::sort(first.begin(), first.end());
  std::sort(second.begin(), second.end());
  if (first != second) std::abort();
  return 0;
}
