// The HTTP and HTTPS upload step against the real fixture server.
#include "service/httpsend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base/codecs.h"
#include "service/mainloop.h"
#include "service/svclog.h"
#include "tests/fixture_process.h"
#include "tests/http_server.h"
#include "tests/service/cut_body.h"
#include "tests/service/log_capture.h"

namespace {

using testing_support::HttpServer;

// A fixed "now" for the idle test, which passes it to poll_sections and sets the section's scan
// and process times relative to it, so the result does not depend on when the test runs.
constexpr int64_t kNow = 1709632800;


// Sizes the string first so that ReadAt can write straight into it. The body pointer has to be
// set, and an upload that failed still gives a body, one whose total is 0.
std::string BodyOf(const HttpAnswer& answer) {
  std::string body(static_cast<size_t>(answer.body->GetTotal()), '\0');
  answer.body->ReadAt(0, body.data(), answer.body->GetTotal());
  return body;
}

class HttpSendTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::ClearProxyEnvironment(); }
  // Matters for the test that moves its section into the shared active_sections() list; the other
  // tests own theirs through a unique_ptr.
  void TearDown() override { free_sections(); }

  // A section sending to the server (or to port on 127.0.0.1).
  static std::unique_ptr<Section> SectionFor(const HttpServer* server, int port = 0) {
    auto section = std::make_unique<Section>("SOFTWARE\\Tolvo Software\\Fennor", "Web");
    section->url_host = "127.0.0.1";
    section->url_port = server ? server->port() : port;
    section->url = GStr(server ? (server->Url() + "/in").c_str() : "http://127.0.0.1/in");
    // Searching with rfind from position 0 can match only at the start, so this tests the prefix:
    // a Tls() server turns https on, a plain or absent one leaves it off.
    section->https = server && server->Url().rfind("https", 0) == 0;
    return section;
  }

  // The bytes belong to the caller and outlive the call, so they are there for as long as the body
  // is being sent. The name f.txt is what log lines quote and does not depend on path.
  static HttpAnswer Upload(Section& section, const std::string& data, const char* path = "/in?filename=f.txt") {
    return http_upload(section, path, "f.txt", platform::MemoryBody(data.data(), data.size()), "application/x-fennor");
  }

  std::string Log() const { return log_.Text(); }

  // gtest makes a new fixture object for each test, so one test's messages do not satisfy
  // another's searches; within a test the text of several uploads adds up.
  testing_support::LogCapture log_;
};

// A body that cannot be read while it is sent (a file cut short, or a read
// failing) ends the upload without an answer, logging why.
TEST_F(HttpSendTest, ABodyThatCannotBeReadEndsTheUploadWith999) {
  HttpServer server;
  struct Case {
    long result;  // what the source gives after its first bytes
    const char* text;
  };
  // A 0 means that the source ended before its announced length and is logged as error 38; a -1 is
  // a read that failed and must show its own number, 1117.
  for (const Case& row : {Case{0, "Reached the end of the file. (38)"}, Case{-1, "(1117)"}}) {
    SCOPED_TRACE(row.text);
    auto section = SectionFor(&server);
    const platform::BodySource body = testing_support::CutBody(1000, row.result);
    // 999 stands for an upload that got no usable answer. It lies outside the 1xx to 5xx classes
    // of HTTP, so rules can tell it from what servers normally send.
    EXPECT_EQ(http_upload(*section, "/in", "cut.bin", body, "text/plain").status, 999);
    EXPECT_NE(Log().find(std::string("sending of 'cut.bin' to ") + server.Url() + "/in failed.\n\t"), std::string::npos)
        << Log();
    EXPECT_NE(Log().find(row.text), std::string::npos) << Log();
  }
}

TEST(HttpUserAgent, NamesTheWindowsVersionOnlyWhenKnown) {
  // An empty version drops the whole second part, its leading space included.
  EXPECT_EQ(http_user_agent(""), "Fennor/2.12.4");
  EXPECT_EQ(http_user_agent("10.0.19045.3803"), "Fennor/2.12.4 Win/10.0.19045.3803");
}

