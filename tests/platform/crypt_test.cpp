// The CryptoAPI stand-in: hashes against the published digests, key blobs
// checked by the openssl program (which reads and writes the same blob
// format), signatures verified by "openssl pkeyutl", the key slots, named
// containers, RC4 unwrapping and the failures callers test for.
#include "platform/crypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/lasterror.h"
#include "platform/winerror.h"
#include "tests/command_output.h"
#include "tests/hex_text.h"
#include "tests/temp_dir.h"

namespace {

using namespace platform;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Owning holders for the handles.
struct ProvFree {
  // unique_ptr calls its deleter only for a non-null pointer, so an empty holder releases nothing.
  void operator()(CryptProvider* p) const { CryptReleaseContext(p, 0); }
};
struct KeyFree {
  void operator()(CryptKeyHandle* k) const { CryptDestroyKey(k); }
};
struct HashFree {
  void operator()(CryptHashObject* h) const { CryptDestroyHash(h); }
};
using Prov = std::unique_ptr<CryptProvider, ProvFree>;
using OwnedKey = std::unique_ptr<CryptKeyHandle, KeyFree>;
using Hash = std::unique_ptr<CryptHashObject, HashFree>;

Prov VerifyContext() {
  HCRYPTPROV provider = nullptr;
  EXPECT_TRUE(CryptAcquireContext(&provider, nullptr, MS_ENHANCED_PROV, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  return Prov(provider);
}

// The hash is handed back still open: a caller may add more data, as the digest test does with its
// last byte, until the value is read.
Hash HashOf(HCRYPTPROV provider, unsigned algorithm, const std::string& data) {
  HCRYPTHASH hash = nullptr;
  EXPECT_TRUE(CryptCreateHash(provider, algorithm, nullptr, 0, &hash));
  EXPECT_TRUE(CryptHashData(hash, reinterpret_cast<const unsigned char*>(data.data()), static_cast<uint32_t>(data.size()), 0));
  return Hash(hash);
}

using testing_support::HexText;

// The first call has no buffer and only asks for the size, the second fills a string of that size.
// Reading the value also ends the hash: later CryptHashData calls on it fail with
// NTE_BAD_HASH_STATE.
std::string HashValue(HCRYPTHASH hash) {
  uint32_t size = 0;
  EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, nullptr, &size, 0));
  std::string value(size, '\0');
  EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, reinterpret_cast<unsigned char*>(value.data()), &size, 0));
  return value;
}

// With an exchange key the blob comes out encrypted under it; with null it is in plain form. The
// string keeps the size that the first call asked for, so both calls must agree on it.
std::string Export(HCRYPTKEY key, unsigned type, HCRYPTKEY exchange = nullptr) {
  uint32_t size = 0;
  EXPECT_TRUE(CryptExportKey(key, exchange, type, 0, nullptr, &size));
  std::string blob(size, '\0');
  EXPECT_TRUE(CryptExportKey(key, exchange, type, 0, reinterpret_cast<unsigned char*>(blob.data()), &size));
  return blob;
}

// No key is passed: key_kind picks the slot, AT_SIGNATURE or AT_KEYEXCHANGE, of the provider the
// hash was made on. An empty slot already fails the size query. The result is in CryptoAPI order,
// lowest byte first.
std::string Sign(HCRYPTHASH hash, unsigned key_kind) {
  uint32_t size = 0;
  EXPECT_TRUE(CryptSignHash(hash, key_kind, nullptr, 0, nullptr, &size));
  std::string signature(size, '\0');
  EXPECT_TRUE(CryptSignHash(hash, key_kind, nullptr, 0, reinterpret_cast<unsigned char*>(signature.data()), &size));
  return signature;
}

// unwrap is the key that a wrapped blob was encrypted with, null for a plain one. With flags 0 an
// imported private key can be used but its private blob cannot be exported again; that takes
// CRYPT_EXPORTABLE.
OwnedKey Import(HCRYPTPROV provider, const std::string& blob, HCRYPTKEY unwrap = nullptr, unsigned flags = 0) {
  HCRYPTKEY key = nullptr;
  EXPECT_TRUE(CryptImportKey(provider, reinterpret_cast<const unsigned char*>(blob.data()), static_cast<uint32_t>(blob.size()),
                             unwrap, flags, &key))
      << std::hex << GetLastError();
  return OwnedKey(key);
}

