// The HTTP upload client against the real fixture server on 127.0.0.1.
#include "platform/winhttp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/lasterror.h"
#include "platform/winerror.h"
#include "tests/http_server.h"

namespace {

using platform::HttpConnection;
using platform::HttpRequest;
using platform::HttpSession;
using testing_support::HttpServer;

// Notifications a request raised, as "status text" lines.
struct Notifications {
  std::vector<std::string> lines;
  uint32_t secure_failure = 0;

  static void Record(HttpRequest*, void* context, uint32_t status, const void* info, uint32_t length) {
    auto* self = static_cast<Notifications*>(context);
    if (status == platform::WINHTTP_CALLBACK_STATUS_SECURE_FAILURE) {
      self->secure_failure = *static_cast<const uint32_t*>(info);
      self->lines.push_back(std::to_string(status));
      return;
    }
    self->lines.push_back(std::to_string(status) + " " + std::string(static_cast<const char*>(info), length));
  }

  bool Has(uint32_t status, const std::string& text = "") const {
    const std::string line = std::to_string(status) + (text.empty() ? "" : " " + text);
    for (const auto& seen : lines) {
      if (seen == line || (text.empty() && seen.rfind(line, 0) == 0)) return true;
    }
    return false;
  }
};

// A session and connection to a server, and one request at a time on it.
class Client {
 public:
  explicit Client(int port, const std::string& proxy = "", const std::string& host = "127.0.0.1")
      : session_(HttpSession::Open("Fennor/test", proxy)), connection_(HttpConnection::Connect(*session_, host, port)) {}

  // Opens a request; secure for https.
  std::unique_ptr<HttpRequest> Open(const std::string& path, bool secure = false, uint32_t security_flags = 0) {
    auto request = HttpRequest::Open(*connection_, "POST", path,
                                     platform::WINHTTP_FLAG_REFRESH | (secure ? platform::WINHTTP_FLAG_SECURE : 0));
    request->SetStatusCallback(&Notifications::Record, 0xFFFFFFFF);
    request->SetContext(&notifications);
    EXPECT_TRUE(request->SetSecurityFlags(security_flags));
    return request;
  }

  // Posts body to path; true when an answer came.
  bool Post(const std::string& path, const std::string& body, bool secure = false, uint32_t security_flags = 0) {
    request_ = Open(path, secure, security_flags);
    return request_->Send("Content-Type: application/test\r\n", platform::MemoryBody(body.data(), body.size()));
  }

  std::string Body() {
    std::string body;
    char chunk[2047];
    for (size_t read = 0;;) {
      request_->ReadData(chunk, sizeof chunk, &read);
      if (read == 0) return body;
      body.append(chunk, read);
    }
  }

  HttpSession& session() { return *session_; }
  HttpRequest& request() { return *request_; }
  Notifications notifications;

 private:
  std::unique_ptr<HttpSession> session_;
  std::unique_ptr<HttpConnection> connection_;
  std::unique_ptr<HttpRequest> request_;
};

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

class WinHttpTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::ClearProxyEnvironment(); }
};

