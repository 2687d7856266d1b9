// The response output and asynchronous uploads through a real loopback HTTP
// front (tests/tools/ecb_httpd) with real clients, curl and Python's
// http.client: lengths or chunks as the flushing policy decides, chunk
// framing and the ETag trailer as clients decode them, gzip as curl
// --compressed sees it, a client killed mid-response, a 50 MB upload and
// a client throttled to 100 bytes per second.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "common/base/exceptions.h"
#include "common/host/thread.h"
#include "common/request/httpreq.h"
#include "tests/command_output.h"
#include "tests/gstr_print.h"
#include "tests/request/request_fixture.h"
#include "tests/tools/ecb_httpd.h"

namespace {

using testing_support::CommandOutput;
using testing_support::EcbHttpd;
using testing_support::ProgramOutput;
using testing_support::RequestTest;

// A text body of n bytes: lines of 63 letters.
std::string TextBody(size_t n) {
  std::string body(n, 'a');
  for (size_t i = 0; i < n; ++i) body[i] = i % 64 == 63 ? '\n' : static_cast<char>('a' + i % 26);
  return body;
}

// What the pages saw, for the test to check after the request.
struct Outcome {
  std::mutex lock;
  int bufstate = -1;
  unsigned output_error = 0;
  std::string raised;
  int64_t raised_after_ms = 0;
  // How long after its start the last "/text/" page had written its text.
  int64_t text_written_ms = 0;
};

class HttpdTest : public RequestTest {
 protected:
  void SetUp() override {
    RequestTest::SetUp();
    // Real time: the flushing policy and the speed guard read the clock.
    engine_.reset();
    httpd_ = std::make_unique<EcbHttpd>([this](platform::EXTENSION_CONTROL_BLOCK* block) { Serve(block); });
  }

  void TearDown() override {
    httpd_.reset();
    RequestTest::TearDown();
  }

