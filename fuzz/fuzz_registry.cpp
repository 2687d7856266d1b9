// Fuzzes the registry file parser, which reads a file that people edit by
// hand. Whatever parses must write out and parse back to the same tree, and
// a file written here must write again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"
#include "platform/regfile.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::RegTree tree;
  platform::RegParseError error;
  if (!platform::ParseRegFile(text, &tree, &error)) {
    if (error.line < 1 || error.reason.empty()) std::abort();
    return 0;
  }
  const std::string written = platform::WriteRegFile(tree);
  platform::RegTree back;
  if (!platform::ParseRegFile(written, &back, &error) || !(back == tree)) std::abort();
  if (platform::WriteRegFile(back) != written) std::abort();
  return 0;
}
