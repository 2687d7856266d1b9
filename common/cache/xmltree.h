// XMLTree: a parsed XML document of the engine's own parser: the root node,
// the running line counter and the count of translatable nodes, the cache
// object whose file it holds, and the mutex under which its owner changes it.
#pragma once

#include <cstdint>
#include <memory>

#include "common/base/gstr.h"
#include "common/base/locks.h"
#include "common/base/refptr.h"
#include "common/cache/xmlnode.h"

class GCacheObj;

// Counted and shared through refptr. The owner is not counted: it holds the
// tree (or, for a tree parsed from a text, there is none). The tree owns its
// root node and so the whole node tree.
class XMLTree : public RefBase_TS, public GSync {
 public:
  // A tree of owner (may be null) with no root; the line counter starts at 1.
  explicit XMLTree(GCacheObj* owner);
  ~XMLTree() override;

  // The name of the owning cache object, which the rights paths of the
  // nodes begin with; empty without owner.
  virtual GStr GetName() const;
  // The owner's physical file, named in parse errors; empty without owner.
  virtual GStr GetFile() const;

  GCacheObj* GetOwner() const { return owner_; }

  // The parser's running line number; after a load, the number of the last
  // line. A tree parsed from part of a text starts it at that part's line.
  int32_t GetLineCounter() const { return line_counter_; }
  void SetLineCounter(int32_t line) { line_counter_ = line; }
  void CountLine() { ++line_counter_; }

  // The number of "uid" attributes with a non-empty value the parser saw.
  int32_t GetTranslatableNodes() const { return translatable_nodes_; }
  void CountTranslatableNode() { ++translatable_nodes_; }

  // The root node: null before a load and after a failed one.
  XMLNode* GetRoot() const { return root_.get(); }
  void SetRoot(std::unique_ptr<XMLNode> root) { root_ = std::move(root); }

 private:
  GCacheObj* owner_;
  int32_t line_counter_ = 1;
  int32_t translatable_nodes_ = 0;
  std::unique_ptr<XMLNode> root_;
};
