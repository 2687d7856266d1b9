// GMD5 and SHA256: the published test vectors, split and NUL-terminated
// input, finishing twice, random inputs against the openssl command, and
// the saved state images.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/md5.h"
#include "common/base/sha256.h"
#include "tests/command_output.h"
#include "tests/hex_text.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::HexText;

// A published input and its digest in lower-case hexadecimal, the case in which HexDigest writes.
// The inputs contain no NUL, so they can be passed by length or with -1.
struct Vector {
  const char* input;
  const char* digest;
};

// RFC 1321, appendix A.5.
const Vector kMd5Vectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// FIPS 180-2, appendix B, and the digest of nothing.
const Vector kSha256Vectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
};

TEST(DigestTest, Md5MatchesPublishedVectorsRawAndHex) {
  for (const Vector& v : kMd5Vectors) {
    GMD5 md5(v.input, static_cast<long>(std::strlen(v.input)));
    EXPECT_EQ(HexText(md5.Digest(), 16), v.digest) << v.input;
    // Uses the same object again without a reset: Digest has finished the first run and started a
    // new one. Otherwise this would be the digest of the input fed twice. A length of -1 means up
    // to the NUL.
    md5.Update(v.input, -1);
    EXPECT_STREQ(md5.HexDigest(), v.digest) << v.input;
  }
}

