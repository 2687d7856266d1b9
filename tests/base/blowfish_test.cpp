// The engine's Blowfish and password hash. The round function and the pi
// tables are checked against OpenSSL's BF_encrypt and BF_set_key (loaded
// with our subkeys and S-boxes) and against the published Blowfish vectors;
// the engine's chained key schedule, its little-endian blocks and the
// password hash against frozen values derived by
// tests/fixtures/crypt/derive_goldens.py, an independent Python rendering
// of the algorithm (its own pi digits, checked there against the published
// vectors too).
#include "common/base/blowfish.h"

#include <gtest/gtest.h>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/blowfish.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/base/codecs.h"
#include "common/base/exceptions.h"
#include "tests/base/engine_fixture.h"
#include "tests/hex_text.h"

namespace {

// A Blowfish that can also run the published, unchained key schedule and
// show its tables, for comparison with the oracles.
class OpenBlowfish : public Blowfish {
 public:
  // Starts from the initial tables, XORs the key into the subkeys, then enciphers one block over
  // and over, beginning with zero. Each result replaces the next pair of table words. Encipher
  // already uses the words replaced so far, so the order of the writes is part of the result.
  void StandardKey(const std::vector<unsigned char>& key) {
    InitState();
    XorSubkeys(key.data(), key.size());
    uint32_t left = 0;
    uint32_t right = 0;
    for (int i = 0; i < kSubkeys; i += 2) {
      Encipher(left, right);
      P[i] = left;
      P[i + 1] = right;
    }
    // The block carries on from the subkey loop and must not be reset to zero here. S is filled as
    // one flat run of words.
    for (int i = 0; i < kSBoxWords; i += 2) {
      Encipher(left, right);
      S[i] = left;
      S[i + 1] = right;
    }
  }
  // Works in place on one block given as two words, so neither the chain nor the byte order of the
  // engine's blocks plays a part.
  void Raw(uint32_t& left, uint32_t& right, bool decipher) const {
    decipher ? Decipher(left, right) : Encipher(left, right);
  }
  // The byte copies need both sides to hold 32-bit words in the same order; the sizes are those of
  // the engine's tables.
  void LoadInto(BF_KEY* key) const {
    std::memcpy(key->P, P, sizeof P);
    std::memcpy(key->S, S, sizeof S);
  }
  bool SameTables(const BF_KEY& key) const {
    return std::memcmp(key.P, P, sizeof P) == 0 && std::memcmp(key.S, S, sizeof S) == 0;
  }
  std::pair<uint32_t, uint32_t> Chain() const { return {chain[0], chain[1]}; }
};

std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Takes two digits at a time. An odd last digit is dropped, and std::stoi throws when a pair does
// not start with a number.
std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

using testing_support::HexText;

// Needs four bytes from at on, the most significant first: 01 23 45 67 gives 0x01234567.
uint32_t BigEndianWord(const std::vector<unsigned char>& b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) | b[at + 3];
}

