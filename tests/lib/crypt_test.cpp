// The crypt:: built-ins through the registry, as pages call them: digests
// against Python's hashlib, Blowfish envelopes opened by the independent
// Python cipher of tests/fixtures/crypt, RSA against the openssl program
// (ciphertexts and signatures byte-reversed), raw RSA against Python's
// pow(), the key-text fixtures with their 11- and 32-byte protections, and
// the coded errors of bad arguments and bad key texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/base/codecs.h"
#include "common/host/librarytables.h"
#include "platform/clock.h"
#include "platform/crypt.h"
#include "tests/command_output.h"
#include "tests/funcs/func_fixture.h"
#include "tests/funcs/python_reference.h"
#include "tests/lib/zip_test_data.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::HexOfBytes;
using testing_support::RandomBytes;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// The password that opens sig_enigma32.txt and sig_enigma11.txt; sig.txt opens with an empty one.
constexpr char kFixturePass[] = "correct horse";
const std::vector<refptr<ZenItem>> kNoArguments;

std::string CryptFixture(const char* name) {
  return ReadFile(std::string(FENNOR_FIXTURES_DIR) + "/crypt/" + name);
}

// The length is passed along with the pointer, so zero bytes inside the value are kept. The tests
// rely on this to contrast a binary, which counts whole, with a string, which the built-ins read
// up to its first zero byte.
refptr<ZenItem> Binary(const std::string& bytes) {
  refptr<ZenItem> item = new ZenItem;
  item->SetBinary(bytes.data(), static_cast<long>(bytes.size()));
  return item;
}
refptr<ZenItem> Bool(bool value) { return ZenItem::Bool(value); }

// An item of another type gives a marker text instead of bytes. A call that returned undef then
// shows up as a readable mismatch in the comparison, and the binary accessors are not used on an
// item that holds no binary.
std::string BytesOf(const refptr<ZenItem>& item) {
  return item->Type() == ZEN_BINARY ? std::string(item->GetBinaryData(), static_cast<size_t>(item->GetBinaryLength()))
                                    : std::string("<not binary: ") + item->TypeName() + ">";
}

// The built-ins give RSA numbers lowest byte first, while openssl reads and writes them highest
// byte first, so ciphertexts and signatures are turned round whenever they pass between the two.
std::string Reversed(std::string bytes) { return std::string(bytes.rbegin(), bytes.rend()); }

// The key blob a key text carries, as the reader decodes it (no protection).
std::string BlobOfText(const std::string& text) {
  std::string data;
  // Searching for the newline from "_length=" onwards finds the end of that very line. The Base64
  // runs from the next character up to the end marker, so a text with further header lines after
  // the length would not decode here.
  size_t from = text.find('\n', text.find("_length="));
  const size_t to = text.find("===  End");
  data = text.substr(from + 1, to - from - 1);
  std::string bytes(data.size(), '\0');
  // The size goes in as the room in the buffer and comes out as the number of bytes written. Room
  // for one byte per Base64 character is more than enough, as four characters give three bytes;
  // the resize then cuts the unused tail.
  size_t size = bytes.size();
  EXPECT_TRUE(Base64Decode(data, bytes.data(), &size));
  bytes.resize(size);
  return bytes;
}

// The lines Python prints for the requests (crypt_peer.py).
std::vector<std::string> PeerLines(const std::vector<std::string>& requests) {
  // The directory must outlive the Python run, which reads the request file from it; it goes when
  // the function returns. A file suits the long requests: the 70000-byte digest input alone makes
  // a line of 140007 characters.
  const TempDir temp;
  std::string joined;
  for (const std::string& request : requests) joined += request + "\n";
  WriteFile(temp.path() + "/requests", joined);
  // The answers are matched to the requests by position, one line each, so every caller first
  // asserts that the counts agree before it indexes them. Both paths are quoted because the
  // command is a single string.
  return testing_support::CommandLines("/usr/bin/python3 " +
                                       testing_support::ShellWord(FENNOR_SOURCE_DIR "/tests/lib/crypt_peer.py") + " " +
                                       testing_support::ShellWord(temp.path() + "/requests"));
}

// Fixture for calling the crypt:: built-ins by name. Code() turns a call's failure into a short
// comparable text, KeyPair() makes keys through the built-ins themselves, and PemOf() with
// Openssl() hands those keys to the openssl program through files in dir_.
class CryptFuncTest : public testing_support::FuncTest {
 protected:
  // The built-ins have to be in the host's function table before a test calls them by name.
  CryptFuncTest() { RegisterLibraryFunctions(*host_.ZenFuncPtr()); }
  // The size hook is shared by the whole process. Clearing it here covers a test that leaves
  // early, so later tests get keys of the size they ask for.
  ~CryptFuncTest() override { platform::SetRsaBitsForTest(nullptr); }

  // The code of the error a call raises, with those of the parameters
  // asked for that it carries ("W027 datalen=3 keylen=4"), or "none".
  std::string Code(const char* name, const std::vector<refptr<ZenItem>>& arguments,
                   const std::vector<const char*>& params = {}) {
    // Failure() gives null when the call raised nothing, which becomes "none", so tables can list
    // successes and errors in one column.
    const refptr<GErrMsg> failure = Failure(name, arguments);
    if (!failure) return "none";
    std::string code = failure->GetCode().c_str();
    // A parameter the error does not carry is skipped, not printed empty. Asked for datalen,
    // keylen and error, a length mismatch gives "W027 datalen=15 keylen=16" and a bad key just
    // "W023".
    for (const char* param : params) {
      const refptr<ZenItem> value = failure->GetParam(param);
      if (value) code += std::string(" ") + param + "=" + value->GetCStr().c_str();
    }
    return code;
  }

