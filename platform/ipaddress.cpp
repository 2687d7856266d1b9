// Numeric network addresses over inet_pton.
#include "platform/ipaddress.h"

#include <arpa/inet.h>

#include <string>

namespace platform {

bool IsAddressLiteral(std::string_view text) {
  // Longer than any address form: refused before it is copied.
  constexpr size_t kLongestAddress = 64;
  if (text.empty() || text.size() > kLongestAddress || text.find('\0') != std::string_view::npos) return false;
  const std::string copy(text);
  unsigned char address[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, copy.c_str(), address) == 1 || ::inet_pton(AF_INET6, copy.c_str(), address) == 1;
}

}  // namespace platform
