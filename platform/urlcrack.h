// The URL cracker: splits a URL into its parts as the system's URL cracker
// does for the service (scheme, user, password, host, port, path and the
// extra information that begins with "?" or "#"). Parts are returned as
// written: nothing is decoded.
#pragma once

#include <string>
#include <string_view>

#include "platform/winerror.h"

namespace platform {

// Failures of the cracker, left in the last error.

// The parts of a URL.
struct UrlComponents {
  std::string scheme;
  std::string user;
  std::string password;
  std::string host;
  int port = 0;  // the scheme's default when none is written: ftp 21, http 80, https 443, others 0
  std::string path;
  std::string extra;  // from the first "?" or "#" on, that character included
};

// Splits url. The scheme is the text before the first ":" (letters, digits,
// "+", "-" and "."; not empty), else ERROR_INTERNET_UNRECOGNIZED_SCHEME.
// When "//" follows, the authority runs to the next "/", "?" or "#": user
// and password before its last "@" (split at their first ":"), then the
// host (an IPv6 literal in brackets kept with them) and an optional port,
// which must be 1 to 65535, else ERROR_INTERNET_INVALID_URL. The path runs
// from there to the extra information. On failure false, with the error in
// the last error and the parts unchanged.
bool InternetCrackUrl(std::string_view url, UrlComponents* parts);

}  // namespace platform
