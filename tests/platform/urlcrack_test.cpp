// The URL cracker: parts, default ports, scrambled user parts and the two
// failures.
#include "platform/urlcrack.h"

#include <gtest/gtest.h>

#include "platform/lasterror.h"

namespace {

struct CrackCase {
  const char* url;
  const char* scheme;
  const char* user;
  const char* password;
  const char* host;
  int port;
  const char* path;
  const char* extra;
};

const CrackCase kCrackCases[] = {
    {"http://host/a/b?x=1", "http", "", "", "host", 80, "/a/b", "?x=1"},
    {"HTTPS://Host:8443", "HTTPS", "", "", "Host", 8443, "", ""},
    {"ftp://u:p@ftp.example/up/", "ftp", "u", "p", "ftp.example", 21, "/up/", ""},
    {"ftp://u:p:q@h/", "ftp", "u", "p:q", "h", 21, "/", ""},
    {"ftp://a@b@h/x", "ftp", "a@b", "", "h", 21, "/x", ""},
    {"internal://shop/upload.zml", "internal", "", "", "shop", 0, "/upload.zml", ""},
    {"udp://Devices", "udp", "", "", "Devices", 0, "", ""},
    {"http://[::1]:8080/p#frag", "http", "", "", "[::1]", 8080, "/p", "#frag"},
    {"mailto:someone", "mailto", "", "", "", 0, "someone", ""},
};

TEST(InternetCrackUrl, SplitsUrlsIntoTheirParts) {
  for (const CrackCase& c : kCrackCases) {
    platform::UrlComponents parts;
    ASSERT_TRUE(platform::InternetCrackUrl(c.url, &parts)) << c.url;
    EXPECT_EQ(parts.scheme, c.scheme) << c.url;
    EXPECT_EQ(parts.user, c.user) << c.url;
    EXPECT_EQ(parts.password, c.password) << c.url;
    EXPECT_EQ(parts.host, c.host) << c.url;
    EXPECT_EQ(parts.port, c.port) << c.url;
    EXPECT_EQ(parts.path, c.path) << c.url;
    EXPECT_EQ(parts.extra, c.extra) << c.url;
  }
}

TEST(InternetCrackUrl, FailsWithTheSchemeOrInvalidUrlError) {
  const struct {
    const char* url;
    unsigned error;
  } cases[] = {
      {"NULL", platform::ERROR_INTERNET_UNRECOGNIZED_SCHEME},
      {"", platform::ERROR_INTERNET_UNRECOGNIZED_SCHEME},
      {"://host", platform::ERROR_INTERNET_UNRECOGNIZED_SCHEME},
      {"ht tp://host", platform::ERROR_INTERNET_UNRECOGNIZED_SCHEME},
      {"http://host:99999/", platform::ERROR_INTERNET_INVALID_URL},
      {"http://host:0/", platform::ERROR_INTERNET_INVALID_URL},
      {"http://host:/", platform::ERROR_INTERNET_INVALID_URL},
      {"http://host:8x/", platform::ERROR_INTERNET_INVALID_URL},
      {"http://[::1/", platform::ERROR_INTERNET_INVALID_URL},
  };
  for (const auto& c : cases) {
    platform::UrlComponents parts;
    parts.host = "kept";
    platform::SetLastError(0);
    EXPECT_FALSE(platform::InternetCrackUrl(c.url, &parts)) << c.url;
    EXPECT_EQ(platform::GetLastError(), c.error) << c.url;
    EXPECT_EQ(parts.host, "kept") << c.url;
  }
}

}  // namespace