  // A new key pair: its public and private key texts.
  std::pair<std::string, std::string> KeyPair(const char* name, double bits, const char* pass) {
    const refptr<ZenItem> pair = Call(name, {ZenItem::Number(bits), Text(pass)});
    const refptr<ZenItem> public_text = pair->GetNamedItem("public_key");
    const refptr<ZenItem> private_text = pair->GetNamedItem("private_key");
    // A result without both members gives two empty texts, so the caller's own checks fail instead
    // of a null item being read here.
    if (!public_text || !private_text) return {};
    return {public_text->GetCStr().c_str(), private_text->GetCStr().c_str()};
  }

  // The PEM forms of a key text's blob, through "openssl rsa".
  std::string PemOf(const std::string& key_text, bool is_private) {
    // key.blob is overwritten by each call, but the PEM files have separate names, so a public and
    // a private PEM of one pair can be used side by side. The key text must be unprotected, since
    // BlobOfText() only decodes Base64.
    WriteFile(dir_ / "key.blob", BlobOfText(key_text));
    const std::string out = dir_ / (is_private ? "private.pem" : "public.pem");
    std::vector<std::string> arguments = {"rsa", "-inform", "MSBLOB", "-in", dir_ / "key.blob", "-out", out};
    // Without -pubin openssl expects a private key in the blob and rejects a public one.
    if (!is_private) arguments.insert(arguments.end(), {"-pubin", "-pubout"});
    EXPECT_TRUE(Openssl(arguments)) << out;
    return out;
  }

  // Runs the openssl program with the arguments; false when it fails.
  static bool Openssl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "openssl");
    return testing_support::ProgramSucceeds(std::move(arguments));
  }

  // GoogleTest builds a new fixture object for each test, so files left here by one test are not
  // seen by another.
  TempDir dir_;
};

TEST_F(CryptFuncTest, DigestsAndRandomBytesEdgeCases) {
  // The base64_decode rows pass the input as a binary and expect the same digest as the string
  // 'abc'. The S054 rows hand a state to the other family's functions, or pass a binary that is no
  // state at all; each must be refused, not hashed.
  Expect({
      {"crypt::md5_hash('')", "string: d41d8cd98f00b204e9800998ecf8427e"},
      {"crypt::md5_hash('abc')", "string: 900150983cd24fb0d6963f7d28e17f72"},
      {"crypt::md5_hash(base64_decode('YWJj'))", "string: 900150983cd24fb0d6963f7d28e17f72"},
      {"crypt::sha1_hash('abc')", "string: a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"crypt::sha1_hash(base64_decode('YWJj'))", "string: a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"crypt::sha256_hash('abc')", "string: ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"crypt::sha256_hash(base64_decode('YWJj'))",
       "string: ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"crypt::md5_final(crypt::md5_add(crypt::md5_add(crypt::md5_init(), 'ab'), 'c'))",
       "string: 900150983cd24fb0d6963f7d28e17f72"},
      {"crypt::sha256_final(crypt::sha256_add(crypt::sha256_add(crypt::sha256_init(), 'ab'), base64_decode('Yw==')))",
       "string: ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"crypt::sha256_add(crypt::md5_init(), 'x')", "S054: Invalid context in crypt::sha256_add"},
      {"crypt::md5_add(crypt::sha256_init(), 'x')", "S054: Invalid context in crypt::md5_add"},
      {"crypt::md5_final(base64_decode('YWJj'))", "S054: Invalid context in crypt::md5_final"},
      {"crypt::sha256_final(crypt::md5_init())", "S054: Invalid context in crypt::sha256_final"},
  });
  // The state is a value: finishing it twice gives one digest.
  const refptr<ZenItem> state = Call("crypt::sha256_add", {Call("crypt::sha256_init", kNoArguments), Text("abc")});
  EXPECT_EQ(Call("crypt::sha256_final", state)->GetCStr(), Call("crypt::sha256_final", state)->GetCStr());
  // The state travels between calls as a plain binary item, so its size can be seen from outside:
  // 112 bytes for SHA-256 and 88 for MD5. A change in the layout of either state shows here.
  EXPECT_EQ(BytesOf(state).size(), 112u);
  EXPECT_EQ(BytesOf(Call("crypt::md5_init", kNoArguments)).size(), 88u);

  // A string counts up to its first zero byte, a binary whole.
  const std::string with_zero("ab\0cd", 5);
  for (const char* name : {"crypt::md5_hash", "crypt::sha1_hash", "crypt::sha256_hash"}) {
    EXPECT_EQ(Call(name, Text(with_zero))->GetCStr(), Call(name, Text("ab"))->GetCStr()) << name;
    EXPECT_NE(Call(name, Binary(with_zero))->GetCStr(), Call(name, Text("ab"))->GetCStr()) << name;
  }
  // The stepwise functions follow the same rule as the one-shot ones: adding the five-byte string
  // counts only "ab".
  EXPECT_EQ(Call("crypt::md5_final", Call("crypt::md5_add", {Call("crypt::md5_init", kNoArguments), Text(with_zero)}))->GetCStr(),
            Call("crypt::md5_hash", Text("ab"))->GetCStr());

  struct Case {
    double n;
    size_t size;
  };
  // Negative, zero and NaN counts give an empty binary, not an error; a fraction is cut off, so
  // 1.9 gives 1 byte; anything above 1048576 is held to that, so 2000000 gives 1048576 bytes.
  for (const Case& c : {Case{-5, 0}, Case{0, 0}, Case{1.9, 1}, Case{33, 33}, Case{1048576, 1048576},
                        Case{2000000, 1048576}, Case{0.0 / 0.0, 0}}) {
    const refptr<ZenItem> bytes = Call("crypt::genrandom", ZenItem::Number(c.n));
    EXPECT_EQ(bytes->Type(), ZEN_BINARY) << c.n;
    EXPECT_EQ(static_cast<size_t>(bytes->GetBinaryLength()), c.size) << c.n;
  }
  // Two independent draws of 32 bytes agree with a chance of 1 in 2^256, so equal results mean
  // that the generator repeats itself.
  EXPECT_NE(BytesOf(Call("crypt::genrandom", ZenItem::Number(32))),
            BytesOf(Call("crypt::genrandom", ZenItem::Number(32))));
}

TEST_F(CryptFuncTest, DigestsOfRandomDataMatchPythonHashlib) {
  std::vector<std::string> inputs;
  // These digests work on 64-byte blocks and add at least 9 bytes of padding and length. 55 bytes
  // still fit one block while 56 need a second, and 119 fit two while 120 need a third, so the
  // lengths sit on both sides of those edges.
  for (size_t length : {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 1000, 4099, 70000}) {
    // The seed depends only on the length, so a failing length can be repeated with the same
    // bytes.
    inputs.push_back(RandomBytes(length, 97 + static_cast<unsigned>(length)));
  }
  std::vector<std::string> requests;
  for (const std::string& input : inputs) requests.push_back("digest " + HexOfBytes(input));
  const std::vector<std::string> expected = PeerLines(requests);
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    // MD5, SHA-1 and SHA-256 in this order, separated by single spaces, is the form of the line
    // the Python peer prints for a digest request.
    const std::string ours = std::string(Call("crypt::md5_hash", Binary(inputs[i]))->GetCStr().c_str()) + " " +
                             Call("crypt::sha1_hash", Binary(inputs[i]))->GetCStr().c_str() + " " +
                             Call("crypt::sha256_hash", Binary(inputs[i]))->GetCStr().c_str();
    EXPECT_EQ(ours, expected[i]) << "length " << inputs[i].size();
  }
}