TEST(AuthSchemes, NamesOfChallengesWithoutCase) {
  const struct {
    std::vector<std::string> challenges;
    uint32_t schemes;
  } cases[] = {
      {{"Basic realm=\"x\""}, platform::WINHTTP_AUTH_SCHEME_BASIC},
      {{"NTLM", "negotiate", "DIGEST realm=\"a\", nonce=\"b\""},
       platform::WINHTTP_AUTH_SCHEME_NTLM | platform::WINHTTP_AUTH_SCHEME_NEGOTIATE | platform::WINHTTP_AUTH_SCHEME_DIGEST},
      {{"Bearer", "Basically"}, 0},
      {{""}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::AuthSchemesOfChallenges(c.challenges), c.schemes) << c.challenges[0];
}

TEST(StatusLine, CodeIsThreeDigitsAndTheTextFollows) {
  const struct {
    const char* line;
    int code;
    const char* text;
  } cases[] = {
      {"HTTP/1.1 200 OK", 200, "OK"},
      {"HTTP/1.0 404 Not  Found ", 404, "Not  Found "},
      {"HTTP/1.1 204", 204, ""},
      {"HTTP/1.1 204 ", 204, ""},
      {"HTTP/1.1 2000 Big", 0, ""},
      {"HTTP/1.1 20 Short", 0, ""},
      {"HTTP/1.1 99999999999999999999 Overflow", 0, ""},
      {"HTTP/1.1", 0, ""},
      {"HTTP/1.1 abc Letters", 0, ""},
  };
  for (const auto& c : cases) {
    int code = -1;
    std::string text = "old";
    platform::ParseStatusLine(c.line, &code, &text);
    EXPECT_EQ(code, c.code) << c.line;
    EXPECT_EQ(text, c.text) << c.line;
  }
}

TEST_F(WinHttpTest, BodiesArriveWholeOverOneConnection) {
  HttpServer server;
  Client client(server.port());
  std::string binary;
  for (int i = 0; i < 256 * 4; ++i) binary += static_cast<char>(i);
  const std::string big(10 * 1024 * 1024, '\x5a');
  const std::vector<std::string> bodies = {binary, "", big};
  for (const auto& body : bodies) {
    ASSERT_TRUE(client.Post("/up?filename=a", body)) << platform::GetLastError();
    EXPECT_EQ(client.request().StatusCode(), 200);
  }

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].body, bodies[i]) << i;
    EXPECT_EQ(requests[i].conn, requests[0].conn) << i;
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, "/up?filename=a");
    EXPECT_EQ(requests[i].headers.at("content-type"), "application/test");
    EXPECT_EQ(requests[i].headers.at("user-agent"), "Fennor/test");
    EXPECT_EQ(requests[i].headers.at("pragma"), "no-cache");
    EXPECT_EQ(requests[i].headers.at("cache-control"), "no-cache");
    EXPECT_FALSE(requests[i].HasHeader("expect"));
    EXPECT_FALSE(requests[i].HasHeader("accept"));
  }
  // One connection: resolved and connected once.
  int connects = 0;
  for (const auto& line : client.notifications.lines) {
    connects += line.rfind(std::to_string(platform::WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER), 0) == 0;
  }
  EXPECT_EQ(connects, 1);
  EXPECT_TRUE(client.notifications.Has(platform::WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER, "127.0.0.1"));
}

TEST_F(WinHttpTest, AnswerGivesStatusTextHeadersAndBody) {
  HttpServer server(HttpServer::Options().Script(R"({"/x": [{"status": 201, "reason": "Made It", "body": "line1\nline2",
                                           "headers": {"Content-Type": "text/x-test; charset=utf-8"}}]})"));
  Client client(server.port());
  ASSERT_TRUE(client.Post("/x", "data"));
  EXPECT_EQ(client.request().StatusCode(), 201);
  EXPECT_EQ(client.request().StatusText(), "Made It");
  std::string value;
  ASSERT_TRUE(client.request().QueryHeader("content-type", &value));
  EXPECT_EQ(value, "text/x-test; charset=utf-8");
  EXPECT_FALSE(client.request().QueryHeader("X-Missing", &value));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_WINHTTP_HEADER_NOT_FOUND);
  EXPECT_EQ(client.Body(), "line1\nline2");
}

