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

bool crack_url(const GStr& url, GStr* credentials, CrackedUrl* parts) {
  platform::UrlComponents components;
  if (!platform::InternetCrackUrl(url.view(), &components)) return false;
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
