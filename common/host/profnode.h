// GProfNode: one named node of a request's profile, and FormatProfile, the
// report the profile becomes at the end of the request: one line per node
// with its share of the reference total, its total time, its count and its
// time per count.
#pragma once

#include <cstdint>

#include "common/base/gstr.h"
#include "common/base/hashmap.h"
#include "common/base/refptr.h"

class GProfNode : public RefBase_TS {
 public:
  // A node of the name; its depth is the number of leading dots.
  GProfNode(uint32_t seq, const GStr& name);

  // Counts one operation of ticks.
  void Add(int64_t ticks) {
    ++count;
    this->ticks += ticks;
  }

  uint32_t seq;
  GStr name;
  int32_t depth;
  uint32_t count = 0;
  int64_t ticks = 0;
};

// The nodes of a profile by name.
using GProfileMap = StringHashMap<refptr<GProfNode>>;

// The report of the nodes at the counter frequency (counts per second);
// empty when the frequency is 0 or there are no nodes. The reference total
// is the time of the outermost operation: walking the nodes in map order, a
// node shallower than any before (or of sequence 0) starts a new total when
// its name differs, and every node of that depth and name adds to it. Nodes
// under 0.1 ms are left out; the others follow in the order their first
// operation started. A reference total of 0 gives shares of 0.0.
GStr FormatProfile(const GProfileMap& nodes, int64_t frequency);
