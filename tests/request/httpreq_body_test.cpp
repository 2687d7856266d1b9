// The synchronous POST body: the form and body limits, bodies that come
// whole, in pieces, short, longer than announced or of unknown length, the
// speed guard over a clock the pieces move, and the memory slow bodies hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/base/zendata.h"
#include "common/page/reqscope.h"
#include "platform/sysinfo.h"
#include "tests/gstr_print.h"
#include "tests/request/request_fixture.h"
#include "tests/resident_memory.h"

namespace {

using testing_support::EcbHost;
using testing_support::kUnknownLength;
using testing_support::ReadPiece;
using testing_support::RequestTest;

class RequestBodyTest : public RequestTest {
 protected:
  // Reads the body of a request whose block brings available of total
  // bytes, the rest coming in pieces; the raised code with its parameters,
  // or "" and the body in body.
  std::string Read(const std::string& available, uint32_t total, const std::vector<ReadPiece>& pieces,
                   bool form_encoded, std::string* body = nullptr) {
    EcbHost server(engine_.get());
    server.SetRequest("POST", "/", "");
    server.SetBody(available, total);
    for (const ReadPiece& piece : pieces) server.AddReadPiece(piece);
    const refptr<GHttpRequest> request = Make(server);
    const std::string raised = Raised([&] { request->GetPostData(form_encoded); },
                                      {"bytes", "limit", "got", "expected", "post_speed", "min_post_speed"});
    if (body && raised.empty()) {
      const char* data = request->GetPostData(form_encoded);
      *body = data ? std::string(data, request->GetPostDataLength()) : "(null)";
    }
    sizes_ = server.ReadSizes();
    return raised;
  }