TEST_F(HttpSendTest, FilesArriveWholeAndTheAnswerComesBack) {
  // The list holds one answer for three uploads: the last scripted answer is repeated.
  HttpServer server(HttpServer::Options().Script(
      R"({"/in": [{"status": 202, "reason": "Taken In", "body": "thanks", "headers": {"Content-Type": "text/x-answer"}}]})"));
  auto section = SectionFor(&server);
  section->url_user = "alice";
  section->authentication = "alice:s3cret";
  std::string binary;
  // 7 and 256 have no common factor, so the products run through all 256 byte values, zero
  // included, once in every 256 steps (i = 37 gives 259, stored as 3). The 2048 bytes hold eight
  // such rounds.
  for (int i = 0; i < 2048; ++i) binary += static_cast<char>(i * 7);
  // Bytes with zeros in them, nothing at all, and 10 MiB, which cannot go out in one small write.
  const std::vector<std::string> files = {binary, "", std::string(10 * 1024 * 1024, 'q')};
  for (const auto& file : files) {
    const HttpAnswer answer = Upload(*section, file);
    EXPECT_EQ(answer.status, 202);
    EXPECT_EQ(answer.status_text, "Taken In");
    EXPECT_EQ(answer.content_type, "text/x-answer");
    EXPECT_EQ(BodyOf(answer), "thanks");
  }
  // A successful upload leaves both handles open in the section; the next file reuses them, which
  // the equal conn values below confirm.
  EXPECT_TRUE(section->winhttp_session && section->winhttp_connection);

  const auto requests = server.Requests();
  // Has to stop the test on failure, since the loop below indexes files by request number.
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].body, files[i]) << i;
    EXPECT_EQ(requests[i].conn, requests[0].conn) << "one connection for the section's files";
    EXPECT_EQ(requests[i].target, "/in?filename=f.txt");
    EXPECT_EQ(requests[i].headers.at("content-type"), "application/x-fennor");
    // The Base64 form of the section's authentication text. It is sent unasked: three uploads made
    // exactly three requests, so no 401 round came before.
    EXPECT_EQ(requests[i].headers.at("authorization"), "Basic YWxpY2U6czNjcmV0");
    EXPECT_EQ(requests[i].headers.at("user-agent"), http_user_agent(get_windows_version()).c_str());
  }
  const std::string log = Log();
  EXPECT_NE(log.find("Initializing WinHTTP Library"), std::string::npos);
  EXPECT_NE(log.find("Connecting to http://127.0.0.1:" + std::to_string(server.port())), std::string::npos);
  EXPECT_NE(log.find("In Web: reading http response"), std::string::npos);
}

TEST_F(HttpSendTest, NoUserNoAuthorization) {
  HttpServer server;
  auto section = SectionFor(&server);
  section->authentication = "";
  EXPECT_EQ(Upload(*section, "x").status, 200);
  EXPECT_FALSE(server.Requests().at(0).HasHeader("authorization"));
}

TEST_F(HttpSendTest, AClosedPortGives999AndClosesTheHandles) {
  int port = 0;
  {
    // Lives only to obtain a port number. Leaving the block destroys the server, so the connection
    // attempt below finds nothing listening there.
    HttpServer gone;
    port = gone.port();
  }
  auto section = SectionFor(nullptr, port);
  const std::string data = "keep me";
  const HttpAnswer answer = http_upload(*section, "/in", "f.txt", platform::MemoryBody(data.data(), data.size()), "text/plain");
  EXPECT_EQ(answer.status, 999);
  // The body object exists even without an answer, so callers can ask its size without testing for
  // null.
  EXPECT_EQ(answer.body->GetTotal(), 0);
  // Unlike a success, a failed connection leaves no handles behind, so the next upload has to open
  // new ones.
  EXPECT_FALSE(section->winhttp_session);
  EXPECT_FALSE(section->winhttp_connection);
  const std::string log = Log();
  EXPECT_NE(log.find("WinHTTP connecting to 127.0.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find("In Web: sending of 'f.txt' to http://127.0.0.1/in failed.\n\t"
                     "The attempt to connect to the server failed."),
            std::string::npos)
      << log;
}

