// The hash and the growth rule shared by every StringHashMap.
#include "common/base/hashmap.h"

namespace {

// Computes key hashes and bucket counts for StringHashMap, which picks a bucket by masking the
// hash with the count minus one and so needs powers of two.
constexpr size_t kEightfoldBelow = 512;

size_t RoundUpToPowerOfTwo(size_t n) {
  size_t power = 1;
  while (power < n) power <<= 1;
  return power;
}

}  // namespace

uint32_t StringHashKey(std::string_view key) {
  uint32_t h = 0;
  for (char c : key) h = h * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  return h;
}

size_t StringHashGrownBuckets(size_t buckets, size_t entries) {
  if (entries <= buckets) return buckets;
  const size_t needed = entries < 8 ? 8 : entries;
  size_t grown = needed;
  // At 8 buckets a ninth entry gives 64; at 512 the 513th gives 1024.
  if (buckets < kEightfoldBelow && buckets * 8 > needed) grown = buckets * 8;
  return RoundUpToPowerOfTwo(grown);
}