  std::vector<uint32_t> sizes_;
};

TEST_F(RequestBodyTest, TheFormLimitAppliesToEveryFormEncodedBody) {
  const std::string at_limit(65536, 'a');
  EXPECT_EQ(Read(at_limit, 65536, {}, true), "");
  EXPECT_EQ(Read(at_limit + "a", 65537, {}, true), "W036 bytes=65537 limit=65536 got=- expected=- post_speed=- min_post_speed=-");
  EXPECT_EQ(Read(at_limit + "a", 65537, {}, false), "") << "not for a body that is not form-encoded";
  UseParams({{"max_post_urlencoded_data", "10"}});
  EXPECT_EQ(Read("", 11, {{std::string(11, 'x')}}, true).substr(0, 24), "W036 bytes=11 limit=10 g");
}

TEST_F(RequestBodyTest, TheBodyLimitAppliesOnlyToBodiesThatDidNotComeWhole) {
  const std::string twenty_mb(20 << 20, 'b');
  std::string body;
  EXPECT_EQ(Read(twenty_mb, static_cast<uint32_t>(twenty_mb.size()), {}, false, &body), "");
  EXPECT_EQ(body.size(), twenty_mb.size());

  const uint32_t eleven_mb = 11 << 20;
  EXPECT_EQ(Read("abc", eleven_mb, {}, false).substr(0, 36), "W005 bytes=11534336 limit=10485760 g");
}

TEST_F(RequestBodyTest, MaxPostDataTakesUnitsAndKeepsTheDefaultForZeroOrGarbage) {
  constexpr uint32_t kElevenMb = 11 << 20;
  const struct {
    const char* setting;
    uint32_t announced;    // of which one byte comes with the block
    const char* expected;  // the code and, for W005, its parameters
  } cases[] = {
      {"2m", 2097153, "W005 bytes=2097153 limit=2097152"},
      {"512k", 524289, "W005 bytes=524289 limit=524288"},
      {"1G", 1073741825, "W005 bytes=1073741825 limit=1073741824"},
      {"4g", kElevenMb, "W006"},
      {"99999999999999999999g", kElevenMb, "W006"},
      {"0", kElevenMb, "W005 bytes=11534336 limit=10485760"},
      {"x", kElevenMb, "W005 bytes=11534336 limit=10485760"},
      {"-5", kElevenMb, "W005 bytes=11534336 limit=10485760"},
      {"300", 301, "W005 bytes=301 limit=300"},
  };
  for (const auto& c : cases) {
    UseParams({{"max_post_data", c.setting}});
    const std::string raised = Read("a", c.announced, {}, false);
    const std::string expected = c.expected;
    EXPECT_EQ(raised.substr(0, expected.size()), expected) << c.setting;
  }
}

TEST_F(RequestBodyTest, ReadsTheRestInPiecesAndRaisesW006ForAShortBody) {
  std::string body;
  EXPECT_EQ(Read("head-", 5 + 40000 + 3, {{std::string(40000, 'm')}, {"end"}}, false, &body), "");
  EXPECT_EQ(body, "head-" + std::string(40000, 'm') + "end");
  EXPECT_EQ(sizes_, (std::vector<uint32_t>{32768, 7235, 3})) << "pieces of at most 32768, never past the length";

  EXPECT_EQ(Read("ab", 10, {{"cd"}}, false), "W006 bytes=- limit=- got=4 expected=10 post_speed=- min_post_speed=-");
  EXPECT_EQ(Read("ab", 10, {{"cd"}, {"", true}, {"ef"}}, false).substr(0, 20), "W006 bytes=- limit=-")
      << "a failed read ends the body";
}

TEST_F(RequestBodyTest, AServerOfferingMoreThanAnnouncedCannotOverrunTheBody) {
  std::string body;
  EXPECT_EQ(Read("abc", 10, {{std::string(100000, 'x')}}, false, &body), "");
  EXPECT_EQ(body, "abc" + std::string(7, 'x'));
  EXPECT_EQ(sizes_, (std::vector<uint32_t>{7})) << "asked for the rest only, and no more after it";

  EXPECT_EQ(Read(std::string(50, 'y'), 20, {}, false, &body), "") << "more with the block than announced";
  EXPECT_EQ(body, std::string(20, 'y'));
}

TEST_F(RequestBodyTest, ABodyOfUnknownLengthIsReadUntilTheClientEndsIt) {
  std::string body;
  EXPECT_EQ(Read("st", kUnknownLength, {{"art-"}, {std::string(70000, 'u')}}, false, &body), "");
  EXPECT_EQ(body, "start-" + std::string(70000, 'u'));

  EXPECT_EQ(Read("", kUnknownLength, {}, false, &body), "");
  EXPECT_EQ(body, "(null)");

  UseParams({{"max_post_data", "1k"}});
  EXPECT_EQ(Read("", kUnknownLength, {{std::string(1000, 'a')}, {std::string(25, 'a')}}, false).substr(0, 26),
            "W005 bytes=1025 limit=1024");
  EXPECT_EQ(Read("", kUnknownLength, {{std::string(1024, 'a')}}, false, &body), "");
  EXPECT_EQ(body.size(), 1024u);
  UseParams({});
  EXPECT_EQ(Read(std::string(70000, 'f'), kUnknownLength, {}, true).substr(0, 28), "W036 bytes=70000 limit=65536");
}

TEST_F(RequestBodyTest, AnEmptyBodyReadsNothing) {
  EcbHost server(engine_.get());
  server.SetBody("", 0);
  const refptr<GHttpRequest> request = Make(server);
  EXPECT_EQ(request->GetPostData(false), nullptr);
  EXPECT_EQ(request->GetPostDataLength(), 0u);
  EXPECT_TRUE(server.ReadSizes().empty());
}

TEST_F(RequestBodyTest, TheSpeedGuardStopsAClientTooSlowForMoreThanTenSeconds) {
  std::vector<ReadPiece> slow;
  for (int second = 0; second < 12; ++second) slow.push_back({std::string(300, 's'), false, 1000});
  const std::string raised = Read("", 3600, slow, false);
  EXPECT_EQ(raised.substr(0, 4), "W035") << raised;
  EXPECT_NE(raised.find("min_post_speed=500"), std::string::npos) << raised;
  EXPECT_NE(raised.find("got=3300 expected=3600"), std::string::npos) << raised << ": after 11 s";

  std::vector<ReadPiece> dip;
  for (int second = 0; second < 9; ++second) dip.push_back({std::string(300, 'd'), false, 1000});
  for (int second = 0; second < 10; ++second) dip.push_back({std::string(20000, 'f'), false, 1000});
  EXPECT_EQ(Read("", 9 * 300 + 10 * 20000, dip, false), "") << "a dip of 9 s is allowed";

  UseParams({{"min_post_speed", "-3"}});
  EXPECT_EQ(Read("", 3600, slow, false), "") << "a negative minimum is 0";
}

// Clients that announce 10 MB and trickle 600 bytes per read: each
// request waits until all are made before it reads, and after
// kTrickleReads reads each waits until the test has measured, then ends
// its body short.
constexpr uint32_t kTrickleAnnounced = 10000000;
constexpr int kTrickleReads = 10;
constexpr uint32_t kTrickleBytes = 600;
std::mutex g_trickle_lock;
std::condition_variable g_trickle_changed;
int g_trickle_made = 0;
bool g_trickle_started = false;
int g_trickle_waiting = 0;
bool g_trickle_released = false;

bool TrickleRead(platform::HCONN, void* buffer, uint32_t* size) {
  thread_local int reads = 0;
  if (reads++ < kTrickleReads) {
    *size = std::min(*size, kTrickleBytes);
    std::memset(buffer, 't', *size);
    return true;
  }
  std::unique_lock<std::mutex> hold(g_trickle_lock);
  ++g_trickle_waiting;
  g_trickle_changed.notify_all();
  g_trickle_changed.wait(hold, [] { return g_trickle_released; });
  *size = 0;
  return true;
}

TEST_F(RequestBodyTest, ASlowBodyHoldsOnlyWhatArrivedNotWhatWasAnnounced) {
  constexpr int kClients = 50;
  constexpr uint64_t kAllowedGrowth = 50 << 20;
  std::vector<std::string> raised(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      EcbHost server;
      server.SetRequest("POST", "/", "");
      server.SetBody("", kTrickleAnnounced);
      server.Block()->ReadClient = &TrickleRead;
      const refptr<GHttpRequest> request = Make(server);
      {
        std::unique_lock<std::mutex> hold(g_trickle_lock);
        ++g_trickle_made;
        g_trickle_changed.notify_all();
        g_trickle_changed.wait(hold, [] { return g_trickle_started; });
      }
      raised[i] = Raised([&] { request->GetPostData(false); }, {"got", "expected"});
    });
  }
  // The heap the requests hold (the sanitizers' quarantine of freed blocks,
  // which their resident memory also counts, left out), and the resident
  // memory for the record.
  size_t idle = 0;
  size_t reading = 0;
  uint64_t idle_resident = 0;
  uint64_t reading_resident = 0;
  {
    std::unique_lock<std::mutex> hold(g_trickle_lock);
    g_trickle_changed.wait(hold, [] { return g_trickle_made == kClients; });
    idle = platform::HeapBytesInUse();
    idle_resident = testing_support::ResidentBytes();
    g_trickle_started = true;
    g_trickle_changed.notify_all();
    g_trickle_changed.wait(hold, [] { return g_trickle_waiting == kClients; });
    reading = platform::HeapBytesInUse();
    reading_resident = testing_support::ResidentBytes();
    g_trickle_released = true;
    g_trickle_changed.notify_all();
  }
  for (std::thread& client : clients) client.join();
  RecordProperty("resident_idle", std::to_string(idle_resident));
  RecordProperty("resident_reading", std::to_string(reading_resident));
  EXPECT_LT(reading, idle + kAllowedGrowth) << "heap idle " << idle << ", with " << kClients << " slow bodies "
                                            << reading;
  for (const std::string& code : raised) EXPECT_EQ(code, "W006 got=6000 expected=10000000");

  // A whole body still arrives byte for byte, every byte value in it.
  std::string whole(kTrickleAnnounced, '\0');
  for (size_t i = 0; i < whole.size(); ++i) whole[i] = static_cast<char>((i * 7919) >> 3);
  std::vector<ReadPiece> pieces;
  for (size_t at = 1000; at < whole.size(); at += 50000) pieces.push_back({whole.substr(at, 50000)});
  std::string body;
  EXPECT_EQ(Read(whole.substr(0, 1000), kTrickleAnnounced, pieces, false, &body), "");
  EXPECT_TRUE(body == whole) << "the body differs from the sent bytes";
}