// Runs the openssl program with the arguments; whether it succeeded.
bool Openssl(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "openssl");
  return testing_support::ProgramSucceeds(std::move(arguments));
}

// Verifies a CryptoAPI signature (little-endian) of data with the public key
// blob through the openssl program.
bool OpensslVerifies(const TempDir& dir, const std::string& public_blob, const std::string& signature,
                     const std::string& data, const char* digest) {
  // The file names are fixed and overwritten by each call, so one directory serves a whole loop of
  // checks.
  WriteFile(dir / "pub.blob", public_blob);
  // CryptoAPI stores the signature number lowest byte first, while openssl reads it highest byte
  // first, so the bytes are reversed.
  std::string big_endian(signature.rbegin(), signature.rend());
  WriteFile(dir / "sig", big_endian);
  WriteFile(dir / "data", data);
  // The blob becomes a PEM key, the data a raw digest, and pkeyutl checks the signature against
  // that digest; the digest option names the algorithm expected inside the padding. A failing
  // earlier step also gives false, so a refusal tells something only beside a success with the
  // same key.
  return Openssl({"rsa", "-pubin", "-inform", "MSBLOB", "-in", dir / "pub.blob", "-out", dir / "pub.pem"}) &&
         Openssl({"dgst", std::string("-") + digest, "-binary", "-out", dir / "digest", dir / "data"}) &&
         Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", dir / "pub.pem", "-sigfile", dir / "sig", "-in", dir / "digest",
                  "-pkeyopt", std::string("digest:") + digest});
}

