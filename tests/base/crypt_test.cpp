// CryptContext, CryptHash and CryptKey: digests against the engine's own
// MD5 and the published values, signatures verified by "openssl pkeyutl",
// W020 from failed provider calls, and RSA key texts read from fixtures that
// tests/fixtures/crypt/make_keytexts.py wrote independently (plain, with a
// 32-byte Blowfish enigma and with an 11-byte RC4 enigma, pass phrase
// "correct horse") and from the engine's own export.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/base/codecs.h"
#include "common/base/cryptcontext.h"
#include "common/base/crypthash.h"
#include "common/base/cryptkey.h"
#include "common/base/exceptions.h"
#include "common/base/md5.h"
#include "platform/lasterror.h"
#include "platform/winerror.h"
#include "tests/base/engine_fixture.h"
#include "tests/command_output.h"
#include "tests/temp_dir.h"

namespace {

using testing_support::ProgramSucceeds;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

constexpr char kPass[] = "correct horse";

// The directory comes from the build as a macro, so the tests find their fixtures whatever the
// working directory is.
std::string Fixture(const char* name) { return ReadFile(std::string(FENNOR_FIXTURES_DIR) + "/crypt/" + name); }

// Runs action and returns the coded error it raises (handled), or null.
template <class F>
GExcHolder Raised(F action) {
  // Only a pointer to GFatalExc is caught. Whatever else action throws passes through to gtest and
  // fails the test.
  try {
    action();
  } catch (GFatalExc* e) {
    e->Handled();
    return GExcHolder(e);
  }
  return nullptr;
}

// The search resumes behind the inserted text, so a replacement may contain what it replaces, as
// "\n" by " \t\r\n" does below. Without that step the loop would never end. An empty from must not
// be passed, because it matches everywhere. A text without from comes back unchanged, so a
// mistyped pattern would leave a case testing the unaltered key.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) text.replace(at, from.size(), to);
  return text;
}

class CryptTest : public EngineTest {
 protected:
  // Signs "signed data" (SHA-1) with the context's signature key and checks
  // the signature with the public key through the openssl program.
  bool SignatureVerifies(CryptContext* context, const std::string& public_pem) {
    // A finished hash takes no more data, so each call makes its own hash instead of accepting one
    // from the caller.
    refptr<CryptHash> hash = new CryptHash(context, platform::CALG_SHA1);
    hash->HashData("signed data", 11);
    const GStr text = hash->Sign();
    // Four Base64 characters carry at most three bytes, so the length of the text is room enough
    // for the decoded signature.
    std::vector<unsigned char> signature(text.GetLength());
    // Passes the room in and brings the decoded byte count back.
    size_t size = signature.size();
    if (!Base64Decode(text.view(), signature.data(), &size)) return false;
    // CryptoAPI delivers signatures with the lowest byte first, openssl expects the highest first.
    // Starting size steps before rend() skips the unused tail of the vector: for a 1024-bit key
    // the text has 176 characters, 128 bytes are decoded, and the copy runs from index 127 down to
    // 0.
    std::string big_endian(signature.rend() - static_cast<long>(size), signature.rend());
    WriteFile(dir_ / "sig", big_endian);
    WriteFile(dir_ / "pub.pem", public_pem);
    WriteFile(dir_ / "data", "signed data");
    // The verifying command takes the SHA-1 digest and not the data, so the digest file has to be
    // written first. The && skips the second program when the first fails. "digest:sha1" makes
    // openssl check the algorithm identifier inside the padding as well.
    return ProgramSucceeds({"openssl", "dgst", "-sha1", "-binary", "-out", dir_ / "digest", dir_ / "data"}) &&
           ProgramSucceeds({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", dir_ / "pub.pem", "-sigfile", dir_ / "sig",
                            "-in", dir_ / "digest", "-pkeyopt", "digest:sha1"});
  }

  // The PEM form of a key's public blob, through the openssl program.
  std::string PublicPem(CryptKey* key) {
    size_t length = 0;
    const unsigned char* blob = key->Export(platform::PUBLICKEYBLOB, &length);
    // The blob is binary and may contain zero bytes, so the string is built with its explicit
    // length.
    WriteFile(dir_ / "pub.blob", std::string(reinterpret_cast<const char*>(blob), length));
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and cannot be used
    // in a function that returns a string.
    EXPECT_TRUE(ProgramSucceeds({"openssl", "rsa", "-pubin", "-inform", "MSBLOB", "-in", dir_ / "pub.blob", "-out", dir_ / "gen.pem"}));
    return ReadFile(dir_ / "gen.pem");
  }

  // The helpers use fixed file names in here, so a later call in the same test overwrites the
  // files of an earlier one. Results needed longer must be held in memory, as the returned PEM
  // text is.
  TempDir dir_;
};

