// The HTTP built-ins as real clients (curl and Python's http.client) see
// them through the loopback HTTP front: a redirect, a status and headers a
// page set, header text with line breaks that never becomes a header line,
// a multipart type whose boundary word ends the text, and a posted file
// read piece by piece with a length beyond the whole numbers.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/base/exceptions.h"
#include "common/host/thread.h"
#include "tests/command_output.h"
#include "tests/funcs/request_funcs_fixture.h"
#include "tests/tools/ecb_httpd.h"

namespace {

using testing_support::CommandOutput;
using testing_support::EcbHttpd;
using testing_support::RequestFuncTest;

// The expressions each page path runs, in order.
struct WirePage {
  const char* path;
  std::vector<std::string> expressions;
};

const WirePage kWirePages[] = {
    {"/redirect", {"http_redirect('/next?a=1')"}},
    {"/headers",
     {"http_setheader('X-Kind', 'import')", "http_setheader('Expires', nosuch)",
      "http_setheader('X-A', 'v\\r\\nX-Injected: 1')", "http_setheader('X-B\\r\\nX-Injected', 'v')",
      "http_setheader('X-C', 'v\\nX-Injected: 2')", "cookie_set('c', 'x\\r\\nX-Injected: 3')",
      "http_redirect('/x\\r\\nX-Injected: 4')", "http_response('201 Created')",
      "http_response('200 OK\\r\\nX-Injected: 5')", "http_write(http_getheader('X-Client'))"}},
    {"/boundary",
     {"http_write((string) length(http_decode_inputvar('title')) + '/' + (string) length(http_decode_inputvar('q')))"}},
    {"/upload",
     {"http_write(http_get_postdata_part().filename + ':')",
      "http_write((string) length(http_get_postdata_value(1000000000000)) + ',')",
      "http_write(typeof(http_get_postdata_value(1000000000000)) + ',')",
      "http_write(typeof(http_get_postdata_value(0 - 5)))"}},
};

class HttpWireTest : public RequestFuncTest {
 protected:
  void SetUp() override {
    RequestFuncTest::SetUp();
    // Real time: the flushing policy and the speed guard read the clock.
    engine_.reset();
    httpd_ = std::make_unique<EcbHttpd>([this](platform::EXTENSION_CONTROL_BLOCK* block) { Page(block); });
  }

  void TearDown() override {
    httpd_.reset();
    RequestFuncTest::TearDown();
  }

  // Runs the expressions of the block's path in a request the connection's
  // thread serves; what they raise ends the page as an error.
  void Page(platform::EXTENSION_CONTROL_BLOCK* block) {
    ZEvalSession evaluation;
    GThread* thread = GThread::Current(true);
    const refptr<GHttpRequest> request = new GHttpRequest(block, thread);
    request->ReadHeaders();
    request->PushScope(new GScope("page", "", false, false));
    thread->SetRequest(request.get());
    for (const WirePage& page : kWirePages) {
      if (block->lpszPathInfo != std::string(page.path)) continue;
      for (const std::string& expression : page.expressions) {
        const std::string outcome = evaluation.Evaluate(expression.c_str()).c_str();
        if (evaluation.Failed()) request->WriteString(("[" + outcome + "]").c_str(), true);
      }
    }
    request->Close(false, false);
    thread->SetRequest(nullptr);
  }

  // curl's answer with its response headers first.
  std::string Curl(const std::string& options, const std::string& path) {
    return CommandOutput("curl -s -i " + options + " '" + httpd_->Url(path) + "'");
  }

  std::unique_ptr<EcbHttpd> httpd_;
};

TEST_F(HttpWireTest, ARedirectAsCurlSeesIt) {
  const std::string answer = Curl("", "/redirect");
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 302 Moved") << answer;
  EXPECT_NE(answer.find("\r\nLocation: /next?a=1\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Document moved"), std::string::npos) << answer;
}

// What the page set arrives; no text with a line break becomes a header
// line, whichever built-in it was handed to.
TEST_F(HttpWireTest, StatusAndHeadersOnTheWireWithoutInjectedLines) {
  const std::string answer = Curl("-H 'X-Client: seen'", "/headers");
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 201 Created") << answer;
  EXPECT_NE(answer.find("\r\nX-Kind: import\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Expires"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Cache-Control"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("X-Injected"), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "seen");

  const std::string script = (dir_ / "headers.py");
  testing_support::WriteFile(script,
                             "import http.client, sys\n"
                             "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]))\n"
                             "c.request('GET', '/headers', headers={'X-Client': 'py'})\n"
                             "r = c.getresponse()\n"
                             "names = [n for n, v in r.getheaders()]\n"
                             "print(r.status, r.getheader('X-Kind'), 'X-Injected' in names, r.read().decode())\n");
  EXPECT_EQ(testing_support::ProgramOutput({"/usr/bin/python3", script, std::to_string(httpd_->Port())}), "201 import False py\n");
}

// A multipart type whose text ends with the word "boundary" has no
// boundary: the body adds nothing, the query still counts.
TEST_F(HttpWireTest, ABoundaryWordAtTheEndOfTheTypeAddsNothing) {
  const std::string body = "--X\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nt\r\n--X--\r\n";
  const std::string file = (dir_ / "body");
  testing_support::WriteFile(file, body);
  for (const char* type : {"multipart/form-data; boundary", "multipart/form-data;boundary=", "multipart/form-data"}) {
    SCOPED_TRACE(type);
    const std::string answer =
        Curl(std::string("-H 'Content-Type: ") + type + "' --data-binary @" + testing_support::ShellWord(file), "/boundary?q=kept");
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "0/1") << answer;
  }
}

// A posted file read through the asynchronous reader: a length beyond the
// whole numbers reads the whole value (the reader waits for as many bytes
// as it may hand out, and the body ends first), a negative one nothing.
TEST_F(HttpWireTest, APostedFileIsReadWithLengthsOutsideTheWholeNumbers) {
  const std::string file = (dir_ / "data.bin");
  testing_support::WriteFile(file, std::string(300000, 'd'));
  const std::string answer = Curl("-F 'upload=@" + file + ";filename=data.bin'", "/upload");
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "data.bin:300000,undef,undef");
}

}  // namespace
