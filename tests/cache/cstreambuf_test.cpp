// The application data file's stream buffer: the scrambled bytes it writes,
// reading them back, the return of unconsumed input at a mode switch, and
// failed writes.
#include "common/cache/cstreambuf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <istream>
#include <ostream>
#include <string>

#include "common/base/errmsg.h"
#include "tests/cache/cache_fixture.h"
#include "tests/cache/raised_error.h"
#include "tests/cache/wad_writer.h"

namespace {

using testing_support::MemoryFile;

class CStreamBufTest : public CacheTest {
 protected:
  static std::string Contents(int fd) {
    std::string bytes;
    char piece[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t got; (got = ::read(fd, piece, sizeof piece)) > 0;) bytes.append(piece, static_cast<size_t>(got));
    return bytes;
  }
};

TEST_F(CStreamBufTest, ScrambledWritesFollowTheRingAndReadBack) {
  std::string plain = "head@";
  for (int i = 0; i < 20000; ++i) plain += static_cast<char>(i * 7 + i / 256);
  const platform::UniqueFd fd = MemoryFile("");
  {
    cstreambuf buffer(fd.get());
    std::ostream out(&buffer);
    out << plain.substr(0, 5);
    buffer.SetKey(kWadKeyMaterial);
    buffer.ScrambleOn(cstreambuf::Direction::kWriting);
    // Written out in pieces that start and end anywhere in the ring's turn.
    for (size_t at = 5, piece = 1; at < plain.size(); at += piece, piece = piece * 3 + 1) {
      out << plain.substr(at, piece);
      buffer.pubsync();
    }
  }
  const std::string stored = Contents(fd.get());
  ASSERT_EQ(stored.size(), plain.size());
  EXPECT_EQ(stored.substr(0, 5), "head@");
  // The ring's first slot: the key byte, then increased by the plain byte.
  const auto byte = [](const std::string& s, size_t i) { return static_cast<unsigned char>(s[i]); };
  EXPECT_EQ(byte(stored, 5), kWadKeyMaterial[0] ^ byte(plain, 5));
  EXPECT_EQ(byte(stored, 6), kWadKeyMaterial[1] ^ byte(plain, 6));
  EXPECT_EQ(byte(stored, 37), static_cast<unsigned char>(kWadKeyMaterial[0] + byte(plain, 5)) ^ byte(plain, 37));

  // Reading: the plain head is read ahead with the rest; switching gives
  // the unread part back and reads it again unscrambled.
  ::lseek(fd.get(), 0, SEEK_SET);
  cstreambuf buffer(fd.get());
  std::istream in(&buffer);
  in >> std::noskipws;
  std::string head(5, '\0');
  in.read(head.data(), 5);
  EXPECT_EQ(head, "head@");
  buffer.SetKey(kWadKeyMaterial);
  buffer.ScrambleOn(cstreambuf::Direction::kReading);
  const std::string body(std::istreambuf_iterator<char>(in), {});
  EXPECT_TRUE(body == plain.substr(5)) << "the body differs";
}

TEST_F(CStreamBufTest, AFailedWriteRaisesW017AndTheDestructorStaysQuiet) {
  testing_support::TempDir dir;
  const std::string path = dir / "read-only";
  testing_support::WriteFile(path, "");
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY));
  ASSERT_GE(fd.get(), 0);
  {
    cstreambuf buffer(fd.get());
    std::ostream out(&buffer);
    out << "bytes";
    std::string code;
    try {
      buffer.pubsync();
    } catch (GFatalExc* e) {
      GExcHolder hold(e);
      e->Handled();
      code = std::string(e->GetMessage()->GetCode().c_str()) + " " + e->GetMessage()->GetParam("winfunc")->GetCStr().c_str();
    }
    EXPECT_EQ(code, "W017 _write");
    out << "more bytes, never written";
  }
  EXPECT_EQ(testing_support::ReadFile(path), "");
}

}  // namespace
