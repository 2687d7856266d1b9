// Reading numeric network addresses (the socket library's address
// conversion): whether a text is an IPv4 or IPv6 address as written.
#pragma once

#include <string_view>

namespace platform {

// True when text is exactly an IPv4 address in dotted form ("10.0.0.5") or
// an IPv6 address ("2001:db8::1"); names, ports, brackets, blanks and
// anything else around the address give false.
bool IsAddressLiteral(std::string_view text);

}  // namespace platform