  // The pages, by path: "/text/<n>" n bytes of text/plain at once, "/slow"
  // text written for up to 5 s while the client takes it, "/json" JSON
  // with a charset, "/sized" text with its own Content-Length, "/missing"
  // a short 404 page, "/etag" 2000 bytes with an ETag, "/late" 300 bytes
  // written after 150 ms, "/upload" each part's size of an asynchronously
  // parsed body.
  void Serve(platform::EXTENSION_CONTROL_BLOCK* block) {
    const auto started = std::chrono::steady_clock::now();
    const refptr<GHttpRequest> request = new GHttpRequest(block, GThread::Current(true));
    request->ReadHeaders();
    const std::string path = block->lpszPathInfo;
    if (path.rfind("/text/", 0) == 0) {
      request->HttpOK("200 OK", "Content-Type: text/plain");
      const std::string body = TextBody(std::stoul(path.substr(6)));
      request->Write(body.data(), static_cast<long>(body.size()));
      std::lock_guard<std::mutex> lock(outcome_.lock);
      outcome_.text_written_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    } else if (path == "/slow") {
      request->HttpOK("200 OK", "Content-Type: text/plain");
      const std::string line = TextBody(512);
      for (int i = 0; i < 250 && request->Write(line.data(), static_cast<long>(line.size())); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    } else if (path == "/json") {
      request->HttpOK("200 OK", "Content-Type: application/json;charset=utf-8");
      const std::string body = "[\"" + TextBody(3000) + "\"]";
      request->Write(body.data(), static_cast<long>(body.size()));
    } else if (path == "/sized") {
      request->HttpOK("200 OK", "Content-Type: text/plain\nContent-Length: 3000");
      const std::string body = TextBody(3000);
      request->Write(body.data(), static_cast<long>(body.size()));
    } else if (path == "/missing") {
      request->HttpOK("404 Not Found");
      request->Write("<p>no such page</p>");
    } else if (path == "/etag") {
      request->SetETagActive(true);
      const std::string body = TextBody(2000);
      request->Write(body.data(), static_cast<long>(body.size()));
    } else if (path == "/late") {
      request->Write("<p>");
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      const std::string body = TextBody(300);
      request->Write(body.data(), static_cast<long>(body.size()));
    } else if (path == "/upload") {
      Upload(*request);
    }
    request->Close(false, false);
    std::lock_guard<std::mutex> hold(outcome_.lock);
    outcome_.bufstate = request->GetBufState();
    outcome_.output_error = request->GetOutputError();
  }

  void Upload(GHttpRequest& request) {
    const auto started = std::chrono::steady_clock::now();
    std::string sizes;
    try {
      request.HandleAsyncPostData();
      for (;;) {
        const refptr<ZenItem> part = ZenItem::List();
        if (!request.AsyncReadNextPart(*part) || part->GetList()->Count() == 0) break;
        size_t size = 0;
        const refptr<ZenItem> value = new ZenItem();
        while (request.AsyncReadNextValue(*value, 65536, 65536, -1) && value->GetBinaryLength() > 0) {
          size += static_cast<size_t>(value->GetBinaryLength());
        }
        sizes += std::string(part->GetNamedItem("name")->GetCStr().c_str()) + ":" + std::to_string(size) + "\n";
      }
    } catch (GFatalExc* e) {
      GExcHolder hold(e);
      e->Handled();
      std::lock_guard<std::mutex> lock(outcome_.lock);
      outcome_.raised = e->GetMessage()->GetCode().c_str();
      outcome_.raised_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count();
      sizes = outcome_.raised + "\n";
    }
    request.HttpOK("200 OK", "Content-Type: text/plain");
    request.Write(sizes.c_str());
  }

  // curl's answer: the response headers (-D) and the body, separated.
  std::string Curl(const std::string& options, const std::string& path, std::string* headers = nullptr) {
    const std::string head_file = dir_ / "headers.txt";
    const std::string body =
        CommandOutput("curl -s -D " + testing_support::ShellWord(head_file) + " " + options + " '" + httpd_->Url(path) + "'");
    if (headers) *headers = testing_support::ReadFile(head_file);
    return body;
  }

  // Runs fetch, which asks for a "/text/" page, until the page wrote its
  // text within the early-flush time, at most 20 times; returns whether it
  // did. The time is measured from before the request starts to after the
  // write, never less than the engine sees, so a page on time was sent
  // whole if the policy sends it whole. A busy or instrumented (valgrind)
  // machine can miss the time, and the answer then streams, as the policy
  // says: only a try on time shows the whole answer. A case never on time
  // is noted under what, and SkipIfAnyLate reports it.
  template <class Fetch>
  bool FetchedOnTime(const std::string& what, Fetch fetch) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      fetch();
      std::lock_guard<std::mutex> lock(outcome_.lock);
      if (outcome_.text_written_ms < kEarlyFlushMs - 1) return true;
    }
    late_ += (late_.empty() ? "" : ", ") + what;
    return false;
  }
  // Ends the test as skipped, after its other checks ran, if a whole-answer
  // check was never reached: the machine was too slow for the page to write
  // in time, so that check neither passed nor failed.
  void SkipIfAnyLate() {
    if (!late_.empty()) GTEST_SKIP() << "no page wrote within " << kEarlyFlushMs << " ms in 20 tries: " << late_;
  }

  std::string late_;

  std::unique_ptr<EcbHttpd> httpd_;
  Outcome outcome_;
};

bool HasHeader(const std::string& headers, const std::string& line) {
  return headers.find("\r\n" + line + "\r\n") != std::string::npos;
}