TEST_F(CryptFuncTest, StepwiseDigestsEqualOneShotAtEverySplit) {
  const std::string input = RandomBytes(200, 200);
  struct Family {
    const char* init;
    const char* add;
    const char* final;
    const char* hash;
  };
  for (const Family& f : {Family{"crypt::md5_init", "crypt::md5_add", "crypt::md5_final", "crypt::md5_hash"},
                          Family{"crypt::sha256_init", "crypt::sha256_add", "crypt::sha256_final",
                                 "crypt::sha256_hash"}}) {
    const GStr whole = Call(f.hash, Binary(input))->GetCStr();
    // Splits from 0 to 130 cut before, at and after the block edges at 64 and 128, and split 0
    // adds an empty first part. The second part is never empty, as at least 70 of the 200 bytes
    // remain.
    for (size_t split = 0; split <= 130; ++split) {
      refptr<ZenItem> state = Call(f.init, kNoArguments);
      // Each add returns the new state, which must replace the old one; finishing the earlier item
      // would leave this part out.
      state = Call(f.add, {state, Binary(input.substr(0, split))});
      state = Call(f.add, {state, Binary(input.substr(split))});
      EXPECT_EQ(Call(f.final, state)->GetCStr(), whole) << f.add << " split at " << split;
    }
  }
}

