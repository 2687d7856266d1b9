// Fuzz target: the parts of an HTTP answer the upload client reads itself,
// the status line and the proxy's authentication challenges. The input's
// first line is a status line, every further line a challenge.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "platform/winhttp.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t end = input.find('\n');
  int code = 0;
  std::string text;
  platform::ParseStatusLine(input.substr(0, end), &code, &text);
  if (code < 0 || code > 999 || text.size() > size) __builtin_trap();

  std::vector<std::string> challenges;
  for (size_t start = end; start != std::string_view::npos && start < size;) {
    const size_t next = input.find('\n', start + 1);
    challenges.emplace_back(input.substr(start + 1, next == std::string_view::npos ? next : next - start - 1));
    start = next;
  }
  const uint32_t schemes = platform::AuthSchemesOfChallenges(challenges);
  if (schemes & ~uint32_t{0x1B}) __builtin_trap();
  return 0;
}