TEST_F(WinHttpTest, FailuresWithoutAnswerGiveTheirErrors) {
  const std::string huge(100 * 1024, 'h');
  HttpServer server(HttpServer::Options().Script(R"({"/broken": [{"action": "broken"}], "/drop": [{"action": "drop"}],
                                   "/huge": [{"headers": {"X-Huge": ")" + huge + R"("}}],
                                   "/loop": [{"status": 302, "headers": {"Location": "/loop"}}]})"));
  const struct {
    int port;
    const char* path;
    unsigned error;
  } cases[] = {
      {ClosedPort(), "/", platform::ERROR_WINHTTP_CANNOT_CONNECT},
      {server.port(), "/broken", platform::ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
      {server.port(), "/drop", platform::ERROR_WINHTTP_CONNECTION_ERROR},
      {server.port(), "/huge", platform::ERROR_WINHTTP_HEADER_SIZE_OVERFLOW},
      {server.port(), "/loop", platform::ERROR_WINHTTP_REDIRECT_FAILED},
  };
  for (const auto& c : cases) {
    Client client(c.port);
    EXPECT_FALSE(client.Post(c.path, "data")) << c.path;
    EXPECT_EQ(platform::GetLastError(), c.error) << c.path;
  }
}

TEST_F(WinHttpTest, RedirectsAreFollowedAndReported) {
  HttpServer server(HttpServer::Options().Script(R"({"/old": [{"status": 307, "headers": {"Location": "/new?x=1"}}],
                                   "/see": [{"status": 303, "headers": {"Location": "/new"}}],
                                   "/new": [{"status": 200, "body": "moved"}]})"));
  Client client(server.port());
  ASSERT_TRUE(client.Post("/old", "payload"));
  EXPECT_EQ(client.request().StatusCode(), 200);
  EXPECT_EQ(client.Body(), "moved");
  EXPECT_TRUE(client.notifications.Has(platform::WINHTTP_CALLBACK_STATUS_REDIRECT, server.Url() + "/new?x=1"));
  ASSERT_TRUE(client.Post("/see", "payload"));

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  // 307 keeps the method and the body; 303 asks for the new place.
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, "payload");
  EXPECT_EQ(requests[3].method, "GET");
}

TEST_F(WinHttpTest, SilenceLongerThanTheReceiveTimeoutFails) {
  HttpServer server(HttpServer::Options().Script(R"({"/slow": [{"delay": 4}]})"));
  Client client(server.port());
  client.session().SetTimeouts(60000, 1000, 1000);
  EXPECT_FALSE(client.Post("/slow", ""));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_WINHTTP_TIMEOUT);
}

TEST_F(WinHttpTest, BodyOverTheLimitIsCutAndTheAnswerKept) {
  HttpServer server(HttpServer::Options().Script(R"({"/endless": [{"status": 200, "action": "endless"}],
                                   "/small": [{"body_size": 1000}]})"));
  Client client(server.port());
  auto request = client.Open("/endless");
  request->SetBodyLimit(300000);
  ASSERT_TRUE(request->Send("", platform::MemoryBody("x", 1)));
  EXPECT_EQ(request->StatusCode(), 200);
  EXPECT_TRUE(request->BodyCut());
  size_t total = 0;
  char chunk[4096];
  for (size_t read = 1; read != 0; total += read) request->ReadData(chunk, sizeof chunk, &read);
  EXPECT_EQ(total, 300000u);

  request = client.Open("/small");
  request->SetBodyLimit(1000);
  ASSERT_TRUE(request->Send("", platform::MemoryBody("x", 1)));
  EXPECT_FALSE(request->BodyCut());
}

TEST_F(WinHttpTest, AServerThatDroppedTheConnectionGetsANewOne) {
  HttpServer server(HttpServer::Options().Script(R"({"/stale": [{"action": "stale"}]})"));
  Client client(server.port());
  ASSERT_TRUE(client.Post("/stale", "one"));
  ASSERT_TRUE(client.Post("/next", "two"));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].conn, requests[1].conn);
  EXPECT_EQ(requests[1].body, "two");
}

TEST_F(WinHttpTest, TheEnvironmentsProxyIsNeverUsed) {
  HttpServer server;
  ::setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(ClosedPort())).c_str(), 1);
  ::setenv("ALL_PROXY", ("http://127.0.0.1:" + std::to_string(ClosedPort())).c_str(), 1);
  Client client(server.port());
  EXPECT_TRUE(client.Post("/", "direct"));
  testing_support::ClearProxyEnvironment();
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST_F(WinHttpTest, ProxyAsksAndTakesBasicCredentials) {
  HttpServer proxy(HttpServer::Options().ProxyAuth("puser:psecret").ProxySchemes(R"(Digest realm="p", nonce="n"|Basic realm="p")"));
  Client client(80, "127.0.0.1:" + std::to_string(proxy.port()), "upload.test");
  ASSERT_TRUE(client.Post("/file", "data"));
  EXPECT_EQ(client.request().StatusCode(), 407);
  uint32_t schemes = 0;
  ASSERT_TRUE(client.request().QueryProxyAuthSchemes(&schemes));
  EXPECT_EQ(schemes, platform::WINHTTP_AUTH_SCHEME_BASIC | platform::WINHTTP_AUTH_SCHEME_DIGEST);

  ASSERT_TRUE(client.request().SetProxyCredentials(platform::WINHTTP_AUTH_SCHEME_BASIC, "puser", "psecret"));
  ASSERT_TRUE(client.request().Send("", platform::MemoryBody("data", 4)));
  EXPECT_EQ(client.request().StatusCode(), 200);
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "http://upload.test/file");
  EXPECT_EQ(requests[1].headers.at("proxy-authorization"), "Basic cHVzZXI6cHNlY3JldA==");
  EXPECT_FALSE(requests[0].HasHeader("proxy-authorization"));
  // No Proxy-Authenticate header: no schemes.
  HttpServer plain;
  Client direct(plain.port());
  ASSERT_TRUE(direct.Post("/", ""));
  EXPECT_FALSE(direct.request().QueryProxyAuthSchemes(&schemes));
}