TEST_F(CryptFuncTest, EnvelopesOpenWithTheIndependentCipher) {
  // The clock is fixed because each envelope carries its time. The value is given in milliseconds
  // and stored in seconds: 1700000000 is 0x6553f100, which reads 00 f1 53 65 with the lowest byte
  // first.
  platform::SetNowForTest(int64_t{1700000000} * 1000);
  struct Case {
    std::string data;
    std::string key;
    size_t size;
  };
  // An envelope is 8 bytes of header, with the data length and then the time, followed by whole
  // 8-byte cipher blocks. So 9, 10 and 16 bytes of data all give 8 + 16 = 24, a full last block
  // gets no extra one, and empty data gives the header alone. The keys include the shortest and
  // longest allowed, 4 and 56 bytes.
  const std::vector<Case> cases = {
      {"", "four", 8},
      {"123456789", "a key of some length", 24},
      {"exactly sixteen!", std::string(56, 'k'), 24},
      {std::string("\0\1\2binary\xff", 10), std::string("\0\1\2\3", 4), 24},
  };
  std::vector<std::string> requests;
  std::vector<std::string> envelopes;
  for (const Case& c : cases) {
    const std::string envelope = BytesOf(Call("crypt::blowfish_encrypt", {Binary(c.data), Binary(c.key)}));
    EXPECT_EQ(envelope.size(), c.size) << c.data;
    ASSERT_GE(envelope.size(), 8u);
    EXPECT_EQ(HexOfBytes(envelope.substr(4, 4)), "00f15365") << "the time, little-endian";
    EXPECT_EQ(BytesOf(Call("crypt::blowfish_decrypt", {Binary(envelope), Binary(c.key)})), c.data);
    requests.push_back("open " + HexOfBytes(c.key) + " " + HexOfBytes(envelope));
    envelopes.push_back(envelope);
  }
  const std::vector<std::string> opened = PeerLines(requests);
  ASSERT_EQ(opened.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    // The peer prints the data and then the zero bytes that filled the last block, both in hex.
    // For the 9-byte case that is (24 - 8 - 9) * 2 = 14 zero digits; for empty data both parts are
    // empty and the expected line is a single space.
    const std::string padding((cases[i].size - 8 - cases[i].data.size()) * 2, '0');
    EXPECT_EQ(opened[i], HexOfBytes(cases[i].data) + " " + padding) << cases[i].data;
  }
  // A string key counts up to its first zero byte; a later second gives
  // another envelope of the same data.
  platform::SetNowForTest(int64_t{1700000001} * 1000);
  // Same data and key bytes as the second case, so only the clock differs from envelopes[1]. The
  // key is passed as a string here and was a binary there.
  const std::string later = BytesOf(Call("crypt::blowfish_encrypt", {Binary("123456789"), Text("a key of some length")}));
  EXPECT_NE(later, envelopes[1]);
  EXPECT_EQ(BytesOf(Call("crypt::blowfish_decrypt", {Binary(later), Text(std::string("a key of some length\0x", 22))})),
            "123456789");
  platform::ClearNowForTest();
}

TEST_F(CryptFuncTest, EnvelopeKeysAndDamagedEnvelopesAreRefused) {
  const std::string envelope = BytesOf(Call("crypt::blowfish_encrypt", {Text("123456789"), Text("secret")}));
  std::string raised = envelope;
  raised[0] = 17;  // one byte more than the 16 deciphered ones
  std::string huge = envelope;
  // The length field has its lowest byte first, so byte 3 is its top byte: the 9 becomes
  // 0x7f000009, far more than the 16 bytes that follow the header.
  huge[3] = '\x7f';
  struct Case {
    const char* name;
    std::string data;
    std::string key;
    const char* code;
  };
  // Key lengths are tried just outside and just inside the range of 4 to 56, in both directions.
  // The damaged envelopes are one with half a cipher block after the header, one shorter than the
  // header, an empty one, one cut to a single block though it claims 9 bytes, and the two with
  // false lengths.
  const std::vector<Case> cases = {
      {"crypt::blowfish_encrypt", "data", std::string(3, 'k'), "W023"},
      {"crypt::blowfish_encrypt", "data", std::string(57, 'k'), "W023"},
      {"crypt::blowfish_encrypt", "data", std::string(4, 'k'), "none"},
      {"crypt::blowfish_encrypt", "data", std::string(56, 'k'), "none"},
      {"crypt::blowfish_decrypt", envelope, std::string(3, 'k'), "W023"},
      {"crypt::blowfish_decrypt", envelope, std::string(57, 'k'), "W023"},
      {"crypt::blowfish_decrypt", std::string(12, 'e'), "secret", "W026"},
      {"crypt::blowfish_decrypt", std::string(7, 'e'), "secret", "W026"},
      {"crypt::blowfish_decrypt", "", "secret", "W026"},
      {"crypt::blowfish_decrypt", envelope.substr(0, 16), "secret", "W026"},
      {"crypt::blowfish_decrypt", raised, "secret", "W026"},
      {"crypt::blowfish_decrypt", huge, "secret", "W026"},
      {"crypt::blowfish_decrypt", envelope, "secret", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Code(c.name, {Binary(c.data), Binary(c.key)}), c.code) << c.name << " " << c.data.size() << "/" << c.key.size();
  }
  EXPECT_EQ(Eval("crypt::blowfish_encrypt('data', 'abc')"), "W023: Illegal key length in crypt::blowfish_encrypt");
}

// Seen by the generation hook: the size asked for; it makes 512-bit keys.
unsigned asked_rsa_bits = 0;
// Takes the place of the size used for generation: it notes what was asked for and returns 512, so
// a request for the largest size can be followed without the minutes that such a key takes.
unsigned SmallKeysInstead(unsigned requested) {
  asked_rsa_bits = requested;
  return 512;
}

