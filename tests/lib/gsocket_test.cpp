// The TCP line client against a real line server on 127.0.0.1: lines and
// replies as the server sends them, connection over a resolver's addresses,
// and servers that stall, flood or reset, each ending in a clear failure
// within the time-out.
#include "common/lib/gsocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "platform/lasterror.h"
#include "platform/tcpsocket.h"
#include "platform/winerror.h"
#include "tests/fixture_process.h"
#include "tests/host/dns_fixture.h"
#include "tests/lib/drip_script.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::DripScript;
using testing_support::FixtureProcess;

// A client connected to a fresh echo server.
class GSocketEchoTest : public ::testing::Test {
 protected:
  GSocketEchoTest() : server_("lineserver.py", {"echo"}), client_("127.0.0.1", server_.port(), 5) {
    // Null and 0 keep the host and port given to the constructor. The check is EXPECT, since
    // ASSERT returns from its function and cannot stand in a constructor, so a failed connect
    // still lets the test body run.
    EXPECT_TRUE(client_.Connect(nullptr, 0, 0)) << GSocket::LastErrorText().c_str();
  }

  // Sends bytes; the server sends them back.
  void Echo(const std::string& bytes) { ASSERT_TRUE(client_.Send(bytes)); }

  // Must stay declared before client_: members are initialised in declaration order, and the
  // client's initialiser asks the server for its port.
  FixtureProcess server_;
  GSocket client_;
};

TEST_F(GSocketEchoTest, LinesComeWithoutTheirLineEnds) {
  struct Case {
    const char* sent;
    std::vector<std::string> lines;
  };
  // Only LF, with or without a CR before it, ends a line; a lone CR stays in the text. One send
  // may hold several lines, so "a\r\nb\nc\r\n" takes three calls, and an empty line comes as "",
  // not as null.
  const Case cases[] = {
      {"crlf\r\n", {"crlf"}},
      {"lf\n", {"lf"}},
      {"a\r\nb\nc\r\n", {"a", "b", "c"}},
      {"\r\n", {""}},
      {"bare\rcr\n", {"bare\rcr"}},
  };
  for (const Case& c : cases) {
    Echo(c.sent);
    for (const std::string& expected : c.lines) {
      const char* line = client_.GetLine();
      // A null pointer must stop the test here, because comparing it with a std::string below
      // would read through it.
      ASSERT_NE(line, nullptr) << c.sent;
      EXPECT_EQ(line, expected) << c.sent;
    }
  }
  // A NUL byte ends the line's text; the bytes after it up to the line end
  // are gone with it, the next line is whole.
  Echo(std::string("ab\0cd\r\nnext\r\n", 13));
  // The count 13 given to the string above is needed: built from the bare literal, the string
  // would end at the NUL and only "ab" would be sent.
  EXPECT_STREQ(client_.GetLine(), "ab");
  EXPECT_STREQ(client_.GetLine(), "next");
}

TEST_F(GSocketEchoTest, AMultiLineReplyComesJoinedInOneCall) {
  struct Case {
    const char* sent;
    const char* reply;
  };
  // A hyphen after the code announces another line; a space, or nothing at all as in "354", marks
  // the last. The joined lines are separated by a single LF whatever line end was sent, and none
  // follows the last.
  const Case cases[] = {
      {"250-first\r\n250-second\r\n250 third\r\n", "250-first\n250-second\n250 third"},
      {"220 ready\r\n", "220 ready"},
      {"354\r\n", "354"},
      {"250-one\n250 two\n", "250-one\n250 two"},
  };
  for (const Case& c : cases) {
    Echo(c.sent);
    EXPECT_EQ(client_.GetResponse(), GStr(c.reply)) << c.sent;
  }
  // The line after a reply is the next reply's.
  Echo("250 a\r\n251 b\r\n");
  EXPECT_EQ(client_.GetResponse(), GStr("250 a"));
  EXPECT_EQ(client_.GetResponse(), GStr("251 b"));
}

TEST_F(GSocketEchoTest, ALongLineIsReturnedWhole) {
  // 1023 and 1024 lie on both sides of a power of two, where a buffer of fixed size would cut a
  // line or lose a byte.
  for (size_t length : {1023u, 1024u, 3000u, 60000u}) {
    const std::string line(length, 'q');
    Echo(line + "\r\n");
    const char* got = client_.GetLine();
    ASSERT_NE(got, nullptr) << length;
    EXPECT_EQ(got, line) << length;
  }
}

