// XMLNodeIter: the walk over the children of one XML node, optionally only
// those of one tag name, holding the tree's owner while it runs.
#pragma once

#include <cstddef>

#include "common/base/gassert.h"
#include "common/base/gstr.h"
#include "common/base/refptr.h"
#include "common/cache/cacheobj.h"
#include "common/cache/xmlnode.h"

// Lives on its user's stack and must not outlive the tree it walks.
class XMLNodeIter {
 public:
  // Positioned on the first child of node (may be null: nothing to walk);
  // no filter. Holds a reference to the node's owner until it ends.
  explicit XMLNodeIter(XMLNode* node) : owner_(node ? node->GetOwner() : nullptr), parent_(node) { Restart(); }

  XMLNodeIter(const XMLNodeIter&) = delete;
  XMLNodeIter& operator=(const XMLNodeIter&) = delete;

  // Back to the first child whose name is exactly filter; from now on only
  // children of that name are visited.
  void Filter(const GStr& filter) {
    filter_ = filter;
    has_filter_ = true;
    position_ = 0;
    Next();
  }

  // Moves to the next child that passes the filter; none at the end.
  void Next() {
    _node = nullptr;
    const int count = parent_ ? parent_->ChildCount() : 0;
    while (position_ < count) {
      XMLNode* child = parent_->GetChild(position_++);
      if (!has_filter_ || child->GetName() == filter_) {
        _node = child;
        return;
      }
    }
  }

  // Back to the first child, with the filter cleared.
  void Restart() {
    has_filter_ = false;
    filter_.Empty();
    position_ = 0;
    Next();
  }

  // Whether there is a current child.
  bool HasNode() const { return _node != nullptr; }
  // The current child; a failed check when there is none.
  XMLNode* operator->() const { return Current(); }
  XMLNode& operator*() const { return *Current(); }
  XMLNode* Current() const {
    if (!_node) ThrowAssertFailure("_node!=NULL", "xmliter", __LINE__);
    return _node;
  }

 private:
  refptr<GCacheObj> owner_;
  XMLNode* parent_;
  XMLNode* _node = nullptr;
  int position_ = 0;
  GStr filter_;
  bool has_filter_ = false;
};
