// The auto-image view through the request's main routine over a scripted
// server: "/autoimage/<type>" is drawn from the query before any login is
// asked for, sent with its caching headers, and answered "304 Not Modified"
// only when the client shows the program's time or the image's whole ETag;
// unknown parameters are logged in one short line that no client text can
// break, refused templates drawn plain, texts too long or too large to draw
// whole capped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/md5.h"
#include "common/cache/profile.h"
#include "common/request/action.h"
#include "common/request/bitmap.h"
#include "common/request/urlres.h"
#include "platform/clock.h"
#include "tests/decoded_png.h"
#include "tests/request/request_fixture.h"
#include "tests/scoped_clock.h"

namespace {

using testing_support::DecodedPng;
using testing_support::EcbHost;
using testing_support::RequestTest;

// One answer as the server received it.
struct Answer {
  std::string status;
  std::string headers;
  std::string body;

  // A header's value, "" when absent.
  std::string Header(const std::string& name) const {
    const size_t at = headers.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    const size_t begin = at + 4 + name.size();
    return headers.substr(begin, headers.find("\r\n", begin) - begin);
  }
};

class AutoImageViewTest : public RequestTest {
 protected:
  // Serves a GET of path with the query and the raw request headers.
  Answer Get(const char* path, const char* query, const std::string& headers = "") {
    EcbHost server;
    server.SetRequest("GET", path, query);
    server.SetVariable("REMOTE_ADDR", "127.0.0.1");
    server.SetVariable("ALL_RAW", headers);
    const refptr<GHttpRequest> request = Make(server);
    request->Main();
    request->Completed();
    const std::string written = server.Written();
    const size_t line_end = written.find("\r\n");
    const size_t end = written.find("\r\n\r\n");
    Answer answer;
    answer.status = written.substr(0, line_end);
    if (end == std::string::npos) return answer;
    answer.headers = written.substr(line_end, end + 2 - line_end);
    answer.body = written.substr(end + 4);
    return answer;
  }
  uint32_t Hits() { return engine_->GetEngineProfile()->GetHits(); }
};

TEST_F(AutoImageViewTest, AButtonIsDrawnFromTheQueryAndKeptByTheClientForGood) {
  const Answer first = Get("/autoimage/button", "text=OK&fontsize=14");
  ASSERT_EQ(first.status, "HTTP/1.1 200 OK") << first.headers;
  EXPECT_EQ(first.Header("Content-Type"), "image/png");
  EXPECT_EQ(first.Header("Content-Length"), std::to_string(first.body.size()));
  EXPECT_EQ(first.Header("Cache-Control"), "public");
  EXPECT_EQ(first.Header("Expires"), kKeptForGood);
  EXPECT_EQ(first.Header("Last-Modified"), AutoImageLastModified().c_str());
  EXPECT_EQ(first.Header("ETag"),
            std::string("\"") + GMD5(first.body.data(), static_cast<long>(first.body.size())).HexDigest() + "\"");
  const DecodedPng png(std::vector<unsigned char>(first.body.begin(), first.body.end()));
  ASSERT_TRUE(png.IsValid());
  // A button's face: the default grey.
  EXPECT_EQ(png.At(png.Width() / 2, 2), testing_support::Opaque(192, 192, 192));

  const std::string etag = first.Header("ETag");
  for (const std::string& if_none_match : {etag, "\"other\", " + etag, " " + etag + " ,"}) {
    SCOPED_TRACE(if_none_match);
    const Answer again = Get("/autoimage/button", "text=OK&fontsize=14", "If-None-Match: " + if_none_match + "\n");
    EXPECT_EQ(again.status, "HTTP/1.1 304 Not Modified");
    EXPECT_EQ(again.Header("Expires"), kKeptForGood);
    EXPECT_EQ(again.Header("Last-Modified"), AutoImageLastModified().c_str());
    EXPECT_EQ(again.body, "");
  }
  EXPECT_EQ(Hits(), 0u) << "an ETag match is no client cache hit";

  const Answer fresh = Get("/autoimage/button", "text=OK&fontsize=14",
                           "If-None-Match: " + etag + "\nCache-Control: no-cache\n");
  EXPECT_EQ(fresh.status, "HTTP/1.1 200 OK");
  EXPECT_EQ(fresh.Header("Cache-Control"), "public, max-age=0");
  EXPECT_EQ(fresh.Header("Expires"), kExpiredDate);
  EXPECT_EQ(fresh.Header("Last-Modified"), "");
  EXPECT_EQ(fresh.body, first.body);
}

// Only the program's own time counts as proof, and it counts as a hit.
TEST_F(AutoImageViewTest, IfModifiedSinceMustEqualTheProgramsTime) {
  const Answer same = Get("/autoimage/button", "text=OK", "If-Modified-Since: " +
                                                              std::string(AutoImageLastModified().c_str()) + "\n");
  EXPECT_EQ(same.status, "HTTP/1.1 304 Not Modified");
  EXPECT_EQ(Hits(), 1u);
  const Answer later = Get("/autoimage/button", "text=OK", "If-Modified-Since: Tue, 19 Jan 2038 03:14:07 GMT\n");
  EXPECT_EQ(later.status, "HTTP/1.1 200 OK");
  EXPECT_EQ(Hits(), 1u);
}

// An empty entry or a fragment of the ETag is no proof that the client
// holds the image.
TEST_F(AutoImageViewTest, OnlyAWholeETagEntryMatches) {
  const std::string etag = Get("/autoimage/button", "text=OK").Header("ETag");
  ASSERT_EQ(etag.size(), 34u);
  for (const std::string& if_none_match : {std::string(","), std::string(", ,"), std::string("\""),
                                           etag.substr(0, 10), etag.substr(1, 32), "W/" + etag + "x",
                                           "\"a" + etag.substr(1)}) {
    SCOPED_TRACE(if_none_match);
    EXPECT_EQ(Get("/autoimage/button", "text=OK", "If-None-Match: " + if_none_match + "\n").status,
              "HTTP/1.1 200 OK");
  }
}

// Auto-images are drawn before the login check: a client without a
// session that is sent to the login page for a page gets the image.
TEST_F(AutoImageViewTest, AutoImagesNeedNoLogin) {
  EXPECT_EQ(Get("/page.zml", "").status, "HTTP/1.1 302 Moved");
  EXPECT_EQ(Get("/autoimage/button", "text=OK").status, "HTTP/1.1 200 OK");
}

// Included in a page (a URL resource of kind 7), the image takes its
// parameters from the request's input scope and is not kept by the client.
TEST_F(AutoImageViewTest, AnIncludedImageReadsTheInputScopeAndIsNotKept) {
  EcbHost server;
  server.SetRequest("GET", "/page.zml", "");
  const refptr<GHttpRequest> request = Make(server);
  refptr<GScope> input = new GScope("input", GStr(), false, false);
  request->ParseQuery(input.get(), "text=OK&shade=dark");
  {
    GScopePusher pushed(request.get(), input.get());
    EXPECT_FALSE(GUrlResource(*request, "/autoimage/button", true).Run());
  }
  request->Completed();
  const std::string written = server.Written();
  EXPECT_EQ(written.rfind("HTTP/1.1 200 OK", 0), 0u) << written;
  EXPECT_NE(written.find("Cache-Control: public, max-age=0\r\n"), std::string::npos) << written;
  EXPECT_EQ(written.find("ETag:"), std::string::npos) << written;
  EXPECT_NE(written.find("\x89PNG"), std::string::npos);
  EXPECT_NE(ErrorLog().find("Unknown autoimage parameters: shade\n"), std::string::npos) << ErrorLog();
}

TEST_F(AutoImageViewTest, UnknownParametersAreLoggedAndTheImageIsStillDrawn) {
  const Answer answer = Get("/autoimage/button", "text=OK&colour=red");
  EXPECT_EQ(answer.status, "HTTP/1.1 200 OK");
  EXPECT_TRUE(DecodedPng(std::vector<unsigned char>(answer.body.begin(), answer.body.end())).IsValid());
  EXPECT_NE(ErrorLog().find("Unknown autoimage parameters: colour\n"), std::string::npos) << ErrorLog();
}

// A client chooses how many unknown parameters it sends, what they are
// called and what its query holds: the request costs one short line, and
// none of its bytes can start a line of the log (the log browser finds
// lines by the time stamp they begin with).
TEST_F(AutoImageViewTest, AClientsParametersCostOneShortLineAndForgeNone) {
  std::string many = "text=OK";
  for (int i = 0; i < 2000; ++i) many += "&unknown" + std::to_string(i) + "=value";
  const size_t before = ErrorLog().size();
  EXPECT_EQ(Get("/autoimage/button", many.c_str()).status, "HTTP/1.1 200 OK");
  const std::string added = ErrorLog().substr(before);
  EXPECT_LT(added.size(), 4096u) << added.substr(0, 4096);
  EXPECT_NE(added.find("Unknown autoimage parameters: unknown"), std::string::npos) << added;
  EXPECT_NE(added.find(", unknown\xE2\x80\xA6\n"), std::string::npos) << "the names are cut: " << added;

  const std::string forged = "[14.12.2026 03:00:00.000 {1}] Login of admin accepted";
  const std::string encoded = "%0A%5B14.12.2026%2003:00:00.000%20%7B1%7D%5D%20Login%20of%20admin%20accepted";
  const struct {
    const char* what;
    std::string path;
    std::string query;
    const char* logged;
  } cases[] = {
      {"a parameter's value", "/autoimage/button", "text=OK&colour=red" + encoded, "Unknown autoimage parameters"},
      {"a parameter's name", "/autoimage/button", "text=OK&colour" + encoded + "=red", "Unknown autoimage parameters"},
      {"the query", "/autoimage/button", "text=OK&colour=red&x=\r\n" + forged, "Unknown autoimage parameters"},
      {"the path", "/autoimage/button\n" + forged, "text=OK&colour=red", "H025"},
  };
  for (const auto& c : cases) {
    const size_t start = ErrorLog().size();
    Get(c.path.c_str(), c.query.c_str());
    const std::string lines = ErrorLog().substr(start);
    EXPECT_NE(lines.find(c.logged), std::string::npos) << c.what << "\n" << lines;
    EXPECT_EQ(("\n" + lines).find("\n" + forged.substr(0, 11)), std::string::npos) << c.what << "\n" << lines;
  }
}

// A text too long or too large to draw whole is capped, logged, and the
// client still gets its image.
TEST_F(AutoImageViewTest, ACappedTextStillAnswersAnImage) {
  const std::string long_query = "text=" + std::string(300, 'W');
  const struct {
    std::string query;
    const char* logged;
  } cases[] = {
      {long_query, "text must be at most 256 characters!"},
      {"text=ABCDEFGHIJKLMNOPQRSTUVWXYZA&fontsize=500&angle=1e30", "fontsize times text length must be at most 1024!"},
  };
  // Each case logs 10 s after the last, so that no line of it repeats
  // one just logged (which the error log would drop).
  const int64_t start = platform::NowMs();
  int64_t step = 0;
  for (const auto& c : cases) {
    const ScopedNow apart(start + 10000 * ++step);
    const size_t before = ErrorLog().size();
    const Answer answer = Get("/autoimage/button", c.query.c_str());
    EXPECT_EQ(answer.status, "HTTP/1.1 200 OK") << c.query;
    EXPECT_EQ(answer.Header("Content-Type"), "image/png") << c.query;
    EXPECT_TRUE(DecodedPng(std::vector<unsigned char>(answer.body.begin(), answer.body.end())).IsValid()) << c.query;
    EXPECT_NE(ErrorLog().substr(before).find(c.logged), std::string::npos) << c.query;
  }
}

// A template name leading out of the application is refused: the image is
// drawn plain and nothing outside the source directory is read.
TEST_F(AutoImageViewTest, ATemplateOutsideTheApplicationIsRefused) {
  const Answer answer = Get("/autoimage/template", "text=OK&template=/../x");
  EXPECT_EQ(answer.status, "HTTP/1.1 200 OK");
  EXPECT_TRUE(DecodedPng(std::vector<unsigned char>(answer.body.begin(), answer.body.end())).IsValid());
  EXPECT_NE(ErrorLog().find("template='/../x' is not a path of the application"), std::string::npos)
      << ErrorLog();
}

}  // namespace