TEST_F(GSocketEchoTest, ALastLineWithoutLineEndComesOnceThenNothing) {
  Echo("a first line longer than the last\r\ntail");
  // Ends only the sending direction, so the server sees the end of input while its echo can still
  // be read.
  client_.ShutdownSend();
  EXPECT_STREQ(client_.GetLine(), "a first line longer than the last");
  // Being shorter than the line before it, the tail would show any characters left over from that
  // line.
  EXPECT_STREQ(client_.GetLine(), "tail");
  // Asked twice, because the end of the connection must stay the answer and not bring the tail
  // back.
  EXPECT_EQ(client_.GetLine(), nullptr);
  EXPECT_EQ(client_.GetLine(), nullptr);
  EXPECT_EQ(client_.GetResponse(), GStr());
}

TEST_F(GSocketEchoTest, ALastLineWithoutLineEndComesWholeWhateverItsLength) {
  for (size_t length : {1u, 511u, 1023u, 1024u, 2047u, 5000u}) {
    // Each length needs its own connection, since ShutdownSend below leaves nothing more to send
    // on it.
    GSocket client("127.0.0.1", server_.port(), 5);
    ASSERT_TRUE(client.Connect(nullptr, 0, 0));
    const std::string tail(length, 't');
    ASSERT_TRUE(client.Send(tail));
    client.ShutdownSend();
    const char* line = client.GetLine();
    ASSERT_NE(line, nullptr) << length;
    EXPECT_EQ(line, tail) << length;
    EXPECT_EQ(client.GetLine(), nullptr) << length;
  }
}

// The line server playing a script; each test writes its own.
class GSocketScriptTest : public ::testing::Test {
 protected:
  std::unique_ptr<FixtureProcess> Serve(const std::string& script) {
    const std::string path = dir_.path() + "/script.json";
    // The temporary stream is closed at the end of this statement, so the script is completely on
    // disk before the server starts.
    std::ofstream(path) << script;
    return std::make_unique<FixtureProcess>("lineserver.py", std::vector<std::string>{"script", path});
  }

  testing_support::TempDir dir_;
};

TEST_F(GSocketScriptTest, AContinuedReplyWaitsForItsLastLine) {
  // In the raw string \r\n stays as backslash escapes, which the JSON reader turns into CR LF. The
  // pause separates the two lines, so a complete first line alone must not end the call.
  auto server = Serve(R"([["send", "250-first\r\n"], ["stall", 0.3], ["send", "250 last\r\n"]])");
  GSocket client("127.0.0.1", server->port(), 5);
  ASSERT_TRUE(client.Connect(nullptr, 0, 0));
  EXPECT_EQ(client.GetResponse(), GStr("250-first\n250 last"));
}

TEST_F(GSocketScriptTest, PeersThatStallFloodOrResetEndInNothingWithinTheTimeOut) {
  struct Case {
    const char* name;
    const char* script;
    unsigned error;
  };
  // Each peer first reads the client's command, so that the connection is
  // whole on both ends before it misbehaves: a reset that came before the
  // connect had completed on a busy machine would fail the connect instead.
  const Case cases[] = {
      {"silent", R"([["read"], ["stall", 30]])", platform::WSAETIMEDOUT},
      {"half a line then silent", R"([["read"], ["send", "250 hal"], ["stall", 30]])", platform::WSAETIMEDOUT},
      {"10 MB without a line end", R"([["read"], ["flood", 10000000, "x"], ["stall", 30]])", platform::WSAEMSGSIZE},
      {"a reply that never ends", R"([["read"], ["flood", 10000000, "250-more\r\n"], ["stall", 30]])",
       platform::WSAEMSGSIZE},
      {"reset", R"([["read"], ["send", "250-part\r\n"], ["reset"]])", platform::WSAECONNRESET},
  };
  for (const Case& c : cases) {
    auto server = Serve(c.script);
    GSocket client("127.0.0.1", server->port(), 5);
    // The peers stall for 30 s, so returning within the 10 s checked below has to be the client's
    // own doing.
    client.SetIoTimeout(1);
    ASSERT_TRUE(client.Connect(nullptr, 0, 0)) << c.name;
    ASSERT_TRUE(client.Send("NOOP\r\n")) << c.name;
    const auto start = std::chrono::steady_clock::now();
    // What did arrive, such as "250 hal" or the line "250-part", is not handed out as a reply.
    EXPECT_EQ(client.GetResponse(), GStr()) << c.name;
    // Read before the next client call, which could set another code.
    EXPECT_EQ(platform::GetLastError(), c.error) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.name;
    EXPECT_EQ(client.GetLine(), nullptr) << c.name << ": the connection is closed";
  }
}

