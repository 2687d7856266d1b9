// Asynchronous POST parsing over scripted reads: separators from content
// types, form fields and multipart parts read field by field and piece by
// piece at random cut points, escapes cut between reads, malformed parts,
// failed, timed-out, short and slow reads.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/base/codecs.h"
#include "platform/sysinfo.h"
#include "tests/gstr_print.h"
#include "tests/request/request_fixture.h"

namespace {

using testing_support::EcbHost;
using testing_support::kUnknownLength;
using testing_support::ReadPiece;
using testing_support::RequestTest;

// A multipart part: its name and value, with a file name and type.
struct FormPart {
  std::string name;
  std::string value;
};

std::string MultipartBody(const std::string& boundary, const std::vector<FormPart>& parts) {
  std::string body = "preamble\r\n";
  for (const FormPart& part : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name +
            "\"; filename=\"f.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" + part.value + "\r\n";
  }
  return body + "--" + boundary + "--\r\n";
}

class AsyncPostTest : public RequestTest {
 protected:
  // Prepares a POST request of that content type whose block brings
  // available; the pieces follow, each moving the clock by 100 ms so that
  // one refill takes one piece. total -1: the length of everything.
  refptr<GHttpRequest> Start(const std::string& type, const std::string& available,
                             const std::vector<std::string>& pieces, int64_t total = -1) {
    server_ = std::make_unique<EcbHost>(engine_.get());
    server_->SetRequest("POST", "/", "");
    server_->SetContentType(type);
    size_t length = available.size();
    for (const std::string& piece : pieces) {
      server_->AddReadPiece({piece, false, 100});
      length += piece.size();
    }
    server_->SetBody(available, total < 0 ? static_cast<uint32_t>(length) : static_cast<uint32_t>(total));
    refptr<GHttpRequest> request = Make(*server_);
    request->HandleAsyncPostData();
    return request;
  }

  // The next part as "name" or "name/filename/type", "(end)" for the
  // closing boundary and "(false)" when the call answers false.
  static std::string NextPart(GHttpRequest& request) {
    const refptr<ZenItem> part = ZenItem::List();
    if (!request.AsyncReadNextPart(*part)) return "(false)";
    if (part->GetList()->Count() == 0) return "(end)";
    std::string text;
    for (const char* item : {"name", "filename", "type"}) {
      const refptr<ZenItem> value = part->GetNamedItem(item);
      if (value) text += (text.empty() ? "" : "/") + std::string(value->GetCStr().c_str());
    }
    return text;
  }

  // The next piece of the value, "(false)" when the call answers false.
  static std::string NextValue(GHttpRequest& request, int max, int min = 1, int timeout = -1) {
    const refptr<ZenItem> value = new ZenItem();
    if (!request.AsyncReadNextValue(*value, max, min, timeout)) return "(false)";
    return std::string(value->GetBinaryData(), static_cast<size_t>(value->GetBinaryLength()));
  }

  // The whole value, read in pieces of at most max bytes until an empty one.
  static std::string WholeValue(GHttpRequest& request, int max, int min) {
    std::string value;
    for (int guard = 0; guard < 100000; ++guard) {
      const std::string piece = NextValue(request, max, min);
      EXPECT_LE(piece.size(), static_cast<size_t>(max));
      if (piece.empty() || piece == "(false)") return value;
      value += piece;
    }
    ADD_FAILURE() << "the value never ended";
    return value;
  }

