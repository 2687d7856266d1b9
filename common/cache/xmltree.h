// XMLTree: a parsed XML document of the engine's own parser: the root node,
// the running line counter and the count of translatable nodes, the cache
// object whose file it holds, and the mutex under which its owner changes it.
// XMLInternalTree: the same tree parsed from a text in memory, with no file
// and no cache object behind it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "common/base/gstr.h"
#include "common/base/locks.h"
#include "common/base/refptr.h"
#include "common/cache/xmlnode.h"

class GCacheObj;

// Counted and shared through refptr. The owner is not counted: it holds the
// tree (or, for a tree parsed from a text, there is none). The tree owns its
// root node and so the whole node tree. Once a model has made a tree its
// current one, the tree is no longer changed and is read without lock.
class XMLTree : public RefBase_TS, public GSync {
 public:
  // How long expansion and translation wait for the tree's lock.
  static constexpr uint32_t kLockTimeoutMs = 30000;

  // A tree of owner (may be null) with no root; the line counter starts at 1.
  explicit XMLTree(GCacheObj* owner);
  ~XMLTree() override;

  // The name of the owning cache object, which the rights paths of the
  // nodes begin with; empty without owner.
  virtual GStr GetName() const;
  // The name messages give the tree's text by, a page author's name for it:
  // the owner's path in the application (its name), never its file on
  // disk; empty without owner.
  virtual GStr GetSourceName() const;

  GCacheObj* GetOwner() const { return owner_; }

  // Parses an open file whose single top-level element becomes the root.
  // No top-level element raises H017; so does a second one, after which the
  // first stays the root. Text outside the top-level element is dropped.
  void Load(std::FILE* file);
  // The node a path of "id" values leads to from the root; null without
  // root or when the path leads nowhere.
  XMLNode* FindNode(const char* path) const;
  // Expands the instances of the root for identity (0: none, and 0 unless
  // the engine has rights in use) under the tree's lock, and, when that
  // expansion ran and identity is not 0, gives every node without an access
  // letter its parent's. A lock time-out raises W002; an expansion error
  // leaves the tree half expanded.
  void ExpandInstances(int32_t identity);
  // A counted copy with the same owner, counters and a copy of the root's
  // subtree (whose values it shares); the source is checked for corruption
  // first.
  refptr<XMLTree> Clone() const;

  // The parser's running line number; after a load, the number of the last
  // line. A tree parsed from part of a text starts it at that part's line.
  int32_t GetLineCounter() const { return line_counter_; }
  void SetLineCounter(int32_t line) { line_counter_ = line; }
  void CountLine() { ++line_counter_; }

  // The number of "uid" attributes with a non-empty value the parser saw.
  int32_t GetTranslatableNodes() const { return translatable_nodes_; }
  void SetTranslatableNodes(int32_t count) { translatable_nodes_ = count; }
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

// A tree parsed from a text held in memory (a page's markup, a script
// value). Its root stays the unnamed document node, so the text may hold
// any number of top-level elements. Its nodes have empty rights paths and
// name the location in their messages.
class XMLInternalTree : public XMLTree {
 public:
  // A tree whose text comes from no page part: location "[a string]",
  // lines counted from 1.
  XMLInternalTree();
  // A tree whose text is part of a page: parse errors name location, and
  // lines count from start_line, the line the text begins on.
  XMLInternalTree(const GStr& location, int32_t start_line);

  // The empty name: nodes of an in-memory tree have no rights paths.
  GStr GetName() const override;
  // The location text, which parse errors name as the file.
  GStr GetSourceName() const override;

  // Parses text (a null text as "(null)") into a new document node that
  // becomes the root, counting lines from the tree's start line.
  void Load(const char* text);

 private:
  GStr location_;
  int32_t start_line_;
};