TEST_F(CryptFuncTest, KeyPairSizesAndTexts) {
  struct Case {
    double bits;
    const char* code;
    unsigned blob_bits;
  };
  // Sizes from 384 to 16384 are accepted and rounded up to a whole number of bytes: 1020 becomes
  // 1024 and 385 becomes 392. The limit applies to the size asked for, so 383 is refused although
  // rounding up would make it 384.
  for (const Case& c : {Case{1020, "none", 1024}, Case{384, "none", 384}, Case{383, "W023", 0}, Case{385, "none", 392},
                        Case{16385, "W023", 0}, Case{0, "W023", 0}, Case{-1024, "W023", 0}, Case{1e12, "W023", 0},
                        Case{0.0 / 0.0, "W023", 0}}) {
    for (const char* name : {"crypt::rsa_genkeypair", "crypt::rsa_gensigpair"}) {
      ASSERT_EQ(Code(name, {ZenItem::Number(c.bits), Text("")}), c.code) << name << " " << c.bits;
      // A refused size has no key text to look into.
      if (!c.blob_bits) continue;
      const auto [public_text, private_text] = KeyPair(name, c.bits, "");
      const std::string blob = BlobOfText(public_text);
      ASSERT_GE(blob.size(), 20u);
      // The blob holds the modulus size in bits at offset 12, lowest byte first. Two bytes are
      // enough for all accepted sizes; 392, for example, is stored as 88 01.
      EXPECT_EQ(static_cast<unsigned char>(blob[12]) | static_cast<unsigned char>(blob[13]) << 8, c.blob_bits);
      // A public blob is 20 bytes of header and the modulus, so 1024 bits give "_length=148". The
      // length line starts at offset 25, right after the start line, and
      // BadKeyTextsGiveW034OrUndef cuts the texts at that same offset.
      EXPECT_EQ(public_text.find("_length=" + std::to_string(20 + c.blob_bits / 8) + "\n"), 25u) << public_text;
      EXPECT_EQ(private_text.find("_enigma"), std::string::npos);
    }
  }
  // The largest size passes the check and reaches generation unchanged.
  platform::SetRsaBitsForTest(SmallKeysInstead);
  EXPECT_FALSE(KeyPair("crypt::rsa_genkeypair", 16384, "").first.empty());
  // The bits seen by the hook are the size that passed the check, before the hook put 512 in its
  // place.
  EXPECT_EQ(asked_rsa_bits, 16384u);
  platform::SetRsaBitsForTest(nullptr);

  const auto [public_text, private_text] = KeyPair("crypt::rsa_genkeypair", 512, "pass");
  const size_t enigma = private_text.find("_enigma=");
  ASSERT_NE(enigma, std::string::npos);
  // "_enigma=" takes 8 characters, and the 44 after it are the Base64 length of 32 bytes. The line
  // appears only in the private text, and only when a password was given.
  EXPECT_EQ(private_text.find('\n', enigma) - enigma, 8u + 44u);
  EXPECT_EQ(public_text.find("_enigma"), std::string::npos);
}

// Minutes of CPU time: run by hand with --gtest_also_run_disabled_tests.
TEST_F(CryptFuncTest, DISABLED_RealKeyPairOfTheLargestSize) {
  const auto [public_text, private_text] = KeyPair("crypt::rsa_genkeypair", 16384, "");
  const std::string blob = BlobOfText(public_text);
  ASSERT_GE(blob.size(), 20u);
  // 16384 is 0x4000, so the two bytes are 00 40.
  EXPECT_EQ(static_cast<unsigned char>(blob[12]) | static_cast<unsigned char>(blob[13]) << 8, 16384u);
  const std::string signature = BytesOf(Call("crypt::rsa_sign", {Text("data"), Text(private_text), Text("")}));
  EXPECT_TRUE(Call("crypt::rsa_verify", {Text("data"), Binary(signature), Text(public_text)})->AsBool());
}

