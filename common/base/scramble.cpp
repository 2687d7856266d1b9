// Credential scrambling: an XOR stream from an MD5 digest over fixed texts,
// the salt and the optional key, carried in Base64.
#include "common/base/scramble.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "common/base/codecs.h"
#include "common/base/md5.h"
#include "platform/crt_rand.h"

namespace {

// The digest material of the system; each text's length is part of the
// scheme (the third holds a plain backslash as its 28th character).
constexpr std::string_view kFirstText = "(m) Efnfoj Ehvkpkk 8024";
constexpr std::string_view kSecondText = "q7Lm.Xr2;Tb9]We4{Pz1/Kc8~Nv3(Hs6^Gd0+Jf5,Ya2}Ue7*Rw4<Io9:Bx1=Slk";
constexpr std::string_view kThirdText = R"(Mt3'Zq8Vn]Rb6=Wc1+Ep4Kx9Hs2\Lf7Oj5Yd0/Ug3Ia8;Tv6~Cw1Gz4Np9)Qe2Bh)";
constexpr std::string_view kKeySeparator = "<--qvdmwwNYV-->";
static_assert(kFirstText.size() == 23 && kSecondText.size() == 64 && kThirdText.size() == 64 &&
              kKeySeparator.size() == 15 && kThirdText[27] == '\\');

constexpr std::string_view kPrefix = "&[";
constexpr std::string_view kSuffix = "]";
constexpr size_t kSaltSize = 6;
constexpr size_t kDigestSize = 16;
// "&[", the Base64 text of the salt alone, "]".
constexpr size_t kMinScrambledLength = 11;
// Characters this far apart are chained when a key is given.
constexpr size_t kChainDistance = 16;

bool HasKey(const char* key) { return key && *key; }

void Update(GMD5& md5, std::string_view text) { md5.Update(text.data(), static_cast<long>(text.size())); }

// The 16 digest bytes of the salt and key.
std::vector<unsigned char> Digest(const unsigned char* salt, const char* key) {
  GMD5 md5;
  Update(md5, kFirstText);
  md5.Update(salt, kSaltSize);
  Update(md5, kSecondText);
  Update(md5, kThirdText);
  if (HasKey(key)) {
    const std::string_view key_text(key);
    Update(md5, key_text);
    Update(md5, kKeySeparator);
    Update(md5, key_text);
  }
  const unsigned char* digest = md5.Digest();
  return std::vector<unsigned char>(digest, digest + kDigestSize);
}

// The chaining term of position j: 17 × j, low byte.
unsigned char ChainTerm(size_t j) { return static_cast<unsigned char>(17 * j); }

}  // namespace

GStr Scramble(const char* plain, const char* key) {
  const size_t length = std::strlen(plain);
  std::vector<unsigned char> bytes(kSaltSize + length);
  for (size_t i = 0; i < kSaltSize; ++i) bytes[i] = static_cast<unsigned char>(platform::CrtRand());
  const std::vector<unsigned char> digest = Digest(bytes.data(), key);
  const bool chained = HasKey(key);
  const auto* text = reinterpret_cast<const unsigned char*>(plain);
  for (size_t j = 0; j < length; ++j) {
    unsigned char s = text[j] ^ digest[j % kDigestSize];
    if (chained && j >= kChainDistance) s ^= text[j - kChainDistance] ^ ChainTerm(j);
    bytes[kSaltSize + j] = s;
  }
  GStr result(kPrefix);
  result += Base64Encode(bytes.data(), bytes.size(), false);
  result += kSuffix;
  return result;
}

GStr Unscramble(const GStr& value, const char* key) {
  const std::string_view text = value.view();
  if (text.size() < kMinScrambledLength || !text.starts_with(kPrefix) || !text.ends_with(kSuffix)) return value;
  const std::string_view encoded = text.substr(kPrefix.size(), text.size() - kPrefix.size() - kSuffix.size());
  std::vector<unsigned char> bytes(encoded.size() / 4 * 3 + 3);
  size_t size = bytes.size();
  if (!Base64Decode(encoded, bytes.data(), &size) || size < kSaltSize) return GStr();
  const std::vector<unsigned char> digest = Digest(bytes.data(), key);
  const bool chained = HasKey(key);
  const size_t length = size - kSaltSize;
  GStr result;
  auto* out = reinterpret_cast<unsigned char*>(result.GetBuffer(length));
  for (size_t j = 0; j < length; ++j) {
    unsigned char c = bytes[kSaltSize + j] ^ digest[j % kDigestSize];
    if (chained && j >= kChainDistance) c ^= out[j - kChainDistance] ^ ChainTerm(j);
    out[j] = c;
  }
  result.ReleaseBuffer(length);
  return result;
}

size_t ScrambledFormLength(std::string_view text) {
  if (!text.starts_with(kPrefix)) return 0;
  const size_t close = text.find(kSuffix, kPrefix.size());
  return close == std::string_view::npos ? 0 : close + kSuffix.size();
}
