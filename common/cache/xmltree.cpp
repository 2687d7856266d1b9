// The XML tree: loading a file into its root, lookups by path, copies of a
// model's tree, and the in-memory tree parsed from a text.
#include "common/cache/xmltree.h"

#include "common/base/errmsg.h"
#include "common/base/exceptions.h"
#include "common/base/gassert.h"
#include "common/base/tracer.h"
#include "common/cache/cacheobj.h"
#include "common/cache/cachehost.h"

namespace {

// The source name that lock time-outs of this file report.
constexpr const char kXmltreeSource[] = "xmltree";

// The error of a file that does not hold exactly one top-level element.
[[noreturn]] void ThrowNotOneTopLevelNode(const XMLTree& tree) {
  refptr<GErrMsg> message = new GErrMsg('H', 17);
  message->SetParam("file", tree.GetSourceName());
  throw new GHttpExc(message.get());
}

}  // namespace

XMLTree::XMLTree(GCacheObj* owner) : owner_(owner) { GTraceScope trace(ThreadTracer(), "XMLTree::XMLTree"); }

XMLTree::~XMLTree() { GTraceScope trace(ThreadTracer(), "XMLTree::~XMLTree"); }

GStr XMLTree::GetName() const { return owner_ ? owner_->GetName() : GStr(); }

GStr XMLTree::GetSourceName() const { return owner_ ? owner_->GetName() : GStr(); }

void XMLTree::Load(std::FILE* file) {
  GTraceScope trace(ThreadTracer(), "XMLTree::Load");
  root_.reset();
  translatable_nodes_ = 0;
  line_counter_ = 1;
  // The document node collects whatever the file holds; only its first
  // element is kept.
  const std::unique_ptr<XMLNode> document = std::make_unique<XMLNode>(this);
  document->Load(file);
  if (document->ChildCount() == 0) ThrowNotOneTopLevelNode(*this);
  root_ = document->GetChild(0)->Detach();
  if (document->ChildCount() > 0) ThrowNotOneTopLevelNode(*this);
  root_->Rehash();
}

XMLNode* XMLTree::FindNode(const char* path) const { return root_ ? root_->FindByPath(path) : nullptr; }

void XMLTree::ExpandInstances(int32_t identity) {
  GTraceScope trace(ThreadTracer(), "XMLTree::ExpandInstances", "identity=%ld", static_cast<long>(identity));
  const GMutex::GLock hold(*this, kLockTimeoutMs);
  if (!hold.GetHandle()) ThrowEngineLockTimeout(kXmltreeSource, __LINE__);
  if (!root_) return;
  const GCacheHost* host = GCacheHost::Get();
  if (!host || !host->HasRights()) identity = 0;
  if (root_->ExpandInstances(identity, nullptr) && identity != 0) root_->InheritAccess();
  root_->Rehash();
}

refptr<XMLTree> XMLTree::Clone() const {
  GTraceScope trace(ThreadTracer(), "XMLTree::Clone");
  refptr<XMLTree> copy = new XMLTree(owner_);
  copy->line_counter_ = line_counter_;
  copy->translatable_nodes_ = translatable_nodes_;
  if (root_) {
    root_->CheckSanityTree();
    copy->root_ = XMLNode::Clone(*root_, nullptr, copy.get());
    copy->root_->Rehash();
  }
  return copy;
}

XMLInternalTree::XMLInternalTree() : XMLInternalTree(GStr("[a string]"), 1) {}

XMLInternalTree::XMLInternalTree(const GStr& location, int32_t start_line)
    : XMLTree(nullptr), location_(location), start_line_(start_line) {}

GStr XMLInternalTree::GetName() const { return GStr(); }

GStr XMLInternalTree::GetSourceName() const { return location_; }

void XMLInternalTree::Load(const char* text) {
  GTraceScope trace(ThreadTracer(), "XMLInternalTree::Load");
  SetRoot(nullptr);
  SetTranslatableNodes(0);
  SetLineCounter(start_line_);
  // The root is set once the whole text parsed, so that a failed load
  // leaves none.
  std::unique_ptr<XMLNode> document = std::make_unique<XMLNode>(this);
  document->LoadText(text ? text : "(null)");
  document->Rehash();
  SetRoot(std::move(document));
}
