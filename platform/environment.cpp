// Expansion of environment references.
#include "platform/environment.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unistd.h>

#include "platform/charclass.h"


namespace platform {
namespace {

// The value of the environment variable of that name: the exact name first,
// then any spelling of it.
std::optional<std::string> FindEnvironment(std::string_view name) {
  // getenv needs a NUL-terminated name, and the view points into the middle of a longer text.
  const std::string exact(name);
  if (const char* value = std::getenv(exact.c_str())) return std::string(value);
  // Reached only when the exact spelling is not set; of several other spellings, the first in
  // environ's order wins.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const size_t equals = variable.find('=');
    if (equals != std::string_view::npos && charclass::EqualsNoCase(variable.substr(0, equals), name)) {
      return std::string(variable.substr(equals + 1));
    }
  }
  return std::nullopt;
}

}  // namespace

// One pass from left to right: an inserted value is not scanned again, so a "%NAME%" inside it
// stays as text.
std::string ExpandEnvironmentText(std::string_view text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] != '%') {
      out.push_back(text[at++]);
      continue;
    }
    const size_t close = text.find('%', at + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    const std::string_view name = text.substr(at + 1, close - at - 1);
    const std::optional<std::string> value = name.empty() ? std::nullopt : FindEnvironment(name);
    if (value) {
      out += *value;
      at = close + 1;
    } else {
      // The closing "%" may open the next name.
      out.append(text.substr(at, close - at));
      // With A unset and B=1, "%A%B%" first copies "%A", then reads "%B%" from the second "%" and
      // gives "%A1".
      at = close;
    }
  }
  return out;
}

unsigned ExpandEnvironmentStrings(const char* source, char* destination, unsigned size) {
  const std::string expanded = ExpandEnvironmentText(source == nullptr ? "" : source);
  if (destination != nullptr && size > 0) {
    // One byte is kept for the NUL: "abcdef" with size 4 copies "abc".
    const size_t copied = std::min<size_t>(expanded.size(), size - 1);
    std::memcpy(destination, expanded.data(), copied);
    destination[copied] = '\0';
  }
  // Counted from the uncut text, so a result above size tells the caller that the copy was cut
  // short.
  return static_cast<unsigned>(expanded.size() + 1);
}

std::string EnvironmentValue(const char* name) {
  // Only the exact spelling is found here, unlike in FindEnvironment.
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

}  // namespace platform
