// The caching headers of pages as curl receives them through the loopback
// HTTP front: the default Expires comes with its Cache-Control, and a page
// that sets or removes Expires answers with neither default.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/command_output.h"
#include "tests/request/served_app.h"
#include "tests/tools/ecb_httpd.h"

namespace {

using testing_support::CommandOutput;
using testing_support::EcbHttpd;
using testing_support::ServedApp;

class PageExpiryHeadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string failure;
    ASSERT_TRUE(app_.Start(&failure)) << failure;
    httpd_ = std::make_unique<EcbHttpd>(
        [this](platform::EXTENSION_CONTROL_BLOCK* block) { app_.Engine().ProcessRequest(block); });
  }
  void TearDown() override { httpd_.reset(); }

  // The header lines of curl's answer for path (options before the URL).
  std::string Headers(const std::string& options, const std::string& path) {
    const std::string answer = CommandOutput("curl -s -i " + options + " '" + httpd_->Url(path) + "'");
    return answer.substr(0, answer.find("\r\n\r\n") + 2);
  }
  // The value of the header name in the header lines, "-" when absent.
  static std::string Value(const std::string& headers, const std::string& name) {
    const size_t at = headers.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "-";
    const size_t begin = at + name.size() + 4;
    return headers.substr(begin, headers.find("\r\n", begin) - begin);
  }

  ServedApp app_;
  std::unique_ptr<EcbHttpd> httpd_;
};

TEST_F(PageExpiryHeadersTest, SettingOrRemovingExpiresKeepsTheDefaultCacheControlOut) {
  const struct {
    const char* page;
    const char* curl_options;  // "-0": HTTP/1.0
    const char* expires;       // "-": no such header
    const char* cache_control;
    const char* pragma;
  } cases[] = {
      {"x", "", "Thu, 01 Jan 1970 00:00:00 GMT", "private, max-age=0", "-"},
      {"${http_setheader('Expires', nosuchvar)}x", "", "-", "-", "-"},
      {"${http_setheader('Expires', 'Tue, 19 Jan 2038 03:14:07 GMT')}x", "", "Tue, 19 Jan 2038 03:14:07 GMT", "-",
       "-"},
      // The page's own Cache-Control is what it sends.
      {"${http_setheader('Cache-Control', 'public, max-age=60')}${http_setheader('Expires', nosuchvar)}x", "", "-",
       "public, max-age=60", "-"},
      {"${http_setheader('Cache-Control', 'public, max-age=60')}x", "", "Thu, 01 Jan 1970 00:00:00 GMT",
       "public, max-age=60", "-"},
      // An HTTP/1.0 client is told not to keep the page whatever Expires says.
      {"x", "-0", "Thu, 01 Jan 1970 00:00:00 GMT", "private, max-age=0", "no-cache"},
      {"${http_setheader('Expires', nosuchvar)}x", "-0", "-", "-", "no-cache"},
  };
  int serial = 0;
  for (const auto& c : cases) {
    // A file of its own each: a page's answer is never one cached before.
    const std::string path = "/public/p" + std::to_string(++serial) + ".zml";
    app_.Write(path, c.page);
    const std::string headers = Headers(c.curl_options, path);
    EXPECT_NE(headers.find(" 200 OK\r\n"), std::string::npos) << c.page << "\n" << headers;
    EXPECT_EQ(Value(headers, "Expires"), c.expires) << c.page << " " << c.curl_options << "\n" << headers;
    EXPECT_EQ(Value(headers, "Cache-Control"), c.cache_control) << c.page << " " << c.curl_options << "\n" << headers;
    EXPECT_EQ(Value(headers, "Pragma"), c.pragma) << c.page << " " << c.curl_options << "\n" << headers;
  }
}

}  // namespace
