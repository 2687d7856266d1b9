// Fuzzes the password check with outside stored texts: the input is the
// stored text, a NUL byte and the password. A stored bcrypt record has its
// cost lowered to kFuzzMaxCost so that runs stay short; every other text
// goes to the check unchanged. No text may crash or raise. A salted form
// made from the password with the input's first four bytes as salt, and
// the suffixed form, must check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/base/codecs.h"
#include "common/base/exceptions.h"
#include "common/cache/c_ident.h"
#include "fuzz/fuzz_target.h"

namespace {

// 2^8 iterations of the key set-up at most.
constexpr unsigned char kFuzzMaxCost = 64;

// The stored text with the cost of a bcrypt record lowered.
std::string CappedCost(const std::string& stored) {
  unsigned char record[64];
  size_t size = sizeof record;
  if (stored.size() != 56 || !Base64Decode(stored, record, &size) || size != 42 || record[0] != 0 ||
      record[1] <= kFuzzMaxCost) {
    return stored;
  }
  record[1] = kFuzzMaxCost;
  return Base64Encode(record, size, false).c_str();
}

bool Checks(const std::string& stored, const std::string& password) {
  const refptr<IdentityNode> node = new IdentityNode(1, "user", stored.c_str(), "user", false);
  return node->CheckPassword(password.c_str());
}

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string stored = CappedCost(input.substr(0, split));
  // The password ends at its first NUL, as a script text reaches the check.
  const std::string password = split == std::string::npos ? std::string() : input.substr(split + 1).c_str();
  try {
    Checks(stored, password);
    unsigned char salt[kSaltedPasswordSalt] = {};
    std::memcpy(salt, data, size < sizeof salt ? size : sizeof salt);
    if (!Checks(SaltedPasswordForm(password.c_str(), salt).c_str(), password)) std::abort();
    if (!Checks(SuffixedPasswordForm(password.c_str()).c_str(), password)) std::abort();
  } catch (GFatalExc* e) {
    GExcHolder hold(e);
    e->Handled();
    std::abort();
  }
  return 0;
}