TEST_F(CryptTest, HashValuesAndSizes) {
  refptr<CryptContext> context = new CryptContext;
  refptr<CryptHash> md5 = new CryptHash(context.get(), platform::CALG_MD5);
  md5->HashData("abc", 3);
  EXPECT_EQ(md5->GetSize(), 16);
  GMD5 own("abc", 3);
  EXPECT_EQ(md5->GetValue(), own.HexDigest());

  refptr<CryptHash> sha1 = new CryptHash(context.get(), platform::CALG_SHA1);
  sha1->HashData("abc", 3);
  // The size counts raw bytes: 20 for SHA-1, which GetValue() below spells as 40 hexadecimal
  // digits.
  EXPECT_EQ(sha1->GetSize(), 20);
  EXPECT_EQ(sha1->GetValue(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  refptr<CryptHash> sha256 = new CryptHash(context.get(), platform::CALG_SHA_256);
  sha256->HashData("abc", 3);
  EXPECT_EQ(sha256->GetValue(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // The hash keeps its context: dropping the caller's reference first is safe.
  refptr<CryptHash> kept = new CryptHash(context.get(), platform::CALG_MD5);
  context.reset();
  kept->HashData("abc", 3);
  EXPECT_EQ(kept->GetValue(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(CryptTest, FailedCallsRaiseW020NamingTheCall) {
  refptr<CryptContext> context = new CryptContext;
  // RC4 is a cipher and not a hash algorithm, so the provider refuses to create the hash and the
  // constructor raises the error.
  GExcHolder created = Raised([&] { refptr<CryptHash> hash = new CryptHash(context.get(), platform::CALG_RC4); });
  ASSERT_TRUE(created);
  EXPECT_EQ(created->GetMessage()->GetCode(), "W020");
  EXPECT_EQ(created->GetMessage()->GetTitle(), "Error in CryptoAPI-function CryptCreateHash");
  // The code is printed as a signed 32-bit number: 0x80090008 appears as -2146893816.
  EXPECT_EQ(created->GetMessage()->GetParam("error")->GetCStr(), "The algorithm is not supported. (-2146893816)");

  refptr<CryptHash> hash = new CryptHash(context.get(), platform::CALG_SHA1);
  // Reading the value finishes the hash in CryptoAPI. The call is here for that effect only, so
  // that the HashData() after it fails.
  hash->GetValue();
  GExcHolder fed = Raised([&] { hash->HashData("x", 1); });
  ASSERT_TRUE(fed);
  EXPECT_EQ(fed->GetMessage()->GetTitle(), "Error in CryptoAPI-function CryptHashData");
  // No key was generated in or imported into this context, so signing finds an empty signature
  // slot. Giving the context a key earlier in the test would change the error expected here.
  GExcHolder unsigned_ = Raised([&] { hash->Sign(); });
  ASSERT_TRUE(unsigned_);
  EXPECT_EQ(unsigned_->GetMessage()->GetParam("func")->GetCStr(), "CryptSignHash");
  EXPECT_EQ(unsigned_->GetMessage()->GetParam("error")->GetCStr(), "The key does not exist. (-2146893811)");

  // Stands for a provider call that has just failed. RaiseWinApiError() takes the code from the
  // last error, so nothing that might set it may come between these two lines.
  platform::SetLastError(platform::NTE_BAD_KEY);
  GExcHolder direct = Raised([] { RaiseWinApiError("CryptGetHashParam(HP_HASHVAL)", "somefile", 7); });
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->GetMessage()->GetText(),
            "CryptGetHashParam(HP_HASHVAL) returned error: The key is not valid. (-2146893821)<br>\nin somefile:7.");
}

TEST_F(CryptTest, SignaturesVerifyAlsoBeyondTheFirstBuffer) {
  for (const char* name : {"sig", "big"}) {
    // A new context for each name, so the signature can only come from the key imported in this
    // round.
    refptr<CryptContext> context = new CryptContext;
    const std::string text = Fixture((std::string(name) + ".txt").c_str());
    // The third argument asks for an exception when the key cannot be imported. A null pass phrase
    // will do because these two texts are unprotected.
    ASSERT_TRUE(context->ImportKeyText(text.c_str(), nullptr, true)) << name;
    refptr<CryptHash> hash = new CryptHash(context.get(), platform::CALG_SHA1);
    hash->HashData("signed data", 11);
    const GStr signature = hash->Sign();
    // 1024-bit: 172 characters; 8448-bit: 1056 bytes, 1408 characters.
    const size_t characters = name[0] == 's' ? 172 : 1408;
    // A CR LF pair follows each full 72 characters, and the shorter last line gets none. For 172
    // characters that is 2 pairs and a length of 176, for 1408 it is 19 pairs and 1446.
    EXPECT_EQ(signature.GetLength(), characters + characters / 72 * 2) << name;
    EXPECT_EQ(signature.view().substr(72, 2), "\r\n");
    // The helper signs the same data anew through the context. The text checked above is not what
    // openssl sees.
    EXPECT_TRUE(SignatureVerifies(context.get(), Fixture((std::string(name) + "_pub.pem").c_str()))) << name;
  }
}

// Each text is imported twice, first asking for an empty result on failure and then for an
// exception. Malformed texts give an empty result both times. Only a protected text with a wrong
// or empty pass phrase raises W025.
TEST_F(CryptTest, KeyTextsAreReadByTheirRules) {
  const std::string plain = Fixture("sig.txt");
  const std::string enigma32 = Fixture("sig_enigma32.txt");
  const std::string enigma11 = Fixture("sig_enigma11.txt");
  // Two blanks stand on either side of the words here, unlike in the start line. One case below
  // shows that the single-blank form is not accepted.
  const std::string end_line = "===  End of RSA Key  ===\n";
  // The whole line from "_length=" through its line feed, which the + 1 includes, so that a case
  // can swap the line or add further ones behind it.
  const std::string length_line = plain.substr(plain.find("_length="), plain.find('\n', plain.find("_length=")) - plain.find("_length=") + 1);
  struct Case {
    const char* what;
    std::string text;
    const char* pass;
    bool key;  // a usable key, else an empty result (or W025 when thrown)
    // Whether the import raises W025 when asked to throw. It is false for the malformed texts
    // although they yield no key either.
    bool import_fails;
  };
  // A 1024-bit private key blob has 596 bytes, hence the lengths near it. The bad lengths cover
  // zero, a negative number, one larger than the data, one smaller than the data, and one that
  // does not fit into 64 bits.
  const Case cases[] = {
      {"plain", plain, nullptr, true, false},
      {"plain read with a pass phrase", plain, kPass, true, false},
      {"CR LF line ends and trailing blanks", Replace(Replace(plain, "\r\n", "\n"), "\n", " \t\r\n"), nullptr, true, false},
      {"unknown settings and lines outside",
       "header line\n" + Replace(plain, length_line, length_line + "_comment=x=y\n_\n") + "trailer\n", nullptr, true, false},
      {"missing end line", Replace(plain, end_line, ""), nullptr, false, false},
      {"end line with single blanks", Replace(plain, end_line, "=== End of RSA Key ===\n"), nullptr, false, false},
      {"no start line", Replace(plain, "=== Start of RSA Key ===\n", ""), nullptr, false, false},
      {"length 0", Replace(plain, length_line, "_length=0\n"), nullptr, false, false},
      {"negative length", Replace(plain, length_line, "_length=-596\n"), nullptr, false, false},
      {"length beyond the data", Replace(plain, length_line, "_length=2000000000\n"), nullptr, false, false},
      {"length beyond every sane blob", Replace(plain, length_line, "_length=99999999999999999999\n"), nullptr, false, false},
      {"no data", "=== Start of RSA Key ===\n_length=596\n" + end_line, nullptr, false, false},
      {"enigma that does not decode", Replace(plain, length_line, length_line + "_enigma=Q\n"), kPass, false, false},
      {"data too long for the length", Replace(plain, length_line, "_length=100\n"), nullptr, false, false},
      {"blowfish enigma", enigma32, kPass, true, false},
      {"blowfish enigma, wrong pass phrase", enigma32, "wrong horse", false, true},
      {"blowfish enigma, no pass phrase", enigma32, "", false, true},
      {"rc4 enigma", enigma11, kPass, true, false},
      {"rc4 enigma, wrong pass phrase", enigma11, "wrong horse", false, true},
  };
  const std::string public_pem = Fixture("sig_pub.pem");
  for (const Case& c : cases) {
    // Made anew for each case, so a key left from the case before cannot make a failed import look
    // successful.
    refptr<CryptContext> context = new CryptContext;
    refptr<CryptKey> key = context->ImportKeyText(c.text.c_str(), c.pass, false);
    EXPECT_EQ(static_cast<bool>(key), c.key) << c.what;
    if (key) {
      // Signing shows that the import also filled the context's signature slot with the right
      // private key, which a non-null result alone would not prove.
      EXPECT_TRUE(SignatureVerifies(context.get(), public_pem)) << c.what;
    }
    // Runs on the same context as the first import, after the signature check. Only the exception
    // matters, so the returned key is dropped.
    GExcHolder thrown = Raised([&] { context->ImportKeyText(c.text.c_str(), c.pass, true); });
    EXPECT_EQ(static_cast<bool>(thrown), c.import_fails) << c.what;
    if (thrown) {
      EXPECT_EQ(thrown->GetMessage()->GetCode() + " " + thrown->GetMessage()->GetTitle(), "W025 Invalid key or wrong passphrase");
    }
  }
}

TEST_F(CryptTest, ExportedTextsReadBackWithAndWithoutPassPhrase) {
  refptr<CryptContext> maker = new CryptContext;
  refptr<CryptKey> key = maker->GenKey(1024, platform::AT_SIGNATURE);
  // Taken from the generated key itself, so the texts exported below are judged against a public
  // key that did not pass through them.
  const std::string public_pem = PublicPem(key.get());

  // The first argument selects the private key. An empty pass phrase leaves it unprotected, so no
  // "_enigma=" line is written.
  const GStr open_text = key->ExportText(true, "");
  EXPECT_EQ(open_text.view().find("_enigma="), std::string_view::npos);
  const GStr protected_text = key->ExportText(true, kPass);
  const size_t enigma = protected_text.view().find("_enigma=");
  ASSERT_NE(enigma, std::string_view::npos);
  // The name with its equals sign takes 8 characters, and 32 bytes take 44 in Base64: 11 groups of
  // 4, the last one padded. The line ends in a bare line feed, since a CR would make it one
  // longer.
  EXPECT_EQ(protected_text.view().find('\n', enigma) - enigma, 8u + 44u);
  // The length is that of the 1024-bit private key blob, 20 + 9 * 64 = 596 bytes, and protecting
  // the text does not change it.
  EXPECT_TRUE(protected_text.view().starts_with("=== Start of RSA Key ===\n_length=596\n_enigma="));
  EXPECT_TRUE(protected_text.view().ends_with("\n===  End of RSA Key  ===\n"));

  // The open text is read with a pass phrase too, which must not disturb it because it has no
  // enigma line.
  for (const GStr& text : {open_text, protected_text}) {
    refptr<CryptContext> reader = new CryptContext;
    ASSERT_TRUE(reader->ImportKeyText(text.c_str(), kPass, true));
    EXPECT_TRUE(SignatureVerifies(reader.get(), public_pem));
  }
  refptr<CryptContext> wrong = new CryptContext;
  EXPECT_FALSE(wrong->ImportKeyText(protected_text.c_str(), "wrong horse", false));

  // The public text imports as a key that fills no signature slot.
  refptr<CryptContext> public_reader = new CryptContext;
  ASSERT_TRUE(public_reader->ImportKeyText(key->ExportText(false, "").c_str(), nullptr, true));
  refptr<CryptHash> hash = new CryptHash(public_reader.get(), platform::CALG_SHA1);
  // The import succeeded, but a public key cannot sign, so the failure has to come from here.
  GExcHolder no_key = Raised([&] { hash->Sign(); });
  EXPECT_TRUE(no_key);
}

TEST_F(CryptTest, ProtectionKeysCarryTheirSalts) {
  refptr<CryptContext> context = new CryptContext;
  // MakeKey() returns key material as a blob and has no provider handle, while DeriveKey() below
  // returns a handle and no blob. Code that takes either kind has to check which of the two it
  // holds.
  refptr<CryptKey> made = context->MakeKey(kPass);
  refptr<CryptKey> again = context->MakeKey(kPass);
  EXPECT_EQ(made->GetSalt().size(), 32u);
  EXPECT_EQ(made->GetBlob().size(), 32u);
  EXPECT_FALSE(made->GetHandle());
  // The same pass phrase must give a new salt each time, and with it a different key. Equal values
  // would mean that the salt is not random or does not enter the key.
  EXPECT_NE(made->GetSalt(), again->GetSalt());
  EXPECT_NE(made->GetBlob(), again->GetBlob());

  refptr<CryptKey> derived = context->DeriveKey(kPass);
  EXPECT_TRUE(derived->GetHandle());
  // The salt sizes, 32 bytes above and 11 here, are those of the enigmas in the two kinds of
  // protected fixture.
  EXPECT_EQ(derived->GetSalt().size(), 11u);
  EXPECT_TRUE(derived->GetBlob().empty());
}

TEST_F(CryptTest, NamedContainerIsCreatedOnceAndSharesItsKeys) {
  refptr<CryptContext> first = new CryptContext("fennor engine test");
  refptr<CryptKey> key = first->GenKey(512, platform::AT_SIGNATURE);
  refptr<CryptContext> second = new CryptContext("fennor engine test");
  // The second context signs and the key generated through the first one verifies, which works
  // only if both open the same container. 512 bits suffice, since a padded SHA-1 signature needs
  // at least 46 of the 64 bytes.
  EXPECT_TRUE(SignatureVerifies(second.get(), PublicPem(key.get())));
}

}  // namespace