TEST_F(CryptFuncTest, CiphertextsAndSignaturesInteroperateWithOpenssl) {
  // 384 bits is the smallest size allowed and the tight case for signing: PKCS #1 padding takes at
  // least 11 bytes, and 36 + 11 = 47 just fits the 48-byte modulus.
  for (double bits : {1024.0, 384.0}) {
    const auto [public_text, private_text] = KeyPair("crypt::rsa_genkeypair", bits, "");
    const std::string public_pem = PemOf(public_text, false);
    const std::string private_pem = PemOf(private_text, true);
    const std::string data = "the message";

    // Ours, reversed, opens with openssl.
    const std::string ours = BytesOf(Call("crypt::rsa_encrypt", {Text(data), Text(public_text)}));
    // The ciphertext is as long as the modulus, whatever the length of the data: 128 bytes for
    // 1024 bits and 48 for 384.
    EXPECT_EQ(ours.size(), bits / 8);
    WriteFile(dir_ / "ours.bin", Reversed(ours));
    ASSERT_TRUE(Openssl({"pkeyutl", "-decrypt", "-inkey", private_pem, "-in", dir_ / "ours.bin", "-out", dir_ / "ours.txt"}));
    EXPECT_EQ(ReadFile(dir_ / "ours.txt"), data) << bits;

    // openssl's, reversed, opens with ours.
    WriteFile(dir_ / "plain", data);
    ASSERT_TRUE(Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", public_pem, "-in", dir_ / "plain", "-out", dir_ / "theirs.bin"}));
    EXPECT_EQ(BytesOf(Call("crypt::rsa_decrypt",
                           {Binary(Reversed(ReadFile(dir_ / "theirs.bin"))), Text(private_text), Text("")})),
              data);

    // Signatures, reversed, verify with openssl over the 36-byte value: the
    // data as it is up to 36 bytes, else its SHA-256, zero-padded.
    for (const std::string& signed_data : {std::string(36, 'x'), std::string(37, 'x'), std::string("short")}) {
      const std::string signature = BytesOf(Call("crypt::rsa_sign", {Binary(signed_data), Text(private_text), Text("")}));
      std::string value = signed_data;
      if (value.size() > 36) {
        WriteFile(dir_ / "long", value);
        ASSERT_TRUE(Openssl({"dgst", "-sha256", "-binary", "-out", dir_ / "digest", dir_ / "long"}));
        value = ReadFile(dir_ / "digest");
      }
      // Brings both forms to 36 bytes: the 32-byte digest gets 4 zero bytes and "short" gets 31.
      value.resize(36, '\0');
      WriteFile(dir_ / "value", value);
      WriteFile(dir_ / "sig", Reversed(signature));
      // No digest is named, so openssl compares the recovered value with the file byte for byte,
      // which is what a bare 36-byte value needs.
      EXPECT_TRUE(Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", public_pem, "-in", dir_ / "value", "-sigfile", dir_ / "sig"}))
          << bits << " bits, " << signed_data.size() << " bytes";
      EXPECT_TRUE(Call("crypt::rsa_verify", {Binary(signed_data), Binary(signature), Text(public_text)})->AsBool());
      // For the 36-byte data the added byte also moves the check from the plain form to the hashed
      // one, as 37 bytes are over the limit.
      EXPECT_FALSE(Call("crypt::rsa_verify", {Binary(signed_data + "y"), Binary(signature), Text(public_text)})->AsBool());
      EXPECT_FALSE(
          Call("crypt::rsa_verify", {Binary(signed_data), Binary(Reversed(signature)), Text(public_text)})->AsBool());
    }
  }
}

TEST_F(CryptFuncTest, ProtectedFixtureTextsReimportThroughTheBuiltins) {
  // The fixtures' key is a signature key: it decrypts, and rsa_sign, which
  // signs with the exchange key, finds none.
  WriteFile(dir_ / "plain", "fixture data");
  // One ciphertext made with the public PEM serves every row, so a row that decrypts it also
  // proves that its key text holds the matching private key.
  ASSERT_TRUE(Openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", FENNOR_FIXTURES_DIR "/crypt/sig_pub.pem", "-in", dir_ / "plain",
                       "-out", dir_ / "cipher"}));
  const refptr<ZenItem> cipher = Binary(Reversed(ReadFile(dir_ / "cipher")));
  struct Case {
    const char* text;
    const char* pass;
    const char* outcome;
  };
  // The outcome column holds either the plaintext or the error code. If a row that expects W025
  // did decrypt, the loop would go on to compare the plaintext with "W025" and fail.
  for (const Case& c : {Case{"sig.txt", "", "fixture data"}, Case{"sig_enigma32.txt", kFixturePass, "fixture data"},
                        Case{"sig_enigma11.txt", kFixturePass, "fixture data"},
                        Case{"sig_enigma32.txt", "wrong horse", "W025"},
                        Case{"sig_enigma11.txt", "wrong horse", "W025"}, Case{"sig_enigma32.txt", "", "W025"}}) {
    const refptr<ZenItem> text = Text(CryptFixture(c.text));
    const std::string code = Code("crypt::rsa_decrypt", {cipher, text, Text(c.pass)});
    if (code != "none") {
      EXPECT_EQ(code, c.outcome) << c.text << " " << c.pass;
      // A false fourth argument turns the same failure into an undef result instead of a raised
      // error.
      EXPECT_EQ(Call("crypt::rsa_decrypt", {cipher, text, Text(c.pass), Bool(false)})->Type(), ZEN_UNDEF);
      continue;
    }
    EXPECT_EQ(BytesOf(Call("crypt::rsa_decrypt", {cipher, text, Text(c.pass)})), c.outcome) << c.text;
    EXPECT_EQ(Code("crypt::rsa_sign", {Text("data"), text, Text(c.pass)}), "W025") << c.text;
    EXPECT_EQ(Call("crypt::rsa_sign", {Text("data"), text, Text(c.pass), Bool(false)})->Type(), ZEN_UNDEF);
  }
}

TEST_F(CryptFuncTest, KeysOfEachKindInEachRole) {
  const auto [exchange_public, exchange_private] = KeyPair("crypt::rsa_genkeypair", 512, "pass");
  const auto [signature_public, signature_private] = KeyPair("crypt::rsa_gensigpair", 512, "pass");
  const refptr<ZenItem> data = Text("data");
  struct Case {
    const char* name;
    std::vector<refptr<ZenItem>> arguments;
    const char* code;
  };
  const std::string cipher = BytesOf(Call("crypt::rsa_encrypt", {data, Text(exchange_public)}));
  // W025 means that the key text gives no usable key: a wrong password, a public text where a
  // private one is needed or the reverse, or a signature key for signing. W026 means that the key
  // opened but the data did not decipher. A 512-bit key takes 64 - 11 = 53 bytes of data, so 54
  // give W024.
  const std::vector<Case> cases = {
      {"crypt::rsa_sign", {data, Text(exchange_private), Text("pass")}, "none"},
      {"crypt::rsa_sign", {data, Text(signature_private), Text("pass")}, "W025"},
      {"crypt::rsa_sign", {data, Text(exchange_private), Text("wrong")}, "W025"},
      {"crypt::rsa_sign", {data, Text(exchange_public), Text("")}, "W025"},
      {"crypt::rsa_decrypt", {Binary(cipher), Text(exchange_private), Text("pass")}, "none"},
      {"crypt::rsa_decrypt", {Binary(cipher), Text(exchange_private), Text("wrong")}, "W025"},
      {"crypt::rsa_decrypt", {Binary(cipher), Text(exchange_public), Text("")}, "W025"},
      {"crypt::rsa_decrypt", {Binary(cipher), Text(signature_private), Text("pass")}, "W026"},
      {"crypt::rsa_decrypt", {Binary(cipher.substr(1)), Text(exchange_private), Text("pass")}, "W026"},
      {"crypt::rsa_decrypt", {Binary(std::string(64, '\x01')), Text(exchange_private), Text("pass")}, "W026"},
      {"crypt::rsa_encrypt", {Binary(std::string(64 - 11, 'd')), Text(exchange_public)}, "none"},
      {"crypt::rsa_encrypt", {Binary(std::string(64 - 10, 'd')), Text(exchange_public)}, "W024"},
      {"crypt::rsa_encrypt", {data, Text(signature_public)}, "none"},
      {"crypt::rsa_encrypt", {data, Text(exchange_private)}, "W025"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Code(c.name, c.arguments), c.code) << c.name << " " << c.arguments[1]->GetCStr().c_str();
  }
  // A true fourth argument behaves like an omitted one when the call succeeds.
  EXPECT_EQ(BytesOf(Call("crypt::rsa_decrypt", {Binary(cipher), Text(exchange_private), Text("pass"), Bool(true)})),
            "data");
}

