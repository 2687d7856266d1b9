// Fuzzes the referer split of the database request log: the input holds
// the server name, the script and the referer, separated by newlines. The
// split must never read past the referer; what it keeps is a tail of the
// referer made of the path, and "?" and the query when it divided them;
// and without the request's own page at offsets 1 to 8 the tail is the
// whole referer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/host/reqlog.h"
#include "fuzz/fuzz_target.h"

namespace {

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t first = input.find('\n');
  const size_t second = first == std::string_view::npos ? first : input.find('\n', first + 1);
  if (second == std::string_view::npos) return 0;
  const GStr server(input.substr(0, first));
  const GStr script(input.substr(first + 1, second - first - 1));
  const std::string referer(input.substr(second + 1));
  GStr path;
  GStr query;
  SplitReferer(GStr(referer), server, script, &path, &query);
  const std::string divided = std::string(path.view()) + "?" + std::string(query.view());
  const std::string whole = std::string(path.view());
  const bool was_divided = EndsWith(referer, divided);
  if (!was_divided && !(query.IsEmpty() && EndsWith(referer, whole))) std::abort();
  const std::string own = std::string(server.view()) + std::string(script.view());
  const size_t own_at = own.empty() ? std::string::npos : referer.find(own, 1);
  if (own_at == std::string::npos || own_at > 8) {
    if (divided != referer && whole != referer) std::abort();
  }
  return 0;
}