constexpr unsigned char kSalt[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr unsigned char kZeroSalt[16] = {};

TEST(BlowfishCore, RoundFunctionMatchesOpenSslWithOurTables) {
  std::mt19937 random(7);
  OpenBlowfish ours;
  // The initial tables, and tables after the engine's own key schedule.
  for (const char* key : {"", "engine key"}) {
    // The empty entry means the initial tables: SetKey raises an error for an empty key, so
    // InitState is called in its place.
    if (*key) ours.SetKey(key, std::strlen(key)); else ours.InitState();
    BF_KEY theirs;
    ours.LoadInto(&theirs);
    for (int i = 0; i < 200; ++i) {
      BF_LONG block[2] = {static_cast<BF_LONG>(random()), static_cast<BF_LONG>(random())};
      // Both ciphers overwrite their block, so the engine gets its own copy of the two words.
      uint32_t left = block[0];
      uint32_t right = block[1];
      ours.Raw(left, right, false);
      BF_encrypt(block, &theirs);
      EXPECT_EQ(left, block[0]);
      EXPECT_EQ(right, block[1]);
      // Each side deciphers its own result, and the two are compared with each other after this
      // step as well.
      ours.Raw(left, right, true);
      BF_decrypt(block, &theirs);
      EXPECT_EQ(left, block[0]);
      EXPECT_EQ(right, block[1]);
    }
  }
}

TEST(BlowfishCore, StandardScheduleEqualsOpenSslKeySetup) {
  // BF_set_key starts from OpenSSL's own pi tables: equal schedules for
  // several keys mean equal initial tables and rounds.
  for (const std::string& key : {std::string("k"), std::string("Fennor key"), std::string(56, '\xa5')}) {
    OpenBlowfish ours;
    // The key repeats over the 18 subkeys, 72 bytes: one byte fills them all, ten bytes wrap
    // unevenly (7 * 10 + 2), and 56 bytes wrap once with 16 bytes to go.
    ours.StandardKey(Bytes(key));
    BF_KEY theirs;
    BF_set_key(&theirs, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(key.data()));
    EXPECT_TRUE(ours.SameTables(theirs)) << key;
  }
}

TEST(BlowfishCore, StandardScheduleGivesThePublishedVectors) {
  // Schneier's ECB vectors: key, plain text, cipher text (big-endian words).
  struct Vector {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Vector vectors[] = {
      {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
      {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
      {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
  };
  for (const Vector& v : vectors) {
    OpenBlowfish bf;
    bf.StandardKey(FromHex(v.key));
    const auto plain = FromHex(v.plain);
    uint32_t left = BigEndianWord(plain, 0);
    uint32_t right = BigEndianWord(plain, 4);
    bf.Raw(left, right, false);
    // Room for sixteen digits and the closing NUL. The width in %08x keeps leading zeros, which
    // the last vector's 0aceab0f needs.
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", left, right);
    EXPECT_STREQ(text, v.cipher) << v.key;
    bf.Raw(left, right, true);
    EXPECT_EQ(left, BigEndianWord(plain, 0));
    EXPECT_EQ(right, BigEndianWord(plain, 4));
  }
}

TEST(BlowfishChained, EncryptsWithTheEnginesScheduleAndLittleEndianBlocks) {
  // Frozen values from derive_goldens.py: key "Fennor key", then SetIV 01..08
  // or no IV.
  struct Golden {
    const char* plain;
    bool iv;
    const char* cipher;
  };
  const Golden goldens[] = {
      {"The quick brown fox jumps", true, "54a112ea1d1fc012269538402e1c15e7a3f7eb02786234a53b97e8a4e071db1d"},
      {"0123456789abcdef", false, "0939f33f3d9695401b03848affbb5399"},
  };
  const unsigned char iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const Golden& g : goldens) {
    const size_t length = std::strlen(g.plain);
    Blowfish bf;
    bf.SetKey("Fennor key", 10);
    if (g.iv) bf.SetIV(iv, sizeof iv);
    // The length is rounded up to whole blocks of 8 bytes: the 25 characters of the first text
    // need 32 bytes, the 16 of the second stay 16.
    std::vector<unsigned char> out(Blowfish::PaddedLength(length));
    EXPECT_EQ(bf.Encrypt(g.plain, out.data(), length), out.size());
    EXPECT_EQ(HexText(out.data(), out.size()), g.cipher);

    // Deciphering needs an object whose chain is at its start; the chain of bf has moved on with
    // the blocks it enciphered.
    Blowfish back;
    back.SetKey("Fennor key", 10);
    if (g.iv) back.SetIV(iv, sizeof iv);
    // Source and target are the same buffer, so this also checks deciphering in place.
    back.Decrypt(out.data(), out.data(), out.size());
    // Comparing only length bytes leaves out the padding, 7 bytes for the first text.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), length), g.plain);
  }
}

TEST(BlowfishChained, NineBytesPadToTwoBlocksAndChainAcrossCalls) {
  const char plain[] = "ninebytes";
  Blowfish bf;
  bf.SetKey("secret", 6);
  unsigned char cipher[16];
  EXPECT_EQ(bf.Encrypt(plain, cipher, 9), 16u);

  // The same bytes in two calls (block boundary kept) give the same blocks.
  unsigned char padded[16] = {};
  // The last 7 bytes stay zero. The comparison below holds only if Encrypt itself pads the nine
  // bytes with zeros.
  std::memcpy(padded, plain, 9);
  Blowfish split;
  split.SetKey("secret", 6);
  unsigned char two_calls[16];
  split.Encrypt(padded, two_calls, 8);
  // Goes on from the chain that the first call left. A chain restarted here would give a different
  // second block.
  split.Encrypt(padded + 8, two_calls + 8, 8);
  EXPECT_EQ(HexText(two_calls, 16), HexText(cipher, 16));

  Blowfish back;
  back.SetKey("secret", 6);
  unsigned char plain_again[16];
  back.Decrypt(cipher, plain_again, 16);
  EXPECT_EQ(HexText(plain_again, 16), HexText(padded, 16));
}

TEST(BlowfishChained, AnotherIvChangesOnlyTheFirstDecipheredBlock) {
  std::vector<unsigned char> data(32);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 1);
  const unsigned char iv[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  // Differs from iv in the last byte only, by a single bit.
  const unsigned char other_iv[8] = {9, 8, 7, 6, 5, 4, 3, 3};
  Blowfish bf;
  bf.SetKey("initialisation", 14);
  bf.SetIV(iv, 8);
  std::vector<unsigned char> cipher(32);
  bf.Encrypt(data.data(), cipher.data(), 32);

  for (const unsigned char* vector : {iv, other_iv}) {
    Blowfish back;
    back.SetKey("initialisation", 14);
    back.SetIV(vector, 8);
    // A copy for each round, as Decrypt overwrites it and the second round needs the same cipher
    // text.
    std::vector<unsigned char> plain(cipher);
    back.Decrypt(plain.data(), plain.data(), 32);
    // vector == iv compares addresses and tells which round this is: the first block must come
    // back with the right IV and must not with the other.
    EXPECT_EQ(std::memcmp(plain.data(), data.data(), 8) == 0, vector == iv);
    // Later blocks depend on the cipher block before them, not on the IV, so bytes 8 to 31 are
    // right in both rounds.
    EXPECT_EQ(HexText(plain.data() + 8, 24), HexText(data.data() + 8, 24));
  }
}

TEST(BlowfishChained, DecryptOfAPartialBlockTouchesWholeBlocksOnly) {
  Blowfish bf;
  bf.SetKey("secret", 6);
  unsigned char cipher[16];
  bf.Encrypt("0123456789abcdef", cipher, 16);
  // An exactly sized heap source: reading its missing bytes would be caught.
  std::vector<unsigned char> source(cipher, cipher + 12);
  // Twelve bytes are one whole block and 4 bytes over. The 0xee filling shows whether anything is
  // written behind the whole block.
  std::vector<unsigned char> out(12, 0xee);
  Blowfish back;
  back.SetKey("secret", 6);
  back.Decrypt(source.data(), out.data(), source.size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), 8), "01234567");
  EXPECT_EQ(HexText(out.data() + 8, 4), "eeeeeeee");
}

struct HashGolden {
  const char* key;
  const unsigned char* salt;
  // Counts in eighths of a power of two: 32 gives 2^(32/8) = 16 rounds, and 36 gives 2^4.5 = 22.6,
  // cut to 22.
  int cost;
  // Base64 of 42 bytes: two that carry the cost, the 16 salt bytes and 24 bytes of hash.
  const char* text;
};

// From derive_goldens.py: rounds 16, 16, 22 (2^4.5), 32 and 1448 (2^10.5).
const HashGolden kHashGoldens[] = {
    {"password", kSalt, 32, "ACAIXCPFCWNBSryDKqpMTB3QQ21rv8ZIyQzwNOXUIJHdpR+4rfZ80C9N"},
    {"", kSalt, 32, "ACAAAQIDBAUGBwgJCgsMDQ4PuT5Jm6o15BpoPbvtJhGUTJojMwzmetpA"},
    {"\xff\xfe\x80 \xe9t\xe9", kZeroSalt, 36, "ACQAAAAAAAAAAAAAAAAAAAAALgMET9TDiCeXg7k982Z68EREuVmKtklf"},
    {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", kSalt, 40,
     "ACgAAQIDBAUGBwgJCgsMDQ4PJv1McxbO49npd6o9+w2w0PocPQyyZoR+"},
    {"password", kZeroSalt, 84, "AFQAAAAAAAAAAAAAAAAAAAAAI7GVXRt9SU+JBB6/901slCR+BVaycfZ/"},
};

TEST(BCryptHash, MatchesTheFrozenHashes) {
  for (const HashGolden& g : kHashGoldens) {
    Blowfish bf;
    EXPECT_EQ(bf.BCryptHash(g.key, g.salt, g.cost), g.text) << g.key << " " << g.cost;
  }
}

TEST(BCryptHash, RecordCarriesClampedCostAndSalt) {
  unsigned char salt[16];
  for (int i = 0; i < 16; ++i) salt[i] = static_cast<unsigned char>(0xf0 + i);
  Blowfish low;
  // A cost below the minimum is raised, not refused: -5 must give the very record that 32 gives.
  const GStr raised = low.BCryptHash("password", salt, -5);
  Blowfish at_min;
  EXPECT_EQ(raised, at_min.BCryptHash("password", salt, 32));
  // 42 bytes are 14 groups of three, so the text has 14 * 4 = 56 characters and no padding.
  ASSERT_EQ(raised.GetLength(), 56);
  unsigned char record[64];
  // Goes in as the room in record and comes back as the number of bytes decoded.
  size_t size = sizeof record;
  ASSERT_TRUE(Base64Decode(raised.c_str(), record, &size));
  ASSERT_EQ(size, 42u);
  EXPECT_EQ(record[0], 0);
  EXPECT_EQ(record[1], 32);
  EXPECT_EQ(std::memcmp(record + 2, salt, 16), 0);

  // One changed bit in the salt is enough to give another record.
  salt[15] ^= 1;
  Blowfish other_salt;
  EXPECT_NE(other_salt.BCryptHash("password", salt, 32), raised);
}

using BlowfishErrors = EngineTest;

TEST_F(BlowfishErrors, EmptyKeysAndRefusedCostsRaiseCodedErrors) {
  // Runs the action and gives the code and title of the fatal error it raises as one text, so that
  // a single comparison checks both.
  auto code_of = [](auto action) {
    try {
      action();
    } catch (GFatalExc* e) {
      // The error arrives as a pointer and is handed to the holder before anything is read from
      // it.
      GExcHolder hold(e);
      e->Handled();
      return e->GetMessage()->GetCode() + " " + e->GetMessage()->GetTitle();
    }
    // Reached only when the action raised nothing; the comparison then fails and shows "none".
    return GStr("none");
  };
  Blowfish bf;
  EXPECT_EQ(code_of([&] { bf.SetKey("", 0); }), "W023 Illegal key length in Blowfish::ExpandKey");
  // The length decides, not the text: "k" with length 0 is refused like an empty key.
  EXPECT_EQ(code_of([&] { bf.ExpandKeySalted(kSalt, 0, "k", 1); }), "W023 Illegal key length in Blowfish::ExpandKeySalted");
  // From the limit on (247 would take hours per hash), 255 and a cost
  // lowered to 255.
  for (int cost : {Blowfish::kRefusedCost, 230, 247, 248, 255, 300}) {
    // The refusal has to come before the hashing starts, or a cost such as 230 (2^28.75 rounds)
    // would hold up the test.
    EXPECT_EQ(code_of([&] { bf.BCryptHash("password", kSalt, cost); }), "W030 Invalid parameter in library call") << cost;
  }
}

}  // namespace