TEST(DigestTest, Sha256MatchesPublishedVectorsRawAndHex) {
  SHA256 sha;
  for (const Vector& v : kSha256Vectors) {
    // One object serves all vectors, so anything left over from one hash would spoil the next.
    // Hash returns the object, which lets the digest be read in the same expression.
    EXPECT_EQ(HexText(sha.Hash(v.input, -1).Digest(), 32), v.digest) << v.input;
    EXPECT_STREQ(sha.Hash(v.input, static_cast<long>(std::strlen(v.input))).HexDigest(), v.digest) << v.input;
  }
  // A million bytes are exactly 15625 blocks of 64, so the padding needs a block of its own.
  const std::string million(1000000, 'a');
  sha.Update(million.data(), static_cast<long>(million.size()));
  EXPECT_STREQ(sha.HexDigest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(DigestTest, PiecesAndNulTerminatedTextEqualOneUpdate) {
  GMD5 md5;
  md5.Update("a", 1);
  md5.Update("b", 1);
  // An empty piece in the middle must not change the state.
  md5.Update("", 0);
  md5.Update("c", 1);
  EXPECT_STREQ(md5.HexDigest(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_STREQ(GMD5("abc", -1).HexDigest(), "900150983cd24fb0d6963f7d28e17f72");

  SHA256 sha;
  sha.Update("a", 1);
  sha.Update("b", -1);
  sha.Update("c", 1);
  EXPECT_STREQ(sha.HexDigest(), kSha256Vectors[1].digest);
}

// CompareHex finishes the digest like the other readers, so the data has to be fed again before
// each further comparison. A text that is one character short or long does not match.
TEST(DigestTest, CompareHexIgnoresCaseAndRestarts) {
  GMD5 md5("abc", 3);
  EXPECT_TRUE(md5.CompareHex("900150983CD24FB0D6963F7D28E17F72"));
  md5.Update("abc", 3);
  EXPECT_FALSE(md5.CompareHex("900150983cd24fb0d6963f7d28e17f7"));  // one character short
  md5.Update("abc", 3);
  EXPECT_FALSE(md5.CompareHex("900150983cd24fb0d6963f7d28e17f72 "));
  EXPECT_TRUE(md5.CompareHex(kMd5Vectors[0].digest));  // the object started anew
}

TEST(DigestTest, SecondFinishWithoutDataIsTheEmptyDigest) {
  GMD5 md5("abc", 3);
  // Called for its effect alone: it ends the first digest and leaves the object as if new.
  md5.Digest();
  EXPECT_STREQ(md5.HexDigest(), kMd5Vectors[0].digest);
  SHA256 sha;
  sha.Update("abc", 3);
  sha.HexDigest();
  EXPECT_EQ(HexText(sha.Digest(), 32), kSha256Vectors[0].digest);
}

TEST(DigestTest, FreshStateImages) {
  // The array is not initialised, so the comparisons also show that ExportState writes these bytes
  // itself.
  unsigned char md5_image[GMD5::kStateSize];
  GMD5().ExportState(md5_image);
  // Covers the 16 bytes of chaining state and the 8 bytes of bit count behind them, which are zero
  // before any input.
  const unsigned char md5_words[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98,
                                     0x76, 0x54, 0x32, 0x10, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(md5_image, md5_words, sizeof md5_words));

  unsigned char sha_image[SHA256::kStateSize];
  SHA256().ExportState(sha_image);
  const unsigned char sha_first[] = {0x67, 0xe6, 0x09, 0x6a, 0x85, 0xae, 0x67, 0xbb};
  EXPECT_EQ(0, std::memcmp(sha_image, sha_first, sizeof sha_first));
  EXPECT_EQ(sha_image[28], 0x19);  // last chaining word 0x5be0cd19, little-endian
  // Bit count and buffer of a new object must be zero, so that equal states give equal images.
  for (int i = 32; i < SHA256::kStateSize; ++i) EXPECT_EQ(sha_image[i], 0) << i;
}

TEST(DigestTest, StateImagesCarryTheByteCountAndBuffer) {
  // The image holds 32 bytes of chaining state, 8 bytes of bit count, the 64-byte block buffer
  // from offset 40, and 8 further bytes.
  SHA256 sha;
  sha.Update("abcdefghij", 10);
  // The 64 hexadecimal digits fill the block buffer and their NUL falls just behind it, at offset
  // 104. The count restarts, so the ten bytes before do not appear in it.
  sha.HexDigest();  // leaves its text in the buffer area
  sha.Update("abc", 3);
  unsigned char image[SHA256::kStateSize];
  sha.ExportState(image);
  EXPECT_EQ(image[32], 24);  // 3 bytes = 24 bits, low word first
  EXPECT_EQ(0, std::memcmp(image + 40, "abc", 3));
  EXPECT_EQ(image[40 + 64], 0);  // the text's NUL, in the eight further bytes
  // A second object continues from the image. Its digest is right although remains of the old text
  // still follow the three bytes in the buffer, because the count says how many are valid.
  SHA256 copy;
  copy.ImportState(image);
  EXPECT_STREQ(copy.HexDigest(), kSha256Vectors[1].digest);
}

// The bit count is a 64-bit number: past 2^32 bits (512 MiB) it carries into
// the high word.
TEST(DigestTest, BitCountCarriesIntoTheHighWord) {
  // The chaining state can stay zero, as only the count is examined here.
  unsigned char image[SHA256::kStateSize] = {};
  image[32] = 0xf8;
  image[33] = image[34] = image[35] = 0xff;  // 2^32 - 8 bits: one byte short
  SHA256 sha;
  sha.ImportState(image);
  // Two bytes add 16 bits: 2^32 - 8 + 16 = 2^32 + 8, so the low word becomes 8 and the high word
  // 1. The update also completes a block, since 63 bytes count as buffered.
  sha.Update("xy", 2);
  sha.ExportState(image);
  EXPECT_EQ(image[32], 8);
  EXPECT_EQ(image[36], 1);

  unsigned char md5_image[GMD5::kStateSize] = {};
  md5_image[16] = 0xf8;
  md5_image[17] = md5_image[18] = md5_image[19] = 0xff;
  // The high word starts at 4 and must end at 5, which shows that the carry is added and not just
  // set.
  md5_image[20] = 0x04;
  GMD5 md5;
  md5.ImportState(md5_image);
  md5.Update("xy", 2);
  md5.ExportState(md5_image);
  EXPECT_EQ(md5_image[16], 8);
  EXPECT_EQ(md5_image[20], 5);
}

// Runs the openssl command once over all files and returns the lower-case
// digests by file name.
std::map<std::string, std::string> OpensslDigests(const char* algorithm, const std::string& dir, int files) {
  // With -r each line has the form "digest *name", which the loop below splits at the star.
  std::vector<std::string> command = {"openssl", "dgst", std::string("-") + algorithm, "-r"};
  for (int i = 0; i < files; ++i) command.push_back(dir + "/" + std::to_string(i));
  std::map<std::string, std::string> digests;
  std::istringstream lines(testing_support::ProgramOutput(command));
  for (std::string text; std::getline(lines, text);) {
    const size_t star = text.find(" *");
    if (star == std::string::npos) continue;
    std::string name = text.substr(star + 2);
    while (!name.empty() && name.back() == '\r') name.pop_back();
    // Keeps the part after the last slash, so the key is the plain number. Without a slash rfind
    // gives npos, and npos + 1 is 0, which keeps the whole name.
    digests[name.substr(name.rfind('/') + 1)] = text.substr(0, star);
  }
  return digests;
}

class RandomDigestTest : public ::testing::Test {
 protected:
  static constexpr int kInputs = 1000;

  void SetUp() override {
    // A fixed seed gives the same inputs in each run, so a failing index can be reproduced.
    std::mt19937 random(20240611);
    for (int i = 0; i < kInputs; ++i) {
      // Mostly short inputs around the block and padding boundaries, some long.
      const size_t length = i < 130 ? static_cast<size_t>(i) : random() % (i % 10 == 0 ? 20000 : 300);
      // The bytes may include NULs, so these inputs must be passed with their length and never
      // with -1.
      std::string bytes(length, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      testing_support::WriteFile(dir_ / std::to_string(i), bytes);
      inputs_.push_back(bytes);
      // Two cuts with 0 <= first <= second <= length. Pieces may be empty, and an input of length
      // 0 gets both cuts at 0.
      const size_t first = length ? random() % (length + 1) : 0;
      const size_t second = first + (length - first ? random() % (length - first + 1) : 0);
      cuts_.push_back({first, second});
    }
  }

  // Feeds input i in three pieces, saving and loading the state image at the
  // second cut, and returns the hexadecimal digest.
  template <class Digest>
  std::string Split(int i) {
    const std::string& in = inputs_[static_cast<size_t>(i)];
    const auto [first, second] = cuts_[static_cast<size_t>(i)];
    Digest before;
    before.Update(in.data(), static_cast<long>(first));
    before.Update(in.data() + first, static_cast<long>(second - first));
    unsigned char image[Digest::kStateSize];
    // The second cut may fall inside a block, so the image must carry the unfinished block as well
    // as the chaining state.
    before.ExportState(image);
    Digest after;
    // Puts other data into the object first, to prove that ImportState replaces the whole state.
    after.Update("noise", 5);
    after.ImportState(image);
    after.Update(in.data() + second, static_cast<long>(in.size() - second));
    return after.HexDigest();
  }

  testing_support::TempDir dir_{"fennor_digest_"};
  // Entry i belongs to the file named i and to entry i of the cuts.
  std::vector<std::string> inputs_;
  std::vector<std::pair<size_t, size_t>> cuts_;
};

TEST_F(RandomDigestTest, EqualOpensslWholeAndSplit) {
  const auto md5 = OpensslDigests("md5", dir_.path(), kInputs);
  const auto sha = OpensslDigests("sha256", dir_.path(), kInputs);
  // Checked before the loop, because at() would throw for a name that the command did not report.
  ASSERT_EQ(md5.size(), static_cast<size_t>(kInputs));
  ASSERT_EQ(sha.size(), static_cast<size_t>(kInputs));
  for (int i = 0; i < kInputs; ++i) {
    const std::string& in = inputs_[static_cast<size_t>(i)];
    const std::string name = std::to_string(i);
    // The temporary digest object lives until the end of the full expression, so the text it
    // returns is still valid during the comparison.
    EXPECT_EQ(GMD5(in.data(), static_cast<long>(in.size())).HexDigest(), md5.at(name)) << i;
    EXPECT_EQ(SHA256().Hash(in.data(), static_cast<long>(in.size())).HexDigest(), sha.at(name)) << i;
    EXPECT_EQ(Split<GMD5>(i), md5.at(name)) << i;
    EXPECT_EQ(Split<SHA256>(i), sha.at(name)) << i;
  }
}

}  // namespace
