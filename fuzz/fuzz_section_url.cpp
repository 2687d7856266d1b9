// Fuzzes the configuration texts a section parses: the URL (cracked with
// its credentials) and the response rules. The first line of the input is
// the URL, the rest a response rule's text. A cracked URL's parts must be
// pieces of the URL; a rule text either parses or raises its simple error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "platform/urlcrack.h"
#include "service/crackurl.h"
#include "service/response.h"

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t newline = text.find('\n');
  const std::string url = text.substr(0, newline);
  const std::string rule = newline == std::string::npos ? "" : text.substr(newline + 1);

  platform::UrlComponents parts;
  if (platform::InternetCrackUrl(url, &parts)) {
    for (const std::string* piece : {&parts.scheme, &parts.user, &parts.password, &parts.host, &parts.path,
                                     &parts.extra}) {
      if (url.find(*piece) == std::string::npos) std::abort();
    }
    if (parts.port < 0 || parts.port > 65535) std::abort();
  }
  GStr credentials = "user:password";
  CrackedUrl cracked;
  crack_url(GStr(url.data(), url.size()), &credentials, &cracked);

  std::vector<ResponseRule> rules;
  try {
    parse_response_rule("200", GStr(rule.data(), rule.size()), &rules);
    if (rules.empty()) std::abort();
  } catch (const GStr&) {
  }
  return 0;
}