TEST_F(WinHttpTest, ProxyRefusingATunnelAnswersWithItsStatus) {
  HttpServer proxy(HttpServer::Options().ProxyAuth("puser:psecret"));
  Client client(443, "127.0.0.1:" + std::to_string(proxy.port()), "upload.test");
  ASSERT_TRUE(client.Post("/file", "data", true));
  EXPECT_EQ(client.request().StatusCode(), 407);
  uint32_t schemes = 0;
  ASSERT_TRUE(client.request().QueryProxyAuthSchemes(&schemes));
  EXPECT_EQ(schemes, platform::WINHTTP_AUTH_SCHEME_BASIC);
  EXPECT_EQ(proxy.Requests().at(0).method, "CONNECT");
}

// Certificates: the tolerated failures pass, the others end the handshake
// with a secure failure naming all of them.
TEST_F(WinHttpTest, CertificateFailuresPassOnlyWhenTolerated) {
  constexpr uint32_t kCa = platform::SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  constexpr uint32_t kName = platform::SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  constexpr uint32_t kDate = platform::SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
  constexpr uint32_t kInvalidCa = platform::WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
  constexpr uint32_t kBadName = platform::WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
  constexpr uint32_t kBadDate = platform::WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID;
  HttpServer good(HttpServer::Options().Tls());
  HttpServer other_name(HttpServer::Options().Tls().Names("DNS:elsewhere.test"));
  HttpServer expired(HttpServer::Options().Tls().Expired());
  const struct {
    const HttpServer* server;
    const char* host;
    uint32_t tolerated;
    uint32_t failure;  // 0: the upload goes through
  } cases[] = {
      {&good, "127.0.0.1", 0, kInvalidCa},
      {&good, "127.0.0.1", kCa, 0},
      {&good, "localhost", kCa, 0},
      {&other_name, "127.0.0.1", 0, kInvalidCa | kBadName},
      {&other_name, "127.0.0.1", kCa, kBadName},
      {&other_name, "127.0.0.1", kCa | kName, 0},
      {&expired, "127.0.0.1", kCa, kBadDate},
      {&expired, "127.0.0.1", kCa | kName | kDate, 0},
  };
  for (const auto& c : cases) {
    Client client(c.server->port(), "", c.host);
    const bool sent = client.Post("/", "secret", true, c.tolerated);
    EXPECT_EQ(sent, c.failure == 0) << c.host << " " << c.tolerated;
    if (c.failure == 0) {
      EXPECT_EQ(client.request().StatusCode(), 200);
      continue;
    }
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_WINHTTP_SECURE_FAILURE);
    EXPECT_EQ(client.notifications.secure_failure, c.failure) << c.host << " " << c.tolerated;
  }
  EXPECT_EQ(good.Requests().size(), 2u);
}

TEST_F(WinHttpTest, OptionsOutsideTheirRangeAreRefused) {
  HttpServer server;
  Client client(server.port());
  auto request = client.Open("/");
  EXPECT_FALSE(request->SetSecurityFlags(0x80));
  EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(request->SetSecureProtocols(0x200));
  EXPECT_FALSE(request->SetProxyCredentials(0x4, "u", "p"));
}

}  // namespace
