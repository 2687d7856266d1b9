// Instance expansion of XML trees: "instance" elements replaced by copies
// of the nodes they name as interface, with the instance's data laid over
// the copy; access letters from the rights and their inheritance.
#include <initializer_list>
#include <utility>
#include <vector>

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/tracer.h"
#include "common/base/zendata.h"
#include "common/cache/c_rights.h"
#include "common/cache/cachehost.h"
#include "common/cache/xmlnode.h"
#include "common/cache/xmltree.h"

namespace {

GStr TreeFile(const XMLNode& node) { return node.GetTree() ? node.GetTree()->GetSourceName() : GStr(); }

// Raises the coded H error of number for node with its parameters, the file
// and the node's line.
[[noreturn]] void RaiseAt(int number, const XMLNode& node, std::initializer_list<std::pair<const char*, GStr>> params) {
  refptr<GErrMsg> message = new GErrMsg('H', number);
  for (const auto& [name, value] : params) message->SetParam(name, value);
  message->SetParam("file", TreeFile(node));
  message->SetParamInt("line", node.GetLine());
  throw new GHttpExc(message.get());
}

// The number of nodes of a subtree.
long SubtreeSize(const XMLNode& top) {
  long count = 0;
  std::vector<const XMLNode*> pending{&top};
  while (!pending.empty()) {
    const XMLNode* node = pending.back();
    pending.pop_back();
    ++count;
    for (int i = 0; i < node->ChildCount(); ++i) pending.push_back(node->GetChild(i));
  }
  return count;
}

}  // namespace

// One expansion run: the identity and rights it sets letters for, the nodes
// whose expansion is under way (outermost first) and the number of nodes
// copied so far.
class InstanceExpander {
 public:
  InstanceExpander(int32_t identity, GCRights* rights) : identity_(identity), rights_(rights) {}

  bool Expand(XMLNode& node);

 private:
  // Replaces the instance at index among parent's children by its copied
  // interface named by reference.
  void ExpandInstance(XMLNode& parent, int index, const GStr& reference);
  // Whether node is one whose expansion is under way or an ancestor of one:
  // a copy of it would contain an instance being expanded.
  bool IsBusy(const XMLNode& node) const;
  // H008 for an expansion that grows past its limits.
  [[noreturn]] static void RaiseTooLarge(const XMLNode& node, const GStr& reason);

  int32_t identity_;
  GCRights* rights_;
  std::vector<XMLNode*> path_;
  long copied_ = 0;
};

bool InstanceExpander::Expand(XMLNode& node) {
  GTracer* tracer = ThreadTracer();
  // The path is only worked out for a trace that is written.
  GTraceScope trace(tracer, "XMLNode::ExpandInstances", "identity = %ld, path='%s'", static_cast<long>(identity_),
                    tracer ? node.GetPath().c_str() : "");
  if (node.IsExpanded()) return false;
  if (path_.size() > static_cast<size_t>(XMLNode::kMaxDepth)) {
    RaiseTooLarge(node, GStr::Printf("Instances are nested deeper than %d levels", XMLNode::kMaxDepth));
  }
  path_.push_back(&node);
  const int count = node.ChildCount();
  for (int i = 0; i < count; ++i) {
    XMLNode& child = *node.GetChild(i);
    Expand(child);
    if (child.GetName() != "instance") continue;
    if (const refptr<ZenItem> reference = child.GetAttr("interface")) ExpandInstance(node, i, reference->GetCStr());
  }
  path_.pop_back();
  if (rights_ && identity_ != 0) {
    const GStr path = node.GetPath();
    // Only the root inherits from parent paths, so it always gets a letter;
    // other nodes get one from a row of their own path.
    const refptr<RightList> entry = path.IsEmpty() ? nullptr : rights_->Find(identity_, path, !node.GetParent());
    if (entry) {
      node.SetAccess(entry->GetMode());
      trace.Printf("Actual rights for path '%s' = '%c'", path.c_str(), entry->GetMode());
    }
  }
  node.SetExpanded(true);
  node.RehashNode();
  return true;
}

