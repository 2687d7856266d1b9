// Splitting of section URLs and their credentials.
#include "service/crackurl.h"

#include "common/base/scramble.h"
#include "platform/urlcrack.h"

void split_credentials(const GStr& text, GStr* user, GStr* password) {
  const long colon = text.Find(':');
  if (colon < 0) {
    *user = text;
    password->Empty();
    return;
  }
  *user = text.Left(static_cast<size_t>(colon));
  *password = text.Mid(static_cast<size_t>(colon) + 1);
}

namespace {

// Cracks url; a user part in the scrambled form (whose Base64 text may
// hold "/", which would end the authority) is taken out before the URL
// cracker sees it, and given back as the user.
bool CrackWithScrambledUser(const GStr& url, platform::UrlComponents* components) {
  const long colon = url.Find(':');
  if (colon >= 0 && url.view().substr(static_cast<size_t>(colon), 3) == "://") {
    const size_t authority = static_cast<size_t>(colon) + 3;
    const std::string_view rest = url.view().substr(authority);
    const size_t scrambled = ScrambledFormLength(rest);
    if (scrambled > 0 && scrambled < rest.size() && rest[scrambled] == '@') {
      const GStr without_user = url.Left(authority) + GStr(rest.substr(scrambled + 1));
      if (!platform::InternetCrackUrl(without_user.view(), components)) return false;
      components->user = std::string(rest.substr(0, scrambled));
      return true;
    }
  }
  return platform::InternetCrackUrl(url.view(), components);
}

}  // namespace

bool crack_url(const GStr& url, GStr* credentials, CrackedUrl* parts) {
  platform::UrlComponents components;
  if (!CrackWithScrambledUser(url, &components)) return false;
  CrackedUrl result;
  result.scheme = GStr(components.scheme);
  result.host = GStr(components.host);
  result.port = components.port;
  result.path = GStr(components.path);
  result.extra = GStr(components.extra);
  if (!components.user.empty()) {
    if (!components.password.empty()) {
      result.user = GStr(components.user);
      result.password = GStr(components.password);
      *credentials = result.user + ":" + result.password;
    } else {
      *credentials = Unscramble(GStr(components.user), nullptr);
      split_credentials(*credentials, &result.user, &result.password);
    }
  } else {
    split_credentials(*credentials, &result.user, &result.password);
  }
  *parts = result;
  return true;
}