TEST_F(CryptFuncTest, BadKeyTextsGiveW034OrUndef) {
  const auto [public_text, private_text] = KeyPair("crypt::rsa_genkeypair", 512, "");
  // Changes the first match only. If the pattern is missing the text comes back unchanged and
  // still valid, so the row then gives "none" and fails instead of passing unnoticed.
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // The whole length line without its newline; for a public 512-bit key it is "_length=84", from
  // 20 + 64.
  const std::string length_line = public_text.substr(25, public_text.find('\n', 25) - 25);
  const std::string private_length = private_text.substr(25, private_text.find('\n', 25) - 25);
  struct Case {
    const char* what;
    std::string public_text;
    std::string private_text;
  };
  // Each row damages the public and the private text in the same way, so the built-ins that read
  // either kind can be held to one code. The overlong row adds a line of Base64 but leaves the
  // stated length alone, so more data follows than the length announces.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"no start line", replaced(public_text, "=== Start", "== Start"), replaced(private_text, "=== Start", "== Start")},
      {"no end line", replaced(public_text, "===  End of RSA Key  ===", ""),
       replaced(private_text, "===  End of RSA Key  ===", "")},
      {"length 0", replaced(public_text, length_line, "_length=0"), replaced(private_text, private_length, "_length=0")},
      {"length -1", replaced(public_text, length_line, "_length=-1"),
       replaced(private_text, private_length, "_length=-1")},
      {"length 10^9", replaced(public_text, length_line, "_length=1000000000"),
       replaced(private_text, private_length, "_length=1000000000")},
      {"no data", public_text.substr(0, public_text.find('\n', 25) + 1) + "===  End of RSA Key  ===\n",
       private_text.substr(0, private_text.find('\n', 25) + 1) + "===  End of RSA Key  ===\n"},
      {"overlong Base64", replaced(public_text, length_line, length_line + "\nQUJDREVGR0hJSktMTU5PUFFSU1RVVldY"),
       replaced(private_text, private_length, private_length + "\nQUJDREVGR0hJSktMTU5PUFFSU1RVVldY")},
  };
  const refptr<ZenItem> data = Text("data");
  for (const Case& c : cases) {
    EXPECT_EQ(Code("crypt::rsa_encrypt", {data, Text(c.public_text)}), "W034") << c.what;
    EXPECT_EQ(Code("crypt::rsa_verify", {data, Binary("sig"), Text(c.public_text)}), "W034") << c.what;
    EXPECT_EQ(Code("crypt::rsa_sign", {data, Text(c.private_text), Text("")}), "W034") << c.what;
    EXPECT_EQ(Code("crypt::rsa_decrypt", {Binary(std::string(64, 'c')), Text(c.private_text), Text("")}), "W034")
        << c.what;
    EXPECT_EQ(Call("crypt::rsa_sign", {data, Text(c.private_text), Text(""), Bool(false)})->Type(), ZEN_UNDEF) << c.what;
  }
  // Base64 that decodes to a damaged blob: the provider refuses it (W025);
  // text of which nothing decodes holds no key (W034).
  const size_t from = private_text.find('\n', 25) + 1;
  const size_t to = private_text.find("===  End");
  // "!" is not a Base64 character, so nothing between the header and the end marker decodes, while
  // the markers and the length line stay intact.
  const std::string unreadable = private_text.substr(0, from) + std::string(to - from, '!') + private_text.substr(to);
  // One character changes and the Base64 stays well formed, so the text passes the reader and the
  // failure comes from the import of the blob.
  EXPECT_EQ(Code("crypt::rsa_encrypt", {data, Text(replaced(public_text, "BgIAAACk", "BgIAAACl"))}), "W025");
  EXPECT_EQ(Code("crypt::rsa_sign", {data, Text(unreadable), Text("")}), "W034");
  EXPECT_EQ(Call("crypt::rsa_sign", {data, Text(unreadable), Text(""), Bool(false)})->Type(), ZEN_UNDEF);
  EXPECT_EQ(Eval("crypt::rsa_encrypt('data', '')"), "W034: Invalid RSA key");
}