TEST_F(HttpdTest, LengthsAndChunksAsTheFlushingPolicyDecides) {
  const struct {
    const char* options;
    const char* path;
    size_t length;
    const char* header;  // a header line the response must have
    const char* absent;  // a header name it must not have
    bool whole;          // sent whole: the page must write on time
  } cases[] = {
      {"", "/text/500", 500, "Content-Length: 500", "Transfer-Encoding", true},
      {"", "/text/2000", 2000, "Transfer-Encoding: chunked", "Content-Length", false},
      {"--http1.0", "/text/2000", 2000, "Content-Length: 2000", "Transfer-Encoding", true},
      {"", "/late", 303, "Transfer-Encoding: chunked", "Content-Length", false},
      {"--http1.0", "/late", 303, "Content-Type: text/html", "Content-Length", false},
  };
  for (const auto& c : cases) {
    const std::string what = *c.options ? std::string(c.options) + " " + c.path : c.path;
    SCOPED_TRACE(what);
    std::string headers;
    std::string body;
    const auto fetch = [&] { body = Curl(c.options, c.path, &headers); };
    if (!c.whole) {
      fetch();
    } else if (!FetchedOnTime(what, fetch)) {
      continue;
    }
    EXPECT_EQ(body.size(), c.length);
    EXPECT_TRUE(HasHeader(headers, c.header)) << headers;
    EXPECT_EQ(headers.find(std::string("\r\n") + c.absent + ":"), std::string::npos) << headers;
    EXPECT_TRUE(HasHeader(headers, "Vary: Accept-Encoding")) << headers;
  }
  // Python decodes the same chunks.
  const std::string script = dir_ / "get.py";
  testing_support::WriteFile(script,
                             "import http.client, sys\n"
                             "n = int(sys.argv[3])\n"
                             "want = ''.join('\\n' if i % 64 == 63 else chr(97 + i % 26) for i in range(n))\n"
                             "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]))\n"
                             "c.request('GET', sys.argv[2])\n"
                             "r = c.getresponse()\n"
                             "b = r.read()\n"
                             "print(r.status, r.getheader('Transfer-Encoding'), len(b), b == want.encode())\n");
  const std::string port = std::to_string(httpd_->Port());
  EXPECT_EQ(ProgramOutput({"/usr/bin/python3", script, port, "/text/2000", "2000"}), "200 chunked 2000 True\n");
  EXPECT_EQ(ProgramOutput({"/usr/bin/python3", script, port, "/text/40000", "40000"}), "200 chunked 40000 True\n");
  std::string whole;
  if (FetchedOnTime("python /text/500",
                    [&] { whole = ProgramOutput({"/usr/bin/python3", script, port, "/text/500", "500"}); })) {
    EXPECT_EQ(whole, "200 None 500 True\n");
  }
  SkipIfAnyLate();
}

TEST_F(HttpdTest, TheChunkFramingEndsWithTheZeroChunkAndTheETagTrailer) {
  std::string headers;
  const std::string raw = Curl("--raw -H 'TE: trailers'", "/etag", &headers);
  EXPECT_TRUE(HasHeader(headers, "Trailer: ETag")) << headers;
  const size_t zero = raw.rfind("\r\n0\r\n");
  ASSERT_NE(zero, std::string::npos) << raw.substr(raw.size() > 80 ? raw.size() - 80 : 0);
  const std::string trailer = raw.substr(zero + 5);
  ASSERT_EQ(trailer.size(), 6 + 34 + 4u) << trailer;
  EXPECT_EQ(trailer.substr(0, 7), "ETag: \"");
  EXPECT_EQ(trailer.substr(trailer.size() - 5), "\"\r\n\r\n");
  EXPECT_EQ(Curl("-H 'TE: trailers'", "/etag"), TextBody(2000)) << "curl decodes the chunks and the trailer";
  // Without trailers the body waits for its ETag and goes out whole.
  EXPECT_EQ(Curl("", "/etag", &headers), TextBody(2000));
  EXPECT_TRUE(HasHeader(headers, "Content-Length: 2000")) << headers;
  EXPECT_NE(headers.find("\r\nETag: \""), std::string::npos) << headers;
}

TEST_F(HttpdTest, CurlCompressedSeesTextGzippedAndJsonWithACharsetPlain) {
  std::string headers;
  std::string wire;
  if (FetchedOnTime("gzip /text/5000", [&] { wire = Curl("-H 'Accept-Encoding: gzip'", "/text/5000", &headers); })) {
    EXPECT_TRUE(HasHeader(headers, "Content-Length: " + std::to_string(wire.size()))) << "the compressed size";
  }
  EXPECT_TRUE(HasHeader(headers, "Content-Encoding: gzip")) << headers;
  EXPECT_LT(wire.size(), 5000u);
  EXPECT_EQ(Curl("--compressed", "/text/5000"), TextBody(5000));

  const std::string json = Curl("--compressed", "/json", &headers);
  EXPECT_EQ(headers.find("Content-Encoding"), std::string::npos) << headers;
  EXPECT_EQ(json.size(), 3004u);
  EXPECT_EQ(Curl("--compressed", "/sized", &headers), TextBody(3000));
  EXPECT_EQ(headers.find("Content-Encoding"), std::string::npos) << "a page's own length is kept";
  SkipIfAnyLate();
}