TEST_F(HttpSendTest, BrokenAnswersAndRedirectLoopsGive999) {
  HttpServer server(HttpServer::Options().Script(R"({"/broken": [{"action": "broken"}],
                                                      "/loop": [{"status": 302, "headers": {"Location": "/loop"}}]})"));
  for (const char* path : {"/broken", "/loop"}) {
    // A new section for each path keeps the first failure from affecting the second.
    auto section = SectionFor(&server);
    EXPECT_EQ(Upload(*section, "x", path).status, 999) << path;
  }
  // Both failures give the same 999; only the log tells an unreadable answer from a redirect chain
  // that leads back to itself.
  const std::string log = Log();
  EXPECT_NE(log.find("The server's answer could not be understood."), std::string::npos);
  EXPECT_NE(log.find("The redirection could not be followed."), std::string::npos);
}

TEST_F(HttpSendTest, SelfSignedCertificatePassesOnlyWithIgnoreInvalidCert) {
  HttpServer server(HttpServer::Options().Tls());
  auto strict = SectionFor(&server);
  EXPECT_EQ(Upload(*strict, "secret").status, 999);
  // The list of reasons keeps its separator after the last entry, hence the comma and space before
  // the line end.
  EXPECT_NE(Log().find("WinHTTP SSL error: invalid CA, \n"), std::string::npos);
  // The handshake fails before anything of the request is sent, so the file's bytes never reach
  // the server.
  EXPECT_TRUE(server.Requests().empty());

  // A fresh section, so the option is set before its first connection is made.
  auto tolerant = SectionFor(&server);
  tolerant->ignore_invalid_cert = true;
  EXPECT_EQ(Upload(*tolerant, "secret").status, 200);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body, "secret");
}

TEST_F(HttpSendTest, RedirectIsFollowedAndLogged) {
  HttpServer server(HttpServer::Options().Script(R"({"/in": [{"status": 308, "headers": {"Location": "/moved"}}],
                                                      "/moved": [{"status": 200, "body": "here"}]})"));
  auto section = SectionFor(&server);
  const HttpAnswer answer = Upload(*section, "file body", "/in");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(BodyOf(answer), "here");
  // A 308 requires the same method and body at the new address, so the body must be read again
  // from its start for the second request.
  EXPECT_EQ(server.Requests().at(1).body, "file body");
  EXPECT_NE(Log().find("WinHTTP got HTTP redirect to\n\t" + server.Url() + "/moved"), std::string::npos);
}

TEST_F(HttpSendTest, ProxyCredentialsAreGivenOnceInTheStrongestOfferedScheme) {
  // The offered schemes are separated by '|'. The order in the list does not decide: Basic comes
  // first in the third row but Digest is taken, and in the fourth NTLM wins although Digest
  // precedes it. Those two rows expect 407 even with the right password, as they check only which
  // scheme is picked.
  const struct {
    const char* offered;
    const char* password;
    int status;
    const char* second_scheme;  // of the second request's Proxy-Authorization
  } cases[] = {
      {R"(Basic realm="p")", "right", 200, "Basic "},
      {R"(Basic realm="p")", "wrong", 407, "Basic "},
      {R"(Basic realm="p"|Digest realm="p", nonce="abc")", "right", 407, "Digest "},
      {R"(Digest realm="p", nonce="abc"|NTLM|Basic realm="p")", "right", 407, "NTLM "},
  };
  for (const auto& c : cases) {
    HttpServer proxy(HttpServer::Options().ProxyAuth("puser:right").ProxySchemes(c.offered));
    auto section = SectionFor(nullptr, 80);
    // Names under .test do not exist in public DNS, so the upload can work only if resolving the
    // name is left to the proxy.
    section->url_host = "upload.test";
    section->proxy = GStr::Printf("127.0.0.1:%d", proxy.port());
    section->proxy_user = "puser";
    section->proxy_password = c.password;
    EXPECT_EQ(Upload(*section, "via proxy").status, c.status) << c.offered << " " << c.password;
    const auto requests = proxy.Requests();
    // At least two rather than exactly two, because NTLM may need further legs. It also guards the
    // use of back() below.
    ASSERT_GE(requests.size(), 2u) << c.offered;
    // The client sends no credentials until the proxy's challenge has named its schemes.
    EXPECT_FALSE(requests[0].HasHeader("proxy-authorization"));
    EXPECT_EQ(requests.back().headers.at("proxy-authorization").rfind(c.second_scheme, 0), 0u)
        << c.offered << ": " << requests.back().headers.at("proxy-authorization");
    // NTLM's first leg carries no body: the handshake comes first.
    if (std::string(c.second_scheme) != "NTLM ") {
      EXPECT_EQ(requests.back().body, "via proxy") << c.offered;
    }
  }
}