TEST_F(GSocketScriptTest, APeerThatDripsEndsWithinTheTimeOutOfTheLineOrReply) {
  // Each piece comes well within the time-out, all of them take 15 s: the
  // time-out bounds the whole line or reply, not each receive.
  struct Case {
    const char* name;
    std::string piece;
    bool whole_reply;
  };
  const Case cases[] = {
      {"a line a byte at a time", "2", false},
      {"a reply a line at a time", R"(250-more\r\n)", true},
  };
  for (const Case& c : cases) {
    auto server = Serve(DripScript(c.piece, 0.5, 30));
    GSocket client("127.0.0.1", server->port(), 5);
    // About four pieces arrive in 2 s. With 0.5 s between them, a time-out restarted at each
    // receive would never run out, and the call would last past the 6 s allowed below.
    client.SetIoTimeout(2);
    ASSERT_TRUE(client.Connect(nullptr, 0, 0)) << c.name;
    const auto start = std::chrono::steady_clock::now();
    if (c.whole_reply) {
      EXPECT_EQ(client.GetResponse(), GStr()) << c.name;
    } else {
      EXPECT_EQ(client.GetLine(), nullptr) << c.name;
    }
    EXPECT_EQ(platform::GetLastError(), platform::WSAETIMEDOUT) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2 + 4)) << c.name;
  }
}

TEST_F(GSocketScriptTest, ASendToAPeerThatReadsNothingEndsWithinTheTimeOut) {
  auto server = Serve(R"([["stall", 30]])");
  GSocket client("127.0.0.1", server->port(), 5);
  client.SetIoTimeout(1);
  ASSERT_TRUE(client.Connect(nullptr, 0, 0));
  const auto start = std::chrono::steady_clock::now();
  // 64 << 20 is 67,108,864 bytes, far more than the socket buffers take, so the send has to wait
  // for a peer that never reads.
  EXPECT_FALSE(client.Send(std::string(64 << 20, 'x')));
  EXPECT_EQ(platform::GetLastError(), platform::WSAETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(GSocketConnectTest, EachAddressIsTriedUntilOneAccepts) {
  FixtureProcess server("lineserver.py", {"echo"});
  testing_support::TableResolver resolver;
  // Nothing listens on 127.0.0.2: the first address refuses.
  resolver.AddName("mail.example", {"127.0.0.2", "127.0.0.1"});
  resolver.AddName("refusing.example", {"127.0.0.2"});
  GSocket client("mail.example", server.port(), 5, &resolver);
  ASSERT_TRUE(client.Connect(nullptr, 0, 0)) << GSocket::LastErrorText().c_str();
  ASSERT_TRUE(client.Send("hello\r\n"));
  EXPECT_STREQ(client.GetLine(), "hello");

  // The name given here replaces the constructor's host. The client is still connected at this
  // point, and the failed attempt must not leave the old connection in use.
  EXPECT_FALSE(client.Connect("refusing.example", 0, 0));
  EXPECT_EQ(GSocket::LastErrorText(), GStr::Printf("unknown error code %u", platform::WSAECONNREFUSED));
  EXPECT_EQ(client.GetLine(), nullptr) << "no connection is held";

  const int before = resolver.Lookups();
  EXPECT_FALSE(client.Connect("unknown.example", 0, 0));
  // Exactly one more lookup: an unknown name is not asked for again.
  EXPECT_EQ(resolver.Lookups(), before + 1);
  EXPECT_EQ(platform::GetLastError(), platform::WSAHOST_NOT_FOUND);
}

TEST(GSocketConnectTest, PortsOutsideTheTcpRangeAreRefused) {
  // Cut to 16 bits, 65536 + 25 would become port 25 and 65536 would become 0, so the range has to
  // be checked before the number is narrowed.
  for (int port : {65536, 65536 + 25}) {
    GSocket client("127.0.0.1", port, 5);
    EXPECT_FALSE(client.Connect(nullptr, 0, 0)) << port;
    EXPECT_EQ(platform::GetLastError(), platform::WSAEINVAL) << port;
  }
}

TEST(GSocketPairTest, LinesArriveWhateverPiecesTheyComeIn) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  // Host and port stay unused, as Attach supplies a socket that is already connected.
  GSocket client("", 0, 1);
  client.Attach(platform::TcpSocket::Adopt(ends[0]));
  std::unique_ptr<platform::TcpSocket> peer = platform::TcpSocket::Adopt(ends[1]);
  const std::string text = "220-a\r\n220 " + std::string(5000, 'b') + "\r\n";
  std::string expected = "220-a\n220 " + std::string(5000, 'b');
  // The text is 5,013 bytes, sent as 51 pieces of 97 and one of 66. The first piece holds the
  // whole first line and 90 bytes of the second, so piece and line boundaries do not coincide.
  for (size_t i = 0; i < text.size(); i += 97) {
    ASSERT_TRUE(peer->SendAll(&text[i], std::min<size_t>(97, text.size() - i), 1000));
  }
  EXPECT_EQ(client.GetResponse(), GStr(expected.c_str()));
}

}  // namespace
