// The XML tree: owner, counters and root of one parsed document.
#include "common/cache/xmltree.h"

#include "common/cache/cacheobj.h"

XMLTree::XMLTree(GCacheObj* owner) : owner_(owner) {}

XMLTree::~XMLTree() = default;

GStr XMLTree::GetName() const { return owner_ ? owner_->GetName() : GStr(); }

GStr XMLTree::GetFile() const { return owner_ ? owner_->GetFile() : GStr(); }