// tinyproxy with BasicAuth answers a request without credentials with 407
// and closes the connection while the body may still arrive: the reset must
// not hide the 407. Every file, empty or not, goes through with the
// credentials on the second request.
TEST_F(HttpSendTest, AProxyThatClosesAfterItsChallengeGetsEveryFile) {
  HttpServer server;
  testing_support::TempDir dir("fennor_tinyproxy_");
  // Declared after dir, so it is destroyed first and the proxy has ended before its directory
  // goes.
  testing_support::FixtureProcess proxy("tinyproxy.py", {dir.path(), "puser", "right"});
  auto section = SectionFor(&server);
  section->proxy = GStr::Printf("127.0.0.1:%d", proxy.port());
  section->proxy_user = "puser";
  section->proxy_password = "right";
  // All three bodies use the same section, so the later ones follow an upload that has already
  // been through the challenge.
  for (const std::string& body : {std::string(), std::string("x"), std::string(70000, 'b')}) {
    EXPECT_EQ(Upload(*section, body).status, 200) << body.size() << "\n" << Log();
    const auto requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().body, body) << body.size();
  }
}

TEST_F(HttpSendTest, LongTextsAndBodiesAreCut) {
  // Both texts exceed what is kept: 511 of the 600 characters of the reason, and 1023 of the 1114
  // of the content type (14 before the run of t, then 1100).
  const std::string reason(600, 'r');
  const std::string type = "text/plain; x=" + std::string(1100, 't');
  HttpServer server(HttpServer::Options().Script(
      R"({"/in": [{"reason": ")" + reason + R"(", "headers": {"Content-Type": ")" + type + R"("},
                   "body_size": )" + std::to_string(kMaxAnswerBody + 1000000) + "}]}"));
  auto section = SectionFor(&server);
  const HttpAnswer answer = Upload(*section, "x", "/in");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.status_text, reason.substr(0, 511).c_str());
  EXPECT_EQ(answer.content_type, type.substr(0, 1023).c_str());
  // The server sends 1000000 bytes more than the limit. The surplus is dropped, but the upload
  // still counts as answered with its 200.
  EXPECT_EQ(static_cast<size_t>(answer.body->GetTotal()), kMaxAnswerBody);
  // The limit is written out here, so changing kMaxAnswerBody means changing this text too.
  EXPECT_NE(Log().find("In Web: the answer to 'f.txt' is longer than 16777216 bytes: the rest was dropped"),
            std::string::npos);
}

TEST_F(HttpSendTest, IdleSectionsCloseTheirHandlesAndOpenThemAgain) {
  HttpServer server;
  auto owned = SectionFor(&server);
  // Taken before the pointer is moved into the list. Moving a unique_ptr does not move the object,
  // so the reference stays valid while owned becomes null.
  Section& section = *owned;
  active_sections().push_back(std::move(owned));
  section.priority = -1;  // its queue is not run, so its next process time stays
  const auto poll_at = [](int64_t now) { poll_sections(true, [now] { return now; }); };

  ASSERT_EQ(Upload(section, "one").status, 200);
  section.next_scan_time = kNow + 299;  // due soon: kept
  poll_at(kNow);
  EXPECT_TRUE(section.winhttp_session && section.winhttp_connection);
  // The nearer of the two times counts: the scan is 1000 s away, but the queue is due in 100 s, so
  // the handles stay.
  section.next_process_time = kNow + 100;
  section.next_scan_time = kNow + 1000;
  poll_at(kNow);
  EXPECT_TRUE(section.winhttp_connection);

  // Now the nearer time is exactly 300 s away and the handles are closed, while 299 s kept them:
  // the limit itself counts as idle.
  section.next_process_time = kNow + 300;  // 300 s away: idle
  poll_at(kNow);
  EXPECT_FALSE(section.winhttp_session);
  EXPECT_FALSE(section.winhttp_connection);

  ASSERT_EQ(Upload(section, "two").status, 200);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Different connections show that the second upload opened new handles by itself, without any
  // call to prepare the section.
  EXPECT_NE(requests[0].conn, requests[1].conn);
}

}  // namespace
