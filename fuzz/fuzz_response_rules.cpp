// Fuzzes the response rule reader on whole values, long chains included:
// the input is one value's text, and the same text repeated as one chain of
// up to 64 KB. Every rule keeps only its own text, so the rules of a value
// hold no more text than the value; the status-list reader takes the input
// as a value name's list. Run with a memory limit (fuzz/run).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "service/response.h"

namespace {

constexpr size_t kLongestChain = 65536;

// Parses text as one value; checks that the rules' texts fit in it.
void ParseValue(const std::string& text) {
  std::vector<ResponseRule> rules;
  try {
    parse_response_rule("200-299", GStr(text.data(), text.size()), &rules);
  } catch (const GStr&) {
    return;
  }
  if (rules.empty()) std::abort();
  size_t held = 0;
  for (const ResponseRule& rule : rules) held += rule.action_text.GetLength();
  if (held > text.size()) std::abort();
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ParseValue(text);

  std::string chain = text;
  while (chain.size() + text.size() + 1 <= kLongestChain && !text.empty()) chain += "," + text;
  ParseValue(chain);

  const std::vector<StatusRange> ranges = read_status_ranges(text);
  if (ranges.size() > text.size()) std::abort();
  bool any = false;
  for (const StatusRange& range : ranges) any = any || range.lower <= range.upper;
  if (any != status_list_matches_any(text)) std::abort();
  return 0;
}