// A page that asks for the body (request::post_data) of a type nobody
// parsed gets it whole: the first ask reads it, with what came with the
// block and the rest from the client.
TEST_F(RequestBodyTest, TheBodyIsReadWhenAPageFirstAsksForIt) {
  EcbHost server(engine_.get());
  server.SetRequest("POST", "/", "");
  server.SetContentType("text/plain");
  server.SetBody("it's ", 11);
  server.AddReadPiece({"a body"});
  const refptr<GHttpRequest> request = Make(server);
  EXPECT_EQ(request->PostBytesRead(), 0u);
  EXPECT_EQ(request->GetPostBody(), "it's a body");
  EXPECT_EQ(request->PostBytesRead(), 11u);
  EXPECT_EQ(request->GetPostBody(), "it's a body") << "read once";
}

// A body the server keeps in a string and hands over whole with the block
// is held once: the request's body and the page's request::post_data share
// the server's bytes. A string that is not the block's bytes is ignored:
// the body read from the block is its own copy.
TEST_F(RequestBodyTest, ABodyTheServerKeepsInAStringIsSharedNotCopied) {
  static constexpr char kBytes[] = "a file\0with any byte \xff";
  const GStr kept(kBytes, sizeof kBytes - 1);
  const GStr other("not the block's bytes");
  for (const GStr* offered : {&kept, &other}) {
    SCOPED_TRACE(offered->c_str());
    EcbHost server(engine_.get());
    server.SetRequest("POST", "/", "");
    server.SetContentType("application/octet-stream");
    server.SetBody("", static_cast<uint32_t>(kept.GetLength()));
    server.Block()->lpbData = reinterpret_cast<const uint8_t*>(kept.c_str());
    server.Block()->cbAvailable = static_cast<uint32_t>(kept.GetLength());
    const refptr<GHttpRequest> request = Make(server);
    request->ShareBlockBody(*offered);
    const bool shared = offered == &kept;
    const GStr body = request->GetPostBody();
    EXPECT_EQ(body, kept.view());
    EXPECT_EQ(body.c_str() == kept.c_str(), shared);
    const refptr<GScope> scope = new GReqScope(request.get(), true);
    const refptr<ZenItem> value = scope->GetVar("post_data");
    ASSERT_TRUE(value);
    EXPECT_EQ(std::string_view(value->GetBinaryData(), static_cast<size_t>(value->GetBinaryLength())), kept.view());
    EXPECT_EQ(value->GetBinaryData() == kept.c_str(), shared);
    EXPECT_EQ(value->GetBinaryData() == body.c_str(), true) << "the page's value shares the request's body";
  }
}

}  // namespace
