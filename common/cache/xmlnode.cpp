// XML nodes: construction and destruction, attributes, search by id path,
// rights paths, copying and detaching.
#include "common/cache/xmlnode.h"

#include <utility>

#include "common/base/zendata.h"
#include "common/cache/xmltree.h"

XMLNode::XMLNode(XMLTree* tree) : header_{} {
  header_.tree = tree;
  header_.owner = tree ? tree->GetOwner() : nullptr;
  header_.access = ' ';
}

// The parent must not be null, as owner, tree and line are taken from it. The new node only points
// to its parent; it becomes a child when the caller hands it to AppendChild.
XMLNode::XMLNode(XMLNode* parent, const GStr& name) : header_{} {
  header_.owner = parent->header_.owner;
  header_.tree = parent->header_.tree;
  header_.parent = parent;
  header_.name = name;
  header_.line = parent->header_.line;
  header_.access = ' ';
}

XMLNode::~XMLNode() {
  // The subtree is freed from a list of pending nodes: each node's children
  // join the list before the node goes, so no destructor recurses.
  std::vector<std::unique_ptr<XMLNode>> pending = std::move(children_);
  while (!pending.empty()) {
    std::unique_ptr<XMLNode> node = std::move(pending.back());
    pending.pop_back();
    for (std::unique_ptr<XMLNode>& child : node->children_) pending.push_back(std::move(child));
    // The moved-out entries are now null pointers. Left in place, they would enter the pending
    // list of this node's own destructor, which dereferences each entry.
    node->children_.clear();
  }
}

// Works from an explicit stack, so deep trees do not recurse. The copy points to parent but is not
// added to its children; the caller owns it. Tree and owner come from the target tree, not from
// the source.
std::unique_ptr<XMLNode> XMLNode::Clone(const XMLNode& source, XMLNode* parent, XMLTree* tree) {
  // One copy made per step: the copy of a node and the node whose children
  // it receives.
  struct Step {
    const XMLNode* source;
    XMLNode* copy_parent;
  };
  // The path is not copied, because it depends on where the copy hangs; GetPath computes it on
  // demand.
  auto copy_of = [tree](const XMLNode& from, XMLNode* to_parent) {
    auto copy = std::make_unique<XMLNode>(tree);
    copy->header_.parent = to_parent;
    copy->header_.name = from.header_.name;
    copy->header_.line = from.header_.line;
    copy->header_.body = from.header_.body;
    for (const refptr<GVarNode>& entry : from.attributes_) {
      copy->attributes_.Append(new GVarNode(entry->GetName(), entry->GetItem()));
    }
    copy->children_.reserve(from.children_.size());
    return copy;
  };
  std::unique_ptr<XMLNode> top = copy_of(source, parent);
  std::vector<Step> pending;
  // Pushed in reverse so that they are popped in document order: for children a, b, c the stack
  // holds c, b, a and a is copied first, with its whole subtree before b.
  for (size_t i = source.children_.size(); i-- > 0;) pending.push_back({source.children_[i].get(), top.get()});
  while (!pending.empty()) {
    const Step step = pending.back();
    pending.pop_back();
    step.copy_parent->children_.push_back(copy_of(*step.source, step.copy_parent));
    // The raw pointer stays valid when the parent's list grows, because the list moves owning
    // pointers and not the nodes.
    XMLNode* copy = step.copy_parent->children_.back().get();
    for (size_t i = step.source->children_.size(); i-- > 0;) {
      pending.push_back({step.source->children_[i].get(), copy});
    }
  }
  return top;
}

refptr<ZenItem> XMLNode::GetAttr(std::string_view name) const {
  const GVarNode* node = attributes_.Find(name);
  return node ? node->GetItem() : nullptr;
}

void XMLNode::SetAttr(const GStr& name, ZenItem* value) { attributes_.Set(name, value); }

// Lowers a copy of the name before storing, whereas SetAttr and GetAttr pass the name on as given.
void XMLNode::SetAttrText(const GStr& name, const GStr& text) {
  GStr lower = name;
  lower.MakeLower();
  SetAttr(lower, ZenItem::String(text).get());
}

// Each step matches one segment against the "id" of direct children; the first match in order
// wins, and children without an id are not searched through. From this node, "a/../b" goes to a,
// back here, then to b.
XMLNode* XMLNode::FindByPath(const char* path) {
  XMLNode* node = this;
  const char* rest = path;
  // A null or empty path, or a lone "/", ends the walk at once and gives this node; a single
  // trailing "/" is ignored for the same reason.
  while (rest && *rest && !(rest[0] == '/' && rest[1] == '\0')) {
    // A leading "/" is merely skipped, so "/a" is as relative to this node as "a".
    if (*rest == '/') ++rest;
    const char* end = rest;
    while (*end && *end != '/') ++end;
    const std::string_view segment(rest, static_cast<size_t>(end - rest));
    if (segment == "..") {
      // Above the topmost node this gives null, and the search fails below.
      node = node->header_.parent;
    } else {
      XMLNode* found = nullptr;
      for (const std::unique_ptr<XMLNode>& child : node->children_) {
        const GVarNode* id = child->attributes_.Find("id");
        if (id && id->GetItem() && id->GetItem()->GetCStr().view() == segment) {
          found = child.get();
          break;
        }
      }
      node = found;
    }
    if (!node) return nullptr;
    rest = end;
  }
  return node;
}

// Computed paths are stored in the nodes, so later calls stop at the nearest known one. With tree
// name "/app/menu.xml" and ids "main" and "file" the result is "/app/menu.xml/main/file".
GStr XMLNode::GetPath() {
  // The nodes from this one up to the first with a known path (or the
  // document node), then the paths computed downwards.
  std::vector<XMLNode*> chain;
  XMLNode* node = this;
  while (node->header_.path.IsEmpty() && node->header_.parent) {
    chain.push_back(node);
    node = node->header_.parent;
  }
  if (node->header_.path.IsEmpty()) {
    const GStr name = node->header_.tree ? node->header_.tree->GetName() : GStr();
    if (!name.IsEmpty()) {
      node->header_.path = name;
      node->RehashNode();
    }
  }
  GStr path = node->header_.path;
  for (size_t i = chain.size(); i-- > 0 && !path.IsEmpty();) {
    const refptr<ZenItem> id = chain[i]->GetAttr("id");
    // A node without id has no path, and so neither have the nodes below it on this chain; paths
    // already stored above it stay.
    if (!id) return GStr();
    if (path[path.GetLength() - 1] != '/') path += '/';
    path += id->GetCStr();
    chain[i]->header_.path = path;
    chain[i]->RehashNode();
  }
  // This node's path is empty unless the walk reached it.
  return chain.empty() ? path : chain.front()->header_.path;
}

// Ownership passes to the caller, and dropping the result destroys this node. A node without
// parent gives null.
std::unique_ptr<XMLNode> XMLNode::Detach() {
  XMLNode* parent = header_.parent;
  if (!parent) return nullptr;
  std::unique_ptr<XMLNode> self;
  for (auto it = parent->children_.begin(); it != parent->children_.end(); ++it) {
    if (it->get() == this) {
      // Moved out before the erase, which would otherwise destroy the node this method is running
      // on.
      self = std::move(*it);
      parent->children_.erase(it);
      break;
    }
  }
  header_.parent = nullptr;
  RehashNode();
  parent->RehashNode();
  return self;
}

// Does not set the child's parent pointer: the child must have been made with this node as its
// parent.
void XMLNode::AppendChild(std::unique_ptr<XMLNode> child) { children_.push_back(std::move(child)); }