TEST_F(HttpdTest, ErrorPagesArePaddedAndHeadSendsNoBody) {
  std::string headers;
  const std::string body = Curl("", "/missing", &headers);
  EXPECT_EQ(headers.substr(0, 22), "HTTP/1.1 404 Not Found");
  EXPECT_GT(body.size(), 512u);
  EXPECT_EQ(body.substr(0, 19), "<p>no such page</p>");
  EXPECT_EQ(Curl("-I", "/text/500", &headers), headers) << "curl -I prints the headers only";
  EXPECT_TRUE(HasHeader(headers, "Content-Type: text/plain")) << headers;
}

TEST_F(HttpdTest, AClientKilledMidResponseEndsTheOutputQuietly) {
  Curl("--max-time 1", "/slow");
  httpd_.reset();  // waits for the page to end
  std::lock_guard<std::mutex> hold(outcome_.lock);
  EXPECT_EQ(outcome_.bufstate, 5);
  EXPECT_EQ(outcome_.output_error, platform::WSAECONNRESET);
  EXPECT_EQ(ErrorLog().find("WriteClient failed"), std::string::npos) << ErrorLog();
}

TEST_F(HttpdTest, A50MbUploadStreamsPartByPart) {
  const std::string file = dir_ / "upload.bin";
  {
    std::ofstream out(file, std::ios::binary);
    const std::string boundary = "----fennorUpload7";
    out << "--" << boundary << "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nholiday\r\n";
    out << "--" << boundary << "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
        << "Content-Type: application/octet-stream\r\n\r\n";
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7919) >> 3);
    for (int i = 0; i < 50; ++i) out << block;
    out << "\r\n--" << boundary << "--\r\n";
  }
  const std::string answer = Curl("-X POST -H 'Expect:' -H 'Content-Type: multipart/form-data; boundary=----fennorUpload7' -T " +
                                      testing_support::ShellWord(file),
                                  "/upload");
  EXPECT_EQ(answer, "title:7\nfile:52428800\n");
}

TEST_F(HttpdTest, AClientThrottledTo100BytesASecondGetsW035AfterAbout10Seconds) {
  // Ten bytes every 100 ms of a 3000-byte part, for at most 20 s.
  const std::string script = dir_ / "slow.py";
  testing_support::WriteFile(script,
                             "import socket, sys, time\n"
                             "body = b'--b\\r\\nContent-Disposition: form-data; name=\"f\"\\r\\n\\r\\n' + b'x' * 3000 + "
                             "b'\\r\\n--b--\\r\\n'\n"
                             "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                             "s.sendall(b'POST /upload HTTP/1.1\\r\\nHost: x\\r\\nContent-Type: multipart/form-data; "
                             "boundary=b\\r\\nContent-Length: %d\\r\\n\\r\\n' % len(body))\n"
                             "s.settimeout(0)\n"
                             "answer = b''\n"
                             "for i in range(0, min(len(body), 2000), 10):\n"
                             "  try:\n"
                             "    s.sendall(body[i:i + 10])\n"
                             "    answer += s.recv(65536)\n"
                             "  except (BlockingIOError, BrokenPipeError, ConnectionResetError):\n"
                             "    pass\n"
                             "  if answer: break\n"
                             "  time.sleep(0.1)\n"
                             "s.settimeout(5)\n"
                             "while True:\n"
                             "  more = s.recv(65536)\n"
                             "  if not more: break\n"
                             "  answer += more\n"
                             "print(answer.split(b'\\r\\n\\r\\n', 1)[1].decode(), end='')\n");
  EXPECT_EQ(ProgramOutput({"/usr/bin/python3", script, std::to_string(httpd_->Port())}), "5\r\nW035\n\r\n0\r\n\r\n");
  httpd_.reset();  // waits for the page to end
  std::lock_guard<std::mutex> hold(outcome_.lock);
  EXPECT_EQ(outcome_.raised, "W035");
  EXPECT_GT(outcome_.raised_after_ms, 9000);
  EXPECT_LT(outcome_.raised_after_ms, 16000);
}

}  // namespace