  std::unique_ptr<EcbHost> server_;
};

TEST_F(AsyncPostTest, TheContentTypeGivesTheSeparatorOrW033) {
  const std::string body = "--abc\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n--abc--\r\n";
  const struct {
    const char* type;
    const char* raised;  // "" or the W033 reason
  } cases[] = {
      {"multipart/form-data; boundary=\"abc\"", ""},
      {"multipart/form-data; boundary=abc", ""},
      {"multipart/form-data;boundary = \t=abc", ""},
      {"multipart/form-data; Boundary=abc", "No boundary found in Content-Type: multipart/form-data; Boundary=abc"},
      {"multipart/form-data", "No boundary found in Content-Type: multipart/form-data"},
      {"text/plain", "Do not know how to asynchronously parse Content-Type: text/plain"},
      {"application/x-www-form-urlencodedX", "Do not know how to asynchronously parse Content-Type: "
                                             "application/x-www-form-urlencodedX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    std::string raised;
    try {
      const refptr<GHttpRequest> request = Start(c.type, body, {});
      EXPECT_EQ(NextPart(*request), "f");
      EXPECT_EQ(NextValue(*request, 100), "v");
      EXPECT_EQ(NextValue(*request, 100), "");
      EXPECT_EQ(NextPart(*request), "(end)");
    } catch (GFatalExc* e) {
      GExcHolder hold(e);
      e->Handled();
      EXPECT_EQ(std::string(e->GetMessage()->GetCode().c_str()), "W033");
      raised = e->GetMessage()->GetParam("reason")->GetCStr().c_str();
    }
    EXPECT_EQ(raised, c.raised);
  }
}

TEST_F(AsyncPostTest, AFormIsReadNameByNameAndValueByValue) {
  for (const char* type : {"application/x-www-form-urlencoded", "application/x-www-form-urlencoded; charset=utf-8"}) {
    const refptr<GHttpRequest> request = Start(type, "a=1&b", {"=2"});
    EXPECT_EQ(NextPart(*request), "a");
    EXPECT_EQ(NextValue(*request, 10), "1");
    EXPECT_EQ(NextValue(*request, 10), "") << "the & stays for the next part";
    EXPECT_EQ(NextPart(*request), "b");
    EXPECT_EQ(NextValue(*request, 10), "2");
    EXPECT_EQ(NextPart(*request), "(false)");
    EXPECT_EQ(NextPart(*request), "(false)");
  }
  const refptr<GHttpRequest> request = Start("application/x-www-form-urlencoded", "na%6De+x=a+b%26c", {});
  EXPECT_EQ(NextPart(*request), "name x");
  EXPECT_EQ(NextValue(*request, 2), "a ");
  EXPECT_EQ(NextValue(*request, 2), "b&") << "a piece holds at most max decoded bytes";
  EXPECT_EQ(NextValue(*request, 2), "c");
  EXPECT_EQ(NextValue(*request, 2), "");
}

// A small body takes a work block of about its size, not the largest one,
// so that many small asynchronous requests at once hold little memory (the
// largest block for each would be a megabyte apiece).
TEST_F(AsyncPostTest, SmallBodiesParsedAtOnceHoldLittleMemory) {
  constexpr int kHeldRequests = 100;
  constexpr size_t kAllowedGrowth = 16 * 1024 * 1024;
  std::vector<std::unique_ptr<EcbHost>> servers;
  std::vector<refptr<GHttpRequest>> requests;
  const size_t before = platform::HeapBytesInUse();
  for (int i = 0; i < kHeldRequests; ++i) {
    servers.push_back(std::make_unique<EcbHost>(engine_.get()));
    EcbHost& server = *servers.back();
    server.SetRequest("POST", "/", "");
    server.SetContentType("multipart/form-data; boundary=fz");
    const std::string body = "--fz\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nvalue\r\n--fz--\r\n";
    server.SetBody(body.substr(0, 20), static_cast<uint32_t>(body.size()));
    server.AddReadPiece({body.substr(20), false, 100});
    requests.push_back(Make(server));
    requests.back()->HandleAsyncPostData();
    EXPECT_EQ(NextPart(*requests.back()), "f");
    EXPECT_EQ(NextValue(*requests.back(), 100), "value");
  }
  const size_t held = platform::HeapBytesInUse() - before;
  RecordProperty("held_bytes", std::to_string(held));
  EXPECT_LT(held, kAllowedGrowth) << kHeldRequests << " requests hold " << held << " bytes";
}

TEST_F(AsyncPostTest, AnEscapeCutBetweenReadsIsDecodedWhole) {
  const struct {
    const char* available;
    std::vector<std::string> pieces;
    std::vector<std::string> values;  // the pieces of the value, in order
  } cases[] = {
      {"v=xy%4", {"1z"}, {"xy", "Az"}},
      {"v=xy%", {"41"}, {"xy", "A"}},
      {"v=%u00", {"41!"}, {"A!"}},
      {"v=%", {"4", "1"}, {"A"}},
      // Nothing more to read: a malformed escape at the end stays as it is
      // instead of being held back for ever.
      {"v=ab%", {}, {"ab%", ""}},
      {"v=ab%4", {}, {"ab%4", ""}},
      {"v=ab%u12", {}, {"ab%u12", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.available);
    const refptr<GHttpRequest> request = Start("application/x-www-form-urlencoded", c.available, c.pieces);
    ASSERT_EQ(NextPart(*request), "v");
    for (const std::string& expected : c.values) EXPECT_EQ(NextValue(*request, 100), expected);
    EXPECT_EQ(NextPart(*request), "(false)");
  }
}

// An escaped UTF-16 unit counts by the bytes it decodes to (UTF-8 here): a
// piece of at most 3 bytes stops before a character that would pass that,
// and a character of 4 bytes (an escaped surrogate pair) comes whole.
TEST_F(AsyncPostTest, AnEscapedCharacterCountsByItsBytes) {
  const refptr<GHttpRequest> request =
      Start("application/x-www-form-urlencoded", "v=a%u00e9%u20ACb%uD83D%uDE00", {});
  ASSERT_EQ(NextPart(*request), "v");
  for (const std::string& expected : {std::string("a\xC3\xA9"), std::string("\xE2\x82\xAC"), std::string("b"),
                                      std::string("\xF0\x9F\x98\x80")}) {
    EXPECT_EQ(NextValue(*request, 3), expected);
  }
}

// An escape cut short by an "&" or by the body's end stops the decoding of
// its piece: it and the bytes after it stay as they stand and count one
// each, so a piece never passes the bytes asked even where a whole escape
// follows the cut one.
TEST_F(AsyncPostTest, BytesAfterAnEscapeCutShortCountAsTheyStand) {
  const struct {
    const char* body;
    std::vector<std::string> values;  // the pieces of the value "v", in order
  } cases[] = {
      {"v=%u%41&w=1", {"%u%", "41"}},
      {"v=%u1%4&w=1", {"%u1", "%4"}},
      {"v=ab%u%4", {"ab%", "u%4"}},
      {"v=a%u12&w=1", {"a%u", "12"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const refptr<GHttpRequest> request = Start("application/x-www-form-urlencoded", c.body, {});
    ASSERT_EQ(NextPart(*request), "v");
    for (const std::string& expected : c.values) EXPECT_EQ(NextValue(*request, 3), expected);
  }
}

TEST_F(AsyncPostTest, MultipartValuesInRandomPiecesNeverHoldBoundaryBytes) {
  UseParams({{"min_post_speed", "0"}});
  std::mt19937 random(60);
  const std::string boundary = "XyZ-12";
  // Values made of what a boundary line is made of.
  const std::string alphabet("\r\n-XyZ12ab\0", 11);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    std::vector<FormPart> parts;
    const int count = 1 + static_cast<int>(random() % 4);
    for (int p = 0; p < count; ++p) {
      std::string value(random() % 700, ' ');
      for (char& c : value) c = alphabet[random() % alphabet.size()];
      if (random() % 3 == 0) value += "\r\n--XyZ-1";
      parts.push_back({"p" + std::to_string(p), value});
    }
    const std::string body = MultipartBody(boundary, parts);
    std::vector<std::string> pieces;
    size_t at = random() % (body.size() + 1);
    const std::string available = body.substr(0, at);
    while (at < body.size()) {
      const size_t length = 1 + random() % 150;
      pieces.push_back(body.substr(at, length));
      at += length;
    }
    const refptr<GHttpRequest> request =
        Start("multipart/form-data; boundary=" + boundary, available, pieces, round % 2 ? kUnknownLength : -1);
    const int max = round % 3 == 0 ? 100 : 1 + static_cast<int>(random() % 200);
    const int min = 1 + static_cast<int>(random() % max);
    for (const FormPart& part : parts) {
      ASSERT_EQ(NextPart(*request), part.name + "/f.bin/application/octet-stream");
      ASSERT_EQ(WholeValue(*request, max, min), part.value);
    }
    EXPECT_EQ(NextPart(*request), "(end)");
    EXPECT_EQ(NextPart(*request), "(end)") << "the closing boundary answers every time";
  }
}

// A read of no bytes hands out nothing and consumes nothing, even where
// the boundary follows the value's first byte (a value of one line feed
// without its carriage return); the value is then read whole as before.
TEST_F(AsyncPostTest, AReadOfNoBytesHandsOutNothing) {
  const struct {
    const char* type;
    const char* body;
    const char* name;
    const char* value;
  } cases[] = {
      {"multipart/form-data; boundary=fz", "--fz\r\nContent-Disposition: form-data; name=\"g\"\r\n\r\nv\r\n--fz--\r\n",
       "g", "v"},
      {"multipart/form-data; boundary=fz", "--fz\r\nContent-Disposition: form-data; name=\"g\"\r\n\r\n\n--fz--\r\n", "g",
       "\n"},
      {"application/x-www-form-urlencoded", "a=x&b=1", "a", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const refptr<GHttpRequest> request = Start(c.type, c.body, {});
    ASSERT_EQ(NextPart(*request).substr(0, 1), c.name);
    for (int max : {0, 0, -3}) EXPECT_EQ(NextValue(*request, max, 1, 0), "") << max;
    EXPECT_EQ(WholeValue(*request, 100, 1), c.value);
  }
}

// The body on which the upload fuzz target once found a piece of one byte
// for a read of none: its first byte picks multipart with the boundary
// "fz", the second the client's read size (1 + 0xF3), the third the
// largest piece asked (0); half the body comes with the block. Parsing
// ends, every piece within max, failing only with W033.
TEST_F(AsyncPostTest, TheUploadFuzzersZeroByteReadCase) {
  const std::string encoded =
      "APMAEC0tZnoNCkNvbnRlAQAtRHBsWmluDQoTCmhlbGxvDQotLWYNCi0tZnoNCkNvbnRlbnQtRGlzcG9zaXRpb246IGZvcm0tZGF0YTsgbmFtZSoN"
      "Imc9Cg0Qdg0KLS1memZvcm0teXBlOiCIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIdGV4dC9wbGFpbg0KDQpoLS1meg0KLQ0K";
  std::string input(encoded.size(), '\0');
  size_t size = input.size();
  ASSERT_TRUE(Base64Decode(encoded, input.data(), &size));
  input.resize(size);
  ASSERT_EQ(input.size(), 165u);
  const std::string body = input.substr(3);
  const size_t available = body.size() / 2;
  const size_t read_size = 1 + static_cast<unsigned char>(input[1]);
  std::vector<std::string> pieces;
  for (size_t at = available; at < body.size(); at += read_size) pieces.push_back(body.substr(at, read_size));
  const int max = static_cast<unsigned char>(input[2]);
  const refptr<GHttpRequest> request = Start("multipart/form-data; boundary=fz", body.substr(0, available), pieces);
  const std::string raised = Raised([&] {
    for (int part = 0; part < 100 && NextPart(*request).find('(') != 0; ++part) {
      for (int piece = 0; piece < 100; ++piece) {
        const std::string value = NextValue(*request, max, 1, 0);
        ASSERT_LE(value.size(), static_cast<size_t>(max)) << "part " << part;
        if (value.empty() || value == "(false)") break;
      }
    }
  });
  EXPECT_TRUE(raised.empty() || raised == "W033") << raised;
}

TEST_F(AsyncPostTest, MalformedPartsRaiseW033) {
  const std::string too_long(1100000, 'h');
  const struct {
    const char* type;
    std::string body;
    const char* reason;
  } cases[] = {
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: attachment; name=\"f\"\r\n\r\nv\r\n--b--",
       "Not form-data in Content-Disposition: attachment; name=\"f\""},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Type: text/plain\r\n\r\nv\r\n--b--",
       "No 'Content-Disposition' header in MIME part"},
      {"multipart/form-data; boundary=b", "--b\r\nContent-Disposition: form-data; x=1\r\n\r\nv\r\n--b--",
       "Missing name in Content-Disposition: form-data; x=1"},
      {"multipart/form-data; boundary=b", "--b\r\nX: " + too_long, "MIME header part too long!"},
      {"application/x-www-form-urlencoded", too_long, "Form element name too long!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // The long bodies come in reads, so that the buffer grows past its view.
    const size_t split = std::min<size_t>(c.body.size(), 40000);
    std::vector<std::string> pieces;
    for (size_t at = split; at < c.body.size(); at += 500000) pieces.push_back(c.body.substr(at, 500000));
    const refptr<GHttpRequest> request = Start(c.type, c.body.substr(0, split), pieces);
    EXPECT_EQ(Raised([&] { NextPart(*request); }), "W033");
  }
}

TEST_F(AsyncPostTest, FailedShortAndTimedOutReads) {
  {
    // A failed read stops reading for good.
    server_ = std::make_unique<EcbHost>(engine_.get());
    server_->SetRequest("POST", "/", "");
    server_->SetContentType("application/x-www-form-urlencoded");
    server_->SetBody("abc", 100);
    server_->AddReadPiece({"", true, 0});
    server_->AddReadPiece({"=1", false, 0});
    const refptr<GHttpRequest> request = Make(*server_);
    request->HandleAsyncPostData();
    EXPECT_EQ(NextPart(*request), "(false)");
    EXPECT_EQ(NextPart(*request), "(false)");
    EXPECT_EQ(server_->ReadSizes().size(), 1u);
  }
  {
    // A time-out is not fatal: the bytes after it are parsed.
    server_ = std::make_unique<EcbHost>(engine_.get());
    server_->SetRequest("post", "/", "");
    server_->SetContentType("application/x-www-form-urlencoded");
    server_->SetBody("ab", 6);
    server_->AddReadPiece({"", true, 0, platform::WSAETIMEDOUT});
    server_->AddReadPiece({"c=12", false, 0});
    const refptr<GHttpRequest> request = Make(*server_);
    request->HandleAsyncPostData();
    EXPECT_TRUE(request->ReadAsyncPostData());
    EXPECT_EQ(NextPart(*request), "abc");
    EXPECT_EQ(NextValue(*request, 10), "12");
    EXPECT_EQ(Raised([&] { request->GetPostData(true); }), "W032");
  }
  {
    // A body that ends short.
    const refptr<GHttpRequest> request = Start("application/x-www-form-urlencoded", "a=1", {"23"}, 100);
    EXPECT_TRUE(request->ReadAsyncPostData());
    EXPECT_FALSE(request->ReadAsyncPostData());
    EXPECT_TRUE(request->ReadAsyncPostData()) << "nothing left to read";
  }
  {
    // Only POST is parsed: another method leaves the synchronous body.
    server_ = std::make_unique<EcbHost>(engine_.get());
    server_->SetRequest("PUT", "/", "");
    server_->SetContentType("application/x-www-form-urlencoded");
    server_->SetBody("a=1", 3);
    const refptr<GHttpRequest> request = Make(*server_);
    request->HandleAsyncPostData();
    EXPECT_EQ(NextPart(*request), "(false)");
    EXPECT_EQ(NextValue(*request, 10), "(false)");
    EXPECT_STREQ(request->GetPostData(true), "a=1");
  }
}

TEST_F(AsyncPostTest, AClientSlowerThanTheMinimumGetsW035) {
  std::vector<std::string> pieces(30, std::string(40, 'x'));
  server_ = std::make_unique<EcbHost>(engine_.get());
  server_->SetRequest("POST", "/", "");
  server_->SetContentType("multipart/form-data; boundary=b");
  server_->SetBody("--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n", kUnknownLength);
  for (const std::string& piece : pieces) server_->AddReadPiece({piece, false, 400});
  const refptr<GHttpRequest> request = Make(*server_);
  request->HandleAsyncPostData();
  ASSERT_EQ(NextPart(*request), "f");
  int64_t started = engine_->ClockMs();
  EXPECT_EQ(Raised([&] {
              for (int i = 0; i < 40; ++i) NextValue(*request, 1000, 1000, 100000);
            }),
            "W035");
  const int64_t elapsed = engine_->ClockMs() - started;
  EXPECT_GT(elapsed, 10000);
  EXPECT_LT(elapsed, 12000);
}

}  // namespace
