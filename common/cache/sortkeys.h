// GCacheSortKeys: the figures the cache page sorts its objects by, taken
// from one object once, so that a sort compares fixed values while the
// object's counters keep moving.
#pragma once

#include <array>
#include <string_view>

#include "common/base/gstr.h"

class GCache;
class GCacheObj;

class GCacheSortKeys {
 public:
  // The keys of obj, with ages measured against the engine time now.
  GCacheSortKeys(const GCacheObj& obj, int64_t now);

 private:
  // GCache::CompareForDisplay orders objects by these keys.
  friend class GCache;

  // The numeric keys, by letter.
  std::array<double, 26> numbers_{};
  // The text keys: the name and class name lower-cased (Windows-1252), the
  // expiry text as it is.
  GStr name_;
  GStr class_name_;
  GStr expires_;
};
