// Fuzzes the stepwise digests with outside state images: the first byte
// chooses MD5 or SHA-256 and where the data splits, the next bytes fill the
// state image (zero-filled when the input is short), the rest is the data.
// Any image of the right size is a usable state: adding the data in one
// piece or in two must give the same digest, and finishing a state twice
// the same digest; an image of another size is a coded error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/base/zendata.h"
#include "common/lib/libtables.h"
#include "fuzz/fuzz_builtin_call.h"
#include "fuzz/fuzz_engine.h"
#include "fuzz/fuzz_target.h"
#include "tools/zeval_session.h"

namespace {

// A digest family's built-ins and its state size.
struct FuzzedDigest {
  const char* add;
  const char* final;
  size_t state_size;
};

constexpr FuzzedDigest kFuzzedDigests[] = {
    {"md5_add", "md5_final", 88},
    {"sha256_add", "sha256_final", 112},
};

}  // namespace

FENNOR_FUZZ_TARGET(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzEngine();
  static ZEvalHost* host = new ZEvalHost(kCryptFunctions);
  ZEvalSession session;
  const ZenFuncs& funcs = *host->ZenFuncPtr();
  const FuzzedDigest& digest = kFuzzedDigests[data[0] & 1];
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string image = rest.substr(0, digest.state_size);
  image.resize(digest.state_size, '\0');
  const std::string added = rest.size() > digest.state_size ? rest.substr(digest.state_size) : std::string();
  const size_t split = added.empty() ? 0 : (data[0] >> 1) % (added.size() + 1);

  const ZenItem state = FuzzBinary(image);
  const ZenItem whole_data = FuzzBinary(added);
  const refptr<ZenItem> whole = CallFuzzedBuiltin(funcs, digest.add, {&state, &whole_data});
  const ZenItem first_data = FuzzBinary(added.substr(0, split));
  const ZenItem second_data = FuzzBinary(added.substr(split));
  const refptr<ZenItem> first = CallFuzzedBuiltin(funcs, digest.add, {&state, &first_data});
  if (!whole || !first) std::abort();
  const refptr<ZenItem> second = CallFuzzedBuiltin(funcs, digest.add, {first.get(), &second_data});
  if (!second || FuzzResultBytes(whole).size() != digest.state_size) std::abort();
  // The block buffer's bytes past its fill are not significant, so the two
  // states may differ there: their digests may not.
  const refptr<ZenItem> once = CallFuzzedBuiltin(funcs, digest.final, {whole.get()});
  const refptr<ZenItem> twice = CallFuzzedBuiltin(funcs, digest.final, {whole.get()});
  const refptr<ZenItem> stepwise = CallFuzzedBuiltin(funcs, digest.final, {second.get()});
  if (FuzzResultBytes(once) != FuzzResultBytes(twice) || FuzzResultBytes(once) != FuzzResultBytes(stepwise)) std::abort();

  // The raw input as a state is refused unless it has the state's size.
  const ZenItem raw = FuzzBinary(rest);
  const refptr<ZenItem> raw_final = CallFuzzedBuiltin(funcs, digest.final, {&raw});
  if (static_cast<bool>(raw_final) != (rest.size() == digest.state_size)) std::abort();
  return 0;
}