TEST(CryptHashes, GiveThePublishedDigestsUnderTheSizeRules) {
  Prov provider = VerifyContext();
  struct Row {
    unsigned algorithm;
    uint32_t size;
    const char* digest;
  };
  const Row rows[] = {
      {CALG_MD5, 16, "900150983cd24fb0d6963f7d28e17f72"},
      {CALG_SHA1, 20, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {CALG_SHA_256, 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Row& row : rows) {
    // The digests in the table are those of "abc". Hashing "ab" here and "c" in a second call
    // shows that the pieces are joined.
    Hash hash = HashOf(provider.get(), row.algorithm, "ab");
    ASSERT_TRUE(CryptHashData(hash.get(), reinterpret_cast<const unsigned char*>("c"), 1, 0));
    uint32_t size = 0;
    uint32_t length = sizeof size;
    ASSERT_TRUE(CryptGetHashParam(hash.get(), HP_HASHSIZE, reinterpret_cast<unsigned char*>(&size), &length, 0));
    EXPECT_EQ(size, row.size);
    unsigned char small[4];
    length = sizeof small;
    // A buffer of 4 bytes is too short for each of these digests. The refused call must report the
    // full size in length and leave the value readable for the calls below.
    EXPECT_FALSE(CryptGetHashParam(hash.get(), HP_HASHVAL, small, &length, 0));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(length, row.size);
    EXPECT_EQ(HexText(HashValue(hash.get())), row.digest);
    EXPECT_EQ(HexText(HashValue(hash.get())), row.digest) << "the value is kept";
    // This has to come after the reads above, because reading the value is what closes the hash to
    // more data.
    EXPECT_FALSE(CryptHashData(hash.get(), small, 1, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
  }
  HCRYPTHASH none = nullptr;
  // RC4 is a cipher, not a hash, so it is a known algorithm number in the wrong place.
  EXPECT_FALSE(CryptCreateHash(provider.get(), CALG_RC4, nullptr, 0, &none));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
}

TEST(CryptKeys, GeneratedPairsExportBlobsOpensslReadsAndSignaturesItVerifies) {
  TempDir dir;
  Prov provider = VerifyContext();
  HCRYPTKEY raw = nullptr;
  // The upper 16 bits of the flags carry the key length in bits, the lower ones the real flags.
  // Without CRYPT_EXPORTABLE the private export below would be refused.
  ASSERT_TRUE(CryptGenKey(provider.get(), AT_SIGNATURE, (1024u << 16) | CRYPT_EXPORTABLE, &raw));
  OwnedKey key(raw);
  const std::string public_blob = Export(key.get(), PUBLICKEYBLOB);
  const std::string private_blob = Export(key.get(), PRIVATEKEYBLOB);
  // The 20 bytes are an 8-byte blob header and 12 bytes of magic, bit length and public exponent.
  // A public blob adds the 128-byte modulus, 148 in all. A private one has the modulus, five
  // numbers of half its length and the private exponent: 20 + 256 + 320 = 596.
  ASSERT_EQ(public_blob.size(), 20u + 128u);
  ASSERT_EQ(private_blob.size(), 20u + 128u * 2 + 64u * 5);
  // Numbers in the header are little-endian: the last four of these bytes, 00 04 00 00, are 0x400,
  // the 1024 bits asked for. The four before them spell "RSA1", and "RSA2" in the private blob.
  EXPECT_EQ(HexText(public_blob.substr(0, 16)), "0602000000240000525341310004" "0000");
  EXPECT_EQ(HexText(private_blob.substr(0, 16)), "0702000000240000525341320004" "0000");
  // openssl checks every number of the private blob against the others.
  WriteFile(dir / "priv.blob", private_blob);
  EXPECT_TRUE(Openssl({"rsa", "-inform", "MSBLOB", "-in", dir / "priv.blob", "-check", "-noout"}));

  for (const char* digest : {"md5", "sha1", "sha256"}) {
    // One character tells the names apart: "md5" has 'd' at index 1, "sha1" has '1' at index 3,
    // and "sha256" has '2' there and falls through to the last choice.
    const unsigned algorithm = digest[1] == 'd' ? CALG_MD5 : digest[3] == '1' ? CALG_SHA1 : CALG_SHA_256;
    Hash hash = HashOf(provider.get(), algorithm, "signed text");
    const std::string signature = Sign(hash.get(), AT_SIGNATURE);
    EXPECT_EQ(signature.size(), 128u);
    EXPECT_TRUE(OpensslVerifies(dir, public_blob, signature, "signed text", digest)) << digest;
    // The same key and signature with another text must fail, which shows that the success above
    // depends on the data.
    EXPECT_FALSE(OpensslVerifies(dir, public_blob, signature, "other text", digest)) << digest;
  }
}

TEST(CryptKeys, ImportedPrivateBlobFillsTheSlotOfItsAlgorithm) {
  TempDir dir;
  ASSERT_TRUE(Openssl({"genrsa", "-out", dir / "key.pem", "1024"}));
  ASSERT_TRUE(Openssl({"rsa", "-in", dir / "key.pem", "-outform", "MSBLOB", "-out", dir / "key.blob"}));
  ASSERT_TRUE(Openssl({"rsa", "-in", dir / "key.pem", "-pubout", "-outform", "MSBLOB", "-out", dir / "pub.blob"}));
  const std::string exchange_blob = ReadFile(dir / "key.blob");
  const std::string public_blob = ReadFile(dir / "pub.blob");

  Prov provider = VerifyContext();
  OwnedKey key = Import(provider.get(), exchange_blob);  // openssl writes CALG_RSA_KEYX
  Hash hash = HashOf(provider.get(), CALG_SHA1, "data");
  uint32_t size = 0;
  // The blob was marked as an exchange key, so only that slot is filled. Even asking for the size
  // of a signature from the other slot fails.
  EXPECT_FALSE(CryptSignHash(hash.get(), AT_SIGNATURE, nullptr, 0, nullptr, &size));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
  EXPECT_TRUE(OpensslVerifies(dir, public_blob, Sign(hash.get(), AT_KEYEXCHANGE), "data", "sha1"));
  EXPECT_EQ(Export(key.get(), PUBLICKEYBLOB), public_blob);
  // The key was imported with flags 0. Its public half can still be exported, as the line above
  // shows, but the private half cannot.
  EXPECT_FALSE(CryptExportKey(key.get(), nullptr, PRIVATEKEYBLOB, 0, nullptr, &size));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);

  // The same numbers as a signature key, exportable: the blob comes back as
  // it went in.
  std::string signature_blob = exchange_blob;
  // Byte 5 is the high byte of the little-endian algorithm number: 0xA400, CALG_RSA_KEYX, becomes
  // 0x2400, CALG_RSA_SIGN. The RSA numbers stay the same, so public_blob still verifies what this
  // key signs.
  signature_blob[5] = 0x24;
  OwnedKey signing = Import(provider.get(), signature_blob, nullptr, CRYPT_EXPORTABLE);
  EXPECT_EQ(Export(signing.get(), PRIVATEKEYBLOB), signature_blob);
  Hash second = HashOf(provider.get(), CALG_SHA1, "data");
  EXPECT_TRUE(OpensslVerifies(dir, public_blob, Sign(second.get(), AT_SIGNATURE), "data", "sha1"));

  // A public blob fills no slot.
  Prov other = VerifyContext();
  OwnedKey public_key = Import(other.get(), public_blob);
  Hash third = HashOf(other.get(), CALG_SHA1, "data");
  // The import itself succeeded and gave a handle, but signing needs a private key in the
  // provider's slot, and this fresh provider has none.
  EXPECT_FALSE(CryptSignHash(third.get(), AT_KEYEXCHANGE, nullptr, 0, nullptr, &size));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
}

TEST(CryptKeys, MalformedBlobsAreRefusedWithTheirCodes) {
  TempDir dir;
  ASSERT_TRUE(Openssl({"genrsa", "-out", dir / "key.pem", "512"}));
  ASSERT_TRUE(Openssl({"rsa", "-in", dir / "key.pem", "-outform", "MSBLOB", "-out", dir / "key.blob"}));
  const std::string good = ReadFile(dir / "key.blob");
  // A row either overwrites the byte at index at with value, or, when at is npos, cuts the blob to
  // keep bytes. The fields of the other kind are ignored.
  struct Case {
    const char* what;
    size_t at;  // byte to change (npos: cut the blob)
    char value;
    size_t keep;
    unsigned error;
  };
  // Offsets follow the blob layout. Byte 11 ends the magic, so "RSA2" turns into the public "RSA1"
  // inside a private blob. Byte 15 is the top byte of the bit length: 512 becomes 0x7f000200, far
  // more than the blob holds. Eight bytes keep the blob header but end before the magic.
  const Case cases[] = {
      {"blob type", 0, 5, 0, NTE_BAD_TYPE},
      {"version", 1, 3, 0, NTE_BAD_VER},
      {"algorithm", 5, 0x68, 0, NTE_BAD_ALGID},
      {"magic", 11, '1', 0, NTE_BAD_DATA},
      {"bit length", 15, 0x7f, 0, NTE_BAD_DATA},
      {"short blob", std::string::npos, 0, 100, NTE_BAD_DATA},
      {"header only", std::string::npos, 0, 8, NTE_BAD_DATA},
  };
  Prov provider = VerifyContext();
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the good blob, so exactly one thing is wrong and the
    // error code can be tied to it.
    std::string blob = good;
    if (c.at == std::string::npos) blob.resize(c.keep); else blob[c.at] = c.value;
    HCRYPTKEY key = nullptr;
    EXPECT_FALSE(CryptImportKey(provider.get(), reinterpret_cast<const unsigned char*>(blob.data()),
                                static_cast<uint32_t>(blob.size()), nullptr, 0, &key))
        << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
}

TEST(CryptKeys, Rc4KeysFromAHashWrapPrivateBlobsAfterTheHeader) {
  Prov provider = VerifyContext();
  HCRYPTKEY raw = nullptr;
  ASSERT_TRUE(CryptGenKey(provider.get(), AT_KEYEXCHANGE, (512u << 16) | CRYPT_EXPORTABLE, &raw));
  OwnedKey key(raw);
  const std::string plain = Export(key.get(), PRIVATEKEYBLOB);

  Hash hash = HashOf(provider.get(), CALG_SHA1, "pass phrase");
  // The upper half of the flags asks for 40 bits, which are 5 key bytes. CRYPT_NO_SALT leaves the
  // salt out here, and the 11 bytes set below bring the key to 16 bytes.
  ASSERT_TRUE(CryptDeriveKey(provider.get(), CALG_RC4, hash.get(), (40u << 16) | CRYPT_NO_SALT, &raw));
  OwnedKey rc4(raw);
  const unsigned char salt[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  ASSERT_TRUE(CryptSetKeyParam(rc4.get(), KP_SALT_EX, salt, sizeof salt, 0));
  const std::string wrapped = Export(key.get(), PRIVATEKEYBLOB, rc4.get());
  // The 8-byte header stays readable, so that an importer can tell the blob type and algorithm
  // before it decrypts. The encryption starts at byte 8, with the magic.
  EXPECT_EQ(wrapped.substr(0, 8), plain.substr(0, 8));
  EXPECT_NE(wrapped.substr(8, 4), "RSA2");
  // The same RC4 handle wrapped the blob and now unwraps it. That works only if every use starts
  // the key stream from its beginning rather than going on where the last one stopped.
  OwnedKey back = Import(provider.get(), wrapped, rc4.get(), CRYPT_EXPORTABLE);
  EXPECT_EQ(Export(back.get(), PRIVATEKEYBLOB), plain);

  // Another salt gives another key stream: the magic does not come out.
  const unsigned char other_salt[11] = {};
  // Setting the salt again replaces the one before on the same handle. RC4 has no check of its
  // own, so the wrong key is noticed by the decrypted magic not being "RSA2".
  ASSERT_TRUE(CryptSetKeyParam(rc4.get(), KP_SALT_EX, other_salt, sizeof other_salt, 0));
  HCRYPTKEY failed = nullptr;
  EXPECT_FALSE(CryptImportKey(provider.get(), reinterpret_cast<const unsigned char*>(wrapped.data()),
                              static_cast<uint32_t>(wrapped.size()), rc4.get(), 0, &failed));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
}

TEST(CryptProviders, OpenOnlyTheOneProviderAndKnownContainers) {
  // A named container lives as long as the process: each run of the test
  // (a repeat, another order) names one that is new.
  static int runs = 0;
  const std::string container = "fennor test set " + std::to_string(++runs);
  HCRYPTPROV provider = nullptr;
  // The first two calls are refused for the provider itself, by its name and then by its type,
  // before any container matters.
  EXPECT_FALSE(CryptAcquireContext(&provider, nullptr, "Some Other Provider", PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(GetLastError(), NTE_KEYSET_NOT_DEF);
  EXPECT_FALSE(CryptAcquireContext(&provider, nullptr, nullptr, 24, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(GetLastError(), NTE_PROV_TYPE_NOT_DEF);
  // Without CRYPT_NEWKEYSET a named container must already exist; with it, the name must still be
  // free. The three calls here go through absent, created and already there.
  EXPECT_FALSE(CryptAcquireContext(&provider, container.c_str(), nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  ASSERT_TRUE(CryptAcquireContext(&provider, container.c_str(), nullptr, PROV_RSA_FULL, CRYPT_MACHINE_KEYSET | CRYPT_NEWKEYSET));
  Prov first(provider);
  // CRYPT_MACHINE_KEYSET is left out this time and the name is still taken: containers made with
  // and without that flag share one set of names.
  EXPECT_FALSE(CryptAcquireContext(&provider, container.c_str(), nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  EXPECT_EQ(GetLastError(), NTE_EXISTS);

  // A key made through one handle of the container signs through another.
  HCRYPTKEY raw = nullptr;
  ASSERT_TRUE(CryptGenKey(first.get(), AT_SIGNATURE, 512u << 16, &raw));
  OwnedKey key(raw);
  // The only provider handle is released before the container is opened again, so the key found
  // below must have been kept by the container and not by the handle.
  first.reset();
  ASSERT_TRUE(CryptAcquireContext(&provider, container.c_str(), nullptr, PROV_RSA_FULL, 0));
  Prov second(provider);
  Hash hash = HashOf(second.get(), CALG_MD5, "x");
  // A signature is as long as the modulus: 512 bits are 64 bytes.
  EXPECT_EQ(Sign(hash.get(), AT_SIGNATURE).size(), 64u);

  unsigned char random[64] = {};
  ASSERT_TRUE(CryptGenRandom(second.get(), sizeof random, random));
  // That 64 random bytes are all zero has a chance of 1 in 2^512, so a buffer still all zero means
  // that nothing was written.
  EXPECT_TRUE(std::any_of(std::begin(random), std::end(random), [](unsigned char c) { return c != 0; }));
}

TEST(CryptCiphers, PairsOfEverySourceEncryptDecryptSignAndVerify) {
  const TempDir dir;
  // 384 bits come from mbed TLS, 1024 from OpenSSL.
  for (unsigned bits : {384u, 1024u}) {
    Prov provider = VerifyContext();
    HCRYPTKEY made = nullptr;
    ASSERT_TRUE(CryptGenKey(provider.get(), AT_KEYEXCHANGE, bits << 16 | CRYPT_EXPORTABLE, &made)) << bits;
    OwnedKey pair(made);
    const std::string public_blob = Export(pair.get(), PUBLICKEYBLOB);
    // This handle has only the public half. It comes from the same provider as the pair, and its
    // import must leave the pair in the exchange slot, which signs further down.
    OwnedKey public_key = Import(provider.get(), public_blob);
    const uint32_t key_size = bits / 8;

    const std::string data = "eleven+ less";
    uint32_t length = static_cast<uint32_t>(data.size());
    // length goes in as the size of the data and comes out as the size of the ciphertext, always
    // the whole key size: 48 bytes for 384 bits, 128 for 1024. Every call may overwrite it, so it
    // is set again before each one.
    ASSERT_TRUE(CryptEncrypt(public_key.get(), nullptr, true, 0, nullptr, &length, 0));
    EXPECT_EQ(length, key_size);
    std::string buffer = data;
    buffer.resize(key_size);
    length = static_cast<uint32_t>(data.size());
    EXPECT_FALSE(CryptEncrypt(public_key.get(), nullptr, true, 0, reinterpret_cast<unsigned char*>(buffer.data()),
                              &length, key_size - 1));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(length, key_size);
    // The padding takes at least 11 bytes, so the longest text is key_size - 11: 37 bytes for 384
    // bits, 117 for 1024. This is one byte more, and already the size query refuses it.
    length = key_size - 10;
    EXPECT_FALSE(CryptEncrypt(public_key.get(), nullptr, true, 0, nullptr, &length, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_LEN);
    length = static_cast<uint32_t>(data.size());
    // Encryption works in place. The buffer still holds the text put there before the refused
    // call, so the decryption below also shows that the refusal left it unchanged.
    ASSERT_TRUE(CryptEncrypt(public_key.get(), nullptr, true, 0, reinterpret_cast<unsigned char*>(buffer.data()),
                             &length, key_size));
    const std::string cipher = buffer;

    // The private key opens it; the public key alone and damaged ciphertexts
    // are refused with their codes.
    struct Case {
      HCRYPTKEY key;
      std::string cipher;
      unsigned error;
    };
    std::string flipped = cipher;
    flipped[key_size - 1] = static_cast<char>(flipped[key_size - 1] ^ 0x01);
    // Error 0 stands for success. The refused ciphertexts are one byte short of the key size, or
    // have their bytes in the opposite order, which makes them another number.
    for (const Case& c : {Case{pair.get(), cipher, 0}, Case{public_key.get(), cipher, NTE_NO_KEY},
                          Case{pair.get(), cipher.substr(1), NTE_BAD_DATA},
                          Case{pair.get(), std::string(cipher.rbegin(), cipher.rend()), NTE_BAD_DATA}}) {
      // Decryption overwrites its input, so it works on a copy. length goes in as the ciphertext
      // size and comes out as the text size, and only that many bytes are compared.
      std::string opened = c.cipher;
      length = static_cast<uint32_t>(opened.size());
      const bool done = CryptDecrypt(c.key, nullptr, true, 0, reinterpret_cast<unsigned char*>(opened.data()), &length);
      EXPECT_EQ(done ? 0u : GetLastError(), c.error) << bits << " bits";
      if (done) {
        EXPECT_EQ(opened.substr(0, length), data);
      }
    }

    // The 36-byte hash takes no data and has a value only once it is set;
    // it is signed without a digest info, as openssl checks it raw.
    HCRYPTHASH made_hash = nullptr;
    ASSERT_TRUE(CryptCreateHash(provider.get(), CALG_SSL3_SHAMD5, nullptr, 0, &made_hash));
    Hash hash(made_hash);
    EXPECT_FALSE(CryptHashData(hash.get(), reinterpret_cast<const unsigned char*>("x"), 1, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    uint32_t size = 0;
    uint32_t size_length = sizeof size;
    ASSERT_TRUE(CryptGetHashParam(hash.get(), HP_HASHSIZE, reinterpret_cast<unsigned char*>(&size), &size_length, 0));
    // The 36 bytes are an MD5 and a SHA-1 digest side by side, 16 + 20. The size is known at once,
    // the value only after it has been set.
    EXPECT_EQ(size, 36u);
    unsigned char early[36];
    uint32_t early_length = sizeof early;
    EXPECT_FALSE(CryptGetHashParam(hash.get(), HP_HASHVAL, early, &early_length, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
    const std::string value = "thirty-six bytes of value to sign..";
    // The text has 35 characters, and its closing NUL is the 36th byte. That is why the bytes are
    // taken through c_str() with an explicit 36 below.
    ASSERT_EQ(value.size() + 1, 36u);
    ASSERT_TRUE(CryptSetHashParam(hash.get(), HP_HASHVAL, reinterpret_cast<const unsigned char*>(value.c_str()), 0));
    EXPECT_EQ(HashValue(hash.get()), std::string(value.c_str(), 36));
    const std::string signature = Sign(hash.get(), AT_KEYEXCHANGE);
    EXPECT_EQ(signature.size(), key_size);
    WriteFile(dir / "value", std::string(value.c_str(), 36));
    WriteFile(dir / "sig", std::string(signature.rbegin(), signature.rend()));
    WriteFile(dir / "pub.blob", public_blob);
    ASSERT_TRUE(Openssl({"rsa", "-pubin", "-inform", "MSBLOB", "-in", dir / "pub.blob", "-out", dir / "pub.pem"}));
    // No digest option is given, unlike in OpensslVerifies: pkeyutl then compares the unpadded
    // content with the 36 bytes directly.
    EXPECT_TRUE(Openssl({"pkeyutl", "-verify", "-pubin", "-inkey", dir / "pub.pem", "-sigfile", dir / "sig", "-in", dir / "value"}))
        << bits << " bits";
    const auto* signed_bytes = reinterpret_cast<const unsigned char*>(signature.data());
    // CryptVerifySignature takes the signature in the order CryptSignHash gave it, so nothing is
    // reversed here.
    EXPECT_TRUE(CryptVerifySignature(hash.get(), signed_bytes, key_size, public_key.get(), nullptr, 0));
    std::string bent = signature;
    // Byte 0 is the lowest of the number, so this changes the signature by only 64 and keeps its
    // length; it must be refused for its content.
    bent[0] = static_cast<char>(bent[0] ^ 0x40);
    EXPECT_FALSE(CryptVerifySignature(hash.get(), reinterpret_cast<const unsigned char*>(bent.data()), key_size,
                                      public_key.get(), nullptr, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);
  }
}

TEST(CryptProviders, KeySizesOutsideTheRangeAreRefused) {
  Prov provider = VerifyContext();
  // 376 is one step of 8 below the 384 that works above, 1020 is no whole number of bytes (127.5),
  // and 16392 is a multiple of 8 but lies 8 above 16384.
  for (unsigned bits : {376u, 1020u, 16392u}) {
    HCRYPTKEY key = nullptr;
    EXPECT_FALSE(CryptGenKey(provider.get(), AT_KEYEXCHANGE, bits << 16, &key)) << bits;
    EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS) << bits;
  }
  HCRYPTKEY key = nullptr;
  // CryptGenKey makes RSA pairs here; the RC4 key of the wrapping test comes from CryptDeriveKey
  // instead.
  EXPECT_FALSE(CryptGenKey(provider.get(), CALG_RC4, 0, &key));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
}

}  // namespace