TEST_F(CryptFuncTest, RawRsaAgainstPythonPow) {
  // Raised before each draw, so every number has its own bytes and each run uses the same ones.
  unsigned seed = 4096;
  struct Shape {
    size_t modulus_bytes;
    size_t exponent_bytes;
  };
  std::vector<std::string> requests;
  std::vector<std::vector<std::string>> calls;
  for (const Shape& s : {Shape{16, 1}, Shape{64, 3}, Shape{128, 8}, Shape{512, 3}, Shape{512, 8}}) {
    std::string modulus = RandomBytes(s.modulus_bytes, ++seed);
    // The top bit makes the modulus as long in bits as its bytes allow, so data of the same byte
    // count has the right length. The lowest bit makes it odd, since an even modulus is refused.
    modulus[0] = static_cast<char>(modulus[0] | 0x80);
    modulus.back() = static_cast<char>(modulus.back() | 1);
    std::string exponent = RandomBytes(s.exponent_bytes, ++seed);
    exponent[0] = static_cast<char>(exponent[0] | 0x80);
    exponent.back() = static_cast<char>(exponent.back() | 1);
    std::string data = RandomBytes(s.modulus_bytes, ++seed);
    // With its top bit clear the data is below the modulus, whose top bit is set; data not below
    // the modulus would be refused.
    data[0] = static_cast<char>(data[0] & 0x7F);
    calls.push_back({data, modulus, exponent});
    requests.push_back("pow " + HexOfBytes(data) + " " + HexOfBytes(modulus) + " " + HexOfBytes(exponent));
  }
  // A modulus with a leading zero byte: the key length is that of its
  // highest set bit.
  calls.push_back({std::string("\x01\x02\x03", 3) + std::string(13, '\x04'),
                   std::string(1, '\0') + std::string("\xc1", 1) + std::string(14, '\x05') + "\x07", "\x03"});
  // The data is 16 bytes and the modulus 17 with its zero byte, so the call works only if the
  // leading zero is not counted in the key length.
  requests.push_back("pow " + HexOfBytes(calls.back()[0]) + " " + HexOfBytes(calls.back()[1]) + " 03");
  const std::vector<std::string> expected = PeerLines(requests);
  ASSERT_EQ(expected.size(), calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    const refptr<ZenItem> data = Binary(calls[i][0]);
    const refptr<ZenItem> modulus = Binary(calls[i][1]);
    const refptr<ZenItem> exponent = Binary(calls[i][2]);
    EXPECT_EQ(HexOfBytes(BytesOf(Call("crypt::raw_rsa", {data, modulus, exponent}))), expected[i]) << i;
    EXPECT_EQ(BytesOf(data), calls[i][0]) << "the arguments stay as they were";
    EXPECT_EQ(BytesOf(modulus), calls[i][1]);
  }
}

TEST_F(CryptFuncTest, RawRsaChecksItsArgumentsFirst) {
  const std::string modulus = "\xc0" + std::string(14, '\x11') + "\x01";  // 128 bits, odd
  const std::string below(16, '\x01');
  // One bit in the first byte and 512 more bytes make 4097 bits, one over the limit. Dropping the
  // first byte leaves 4096 bits, which the last row accepts.
  const std::string top_bits_4097 = "\x01" + std::string(511, '\xff') + "\x01";
  struct Case {
    std::string data;
    std::string modulus;
    std::string exponent;
    const char* outcome;
  };
  // Most rows break one rule: data below the modulus and of its byte length, an odd modulus of 128
  // to 4096 bits, an odd exponent above 1 of at most 64 bits. Where the modulus is cut to 15 bytes
  // the data is cut too, so the lengths agree and W023 can only come from the key. The two long
  // exponents have 65 bits, refused, and 64, accepted.
  const std::vector<Case> cases = {
      {below, modulus, "\x03", "none"},
      {modulus, modulus, "\x03", "W028 error=-1024"},
      {"\xff" + below.substr(1), modulus, "\x03", "W028 error=-1024"},
      {below.substr(1), modulus, "\x03", "W027 datalen=15 keylen=16"},
      {below + "\x01", modulus, "\x03", "W027 datalen=17 keylen=16"},
      {below, modulus.substr(0, 15) + "\x02", "\x03", "W023"},
      {below, modulus, "\x04", "W023"},
      {below, modulus, "\x01", "W023"},
      {below, modulus, "", "W023"},
      {below, "", "\x03", "W023"},
      {below.substr(1), modulus.substr(1), "\x03", "W023"},
      {below, modulus, "\x01" + std::string(7, '\0') + "\x01", "W023"},
      {below, modulus, "\x80" + std::string(6, '\0') + "\x01", "none"},
      {std::string(513, '\x01'), top_bits_4097, "\x03", "W023"},
      {std::string(512, '\x01'), top_bits_4097.substr(1), "\x03", "none"},
  };
  for (const Case& c : cases) {
    // All three parameters are asked for in every row, so a row that lists only a code also checks
    // that the error carries none of them.
    EXPECT_EQ(Code("crypt::raw_rsa", {Binary(c.data), Binary(c.modulus), Binary(c.exponent)},
                   {"datalen", "keylen", "error"}),
              c.outcome)
        << HexOfBytes(c.modulus).substr(0, 8) << " " << c.data.size() << " " << HexOfBytes(c.exponent);
  }
}

}  // namespace
