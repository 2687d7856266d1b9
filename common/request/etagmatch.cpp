// The If-None-Match test: whole list entries compared.
#include "common/request/etagmatch.h"

#include <string_view>

namespace {

// The entry of list that starts at *start, without the blanks and tabs
// around it; *start moves past the comma that ends it (or to the end).
std::string_view NextEntry(std::string_view list, size_t* start) {
  const size_t comma = list.find(',', *start);
  const size_t end = comma == std::string_view::npos ? list.size() : comma;
  std::string_view entry = list.substr(*start, end - *start);
  *start = comma == std::string_view::npos ? list.size() + 1 : comma + 1;
  while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
  while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
  return entry;
}

bool ListHolds(std::string_view list, std::string_view wanted) {
  for (size_t start = 0; start <= list.size();) {
    if (NextEntry(list, &start) == wanted) return true;
  }
  return false;
}

}  // namespace

GStr MatchIfNoneMatch(const GStr& if_none_match, const GStr& server_etags) {
  const std::string_view client = if_none_match.view();
  for (size_t start = 0; start <= client.size();) {
    const std::string_view token = NextEntry(client, &start);
    if (!token.empty() && ListHolds(server_etags.view(), token)) return GStr(token.data(), token.size());
  }
  return GStr();
}