void InstanceExpander::ExpandInstance(XMLNode& parent, int index, const GStr& reference) {
  XMLNode& instance = *parent.children_[static_cast<size_t>(index)];
  if (reference.GetLength() > 0 && reference[0] == '/') RaiseAt(26, instance, {{"instance", reference}});
  XMLNode* interface = parent.FindByPath(reference.c_str());
  if (!interface) RaiseAt(13, instance, {{"interface", reference}});
  if (interface == &instance || IsBusy(*interface)) RaiseAt(14, instance, {{"instance", reference}});
  Expand(*interface);
  copied_ += SubtreeSize(*interface);
  if (copied_ > XMLNode::kMaxExpandedNodes) {
    RaiseTooLarge(instance, GStr::Printf("Instances expand to more than %d nodes", XMLNode::kMaxExpandedNodes));
  }
  std::unique_ptr<XMLNode> copy = XMLNode::Clone(*interface, &parent, parent.GetTree());
  copy->OverrideData(instance);
  Expand(*copy);
  copy->Rehash();
  parent.children_[static_cast<size_t>(index)] = std::move(copy);
}

bool InstanceExpander::IsBusy(const XMLNode& node) const {
  // The nodes under way form chains of parent and child; the deepest node of
  // each chain has all the others among its ancestors.
  for (size_t i = 0; i < path_.size(); ++i) {
    if (i + 1 < path_.size() && path_[i + 1]->GetParent() == path_[i]) continue;
    for (const XMLNode* up = path_[i]; up; up = up->GetParent()) {
      if (up == &node) return true;
    }
  }
  return false;
}

void InstanceExpander::RaiseTooLarge(const XMLNode& node, const GStr& reason) {
  RaiseAt(8, node, {{"tagname", node.GetName()}, {"errmsg", reason}});
}

bool XMLNode::ExpandInstances(int32_t identity, GCRights* rights) {
  // With an identity and rights in use, the cache's rights object is held
  // for the expansion when the caller gave none.
  refptr<GCRights> held;
  const GCacheHost* host = GCacheHost::Get();
  if (identity != 0 && !rights && host && host->HasRights()) {
    held = RightsObject();
    if (!held) ThrowAssertFailure("gcr!=NULL", "xmlexpand", __LINE__);
    rights = held.get();
  }
  InstanceExpander expander(identity, rights);
  return expander.Expand(*this);
}

void XMLNode::OverrideData(const XMLNode& source) {
  // Each step lays one source node over its target, in the order a
  // recursive walk would take; a child's target is found in its parent's.
  struct Step {
    XMLNode* target;         // null: find it below context by the source's id
    XMLNode* context;
    const XMLNode* source;
  };
  std::vector<Step> pending{{this, nullptr, &source}};
  while (!pending.empty()) {
    const Step step = pending.back();
    pending.pop_back();
    const XMLNode& from = *step.source;
    XMLNode* target = step.target;
    if (!target) {
      const refptr<ZenItem> id = from.GetAttr("id");
      if (!id) RaiseAt(10, from, {{"arg", "id"}, {"tagname", from.GetName()}});
      const GStr id_text = id->GetCStr();
      target = step.context->FindByPath(id_text.c_str());
      if (!target) RaiseAt(11, from, {{"id", id_text}});
      if (target->GetName() != from.GetName()) {
        RaiseAt(12, from, {{"type1", target->GetName()}, {"type2", from.GetName()}});
      }
    }
    GTraceScope trace(ThreadTracer(), "XMLNode::OverrideData", "our type = '%s', refs type = '%s'",
                      target->GetName().c_str(), from.GetName().c_str());
    target->header_.line = from.header_.line;
    for (const refptr<GVarNode>& entry : from.attributes_) target->SetAttr(entry->GetName(), entry->GetItem());
    if (!from.header_.body.IsEmpty()) target->header_.body = from.header_.body;
    target->RehashNode();
    for (size_t i = from.children_.size(); i-- > 0;) pending.push_back({nullptr, target, from.children_[i].get()});
  }
}

void XMLNode::InheritAccess() {
  std::vector<XMLNode*> pending{this};
  while (!pending.empty()) {
    XMLNode* node = pending.back();
    pending.pop_back();
    if (node->header_.access == ' ') {
      node->header_.access = node->header_.parent ? node->header_.parent->header_.access : 'D';
      node->RehashNode();
    }
    for (size_t i = node->children_.size(); i-- > 0;) {
      node->children_[i]->CheckSanity(node);
      pending.push_back(node->children_[i].get());
    }
  }
}
