// The ZIP writer's compressor against zlib's inflater: every input comes back
// byte for byte, and the block choices show in the output's size.
#include "common/lib/zip/deflate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "tests/lib/zip_test_data.h"

namespace {

using testing_support::InflateRaw;
using testing_support::RandomBytes;
using testing_support::RepeatedText;

// Words drawn at random from a small vocabulary: matches at all distances.
std::string RandomWords(size_t n, unsigned seed) {
  static const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "archive", "entry", "window", "chain",
                                       "block", "tree",  "zip",  "data",  "\n",      " ",     "lazy",   "match"};
  std::mt19937 gen(seed);
  std::string s;
  while (s.size() < n) s += kWords[gen() % 16];
  s.resize(n);
  return s;
}

// Compresses input with the deflater, the source handing out at most `piece`
// bytes a call.
std::string Deflate(zip::Deflater& deflater, const std::string& input, size_t piece, bool* ok) {
  size_t read = 0;
  std::string out;
  uint64_t length = 0;
  *ok = deflater.Compress(
      [&](unsigned char* buffer, size_t size) -> long {
        const size_t n = std::min({size, piece, input.size() - read});
        std::copy_n(input.data() + read, n, buffer);
        read += n;
        return static_cast<long>(n);
      },
      [&](const unsigned char* bytes, size_t size) {
        out.append(reinterpret_cast<const char*>(bytes), size);
        return true;
      },
      &length);
  EXPECT_EQ(length, out.size());
  return out;
}

struct RoundTripCase {
  const char* name;
  std::string input;
  size_t piece;
  // Upper bound of the output's length (0: none).
  size_t most;
};

TEST(Deflate, RoundTripsThroughZlibInflateWithOneStateForAllEntries) {
  const size_t mb = 1 << 20;
  const RoundTripCase cases[] = {
      {"empty", "", 65536, 2},
      {"one byte", "x", 65536, 3},
      {"three equal bytes", "aaa", 65536, 0},
      // Incompressible: stored blocks of at most 32,767 bytes, 5 bytes of
      // header each (a few blocks end early at a window slide).
      {"random 1 MB", RandomBytes(mb, 1), 65536, mb + 5 * (mb / 32767 + 3)},
      {"random in odd pieces", RandomBytes(300000, 2), 1000, 300000 + 5 * (2 * 300000 / 32767 + 2)},
      {"repeated text 200 KB", RepeatedText(200000), 65536, 20000},
      {"repeated text in small pieces", RepeatedText(500000), 333, 50000},
      {"zeros 3 MB", std::string(3 * mb, '\0'), 65536, 12000},
      {"random words 2 MB", RandomWords(2 * mb, 3), 65536, mb},
      {"text then random then text", RepeatedText(70000) + RandomBytes(90000, 4) + RepeatedText(70000), 4096, 0},
  };
  zip::Deflater deflater;
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    bool ok = false;
    const std::string packed = Deflate(deflater, c.input, c.piece, &ok);
    ASSERT_TRUE(ok) << deflater.Error();
    EXPECT_EQ(deflater.Error(), "");
    EXPECT_TRUE(InflateRaw(packed) == c.input) << "output of " << packed.size() << " bytes does not inflate back";
    if (c.most != 0) {
      EXPECT_LE(packed.size(), c.most);
    }
  }
}

TEST(Deflate, EmptySourceIsOneFixedBlockWithTheEndCode) {
  zip::Deflater deflater;
  bool ok = false;
  EXPECT_EQ(Deflate(deflater, "", 65536, &ok), std::string("\x03\x00", 2));
  EXPECT_TRUE(ok);
}

TEST(Deflate, RandomDataComesOutAsStoredBlocks) {
  // Walk the block headers: each block is stored (type 0), at most 32,767
  // bytes long, and its LEN and NLEN agree; and there are no more blocks
  // than the fewest of that length that hold the input (no short block
  // after each full one).
  zip::Deflater deflater;
  bool ok = false;
  const std::string input = RandomBytes(1 << 20, 9);
  const std::string packed = Deflate(deflater, input, 65536, &ok);
  ASSERT_TRUE(ok);
  size_t at = 0;
  size_t total = 0;
  size_t blocks = 0;
  bool final = false;
  while (!final) {
    ASSERT_LT(at + 5, packed.size());
    const unsigned char header = static_cast<unsigned char>(packed[at]);
    final = (header & 1) != 0;
    ASSERT_EQ((header >> 1) & 3, 0) << "block at " << at << " is not stored";
    const unsigned len = static_cast<unsigned char>(packed[at + 1]) | static_cast<unsigned char>(packed[at + 2]) << 8;
    const unsigned nlen = static_cast<unsigned char>(packed[at + 3]) | static_cast<unsigned char>(packed[at + 4]) << 8;
    ASSERT_EQ(len ^ 0xFFFF, nlen);
    EXPECT_LE(len, 32767u);
    EXPECT_EQ(packed.compare(at + 5, len, input, total, len), 0);
    at += 5 + len;
    total += len;
    ++blocks;
  }
  EXPECT_EQ(at, packed.size());
  EXPECT_EQ(total, input.size());
  EXPECT_EQ(blocks, (input.size() + 32766) / 32767);
}

TEST(Deflate, RefusedOutputFailsTheEntry) {
  zip::Deflater deflater;
  const std::string input = RandomBytes(100000, 5);
  size_t read = 0;
  uint64_t length = 0;
  const bool ok = deflater.Compress(
      [&](unsigned char* buffer, size_t size) -> long {
        const size_t n = std::min(size, input.size() - read);
        std::copy_n(input.data() + read, n, buffer);
        read += n;
        return static_cast<long>(n);
      },
      [](const unsigned char*, size_t) { return false; }, &length);
  EXPECT_FALSE(ok);
}

}  // namespace
