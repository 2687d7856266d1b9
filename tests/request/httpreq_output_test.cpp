// The response output over a scripted control block: status and default
// headers, the flushing policy (Content-Length or chunked), gzip, padding of
// error bodies, HEAD, Trident/6 chunk ends, cookies and redirects (and the
// refusal of line breaks in them), a client gone mid-write and a request
// released while a write is in flight.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <string>

#include "common/base/md5.h"
#include "common/cache/cache.h"
#include "common/host/thread.h"
#include "tests/gstr_print.h"
#include "tests/request/request_fixture.h"

namespace {

using testing_support::EcbHost;
using testing_support::RequestTest;

// One response as the server saw it: the status line, the headers by name
// and the body bytes as written (chunk framing included).
struct Wire {
  // Stays empty, like headers, when the written text has no blank line; everything then lands in
  // body.
  std::string status;
  std::map<std::string, std::string> headers;
  std::string body;

  // Splits at the first "\r\n\r\n", so a body with blank lines of its own stays in one piece.
  explicit Wire(const std::string& written) {
    const size_t end = written.find("\r\n\r\n");
    if (end == std::string::npos) {
      body = written;
      return;
    }
    size_t line = 0;
    // The last header's line break is the first half of the blank line, so its position equals end
    // and the bound has to include it. For "A: 1\r\n\r\n" both next and end are 4; with a plain
    // "less than" that header would be lost.
    for (size_t next; (next = written.find("\r\n", line)) <= end; line = next + 2) {
      const std::string text = written.substr(line, next - line);
      // Splitting at the first ": " keeps later colons in the value. A line without one is
      // skipped, unless it is the first, which is taken whole as the status.
      const size_t colon = text.find(": ");
      if (line == 0) {
        status = text;
      } else if (colon != std::string::npos) {
        // A name that comes twice keeps its last value, so repeated headers such as Set-Cookie
        // can't be told apart here.
        headers[text.substr(0, colon)] = text.substr(colon + 2);
      }
      if (next == end) break;
    }
    body = written.substr(end + 4);
  }
  bool Has(const std::string& name) const { return headers.count(name) != 0; }
};

// The chunks of a chunked body; trailer gets the text after the zero chunk.
std::vector<std::string> Chunks(const std::string& body, std::string* trailer = nullptr) {
  // Holds what was read so far when the text stops before a size line is complete. In that case
  // trailer is left untouched, which lets a caller notice that the zero chunk never came.
  std::vector<std::string> chunks;
  size_t at = 0;
  for (;;) {
    const size_t line = body.find("\r\n", at);
    if (line == std::string::npos) break;
    // Chunk sizes are hexadecimal: 2000 bytes are announced as "7d0". std::stoul throws on a line
    // that doesn't start with a number, which fails the test.
    const size_t size = std::stoul(body.substr(at, line - at), nullptr, 16);
    if (size == 0) {
      // Only the "0\r\n" is skipped, so a response without trailer fields leaves "\r\n" here, the
      // blank line that ends the message.
      if (trailer) *trailer = body.substr(line + 2);
      break;
    }
    chunks.push_back(body.substr(line + 2, size));
    EXPECT_EQ(body.substr(line + 2 + size, 2), "\r\n") << "chunk " << chunks.size();
    // Steps over two line breaks and the data. In "5\r\nhello\r\n0" line is 1 and size is 5, so at
    // becomes 10, the position of the "0".
    at = line + 4 + size;
  }
  return chunks;
}

// Where a stream is cut depends on when its sends complete, so tests compare the joined text and
// not the single chunks.
std::string Join(const std::vector<std::string>& chunks) {
  std::string all;
  for (const std::string& chunk : chunks) all += chunk;
  return all;
}

std::string Gunzip(const std::string& bytes) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect the gzip header and checksum instead of its own
  // wrapper.
  EXPECT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  int result = Z_OK;
  // Runs until inflate reports the stream's end or an error. Input cut short gives Z_BUF_ERROR
  // once no progress is possible, so the loop still ends and the check below it fails.
  while (result == Z_OK) {
    char buffer[4096];
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    // avail_out is what inflate left unused of the 4096 bytes, so the difference is what this pass
    // produced.
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  EXPECT_EQ(result, Z_STREAM_END);
  inflateEnd(&stream);
  return out;
}

// Another thread holding a request's session lock from construction (once
// it holds it) until destruction.
class SessionLockHolder {
 public:
  // The lock is recursive, so the test's own thread could take it again without waiting; only a
  // second thread makes it contended. step_ goes from 0 to 1 when the lock is held and to 2 when
  // it should be released, and the constructor returns only after the 1.
  explicit SessionLockHolder(GHttpRequest& request)
      : thread_([this, &request] {
          const std::lock_guard<std::recursive_mutex> hold(request.GetSessionLock());
          step_ = 1;
          while (step_ != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }) {
    while (step_ != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SessionLockHolder() {
    // Has to come before the join: the thread leaves its loop, and with it the lock's scope, only
    // on seeing 2.
    step_ = 2;
    thread_.join();
  }
  SessionLockHolder(const SessionLockHolder&) = delete;
  SessionLockHolder& operator=(const SessionLockHolder&) = delete;

 private:
  // Declared before thread_ so that it is initialised before the new thread starts to use it.
  std::atomic<int> step_{0};
  std::thread thread_;
};

class ResponseOutputTest : public RequestTest {
 protected:
  // A request over server on HTTP/1.1 (or the protocol given), with the
  // request headers of raw.
  refptr<GHttpRequest> Open(EcbHost& server, const char* protocol = "HTTP/1.1", const std::string& raw = "") {
    // Set before the request is built, so the protocol is in place however early the request asks
    // for it. Tests declare the server before the request, so it also outlives their reference.
    server.SetVariable("SERVER_PROTOCOL", protocol);
    return MakeWithHeaders(server, raw);
  }
};

TEST_F(ResponseOutputTest, ASmallQuickResponseGoesOutWholeWithItsLength) {
  for (const char* protocol : {"HTTP/1.1", "HTTP/1.0"}) {
    EcbHost server(engine_.get());
    const refptr<GHttpRequest> request = Open(server, protocol);
    const std::string body(500, 'a');
    request->Write(body.c_str());
    // Moves the engine's clock by far less than the 150 that makes an HTTP/1.0 page stream in a
    // later test, so the second write still has no reason to send.
    engine_->Advance(10);
    // The explicit length takes only the first 400 of the 500 characters, which gives the 900
    // expected below.
    request->Write(body.c_str(), 400);
    EXPECT_EQ(server.Written(), "") << "nothing sent before the end";
    request->Close(false, false);
    const Wire wire(server.Written());
    EXPECT_EQ(wire.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(wire.headers.at("Content-Length"), "900") << protocol;
    EXPECT_FALSE(wire.Has("Transfer-Encoding"));
    EXPECT_EQ(wire.headers.at("Vary"), "Accept-Encoding");
    EXPECT_EQ(wire.headers.at("Content-Type"), "text/html");
    EXPECT_EQ(wire.headers.at("Cache-Control"), "private, max-age=0");
    EXPECT_EQ(wire.body.size(), 900u);
    // 4 is the state after an orderly close; a response whose client went away ends in 5 instead.
    EXPECT_EQ(request->GetBufState(), 4);
    EXPECT_FALSE(request->Write("late")) << "the output is closed";
  }
}

TEST_F(ResponseOutputTest, TwoThousandBytesOnHttp11StreamChunkedWhileThePageRuns) {
  EcbHost server(engine_.get());
  const refptr<GHttpRequest> request = Open(server);
  std::string body;
  // Running numbers make a lost, doubled or swapped part visible, which a repeated letter would
  // hide.
  for (int i = 0; body.size() < 2000; ++i) body += std::to_string(i) + ",";
  // The loop can overshoot by a few characters, so the length is given to land on 2000 exactly.
  request->Write(body.c_str(), 2000);
  // The send completes on another thread; waiting here settles it before the early output is read.
  server.WaitForCompletions();
  const std::string early = server.Written();
  EXPECT_NE(early.find("Transfer-Encoding: chunked"), std::string::npos) << early;
  request->Write("tail");
  request->Close(false, false);
  const Wire wire(server.Written());
  EXPECT_FALSE(wire.Has("Content-Length"));
  std::string trailer;
  EXPECT_EQ(Join(Chunks(wire.body, &trailer)), body.substr(0, 2000) + "tail");
  // Nothing but the closing blank line follows the zero chunk, so no trailer field was sent.
  EXPECT_EQ(trailer, "\r\n");
  EXPECT_TRUE(wire.body.ends_with("\r\n0\r\n\r\n"));
}

// A page writes in many small pieces; the output gathers in the request's
// buffer: a page that fits goes out in one write at its end, a longer one
// streams in whole chunks, and the clock is read once per tick, not per
// write.
TEST_F(ResponseOutputTest, ManySmallWritesGoOutInFewWrites) {
  const struct {
    const char* protocol;
    size_t length;
    size_t most_writes;  // WriteClient calls at most
  } cases[] = {
      {"HTTP/1.0", 12000, 1},   // one write with its length
      {"HTTP/1.1", 12000, 3},   // the early chunk, one whole chunk, the rest with the end
      {"HTTP/1.1", 40000, 7},   // streams in chunks of 8192 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " " + std::to_string(c.length));
    EcbHost server(engine_.get());
    const refptr<GHttpRequest> request = Open(server, c.protocol);
    std::string body;
    const int reads_before = engine_->ClockReads();
    // The pieces are 10 to 13 bytes long, so 12000 bytes take 1009 writes and 40000 take over
    // 3000. Against that, the limits on server writes and clock reads show that the work is
    // gathered.
    for (int i = 0; body.size() < c.length; ++i) {
      const std::string piece = "<td>" + std::to_string(i % 100000) + "</td>";
      body += piece;
      request->Write(piece.c_str());
    }
    EXPECT_LT(engine_->ClockReads() - reads_before, 20) << "not a clock read per write";
    request->Close(false, false);
    const Wire wire(server.Written());
    const std::vector<uint32_t> writes = server.WriteSizes();
    EXPECT_LE(writes.size(), c.most_writes);
    // The response itself says how it was framed, so one loop serves both the case sent with its
    // length and the streamed ones.
    if (wire.Has("Content-Length")) {
      EXPECT_EQ(wire.body, body);
    } else {
      const std::vector<std::string> chunks = Chunks(wire.body);
      EXPECT_EQ(Join(chunks), body);
      for (const std::string& chunk : chunks) EXPECT_LE(chunk.size(), 8192u);
    }
  }
}

TEST_F(ResponseOutputTest, AnExplicitFlushSendsWhatIsBufferedAtOnce) {
  for (const char* protocol : {"HTTP/1.1", "HTTP/1.0"}) {
    EcbHost server(engine_.get());
    const refptr<GHttpRequest> request = Open(server, protocol);
    request->Write(std::string(300, 'f').c_str());
    // The output is read right after this call without waiting for completions, so the flush must
    // have handed the bytes over before it returns.
    request->Flush(false, true);
    EXPECT_NE(server.Written().find(std::string(300, 'f')), std::string::npos) << protocol;
    request->Write(std::string(200, 'g').c_str());
    request->Close(false, false);
    const Wire wire(server.Written());
    // After an early flush the length can't be announced any more: HTTP/1.1 goes on in chunks,
    // while HTTP/1.0 has no chunks and its body is taken as it stands.
    const std::string sent = wire.Has("Transfer-Encoding") ? Join(Chunks(wire.body)) : wire.body;
    EXPECT_EQ(sent, std::string(300, 'f') + std::string(200, 'g')) << protocol;
  }
}

TEST_F(ResponseOutputTest, OnHttp10ALongRunningPageStreamsWithoutLengthOrKeepAlive) {
  EcbHost server(engine_.get());
  const refptr<GHttpRequest> request = Open(server, "HTTP/1.0");
  // The same amount starts a chunked stream on HTTP/1.1; here size alone must not send anything.
  request->Write(std::string(2000, 'x').c_str());
  EXPECT_EQ(server.Written(), "") << "1.0 waits for the length";
  engine_->Advance(150);
  // Once the clock has moved on, this small write is what sets the gathered output going.
  request->Write("y");
  server.WaitForCompletions();
  const std::string early = server.Written();
  // Body text directly after the blank line shows that no chunk size was put in front of it.
  EXPECT_NE(early.find("\r\n\r\nxxxx"), std::string::npos) << "sent before the end";
  request->Close(false, false);
  const Wire wire(server.Written());
  EXPECT_FALSE(wire.Has("Content-Length"));
  EXPECT_FALSE(wire.Has("Transfer-Encoding"));
  EXPECT_EQ(wire.body, std::string(2000, 'x') + "y");
}

TEST_F(ResponseOutputTest, GzipsCandidatesAndAnnouncesTheCompressedLength) {
  const struct {
    const char* type;
    // The bare JSON type is compressed but the same type with a charset parameter is not, so the
    // parameter takes part in the choice.
    bool compressed;
  } cases[] = {{"text/plain", true}, {"application/json;charset=utf-8", false}, {"application/json", true}};
  for (const auto& c : cases) {
    EcbHost server(engine_.get());
    const refptr<GHttpRequest> request = Open(server, "HTTP/1.1", "Accept-Encoding: gzip, deflate\r\n");
    request->SetResponseHeader("Content-Type", c.type);
    const std::string body(1000, 'z');
    request->Write(body.c_str());
    request->Close(false, false);
    const Wire wire(server.Written());
    // The length has to count the bytes on the wire, after compression; the 1000 written would
    // leave the client waiting for more.
    EXPECT_EQ(wire.headers.at("Content-Length"), std::to_string(wire.body.size())) << c.type;
    EXPECT_EQ(wire.Has("Content-Encoding"), c.compressed) << c.type;
    EXPECT_EQ(c.compressed ? Gunzip(wire.body) : wire.body, body) << c.type;
  }
}

TEST_F(ResponseOutputTest, ErrorBodiesArePaddedPast512Bytes) {
  for (const char* accept : {"", "Accept-Encoding: gzip\r\n"}) {
    EcbHost server(engine_.get());
    const refptr<GHttpRequest> request = Open(server, "HTTP/1.1", accept);
    request->HttpOK("404 Not Found");
    request->Write(std::string(100, 'n').c_str());
    request->Close(false, false);
    const Wire wire(server.Written());
    EXPECT_EQ(wire.status, "HTTP/1.1 404 Not Found");
    const std::string body = wire.Has("Content-Encoding") ? Gunzip(wire.body) : wire.body;
    // Measured on the wire and not on the decoded text: 100 equal letters and rows of blanks would
    // shrink far below 512 under gzip, so padding that only counts before compression would fail
    // here.
    EXPECT_GT(wire.body.size(), 512u) << accept;
    EXPECT_EQ(body.substr(0, 100), std::string(100, 'n'));
    // The padding follows the page's own text directly, in rows of 63 blanks and a line break.
    EXPECT_EQ(body.substr(100, 64), std::string(63, ' ') + "\n");
  }
}

TEST_F(ResponseOutputTest, LeadingBlanksSetNoStatusAndAreDropped) {
  EcbHost server(engine_.get());
  const refptr<GHttpRequest> request = Open(server);
  // Blanks before any content are accepted with true but start no response: the status stays 0, so
  // a page can still choose its own.
  EXPECT_TRUE(request->Write("\r\n \t\n"));
  EXPECT_EQ(request->GetStatusCode(), 0);
  request->Write("  body");
  EXPECT_EQ(request->GetStatusCode(), 200);
  request->Close(false, false);
  EXPECT_EQ(Wire(server.Written()).body, "body");
}

TEST_F(ResponseOutputTest, AStatusIsReplacedOnlyWhileNothingWasSent) {
  EcbHost server(engine_.get());
  const refptr<GHttpRequest> request = Open(server);
  request->Write("dropped");
  // A new status also discards the text buffered so far; if "dropped" survived, it would stand
  // before the 600 letters compared at the end.
  request->HttpOK("500 Internal Error", "X-Extra: 1");
  EXPECT_EQ(request->GetStatusCode(), 500);
  request->Write(std::string(600, 'e').c_str());
  request->Flush(false, true);
  // The flush has sent the status line, so this call must leave the recorded 500 as it is.
  request->HttpOK("200 OK");
  EXPECT_EQ(request->GetStatusCode(), 500) << "headers were sent";
  request->Close(false, false);
  const Wire wire(server.Written());
  EXPECT_EQ(wire.headers.at("X-Extra"), "1");
  EXPECT_EQ(Join(Chunks(wire.body)).substr(0, 600), std::string(600, 'e'));
}

TEST_F(ResponseOutputTest, HeadSendsHeadersAndNoBody) {
  EcbHost server(engine_.get());
  server.SetRequest("HEAD", "/p", "");
  const refptr<GHttpRequest> request = Open(server);
  request->Write("body");
  request->Close(false, false);
  const Wire wire(server.Written());
  EXPECT_EQ(wire.status, "HTTP/1.1 200 OK");
  // The write is accepted as on a GET, yet nothing may follow the headers.
  EXPECT_EQ(wire.body, "");
  EXPECT_EQ(request->GetBufState(), 4);
}

TEST_F(ResponseOutputTest, ATrident6ClientGetsNoEarlyChunkEndingInATag) {
  EcbHost server(engine_.get());
  const refptr<GHttpRequest> request = Open(server, "HTTP/1.1", "User-Agent: Mozilla/5.0 (Trident/6.0)\r\n");
  // Without this the loop below could pass or fail for reasons that have nothing to do with the
  // client's special handling.
  ASSERT_TRUE(request->IsTrident6());
  std::string body;
  for (int i = 0; i < 2000; ++i) {
    // Each piece ends in a tag and a line break, so cutting the stream at the end of a write would
    // nearly always break the rule. The 2000 pieces make 22890 bytes, enough for several chunks.
    const std::string piece = "<b>" + std::to_string(i) + "</b>\n";
    body += piece;
    request->Write(piece.c_str());
  }
  request->Close(false, false);
  const std::vector<std::string> chunks = Chunks(Wire(server.Written()).body);
  ASSERT_GT(chunks.size(), 2u);
  // The last chunk is left out, since the page itself ends in a tag there.
  for (size_t i = 0; i + 1 < chunks.size(); ++i) {
    // Blanks after the tag don't help: a chunk ending in ">\n" still counts as ending in a tag.
    const size_t last = chunks[i].find_last_not_of(" \t\r\n");
    EXPECT_NE(chunks[i][last], '>') << "chunk " << i << " of " << chunks.size() << ": " << chunks[i].size();
  }
  EXPECT_EQ(Join(chunks), body);
}

TEST_F(ResponseOutputTest, CookiesShareOneValueReplaceByNameAndAreSecureOnceOnHttps) {
  EcbHost server(engine_.get());
  server.SetVariable("HTTPS", "ON");
  const refptr<GHttpRequest> request = Open(server);
  EXPECT_TRUE(request->SetCookie("a", "1"));
  // Carries the attribute already, so none is added, and its capital letter is kept.
  EXPECT_TRUE(request->SetCookie("b", "2; Secure"));
  // The name begins with "a" and ends with "b", so replacing "a" by a loose text match would
  // damage this cookie.
  EXPECT_TRUE(request->SetCookie("ab", "4"));
  EXPECT_TRUE(request->SetCookie("a", "3"));
  // The newest cookie stands first, and the replaced "a" moves to the front. The headers hold one
  // value per name, so further cookies are written into it with their own line break and header
  // name.
  EXPECT_EQ(*request->ResponseHeaders().GetValue("Set-Cookie"),
            "a=3; secure\r\nSet-Cookie: ab=4; secure\r\nSet-Cookie: b=2; Secure");
}

TEST_F(ResponseOutputTest, LineBreaksInCookiesAndRedirectsNeverMakeAHeader) {
  EcbHost server(engine_.get());
  const refptr<GHttpRequest> request = Open(server);
  EXPECT_FALSE(request->SetCookie("a", "1\r\nX-Evil: 1"));
  EXPECT_FALSE(request->SetCookie("a\n", "1"));
  // The length of 3 carries the zero byte into the string; as plain C text it would end after "1"
  // and look harmless.
  EXPECT_FALSE(request->SetCookie("a", GStr(std::string_view("1\0b", 3))));
  EXPECT_EQ(request->ResponseHeaders().GetValue("Set-Cookie"), nullptr);
  EXPECT_FALSE(request->Redirect("/x\r\nX-Evil: 1"));
  EXPECT_FALSE(request->Redirect("/x\nX-Evil: 1"));
  // The refused redirects must not have begun a response, or the valid one after them would be too
  // late.
  EXPECT_EQ(request->GetStatusCode(), 0);
  // One address tests both places: the Location header keeps it as given, while the link in the
  // body has its quote and angle brackets escaped. The redirect also sends the response itself,
  // without a Close.
  EXPECT_TRUE(request->Redirect("/next?a=\"><script>"));
  const Wire wire(server.Written());
  EXPECT_FALSE(wire.Has("X-Evil"));
  EXPECT_EQ(wire.status, "HTTP/1.1 302 Moved");
  EXPECT_EQ(wire.headers.at("Location"), "/next?a=\"><script>");
  EXPECT_NE(wire.body.find("href=\"/next?a=&quot;&gt;&lt;script&gt;\""), std::string::npos) << wire.body;
  // Headers can no longer change once they were sent, so a late cookie or redirect raises an error
  // instead of returning false as refused text does.
  EXPECT_EQ(Raised([&] { request->SetCookie("late", "1"); }), "S038");
  EXPECT_EQ(Raised([&] { request->Redirect("/again"); }), "S038");
}

TEST_F(ResponseOutputTest, AClientGoneMidWriteClosesTheOutputAsFailed) {
  EcbHost server(engine_.get());
  server.SetWriteError(10054);
  const refptr<GHttpRequest> request = Open(server);
  // Long enough to start a send while the page still runs, so the failure comes in the middle of
  // the response.
  request->Write(std::string(3000, 'c').c_str());
  // The error is checked only after the completions have run, since the send goes on beside the
  // page.
  server.WaitForCompletions();
  EXPECT_EQ(request->GetOutputError(), 10054u);
  EXPECT_FALSE(request->IsClientConnected(true));
  request->Write("more");
  request->Close(false, false);
  EXPECT_EQ(request->GetBufState(), 5);
  EXPECT_FALSE(request->Write("after"));
}

TEST_F(ResponseOutputTest, ARequestReleasedWithAWriteInFlightLivesUntilItsCompletion) {
  EcbHost server(engine_.get());
  refptr<GHttpRequest> request = Open(server);
  request->Write(std::string(3000, 'r').c_str());
  // Drops the test's only reference while the send may still be pending, so what the completion
  // needs has to be kept alive by the request itself.
  request = nullptr;
  server.WaitForCompletions();
  EXPECT_NE(server.Written().find("rrrr"), std::string::npos);
}

TEST_F(ResponseOutputTest, AGeneratedObjectGetsLastModifiedAndRecordsTheETag) {
  const refptr<GCacheObj> page = global_->GetCache()->GetObj("/page.zml", nullptr, GThread::NewCacheObj, false);
  // The generator belongs to the thread and outlives the requests, so the earlier one is kept and
  // put back at the end for the tests that follow.
  const refptr<GCacheObj> previous = GThread::Current(true)->SetGenerator(page.get());
  const struct {
    int32_t cacheable;
    const char* te;           // the client's TE header
    bool last_modified;       // whether Last-Modified is sent
    const char* etag_header;  // where the ETag goes: "ETag" or "Trailer"
  } cases[] = {
      {GCacheObj::kCacheable, "", true, "ETag"},
      {GCacheObj::kManual, "TE: trailers\r\n", true, "Trailer"},
      {GCacheObj::kNotCacheable, "", false, "ETag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cacheable);
    page->SetCacheable(c.cacheable);
    // Clears what the previous case recorded; otherwise its equal ETag would satisfy the check
    // without this response having recorded anything.
    page->SetETag("");
    EcbHost server(engine_.get());
    const refptr<GHttpRequest> request = Open(server, "HTTP/1.1", c.te);
    request->SetETagActive(true);
    request->Write(std::string(3000, 'e').c_str());
    request->Close(false, false);
    const Wire wire(server.Written());
    EXPECT_EQ(wire.Has("Last-Modified"), c.last_modified);
    if (c.last_modified) {
      // An HTTP date has a fixed width of 29 characters with the zone at offset 26, so this
      // comparison checks the length as well.
      EXPECT_EQ(wire.headers.at("Last-Modified").substr(26), "GMT");
    }
    // The ETag is a hash of the whole body. It can stand in the headers only if they wait for the
    // body's end; a client that accepts trailers gets it after the last chunk, announced by the
    // Trailer header.
    ASSERT_TRUE(wire.Has(c.etag_header));
    const std::string body(3000, 'e');
    GMD5 md5(body.data(), static_cast<long>(body.size()));
    const std::string etag = std::string("\"") + md5.HexDigest() + "\"";
    EXPECT_EQ(std::string(page->GetETags().c_str()), etag) << "recorded once, quoted";
    if (wire.Has("ETag")) {
      EXPECT_EQ(wire.headers.at("ETag"), etag);
    } else {
      // The field must sit between the zero chunk and the final blank line, the one place for it
      // in a chunked body.
      EXPECT_NE(wire.body.find("0\r\nETag: " + etag + "\r\n\r\n"), std::string::npos);
    }
  }
  GThread::Current(true)->SetGenerator(previous.get());
}

TEST_F(ResponseOutputTest, TextTypesAnnounceTheCharsetOfTheParameterUnlessThePageChoseOne) {
  UseParams({{"charset_header", "utf-8"}});
  const struct {
    const char* chosen;  // the page's own charset ("" none)
    const char* type;
    const char* sent;
  } cases[] = {
      {"", "text/plain", "text/plain; charset=utf-8"},
      {"iso-8859-1", "text/html", "text/html; charset=iso-8859-1"},
      {"", "text/html; charset=koi8-r", "text/html; charset=koi8-r"},
      {"", "image/png", "image/png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EcbHost server(engine_.get());
    const refptr<GHttpRequest> request = Open(server);
    // The page's choice wins over the parameter. A charset already in the type is left alone, and
    // a type that isn't text gets none.
    if (*c.chosen) request->SetCharsetHeader(c.chosen);
    request->HttpOK("200 OK", GStr("Content-Type: ") + c.type);
    request->Close(false, false);
    EXPECT_EQ(Wire(server.Written()).headers.at("Content-Type"), c.sent);
  }
}

TEST_F(ResponseOutputTest, TheClientCountsAsConnectedWhileAnotherThreadHoldsTheSessionLock) {
  EcbHost server(engine_.get());
  server.SetConnected(false);
  const refptr<GHttpRequest> request = Open(server);
  EXPECT_FALSE(request->IsClientConnected(true));
  {
    // Lives only for this block, so the question after it meets a free lock and gets the server's
    // real answer again.
    const SessionLockHolder holder(*request);
    const auto started = std::chrono::steady_clock::now();
    // The server still reports the client as gone, but it can't be asked under a held lock, and
    // the request then assumes the client is there instead of ending the page.
    EXPECT_TRUE(request->IsClientConnected(true));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(90)) << "it tried for a while";
  }
  EXPECT_FALSE(request->IsClientConnected(true));
}

// What the request knows itself - a failed write, its output closed - says
// the client is gone at once on the request's own thread, even while
// another thread holds the session lock.
TEST_F(ResponseOutputTest, AGoneClientIsSeenAtOnceWhileAnotherThreadHoldsTheSessionLock) {
  const struct {
    const char* name;
    std::function<void(GHttpRequest&)> end;
  } cases[] = {
      {"a failed write", [](GHttpRequest& request) { request.SetOutputError(platform::WSAECONNRESET); }},
      {"the output closed", [](GHttpRequest& request) { request.Close(false, false); }},
  };
  for (const auto& c : cases) {
    EcbHost server(engine_.get());
    const refptr<GHttpRequest> request = Open(server);
    // Ends the request before the other thread takes the lock, so that only the question below
    // runs against a held one.
    c.end(*request);
    const SessionLockHolder holder(*request);
    EXPECT_FALSE(request->IsClientConnected(false)) << c.name;
  }
}

// CanContinue runs before every part of a page: the server is asked whether
// the client is still there once per tick of the coarse clock; an abort, a
// failed write or a closed output counts at once, also for CanContinueInPass
// (the parts of a lean loop pass).
TEST_F(ResponseOutputTest, TheServerIsAskedForTheClientOncePerClockTick) {
  EcbHost server(engine_.get());
  const refptr<GHttpRequest> request = Open(server);
  // The count covers every request on this server, so it is compared only while the first one is
  // in use.
  const auto asked = [&] {
    const std::vector<uint32_t> calls = server.SupportCalls();
    return std::count(calls.begin(), calls.end(), platform::HSE_REQ_IS_CONNECTED);
  };
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 20000; ++i) ASSERT_TRUE(request->CanContinue());
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(asked(), 1);
  // Elapsed time is cut to whole milliseconds and both ends can touch a further tick: 1.9 ms
  // starting at 0.5 reaches ticks 0, 1 and 2, which is 1 + 2 questions.
  EXPECT_LE(asked(), elapsed_ms + 2) << "at most once per millisecond";

  server.SetConnected(false);
  bool stopped = false;
  for (int i = 0; i < 2000 && !stopped; ++i) {
    // The first calls may still give the answer remembered for the current tick, so the loop
    // sleeps and retries, for a bounded number of rounds.
    stopped = !request->CanContinue();
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(stopped) << "the next tick asks again";

  const refptr<GHttpRequest> failing = Open(server);
  // The server said "gone" for the request above; it has to say "connected" again, or the refusals
  // below could come from that and not from the failed write.
  server.SetConnected(true);
  ASSERT_TRUE(failing->CanContinue());
  ASSERT_TRUE(failing->CanContinueInPass());
  failing->SetOutputError(platform::WSAECONNRESET);
  EXPECT_FALSE(failing->CanContinueInPass());
  EXPECT_FALSE(failing->CanContinue());

  // Each way of ending gets a fresh request, since one that has ended stays ended and would hide
  // the next cause.
  const refptr<GHttpRequest> closed = Open(server);
  ASSERT_TRUE(closed->CanContinue());
  closed->Close(false, false);
  EXPECT_FALSE(closed->CanContinueInPass()) << "a closed output counts at once";
  EXPECT_FALSE(closed->CanContinue());

  const refptr<GHttpRequest> aborted = Open(server);
  ASSERT_TRUE(aborted->CanContinue());
  aborted->SetAborted(true);
  EXPECT_FALSE(aborted->CanContinueInPass());
  EXPECT_FALSE(aborted->CanContinue());
}

TEST_F(ResponseOutputTest, PrintfTextStaysValidWhileTheRequestLives) {
  // Formatting needs no server, so the request is made without a control block.
  const refptr<GHttpRequest> request = new GHttpRequest(nullptr, false);
  const char* first = request->Printf("%d-%s", 7, "x");
  const std::string long_text(5000, 'l');
  // Far longer than the first text, so that storage which grows or is reused would move or
  // overwrite what first points to.
  const char* second = request->Printf("%s", long_text.c_str());
  EXPECT_STREQ(first, "7-x");
  EXPECT_EQ(std::string(second), long_text);
  EXPECT_EQ(request->GetOutput(), "") << "nothing written";
}

}  // namespace
