// The URL cracker.
#include "platform/urlcrack.h"

#include <cstddef>

#include "platform/charclass.h"
#include "platform/lasterror.h"

namespace platform {
namespace {

// Default ports of the schemes that have one.
struct DefaultPort {
  const char* scheme;
  int port;
};
constexpr DefaultPort kDefaultPorts[] = {{"ftp", 21}, {"http", 80}, {"https", 443}};

constexpr int kHighestPort = 65535;

bool IsSchemeCharacter(char c) {
  return charclass::IsAlnum(c) || c == '+' || c == '-' || c == '.';
}

int DefaultPortOf(std::string_view scheme) {
  for (const DefaultPort& row : kDefaultPorts) {
    if (charclass::EqualsNoCase(scheme, row.scheme)) return row.port;
  }
  // Zero means the scheme has no known default port.
  return 0;
}

// Reads a port of 1 to 65535 written in decimal digits only.
bool ParsePort(std::string_view text, int* port) {
  if (text.empty()) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // Checking after every digit keeps value from overflowing: it can reach at most 65535 * 10 + 9
    // before the loop returns. Leading zeros are accepted, so "0080" gives 80.
    if (value > kHighestPort) return false;
  }
  if (value == 0) return false;
  *port = value;
  return true;
}

// Splits "host[:port]" (the host may be a bracketed IPv6 literal).
bool SplitHostPort(std::string_view text, UrlComponents* parts) {
  size_t host_end = text.size();
  size_t search_from = 0;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    // Colons inside the brackets belong to the address. For "[::1]:8080" the search starts at 5,
    // giving port 8080 and host "[::1]" with its brackets kept.
    search_from = close + 1;
  }
  const size_t colon = text.find(':', search_from);
  if (colon != std::string_view::npos) {
    host_end = colon;
    // A colon with nothing after it fails, because ParsePort rejects empty text. Without a colon
    // the scheme's default port stays in place.
    if (!ParsePort(text.substr(colon + 1), &parts->port)) return false;
  }
  parts->host = std::string(text.substr(0, host_end));
  return true;
}

}  // namespace

bool InternetCrackUrl(std::string_view url, UrlComponents* parts) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return FailWithError(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeCharacter(url[i])) return FailWithError(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
  }

  // The parts are gathered in a local object, so the caller's *parts is unchanged when cracking
  // fails.
  UrlComponents result;
  result.scheme = std::string(url.substr(0, colon));
  result.port = DefaultPortOf(result.scheme);
  std::string_view rest = url.substr(colon + 1);

  // Without "//" there is no authority: "mailto:someone" puts "someone" in the path.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t authority_end = rest.find_first_of("/?#");
    // When no delimiter is found, authority_end is npos and substr takes all the remaining text.
    std::string_view authority = rest.substr(0, authority_end);
    rest.remove_prefix(authority.size());
    // The last '@' ends the user information, while the first ':' within it ends the user name. So
    // "a@b:c:d@host" gives user "a@b", password "c:d" and host "host".
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view user_info = authority.substr(0, at);
      const size_t separator = user_info.find(':');
      result.user = std::string(user_info.substr(0, separator));
      if (separator != std::string_view::npos) result.password = std::string(user_info.substr(separator + 1));
      authority.remove_prefix(at + 1);
    }
    if (!SplitHostPort(authority, &result)) return FailWithError(ERROR_INTERNET_INVALID_URL);
  }

  const size_t extra = rest.find_first_of("?#");
  result.path = std::string(rest.substr(0, extra));
  // The extra part keeps its leading mark: "/a?b#c" splits into path "/a" and extra "?b#c".
  if (extra != std::string_view::npos) result.extra = std::string(rest.substr(extra));
  *parts = std::move(result);
  return true;
}

}  // namespace platform
