// zcache: keeps its body's output, and chosen variables, in the object
// cache under a name and a key, and replays them while they are valid.
#pragma once

#include "common/page/ztags.h"

// The blocks are GCContent objects ("zcache::" and the name) with one
// ContentNode per key. A block's mutex serialises the requests that
// generate or replay it: a second request waits while the first generates,
// then finds the stored block. The mutex is recursive, so a nested zcache
// of the same name and key on one thread goes on.
class ZCache : public ZTag {
 public:
  static constexpr ZTagText kOwnTexts[] = {{"name", "", 0},   {"key", "", 0},  {"maxage", "", 0},
                                           {"ttl", "28800", 0}, {"deps", "", 0}, {"varlist vars", "", 0}};
  static constexpr auto kCacheTexts = WithTagTexts(kOwnTexts);
  enum { kName = std::size(kTexts), kKey, kMaxAge, kTtl, kDeps, kVarList };

  // The name starts as the default name of the page, line and a random
  // number; a record read later replaces it.
  explicit ZCache(GPagePart* parent);
  ZCache(const ZCache& source, GPagePart* parent, GPageTree* tree) : ZTag(source, parent, tree) {}
  GPagePart* Clone(GPagePart* parent, GPageTree* tree) const override;
  // Replays the valid block of the name and key (restoring or deleting the
  // variables of varlist), or generates the body and stores its output
  // when the request can go on without errors. A body that throws stores
  // nothing; the block's mutex is released in every case.
  void GenerateOutput(GPageRequest& request) override;
};
